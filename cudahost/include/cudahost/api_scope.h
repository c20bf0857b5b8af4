// Every public API call of cudahost (runtime, driver, BLAS, sparse, random)
// opens an ApiScope for its duration. In guard mode device memory is made
// inaccessible whenever no scope is open, so that host code touching a
// device pointer faults as it would with a real GPU. Scopes nest.
#pragma once

namespace cudahost {

class ApiScope {
public:
  ApiScope();
  ~ApiScope();
  ApiScope(const ApiScope&) = delete;
  ApiScope& operator=(const ApiScope&) = delete;

private:
  bool guarded_;  // whether this scope took part in guard accounting
};

}  // namespace cudahost
