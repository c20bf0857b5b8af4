// Python (Debian's /usr/bin/python3 with numpy and torch) as a test oracle:
// a test builds a script whose inputs are its own floats and whose printed
// results it compares with its own. Arrays travel through binary files in
// both directions, so they are exact and large arrays cost little.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace pyoracle {

class Script {
public:
  Script() {
    char dir[] = "/tmp/vexpyoracleXXXXXX";
    if (mkdtemp(dir) != nullptr) directory = dir;
    EXPECT_FALSE(directory.empty());
    code =
        "import numpy as np\nimport torch\ntorch.set_default_dtype(torch.float64)\n"
        "_out = open('" +
        directory +
        "/out', 'wb')\n"
        "def emit(x):\n"
        "    _out.write(np.ascontiguousarray(torch.as_tensor(x).detach().double().numpy()).tobytes())\n";
  }
  ~Script() {
    if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
  }

  // Python expression of the n floats at x as a float64 numpy vector.
  std::string vec(const float* x, size_t n) {
    const std::string path = directory + "/in" + std::to_string(inputs++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      if (n != 0) std::fwrite(x, sizeof(float), n, f);
      std::fclose(f);
    }
    return "np.fromfile('" + path + "', dtype=np.float32).astype(np.float64)";
  }

  // Adds Python lines.
  void add(const std::string& lines) { code += lines + "\n"; }

  // Appends the elements of expression e (flattened in C order) to the results.
  void print(const std::string& e) { code += "emit(" + e + ")\n"; }

  // Runs the script and returns every printed number in order.
  std::vector<double> run() {
    code += "_out.close()\n";
    const std::string script = directory + "/script.py";
    FILE* f = std::fopen(script.c_str(), "w");
    if (f != nullptr) {
      std::fputs(code.c_str(), f);
      std::fclose(f);
    }
    const int status = std::system(("/usr/bin/python3 " + script + " > " + directory + "/log 2>&1").c_str());
    EXPECT_EQ(status, 0) << "python3 failed on:\n" << code << "\n" << log();
    std::vector<double> values;
    FILE* o = std::fopen((directory + "/out").c_str(), "rb");
    if (o == nullptr) return values;
    double v;
    while (std::fread(&v, sizeof v, 1, o) == 1) values.push_back(v);
    std::fclose(o);
    return values;
  }

private:
  std::string log() const {
    std::string text;
    FILE* f = std::fopen((directory + "/log").c_str(), "r");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

  std::string directory;
  std::string code;
  int inputs = 0;
};

}  // namespace pyoracle
