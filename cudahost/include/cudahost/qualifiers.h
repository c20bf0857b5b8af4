// Function and variable space qualifiers on the host backend. Device code is
// ordinary C++ here: the qualifiers carry no meaning beyond inlining.
#pragma once

#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __global__
#define __global__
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
