// The reserved address range that holds device memory in guard mode, with a
// first-fit allocator over it. Only the used extent is ever made accessible,
// so protection changes stay cheap.
#pragma once

#include <cstddef>
#include <map>

namespace cudahost {
namespace detail {

class GuardRegion {
public:
  static constexpr size_t kAlignment = 256;

  // Throws std::bad_alloc when the address range cannot be reserved.
  GuardRegion();
  ~GuardRegion();
  GuardRegion(const GuardRegion&) = delete;
  GuardRegion& operator=(const GuardRegion&) = delete;

  // Null when the region cannot hold size bytes.
  void* allocate(size_t size);
  void release(void* ptr, size_t size);
  bool contains(const void* ptr) const;
  void setAccessible(bool accessible);

private:
  void protect(size_t from, size_t to, bool accessible);

  unsigned char* mapping_ = nullptr;  // the reservation as mapped
  unsigned char* base_ = nullptr;     // its first huge-page boundary
  size_t reserved_ = 0;
  size_t extent_ = 0;              // end of the highest allocation, in whole units
  std::map<size_t, size_t> free_;  // offset -> length, below extent_
  bool accessible_ = false;
};

}  // namespace detail
}  // namespace cudahost
