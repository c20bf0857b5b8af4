// Device queries of the current GPU and element-wise device vector operations
// with their launch sizing.
#pragma once

#include <cstddef>

namespace vex {

// Multiprocessor count of the current device; 0 until mpcount() queries it.
extern unsigned gMPCount;

// Launch caps of the four vector-kernel families (largest grid in blocks on
// the current device); 0 until the family's first launch measures it.
extern unsigned gMAX_GRID_vecScalarKernel;
extern unsigned gMAX_GRID_vecBinaryKernel;
extern unsigned gMAX_GRID_vecAxpbyKernel;
extern unsigned gMAX_GRID_vecNumerizeKernel;

// Forgets the multiprocessor count and the four launch caps, so that the next
// use measures the (possibly different) current device again.
void resetDeviceCaches();

// Raises AppException unless the current device computes in double precision.
void checkArithmeticSupport();
// True for compute capabilities above 1.2.
bool supportsDoublePrecision(int major, int minor);
// Free memory of the current device in bytes.
size_t memsize();
// Multiprocessor count of the current device, cached in gMPCount.
unsigned mpcount();
// Whether the kernels of the current device read pageable host memory in
// place (the host backend's do): data that the host holds anyway then need
// no device copy.
bool readsHostMemory();
// s advanced past its leading double and single quotes; null stays null.
char* skipQuotes(char* s);

// Operation of vecScalarOp, x[i] becomes:
enum DEVICE_VEC_SCALAR_OP {
  VEC_FILL = 0,      // a
  VEC_SHIFT = 1,     // x[i] + a
  VEC_SCALE = 2,     // x[i] * a
  VEC_SQRT = 3,      // sqrt(x[i] + a)
  VEC_EXP = 4,       // exp(x[i] + a)
  VEC_LOGISTIC = 5,  // 1 / (1 + exp(-(x[i] + a)))
};

// Operation of vecBinaryOp, x[i] becomes:
enum DEVICE_VEC_BINARY_OP {
  VEC_ADD = 0,       // x[i] + y[i]
  VEC_MULTIPLY = 1,  // x[i] * y[i]
};

// All take device pointers and return before the kernel has finished.
// Instances: T float or double.
template <typename T, int OP>
void vecScalarOp(T* x, T a, unsigned long n);

template <typename T, int OP>
void vecBinaryOp(T* x, const T* y, unsigned long n);

// first[i] = a * second[i] + b * first[i]
template <typename T>
void axpby(T* first, T a, T* second, T b, unsigned long n);

// dst[i] = src[i] converted to To. Instances: float or double from unsigned
// char, unsigned int, float and double (see the instance list in vexdev.cu).
template <typename To, typename From>
void numerize(To* dst, const From* src, unsigned long n);

}  // namespace vex
