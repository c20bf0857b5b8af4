// Stored draws in the caller's arrays: row d of an R-row column-major matrix
// holds draw d, one element per column. The elements of one row lie R
// apart, a page or more for long chains, so rows are gathered in blocks and
// written a block at a time; what is gathered is written at the latest when
// the writer goes out of scope, also when the chain fails, so every stored
// draw reaches the caller.
#pragma once

#include <algorithm>
#include <cstdint>

#include "inc/vexhostmatrix.h"

namespace rbayes {

template <typename T>
class DrawRows {
public:
  static constexpr uint64_t BLOCK = 32;

  // out holds `rows` draws of `width` values; drawMajor: draw d occupies the
  // width values from d width instead of row d.
  DrawRows(T* out, uint64_t rows, uint64_t width, bool drawMajor = false)
      : out(out),
        rows(rows),
        width(width),
        drawMajor(drawMajor),
        pending(drawMajor ? 0 : width, drawMajor ? 0 : BLOCK, vex::MEM_HOST) {}
  virtual ~DrawRows() { flush(); }
  DrawRows(const DrawRows&) = delete;
  DrawRows& operator=(const DrawRows&) = delete;

  // Stores the next draw: the first width values at v.
  void add(const T* v) {
    if (drawMajor) {
      std::copy(v, v + width, out + next++ * width);
      return;
    }
    std::copy(v, v + width, pending.data.data + count * width);
    if (++count == BLOCK) flush();
  }

  void flush() {
    const T* const p = pending.data.data;
    for (uint64_t c = 0; c < width && count != 0; ++c)
      for (uint64_t j = 0; j < count; ++j) out[next + j + rows * c] = p[c + width * j];
    next += count;
    count = 0;
  }

private:
  T* const out;
  const uint64_t rows, width;
  const bool drawMajor;
  vex::HostMatrix<T> pending;  // width x BLOCK: column j is gathered row j
  uint64_t next = 0;           // the first draw not yet written
  uint64_t count = 0;          // draws gathered
};

}  // namespace rbayes
