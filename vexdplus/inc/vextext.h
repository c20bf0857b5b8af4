// Text that comes from outside (a file's tokens, a file's name) as a message
// shows it: the message stays one line of printable UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vex {

// A byte that is not printable text (a control character, a byte of no
// UTF-8 character) as an escape (\r, \t, \xNN; a backslash doubled), and a
// text of more than limit characters cut to its first limit and "...". A
// newline would split a one-line message, a carriage return hide it, an
// escape sequence reach the terminal, and R refuses text that is no UTF-8.
std::string shownText(const char* text, size_t limit = SIZE_MAX);

// A file name as every message that names a file shows it: escaped, whole.
inline std::string shownPath(const char* path) { return shownText(path); }
inline std::string shownPath(const std::string& path) { return shownText(path.c_str()); }

// The first byte of text that is not printable, or null.
const char* firstUnprintable(const char* text);

}  // namespace vex
