// Flat typed vectors over pageable host, page-locked host or device memory.
// A vector either owns its storage (freed the way it was obtained) or views
// memory owned elsewhere (a "wrapped" view, never freed nor reallocated).
#pragma once

#include "inc/vexexcept.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <new>
#include <type_traits>

namespace vex {

// Where a vector's storage lives and how it is obtained and freed.
enum MemAllocType : uint32_t {
  MEM_HOST = 0,    // new[] / delete[]
  MEM_MALLOC = 1,  // freed with free(); never obtained by the vectors
  MEM_PINNED = 2,  // cudaHostAlloc / cudaFreeHost
  MEM_DEVICE = 3,  // cudaMalloc / cudaFree
};

// Owned storage is obtained in whole blocks of this many elements, so that
// vectors resized every iteration reallocate only past their largest size.
// Host and page-locked storage for fewer elements takes the next power of
// two instead: the vectors of a pair of tiny classes are then served from
// the allocator's per-thread cache (host) or a small size class (page-locked),
// where a whole block cost more than solving the pair, and 256 side-by-side
// solutions of 20 variables held 2 MB of page-locked blocks.
constexpr size_t VECTOR_BLOCK = 512;

namespace detail {
// Raises RuntimeException "Unable to allocate memory: " followed by how many
// bytes of which kind of memory could not be obtained.
[[noreturn]] void allocationFailure(size_t count, size_t elementSize, MemAllocType type);
}  // namespace detail

template <typename T>
class AbstractVector {
public:
  size_t capacity = 0;  // elements held by owned storage; 0 for a view
  size_t len = 0;       // elements in use
  T* data = nullptr;
  MemAllocType type;
  bool wrapped = false;

  explicit AbstractVector(MemAllocType type) : type(type) {}
  // A view of foreign memory: capacity 0, never freed or reallocated.
  AbstractVector(T* foreign, size_t n, MemAllocType type) : len(n), data(foreign), type(type), wrapped(true) {}

  AbstractVector(const AbstractVector&) = delete;
  AbstractVector& operator=(const AbstractVector&) = delete;

  virtual ~AbstractVector() {
    if (!wrapped) freeStorage();
  }

  // Copies count elements of src from srcOffset to dstOffset of this vector
  // with one cudaMemcpy whose direction follows from the two storage types.
  // No bounds are checked.
  virtual void copy(const AbstractVector<T>& src, size_t dstOffset, size_t srcOffset, size_t count) const {
    if (src.length() == 0 || count == 0) return;
    int kind = (type == MEM_DEVICE ? 1 : 0) + (src.type == MEM_DEVICE ? 2 : 0);
    __vexSafeCall(
        cudaMemcpy(data + dstOffset, src.data + srcOffset, count * sizeof(T), static_cast<cudaMemcpyKind>(kind)),
        VEX_SRC_VEXSTRUCTS, 646);
  }

  virtual size_t length() const { return len; }

  // Gives a vector that owns nothing storage for n elements. Memory that
  // cannot be obtained raises "Unable to allocate memory: ..." with the size
  // and the kind of memory asked for.
  void initialize(size_t n) {
    if (n == 0) {
      capacity = 0;
      len = 0;
      return;
    }
    if (n > (SIZE_MAX - VECTOR_BLOCK) / sizeof(T)) outOfMemory(n);
    len = n;
    capacity = (n + VECTOR_BLOCK - 1) & ~(VECTOR_BLOCK - 1);
    if (type != MEM_DEVICE && n < VECTOR_BLOCK) {
      capacity = 1;
      while (capacity < n) capacity *= 2;
    }
    void* p = nullptr;
    switch (type) {
      case MEM_PINNED: {
        cudaError_t rc = cudaHostAlloc(&p, capacity * sizeof(T), 0);
        if (rc != cudaSuccess) forgetStorage();
        if (rc == cudaErrorMemoryAllocation) outOfMemory(n);
        __vexSafeCall(rc, VEX_SRC_VEXVECTORS, 210);
        data = static_cast<T*>(p);
        break;
      }
      case MEM_DEVICE: {
        cudaError_t rc = cudaMalloc(&p, capacity * sizeof(T));
        if (rc != cudaSuccess) forgetStorage();
        if (rc == cudaErrorMemoryAllocation) outOfMemory(n);
        __vexSafeCall(rc, VEX_SRC_VEXVECTORS, 207);
        data = static_cast<T*>(p);
        break;
      }
      case MEM_HOST:
        try {
          data = new T[capacity];
        } catch (const std::bad_alloc&) {
          forgetStorage();
          outOfMemory(n);
        } catch (...) {
          forgetStorage();
          throw;
        }
        return;
      default:
        break;
    }
    if (data == nullptr) {
      forgetStorage();
      throw RuntimeException("Unable to allocate memory");
    }
  }

  // Sets the length to n, reallocating (without keeping the contents) only
  // when the capacity is too small. Returns true when it reallocated.
  bool alloc(size_t n) {
    if (wrapped) throw RuntimeException("Error in attempts to reallocate wrapped memory.");
    if (capacity < n) {
      release();
      initialize(n);
      return true;
    }
    len = n;
    return false;
  }

  // Frees owned storage and empties the vector; nothing for a view.
  void release() {
    if (wrapped || data == nullptr) return;
    freeStorage();
    data = nullptr;
    capacity = 0;
    len = 0;
  }

private:
  [[noreturn]] void outOfMemory(size_t n) const { detail::allocationFailure(n, sizeof(T), type); }

  void forgetStorage() {
    data = nullptr;
    capacity = 0;
    len = 0;
  }

  void freeStorage() {
    if (data == nullptr) return;
    switch (type) {
      case MEM_HOST:
        delete[] data;
        break;
      case MEM_MALLOC:
        std::free(data);
        break;
      case MEM_PINNED:
        cudaFreeHost(data);
        break;
      case MEM_DEVICE:
        cudaFree(data);
        break;
      default:
        break;
    }
  }
};

namespace detail {
// Element assignment that also works for array element types (int[16]).
template <typename T>
inline void assignElement(T& dst, const T& src) {
  if constexpr (std::is_array<T>::value)
    std::memcpy(&dst, &src, sizeof(T));
  else
    dst = src;
}
}  // namespace detail

// A vector of any storage type; caller arrays are wrapped as views of type 0.
template <typename T>
class HVector : public AbstractVector<T> {
public:
  explicit HVector(MemAllocType type = MEM_HOST) : AbstractVector<T>(type) {}
  HVector(size_t n, MemAllocType type) : AbstractVector<T>(type) { this->initialize(n); }
  HVector(size_t n, const T& value, MemAllocType type) : AbstractVector<T>(type) {
    this->initialize(n);
    setAll(value);
  }
  // View of n foreign elements of the given storage type.
  HVector(T* foreign, size_t n, MemAllocType type) : AbstractVector<T>(foreign, n, type) {}

  void set(size_t index, const T& value) const { detail::assignElement(this->data[index], value); }
  void setAll(const T& value) const {
    for (size_t i = 0; i < this->len; ++i) detail::assignElement(this->data[i], value);
  }
};

// A vector in device memory (type 3).
template <typename T>
class DeviceVector : public AbstractVector<T> {
public:
  DeviceVector() : AbstractVector<T>(MEM_DEVICE) {}
  explicit DeviceVector(size_t n) : AbstractVector<T>(MEM_DEVICE) { this->initialize(n); }
  // A device copy of a host vector.
  explicit DeviceVector(const HVector<T>& src) : AbstractVector<T>(MEM_DEVICE) {
    this->initialize(src.len);
    if (this->len != 0)
      __vexSafeCall(cudaMemcpy(this->data, src.data, this->len * sizeof(T), cudaMemcpyHostToDevice), VEX_SRC_VEXSTRUCTS,
                    646);
  }
  // View of n elements of device memory owned elsewhere.
  DeviceVector(T* foreign, size_t n) : AbstractVector<T>(foreign, n, MEM_DEVICE) {}

  // Raw transfer of length() elements (native byte order, no header)
  // through the process-wide host staging buffer. Instances float, double.
  void write(std::ostream& os) const;
  void read(std::istream& is) const;
};

// Host vector used as the storage of host matrices.
template <typename T>
class MathVector : public HVector<T> {
public:
  using HVector<T>::HVector;
};

// Host list of row or sample indexes.
template <typename T>
class IndexList : public HVector<T> {
public:
  using HVector<T>::HVector;
};

// A plain host array of n elements; keeps no length.
template <typename T>
class CVector {
public:
  T* data;
  explicit CVector(size_t n) : data(new T[n]) {}
  CVector(const CVector&) = delete;
  CVector& operator=(const CVector&) = delete;
  virtual ~CVector() { delete[] data; }
};

}  // namespace vex
