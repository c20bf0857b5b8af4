// The engine's host vectors: element access by index, and a view that maps
// element i to element index[i] of a target vector.
#pragma once

#include <typeinfo>

#include "vexsvm/rscore.h"

namespace vexsvm {

// Element access serves host storage only (types 0, 1, 2); indexes are not
// checked.
template <typename T>
class HostVector : public vex::AbstractVector<T> {
public:
  explicit HostVector(vex::MemAllocType type = vex::MEM_HOST) : vex::AbstractVector<T>(type) {}
  HostVector(unsigned long n, vex::MemAllocType type) : vex::AbstractVector<T>(type) { this->initialize(n); }
  HostVector(unsigned long n, const T& value, vex::MemAllocType type) : vex::AbstractVector<T>(type) {
    this->initialize(n);
    setAll(value);
  }
  // A view of n elements of caller memory in pageable host memory.
  HostVector(T* foreign, unsigned long n) : vex::AbstractVector<T>(foreign, n, vex::MEM_HOST) {}

  virtual T& at(unsigned long i) const { return this->data[i]; }
  virtual const T& get(unsigned long i) const { return this->data[i]; }
  virtual void set(unsigned long i, const T& value) const { this->data[i] = value; }
  virtual void setAll(const T& value) const {
    for (unsigned long i = 0; i < this->len; ++i) this->data[i] = value;
  }
};

// Elements first .. first + n - 1 of a target vector, through the target's
// own element access (so a FilteredVector target works too); element
// access only.
template <typename T>
class SpanVector : public HostVector<T> {
public:
  SpanVector(const HostVector<T>& target, unsigned long first, unsigned long n)
      : HostVector<T>(target.data, n), target(target), first(first) {}

  T& at(unsigned long i) const override { return target.at(first + i); }
  const T& get(unsigned long i) const override { return target.get(first + i); }
  void set(unsigned long i, const T& value) const override { target.set(first + i, value); }
  void setAll(const T& value) const override {
    for (unsigned long i = 0; i < this->len; ++i) target.set(first + i, value);
  }

private:
  const HostVector<T>& target;
  unsigned long first;
};

// Element i is element index[i] of the target; the view owns only a staging
// vector for device sources.
template <typename T>
class FilteredVector : public HostVector<T> {
public:
  FilteredVector(const HostVector<T>& target, const vex::IndexList<unsigned long>& index)
      : HostVector<T>(target.data, target.len), index(index), staging(index.length(), vex::MEM_HOST) {}

  unsigned long length() const override { return index.length(); }
  T& at(unsigned long i) const override { return this->data[index.data[i]]; }
  const T& get(unsigned long i) const override { return this->data[index.data[i]]; }
  void set(unsigned long i, const T& value) const override { this->data[index.data[i]] = value; }
  void setAll(const T& value) const override {
    for (unsigned long i = 0; i < index.length(); ++i) this->data[index.data[i]] = value;
  }

  // Writes count values of src (from srcOffset) to the view's elements
  // dstOffset onward. A host source must be a HostVector (std::bad_cast
  // otherwise); a device source goes through the staging vector.
  void copy(const vex::AbstractVector<T>& src, size_t dstOffset, size_t srcOffset, size_t count) const override {
    if (src.type == vex::MEM_DEVICE) {
      staging.copy(src, dstOffset, srcOffset, count);
      for (size_t k = 0; k < count; ++k) {
        this->data[index.data[dstOffset + k]] = staging.data[dstOffset + k];
      }
      return;
    }
    const HostVector<T>& host = dynamic_cast<const HostVector<T>&>(src);
    for (size_t k = 0; k < count; ++k) {
      this->data[index.data[dstOffset + k]] = host.get(srcOffset + k);
    }
  }

private:
  const vex::IndexList<unsigned long>& index;
  HostVector<T> staging;
};

}  // namespace vexsvm
