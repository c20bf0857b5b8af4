// Function and variable space qualifiers on the host backend. Device code is
// ordinary C++ here: the qualifiers carry no meaning beyond inlining.
#pragma once

#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
// A translation unit built with CUDAHOST_KERNEL_CLONES compiles each kernel
// for the baseline x86-64, for AVX2 (x86-64-v3) and for AVX-512
// (x86-64-v4); the loader binds the kernel's name to the one the processor
// runs, so that launches through it, or through a pointer to it, take the
// widest vectors the processor has. Build such units with -ffp-contract=off:
// otherwise the clones fuse products and sums into multiply-adds that the
// baseline rounds apart, and results would depend on the processor.
#ifndef __global__
#if defined(CUDAHOST_KERNEL_CLONES) && defined(__x86_64__)
#define __global__ __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define __global__
#endif
#endif
#ifndef __constant__
#define __constant__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
// No __noinline__: libstdc++ spells __attribute__((__noinline__)), which such
// a macro would break in every later standard header.
#ifndef __restrict__
#define __restrict__ __restrict
#endif
