// Data files and data bases are named relative to a data directory.
#pragma once

#include <string>

namespace dnxnet {

// name alone when dir is empty or name is absolute, dir + name when dir ends
// in "/", otherwise dir + "/" + name.
inline std::string joinDataPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace dnxnet
