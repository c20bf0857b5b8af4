// Debian's Python (/usr/bin/python3 with python3-protobuf and python3-lmdb;
// never the python3 first on PATH) as an oracle of files: a script runs in a
// scratch directory of the build tree, where protoc has generated the
// schema's Python message classes ("import dnxnet_core_pb2",
// "import dnxnet_data_pb2"), and prints what the test compares.
#pragma once

#include "testfiles.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace pyschema {

// The folder of the schema's .proto files.
inline std::string schemaDir() { return std::string(VEX_SOURCE_DIR) + "/vexdplus/dnxnet"; }

class Python {
public:
  Python() : dir(currentDirectory()) {
    const std::string schema = schemaDir();
    int status = 0;
    const std::string command = std::string(VEX_PROTOC) + " -I '" + schema + "' --python_out='" + dir.path + "' '" +
                                schema + "/dnxnet_core.proto' '" + schema + "/dnxnet_data.proto' 2>&1";
    const std::string out = vextest::run(command, &status);
    EXPECT_EQ(status, 0) << "protoc --python_out failed: " << out;
  }

  // Path of a file in the scratch directory.
  std::string file(const std::string& name) const { return dir.file(name); }

  // Runs script (working directory: the scratch directory) and returns its
  // standard output; a failing script fails the test with its output.
  std::string run(const std::string& script) {
    vextest::writeFile(dir.file("script.py"), script);
    int status = 0;
    const std::string out = vextest::run("cd '" + dir.path + "' && /usr/bin/python3 script.py 2>stderr.txt", &status);
    EXPECT_EQ(status, 0) << "python failed:\n"
                         << out << vextest::readFile(dir.file("stderr.txt")) << "\non:\n"
                         << script;
    return out;
  }

private:
  static std::string currentDirectory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
  }

  vextest::TempDir dir;
};

}  // namespace pyschema
