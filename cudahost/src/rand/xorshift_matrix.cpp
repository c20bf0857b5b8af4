/*
 * Represents one xorshift step as a 160 x 160 bit matrix stored by columns: step() gets each
 * column by running xorshiftStep on the matching unit vector of identity(). apply() multiplies by
 * XOR-ing the columns picked by the set bits of v, and operator* applies this to every column of
 * other.
 */
#include "rand/xorshift_matrix.h"

namespace cudahost {
namespace rand {

void xorshiftStep(XorshiftMatrix::Vector& v) {
  const std::uint32_t t = v[0] ^ (v[0] >> 2);
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = v[4];
  v[4] = (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1));
}

XorshiftMatrix XorshiftMatrix::identity() {
  XorshiftMatrix m;
  for (int j = 0; j < kBits; ++j) m.columns_[j][j / 32] = 1u << (j % 32);
  return m;
}

XorshiftMatrix XorshiftMatrix::step() {
  XorshiftMatrix m = identity();
  for (Vector& column : m.columns_) xorshiftStep(column);
  return m;
}

void XorshiftMatrix::apply(Vector& v) const {
  Vector out{};
  for (int w = 0; w < 5; ++w) {
    std::uint32_t bits = v[w];
    while (bits) {
      const int b = __builtin_ctz(bits);
      bits &= bits - 1;
      // Bit b of word w is the unit vector w * 32 + b, so its image is that column.
      const Vector& c = columns_[w * 32 + b];
      for (int k = 0; k < 5; ++k) out[k] ^= c[k];
    }
  }
  v = out;
}

XorshiftMatrix XorshiftMatrix::operator*(const XorshiftMatrix& other) const {
  XorshiftMatrix product = other;
  for (Vector& column : product.columns_) apply(column);
  return product;
}

}  // namespace rand
}  // namespace cudahost
