#include "inc/vextext.h"

#include "inc/vexexcept.h"

namespace vex {

namespace {

// Bytes of the printable character at s: a printable ASCII character, or
// the whole UTF-8 sequence of a character that is not a control; 0 where
// the byte is not printable text. s ends with a NUL, which stops a sequence.
size_t printableAt(const unsigned char* s) {
  const unsigned char c = s[0];
  if (c >= 0x20 && c < 0x7f) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    if (c == 0xc2) lo = 0xa0;  // U+0080 to U+009F are controls
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (s[k] < 0x80 || s[k] > 0xbf) return 0;
  }
  return n;
}

}  // namespace

const char* firstUnprintable(const char* text) {
  for (const char* p = text; *p != '\0';) {
    const size_t n = printableAt((const unsigned char*)p);
    if (n == 0) return p;
    p += n;
  }
  return nullptr;
}

std::string shownText(const char* text, size_t limit) {
  std::string out;
  size_t characters = 0;
  const char* p = text;
  for (; *p != '\0' && characters < limit; ++characters) {
    const size_t n = printableAt((const unsigned char*)p);
    if (n == 1 && *p == '\\') {
      out += "\\\\";
    } else if (n != 0) {
      out.append(p, n);
    } else if (*p == '\r') {
      out += "\\r";
    } else if (*p == '\t') {
      out += "\\t";
    } else {
      out += format("\\x%02x", (unsigned char)*p);
    }
    p += n != 0 ? n : 1;
  }
  if (*p != '\0') out += "...";
  return out;
}

}  // namespace vex
