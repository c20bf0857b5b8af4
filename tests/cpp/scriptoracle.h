// What the R and Python test oracles share: a scratch folder for the
// script, its binary inputs and its binary output of doubles, and the run
// that collects those doubles.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace scriptoracle {

class Workspace {
public:
  explicit Workspace(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) directory = pattern;
    EXPECT_FALSE(directory.empty());
  }
  ~Workspace() {
    if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Path of a new input file holding the n elements at x (an empty input
  // may come with a null pointer, which fwrite must not see).
  template <typename T>
  std::string input(const T* x, size_t n) {
    const std::string path = directory + "/in" + std::to_string(inputs++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      if (n > 0) std::fwrite(x, sizeof(T), n, f);
      std::fclose(f);
    }
    return path;
  }

  std::string output() const { return directory + "/out"; }

  // Writes code to the script file, runs interpreter on it and returns every
  // double the script wrote to output(), in order.
  std::vector<double> run(const std::string& interpreter, const std::string& extension, const std::string& code) {
    const std::string script = directory + "/script" + extension;
    FILE* f = std::fopen(script.c_str(), "w");
    if (f != nullptr) {
      std::fputs(code.c_str(), f);
      std::fclose(f);
    }
    const int status = std::system((interpreter + " " + script + " > " + directory + "/log 2>&1").c_str());
    EXPECT_EQ(status, 0) << interpreter << " failed on:\n" << code << "\n" << log();
    std::vector<double> values;
    FILE* o = std::fopen(output().c_str(), "rb");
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
  int inputs = 0;
};

}  // namespace scriptoracle
