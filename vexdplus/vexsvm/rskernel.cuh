// Kernel-row transforms: inner products of sample rows into kernel values.
// Included by rsdevice.cu only, after the device symbols it reads.
#pragma once

namespace vexsvm {

// x^d by squaring over the bits of d, lowest bit first; 1 when d is 0.
template <typename T>
__device__ __forceinline__ T smoPower(T x, unsigned int d) {
  T result = 1;
  while (d != 0) {
    if (d & 1u) result *= x;
    x *= x;
    d >>= 1;
  }
  return result;
}

__device__ __forceinline__ double fetchDouble(cudaTextureObject_t texture, unsigned int i) {
  int2 v = tex1Dfetch<int2>(texture, (int)i);
  return __hiloint2double(v.y, v.x);
}

// Polynomial (1) and sigmoid (3) diagonal: K(x, x) from the squared norm.
template <typename T, int KERNEL>
__global__ void findSmoNormKernel(T* x, unsigned long n) {
  const T gamma = vexsvm_gamma;
  const T coef0 = vexsvm_coef0;
  const unsigned int degree = (unsigned int)vexsvm_degree;
  for (unsigned int j = blockIdx.x * blockDim.x + threadIdx.x; (unsigned long)j < n;
       j += blockDim.x * gridDim.x) {
    if (KERNEL == SVM_KERNEL_POLYNOMIAL) {
      x[j] = smoPower<T>(gamma * x[j] + coef0, degree);
    } else {
      x[j] = tanh(gamma * x[j] + coef0);
    }
  }
}

// count rows of inner products, pitch elements apart, become kernel values.
template <typename T, int KERNEL>
__global__ void findSmoMatrixKernel(T* base, unsigned long pitch, unsigned long first,
                                    unsigned long count, unsigned long n) {
  const T gamma = vexsvm_gamma;
  const T coef0 = vexsvm_coef0;
  const unsigned int degree = (unsigned int)vexsvm_degree;
  for (unsigned int j = blockIdx.x * blockDim.x + threadIdx.x; (unsigned long)j < n;
       j += blockDim.x * gridDim.x) {
    T normJ = 0;
    if (KERNEL == SVM_KERNEL_RADIAL) normJ = fetchDouble(vexsvm_tx_norm, j);
    for (unsigned int r = 0; (unsigned long)r < count; ++r) {
      T* e = base + r * pitch + j;
      if (KERNEL == SVM_KERNEL_POLYNOMIAL) {
        *e = smoPower<T>(gamma * *e + coef0, degree);
      } else if (KERNEL == SVM_KERNEL_RADIAL) {
        const T normR = fetchDouble(vexsvm_tx_norm, (unsigned int)(first + r));
        *e = exp(gamma * (normR + normJ - 2 * *e));
      } else {
        *e = tanh(gamma * *e + coef0);
      }
    }
  }
}

// y[s] = <sample s, x> over a row-major rows x features sample matrix. The
// sum runs over the features in order, as the sparse row product does, so
// dense and sparse storage of the same data give the same kernel values.
template <typename T>
__global__ void denseRowProductKernel(const T* samples, unsigned long features,
                                      unsigned long rows, const T* x, T* y) {
  for (unsigned long s = blockIdx.x * (unsigned long)blockDim.x + threadIdx.x; s < rows;
       s += (unsigned long)blockDim.x * gridDim.x) {
    const T* row = samples + s * features;
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(row + f) * __ldg(x + f);
    y[s] = sum;
  }
}

}  // namespace vexsvm
