// A small persistent set of threads for splitting a product's rows.
#pragma once

#include <cstdint>
#include <functional>

namespace cudahost {
namespace sparse {

// Runs body(c) for every c in [0, chunks) and returns when all have run.
// The calling thread takes part; calls from several threads are serialised.
void forEachChunk(int chunks, const std::function<void(int)>& body);

// Threads that take part in forEachChunk, the caller included.
int chunkPoolWidth();

// Runs body(first, last) over [0, rows) in pieces, in parallel when the
// work (a rough count of multiply-adds) pays for the hand-over.
void forRowRanges(int64_t rows, double work,
                  const std::function<void(int64_t first, int64_t last)>& body);

}  // namespace sparse
}  // namespace cudahost
