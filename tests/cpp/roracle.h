// R as a test oracle: a test builds an R script whose inputs are the test's
// own doubles and whose printed results it compares with its own. Numbers
// travel through binary files in both directions, so they are exact and
// large matrices cost little.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace roracle {

class Script {
public:
  Script() {
    char dir[] = "/tmp/vexroracleXXXXXX";
    if (mkdtemp(dir) != nullptr) directory = dir;
    EXPECT_FALSE(directory.empty());
    code = "out <- file('" + directory + "/out', 'wb')\n";
  }
  ~Script() {
    if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
  }

  // R expression of the n doubles at x.
  std::string vec(const double* x, size_t n) {
    const std::string path = directory + "/in" + std::to_string(inputs++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      // An empty input may come with a null pointer, which fwrite must not see.
      if (n > 0) std::fwrite(x, sizeof(double), n, f);
      std::fclose(f);
    }
    return "readBin('" + path + "', 'double', " + std::to_string(n) + ")";
  }

  // R expression of the column-major rows x cols matrix at x.
  std::string mat(const double* x, size_t rows, size_t cols) {
    return "matrix(" + vec(x, rows * cols) + ", " + std::to_string(rows) + ", " + std::to_string(cols) + ")";
  }

  // Adds an R statement.
  void add(const std::string& statement) { code += statement + "\n"; }

  // Appends the elements of expression e (column-major for matrices) to the
  // results.
  void print(const std::string& e) { code += "writeBin(as.double(as.vector(" + e + ")), out)\n"; }

  // Runs the script and returns every printed number in order.
  std::vector<double> run() {
    code += "close(out)\n";
    const std::string script = directory + "/script.R";
    FILE* f = std::fopen(script.c_str(), "w");
    if (f != nullptr) {
      std::fputs(code.c_str(), f);
      std::fclose(f);
    }
    const int status = std::system(("Rscript --vanilla " + script + " > " + directory + "/log 2>&1").c_str());
    EXPECT_EQ(status, 0) << "Rscript failed on:\n" << code;
    std::vector<double> values;
    FILE* o = std::fopen((directory + "/out").c_str(), "rb");
    if (o == nullptr) return values;
    double v;
    while (std::fread(&v, sizeof v, 1, o) == 1) values.push_back(v);
    std::fclose(o);
    return values;
  }

private:
  std::string directory;
  std::string code;
  int inputs = 0;
};

}  // namespace roracle
