// R as a test oracle: a test builds an R script whose inputs are the test's
// own doubles and whose printed results it compares with its own. Numbers
// travel through binary files in both directions, so they are exact and
// large matrices cost little.
#pragma once

#include <string>
#include <vector>

#include "scriptoracle.h"

namespace roracle {

class Script {
public:
  Script() : space("vexroracle") { code = "out <- file('" + space.output() + "', 'wb')\n"; }

  // R expression of the n doubles at x.
  std::string vec(const double* x, size_t n) {
    return "readBin('" + space.input(x, n) + "', 'double', " + std::to_string(n) + ")";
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
  std::vector<double> run() { return space.run("Rscript --vanilla", ".R", code + "close(out)\n"); }

private:
  scriptoracle::Workspace space;
  std::string code;
};

}  // namespace roracle
