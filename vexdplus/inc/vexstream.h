// A read cursor over variates generated ahead of use: the samplers take their
// random numbers in order from host buffers that someone else owns and refills.
#pragma once

#include <cstdint>

#include "inc/vexexcept.h"

namespace vex {

template <typename T>
class DataStream {
public:
  DataStream(T* buffer, uint64_t count) : cursor(buffer), remaining(count) {}
  virtual ~DataStream() {}

  // The next n variates; raises without moving when fewer are left.
  T* fetch(uint64_t n) {
    if (remaining < n) throw RuntimeException("Fetching past end of data stream");
    T* const first = cursor;
    cursor += n;
    remaining -= n;
    return first;
  }

  T* cursor;
  uint64_t remaining;
};

}  // namespace vex
