// Small helpers: a stream buffer over a caller's memory block and a growable
// character buffer.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace vex {

// An output stream buffer whose put area is exactly [start, start + size):
// a std::ostream over it writes straight into the block, and a write past its
// end stores nothing beyond it (the stream reports failure instead).
template <typename C>
class ostreambuf : public std::basic_streambuf<C> {
public:
  ostreambuf(C* start, size_t size) { this->setp(start, start + size); }
  ~ostreambuf() override {}
};

// A character buffer that grows by doubling to hold a copy of a text.
class TextBuffer {
public:
  char* data = nullptr;
  size_t capacity;

  TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  virtual ~TextBuffer();

  // Copies text with its terminator, zero-filling the rest of the buffer.
  char* copy(const std::string& text);
};

}  // namespace vex
