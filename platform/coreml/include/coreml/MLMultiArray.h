#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "coreml/MLMultiArrayDataType.h"

namespace coreml {

// A strided n-dimensional array of numbers, shared by reference (hold it in a shared_ptr:
// feature values, output backings and states all alias one array object).
//
// Element access "as a number" follows the platform: the linear index walks the logical
// shape in row-major order and honours the strides, so a padded or transposed array reads
// the same as a dense one.
//
// A dimension may be 0: the array is then empty (count 0, storage length 0, every index out of
// range, the copies move nothing), as a program's slice of no elements is. The dense
// constructor still hands out a valid, never-read data pointer. A prediction accepts an empty
// input only where the input's declaration holds that 0 as a fixed dimension (a flexible
// dimension, "?", a size range or an enumerated shape, means 1 or more), and only when the
// program passes it on unchanged (to an output, directly or through identity): an empty input
// that an operation computes with is refused with an error naming it, as the kernels are
// written for tensors that hold elements.
class MLMultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A new dense (row-major) array, every byte cleared. Throws MLModelError for an empty
  // shape (rank 0), a negative dimension, an unknown data type or a size that overflows.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

  // An array over caller memory with the given strides (in elements). The deallocator, when
  // given, is called with `data` once the array is destroyed; without one the caller keeps
  // ownership and must outlive the array. Throws MLModelError for a null pointer (even for an
  // empty shape), mismatched ranks, a negative dimension or a negative stride.
  MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator = nullptr);

  static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType dataType);
  static std::shared_ptr<MLMultiArray> make(void* data, std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType dataType,
                                            std::vector<std::int64_t> strides,
                                            Deallocator deallocator = nullptr);

  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
  MLMultiArrayDataType dataType() const noexcept { return dataType_; }
  // Number of logical elements (product of the shape).
  std::int64_t count() const noexcept { return count_; }
  void* dataPointer() const noexcept { return data_; }
  // Bytes from the first element to one past the farthest element the strides reach.
  std::size_t storageByteLength() const noexcept { return storageBytes_; }
  // True when the strides are the dense row-major strides of the shape.
  bool isContiguous() const noexcept;
  std::size_t elementSize() const noexcept { return coreml::elementSize(dataType_); }

  // Storage offset (in elements) of the element at a linear row-major index.
  std::int64_t storageOffset(std::int64_t linearIndex) const;
  std::int64_t storageOffset(std::span<const std::int64_t> indices) const;

  // Element access as a number; out-of-range indices throw MLModelError.
  double number(std::int64_t linearIndex) const;
  double number(std::span<const std::int64_t> indices) const;
  void setNumber(std::int64_t linearIndex, double value);
  void setNumber(std::span<const std::int64_t> indices, double value);
  double operator[](std::int64_t linearIndex) const { return number(linearIndex); }

  // Copies the logical contents out as float32 (row-major) / in from float32.
  void copyToFloats(float* out) const;
  std::vector<float> toFloats() const;
  void copyFromFloats(const float* in);
  // The same for int32 contents (floating values are truncated toward zero).
  void copyToInt32(std::int32_t* out) const;
  void copyFromInt32(const std::int32_t* in);

  static std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape);

 private:
  void validate();
  double readAt(std::int64_t offset) const noexcept;
  void writeAt(std::int64_t offset, double value) noexcept;

  void* data_ = nullptr;
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  MLMultiArrayDataType dataType_;
  std::int64_t count_ = 0;
  std::size_t storageBytes_ = 0;
  Deallocator deallocator_;
};

}  // namespace coreml
