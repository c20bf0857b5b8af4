// Seeding and skip-ahead of the XORWOW generator state, out of line because
// jumps use precomputed tables of GF(2) matrix powers of the xorshift step.
#pragma once

namespace cudahost {
namespace rand {

// Fills the five xorshift words and the Weyl counter for (seed, subsequence,
// offset): the state seeded from `seed`, advanced by subsequence * 2^67 + offset
// draws.
void xorwowInit(unsigned long long seed, unsigned long long subsequence, unsigned long long offset, unsigned int v[5],
                unsigned int* d);

}  // namespace rand
}  // namespace cudahost
