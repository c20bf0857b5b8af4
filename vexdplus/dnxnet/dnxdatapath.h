// Data files and data bases are named relative to a data directory.
#pragma once

#include <string>

namespace dnxnet {

// name alone when dir is empty, dir + name when dir ends in "/", otherwise
// dir + "/" + name (also when name itself is absolute).
inline std::string joinDataPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace dnxnet
