#include <cstdint>
#include <vector>

#include "cudahost/curand_xorwow.h"
#include "rand/xorshift_matrix.h"

namespace cudahost {
namespace rand {
namespace {

constexpr std::uint32_t kWeylIncrement = 362437u;
constexpr int kSubsequenceLog2 = 67;

// Powers M^(2^k) for offsets and M^(2^(67+k)) for subsequences, k = 0..63, so
// that a jump costs one matrix-vector product per set bit of its count.
struct JumpTables {
  std::vector<XorshiftMatrix> offset;
  std::vector<XorshiftMatrix> subsequence;

  JumpTables() {
    offset.reserve(64);
    subsequence.reserve(64);
    XorshiftMatrix m = XorshiftMatrix::step();
    for (int k = 0; k < kSubsequenceLog2 + 64; ++k) {
      if (k < 64) offset.push_back(m);
      if (k >= kSubsequenceLog2) subsequence.push_back(m);
      m = m * m;
    }
  }
};

const JumpTables& jumpTables() {
  static const JumpTables tables;  // built once, thread-safe
  return tables;
}

void jump(const std::vector<XorshiftMatrix>& powers, unsigned long long count, XorshiftMatrix::Vector& v) {
  for (int k = 0; count != 0; ++k, count >>= 1)
    if (count & 1) powers[k].apply(v);
}

// splitmix64: spreads any 64-bit seed, including 0 and neighbouring values,
// over unrelated states.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void xorwowInit(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, unsigned int v[5],
                unsigned int* d) {
  std::uint64_t x = seed;
  const std::uint64_t a = splitmix64(x), b = splitmix64(x), c = splitmix64(x);
  XorshiftMatrix::Vector words = {std::uint32_t(a), std::uint32_t(a >> 32), std::uint32_t(b), std::uint32_t(b >> 32),
                                  std::uint32_t(c)};
  // The all-zero xorshift state is a fixed point; never start there.
  if ((words[0] | words[1] | words[2] | words[3] | words[4]) == 0) words[0] = 1;
  std::uint32_t weyl = std::uint32_t(c >> 32);

  const JumpTables& tables = jumpTables();
  jump(tables.subsequence, subsequence, words);
  jump(tables.offset, offset, words);
  // Jumps of whole subsequences (multiples of 2^67) leave d unchanged mod 2^32.
  weyl += kWeylIncrement * std::uint32_t(offset);

  for (int k = 0; k < 5; ++k) v[k] = words[k];
  *d = weyl;
}

}  // namespace rand
}  // namespace cudahost
