// The xorshift part of XORWOW is linear over GF(2): one step is a 160 x 160
// bit matrix acting on the five state words, and a jump of n steps is its
// n-th power.
#pragma once

#include <array>
#include <cstdint>

namespace cudahost {
namespace rand {

class XorshiftMatrix {
public:
  static constexpr int kBits = 160;
  using Vector = std::array<std::uint32_t, 5>;

  static XorshiftMatrix identity();
  // One step of the generator's xorshift words.
  static XorshiftMatrix step();

  // v = M v.
  void apply(Vector& v) const;
  // The product this * other: apply `other` first, then this.
  XorshiftMatrix operator*(const XorshiftMatrix& other) const;
  bool operator==(const XorshiftMatrix& other) const { return columns_ == other.columns_; }

private:
  // Column j is the image of the unit vector with bit j % 32 of word j / 32.
  std::array<Vector, kBits> columns_{};
};

// One xorshift step applied to the words directly, as the generator does it.
void xorshiftStep(XorshiftMatrix::Vector& v);

}  // namespace rand
}  // namespace cudahost
