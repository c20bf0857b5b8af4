// Python (Debian's /usr/bin/python3 with numpy and torch) as a test oracle:
// a test builds a script whose inputs are its own floats and whose printed
// results it compares with its own. Arrays travel through binary files in
// both directions, so they are exact and large arrays cost little.
#pragma once

#include <string>
#include <vector>

#include "scriptoracle.h"

namespace pyoracle {

class Script {
public:
  Script() : space("vexpyoracle") {
    code =
        "import numpy as np\nimport torch\ntorch.set_default_dtype(torch.float64)\n"
        "_out = open('" +
        space.output() +
        "', 'wb')\n"
        "def emit(x):\n"
        "    _out.write(np.ascontiguousarray(torch.as_tensor(x).detach().double().numpy()).tobytes())\n";
  }

  // Python expression of the n floats at x as a float64 numpy vector.
  std::string vec(const float* x, size_t n) {
    return "np.fromfile('" + space.input(x, n) + "', dtype=np.float32).astype(np.float64)";
  }

  // Adds Python lines.
  void add(const std::string& lines) { code += lines + "\n"; }

  // Appends the elements of expression e (flattened in C order) to the results.
  void print(const std::string& e) { code += "emit(" + e + ")\n"; }

  // Runs the script and returns every printed number in order.
  std::vector<double> run() { return space.run("/usr/bin/python3", ".py", code + "_out.close()\n"); }

private:
  scriptoracle::Workspace space;
  std::string code;
};

}  // namespace pyoracle
