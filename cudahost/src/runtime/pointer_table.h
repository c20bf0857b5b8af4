// A table from block addresses to what is known of each block, for the
// allocation state: open addressing with linear probing, so that adding and
// removing an entry allocate nothing (a node-based map allocated and freed
// a node each time, inside the lock that every allocation of every thread
// takes). It doubles when half full, and only then allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace cudahost {
namespace detail {

template <class V>
class PointerTable {
public:
  // Adds key (not null, not present). False when the table cannot grow; it
  // is then unchanged.
  bool insert(void* key, const V& value) noexcept {
    if (2 * (count_ + 1) > slots_.size()) {
      try {
        grow();
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    place(key, value);
    ++count_;
    return true;
  }

  // The value of key, or null.
  V* find(void* key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  // Removes key, which must be present (found by find).
  void erase(void* key) {
    size_t hole = home(key);
    while (slots_[hole].key != key) hole = next(hole);
    // Moves back every later entry of the run that may no longer be
    // reached across the hole.
    for (size_t i = next(hole); slots_[i].key != nullptr; i = next(i)) {
      const size_t want = home(slots_[i].key);
      if (((i - want) & mask()) >= ((i - hole) & mask())) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole].key = nullptr;
    --count_;
  }

private:
  struct Slot {
    void* key = nullptr;
    V value{};
  };

  size_t mask() const { return slots_.size() - 1; }
  size_t home(void* key) const { return (size_t)(((uintptr_t)key >> 6) * UINT64_C(0x9E3779B97F4A7C15) >> 16) & mask(); }
  size_t next(size_t i) const { return (i + 1) & mask(); }

  void place(void* key, const V& value) {
    size_t i = home(key);
    while (slots_[i].key != nullptr) i = next(i);
    slots_[i].key = key;
    slots_[i].value = value;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.key != nullptr) place(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace detail
}  // namespace cudahost
