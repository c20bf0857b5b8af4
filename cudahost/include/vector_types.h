// Built-in vector types with the sizes and alignments device code expects.
#pragma once

// Each pair type is aligned to its whole size, which is twice the alignment of its member, so an
// array of pairs packs with no padding between elements.
struct alignas(2) char2 {
  signed char x, y;
};
struct alignas(8) int2 {
  int x, y;
};
struct alignas(8) float2 {
  float x, y;
};
struct alignas(16) double2 {
  double x, y;
};
struct uint3 {
  unsigned int x, y, z;
};

// Each dimension that is left out defaults to 1, so dim3(256) is 256 x 1 x 1 and dim3() is a
// single element. Conversion to and from uint3 copies the three fields unchanged.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

inline char2 make_char2(signed char x, signed char y) { return char2{x, y}; }
inline int2 make_int2(int x, int y) { return int2{x, y}; }
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline double2 make_double2(double x, double y) { return double2{x, y}; }
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
