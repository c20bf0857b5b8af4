// What the parts of the file readers share below their members: numbers
// read from whole tokens, and spans over the reader's sets of one or two
// characters (blanks, the separator).
#pragma once

#include <cstddef>

namespace vexsvm {
namespace filetext {

// Unsigned decimal digits (spaces before them allowed) up to INT_MAX: a
// feature index that fits a column index, or a count of the header.
bool parseWhole(const char* token, const char* stop, unsigned long& v);

// strspn and strcspn for the reader's sets of one or two characters (blanks,
// the separator), inline and with the set in registers: the library's
// calls, several per value, were a tenth of training on a dense data file of
// a few thousand rows, and the tokeniser is still the largest part of
// reading a file.
class CharSet {
public:
  explicit CharSet(const char* set) : a(set[0]), b(set[0] != '\0' && set[1] != '\0' ? set[1] : set[0]) {}
  bool has(char c) const { return c == a || c == b; }

private:
  char a, b;
};

inline size_t span(const char* s, CharSet set) {
  const char* p = s;
  while (*p != '\0' && set.has(*p)) ++p;
  return size_t(p - s);
}

inline size_t spanNot(const char* s, CharSet set) {
  const char* p = s;
  while (*p != '\0' && !set.has(*p)) ++p;
  return size_t(p - s);
}

}  // namespace filetext
}  // namespace vexsvm
