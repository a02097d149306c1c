/*
 * Stores an n-dimensional array of numbers as a raw pointer, a shape and strides counted in
 * elements, not bytes. Both constructors go through validate(), which bounds the sizes and sets
 * count_ and storageBytes_, so later index arithmetic stays within 64 bits. Single elements are
 * reached through storageOffset() with readAt() or writeAt(); bulk copies use forEachRow(), which
 * hands out one innermost row at a time. Outside buffers are dense and row-major whatever the
 * strides are.
 */
#include "coreml/MLMultiArray.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "coreml/Float16.h"
#include "coreml/MLModelError.h"

namespace coreml {

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw MLModelError(MLModelError::Code::generic, message);
}

std::string shapeText(const std::vector<std::int64_t>& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) out += (k ? ", " : "") + std::to_string(s[k]);
  return out + "]";
}

}  // namespace

std::vector<std::int64_t> MLMultiArray::denseStrides(std::span<const std::int64_t> shape) {
  // Saturates instead of overflowing: a shape this large is refused by its size check.
  std::vector<std::int64_t> s(shape.size(), 1);
  // Each stride is the product of the dimensions to its right: shape {2, 3, 4} gives {12, 4, 1}.
  // The signed index makes the loop end at once for rank 0 or 1.
  for (int k = static_cast<int>(shape.size()) - 2; k >= 0; --k) {
    if (__builtin_mul_overflow(s[k + 1], shape[k + 1], &s[k])) {
      s[k] = std::numeric_limits<std::int64_t>::max();
    }
  }
  return s;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  // Order matters: validate() reads strides_ and sets count_, which the allocation size is
  // computed from.
  strides_ = denseStrides(shape_);
  validate();
  std::size_t bytes = static_cast<std::size_t>(count_) * elementSize();
  // An empty array still gets one byte, because calloc() may return null for zero bytes and that
  // would look like a failed allocation. The memory starts zeroed, which makeState() relies on.
  data_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (!data_) fail("Cannot allocate a multi-array of shape " + shapeText(shape_) + ".");
  deallocator_ = [](void* p) { std::free(p); };
}

MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                           Deallocator deallocator)
    : data_(data), shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
  // Null is refused even when the shape holds no element.
  if (!data_) fail("A multi-array needs memory.");
  // Must come before validate(), which indexes strides_ by the dimensions of shape_.
  if (strides_.size() != shape_.size()) {
    fail("Strides " + shapeText(strides_) + " do not match shape " + shapeText(shape_) + ".");
  }
  validate();
  // A constructor that throws runs no destructor, so after a failed check the deallocator has not
  // been called and the memory still belongs to the caller.
  deallocator_ = std::move(deallocator);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType) {
  return std::make_shared<MLMultiArray>(std::move(shape), dataType);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* data, std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType,
                                                 std::vector<std::int64_t> strides,
                                                 Deallocator deallocator) {
  return std::make_shared<MLMultiArray>(data, std::move(shape), dataType, std::move(strides),
                                        std::move(deallocator));
}

MLMultiArray::~MLMultiArray() {
  // Wrapped memory passed without a deallocator is left alone; its owner has to keep it alive for
  // as long as the array is used.
  if (deallocator_ && data_) deallocator_(data_);
}

void MLMultiArray::validate() {
  if (!isKnownDataType(dataType_)) {
    fail("Unsupported multi-array data type " + std::to_string(static_cast<long>(dataType_)) + ".");
  }
  if (shape_.empty()) fail("A multi-array needs at least one dimension.");
  std::int64_t n = 1;
  std::int64_t far = 0;
  bool empty = false;
  // One sixteenth of the int64 maximum leaves room to multiply an element count or span by the
  // element size, at most 8 bytes here, without overflow.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 16;
  for (std::size_t k = 0; k < shape_.size(); ++k) {
    if (shape_[k] < 0) fail("Invalid multi-array shape " + shapeText(shape_) + ".");
    if (strides_[k] < 0) fail("Negative multi-array stride in " + shapeText(strides_) + ".");
    if (shape_[k] == 0) {
      empty = true;
      continue;
    }
    // The other dimensions of an empty array are held to the same bound as a full one's.
    if (n > limit / shape_[k]) fail("Multi-array shape " + shapeText(shape_) + " is too large.");
    n *= shape_[k];
    // Asks whether far + (shape - 1) * stride would pass the limit, rearranged as a division so
    // that the test itself cannot overflow. A stride of 0 repeats the same elements and adds no
    // distance.
    if (strides_[k] > 0 && shape_[k] - 1 > (limit - far) / strides_[k]) {
      fail("Multi-array strides " + shapeText(strides_) + " are too large.");
    }
    // far ends as the offset of the last element. Shape {2, 3} with strides {4, 1} gives 1 * 4 + 2
    // * 1 = 6, so the storage spans 7 elements while count_ is 6.
    far += (shape_[k] - 1) * strides_[k];
  }
  count_ = empty ? 0 : n;
  storageBytes_ = empty ? 0 : static_cast<std::size_t>(far + 1) * elementSize();
}

// The strides are compared literally, so shape {1, 4} with strides {9, 1} counts as not contiguous
// although its elements are adjacent; tensorFromArray() then copies instead of borrowing.
bool MLMultiArray::isContiguous() const noexcept { return strides_ == denseStrides(shape_); }

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
  // This also refuses every index of an empty array, so the modulo and division below never see a
  // dimension of 0.
  if (linearIndex < 0 || linearIndex >= count_) {
    fail("Index " + std::to_string(linearIndex) + " is outside a multi-array of " +
         std::to_string(count_) + " elements.");
  }
  std::int64_t off = 0;
  // Peels coordinates off from the last dimension. With shape {2, 3} and strides {4, 1}, index 5
  // gives 5 % 3 = 2 and then 1 % 2 = 1, so the offset is 2 * 1 + 1 * 4 = 6.
  for (int k = static_cast<int>(shape_.size()) - 1; k >= 0; --k) {
    off += (linearIndex % shape_[k]) * strides_[k];
    linearIndex /= shape_[k];
  }
  return off;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> indices) const {
  if (indices.size() != shape_.size()) fail("Index rank does not match the multi-array.");
  std::int64_t off = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    // Each index is held to its own dimension, not just the final offset: in a dense {2, 3} array,
    // {0, 3} would otherwise land on element {1, 0}.
    if (indices[k] < 0 || indices[k] >= shape_[k]) fail("Index outside the multi-array.");
    off += indices[k] * strides_[k];
  }
  return off;
}

// Takes a storage offset in elements and does not check it; callers get theirs from
// storageOffset() or forEachRow(). A double holds the values of all four types exactly.
double MLMultiArray::readAt(std::int64_t o) const noexcept {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      return halfToFloat(static_cast<const std::uint16_t*>(data_)[o]);
    case MLMultiArrayDataType::float32:
      return static_cast<const float*>(data_)[o];
    case MLMultiArrayDataType::float64:
      return static_cast<const double*>(data_)[o];
    case MLMultiArrayDataType::int32:
      return static_cast<const std::int32_t*>(data_)[o];
  }
  return 0;
}

void MLMultiArray::writeAt(std::int64_t o, double v) noexcept {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(data_)[o] = floatToHalf(static_cast<float>(v));
      break;
    case MLMultiArrayDataType::float32:
      static_cast<float*>(data_)[o] = static_cast<float>(v);
      break;
    case MLMultiArrayDataType::float64:
      static_cast<double*>(data_)[o] = v;
      break;
    case MLMultiArrayDataType::int32: {
      // The fraction is dropped and the value clamped before the cast, since casting an
      // out-of-range double to int32 is undefined. -2.7 becomes -2, 3e9 becomes 2147483647 and NaN
      // becomes 0.
      double c =
          std::isnan(v) ? 0.0 : std::min(std::max(std::trunc(v), -2147483648.0), 2147483647.0);
      static_cast<std::int32_t*>(data_)[o] = static_cast<std::int32_t>(c);
      break;
    }
  }
}

double MLMultiArray::number(std::int64_t linearIndex) const {
  return readAt(storageOffset(linearIndex));
}
double MLMultiArray::number(std::span<const std::int64_t> indices) const {
  return readAt(storageOffset(indices));
}
void MLMultiArray::setNumber(std::int64_t linearIndex, double value) {
  writeAt(storageOffset(linearIndex), value);
}
void MLMultiArray::setNumber(std::span<const std::int64_t> indices, double value) {
  writeAt(storageOffset(indices), value);
}

namespace {

// Visits the storage offsets of every element in row-major order, one innermost row at a time.
template <class Row>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                Row row) {
  // An empty array has no row to visit (its pointer reaches no element).
  for (auto d : shape) {
    if (d == 0) return;
  }
  const int r = static_cast<int>(shape.size());
  std::vector<std::int64_t> idx(r, 0);
  std::int64_t off = 0, done = 0;
  // Needs at least one dimension, which validate() guarantees for shapes taken from an array.
  const std::int64_t inner = shape[r - 1];
  while (true) {
    row(off, done, inner, strides[r - 1]);
    // Counts elements visited so far, which is the position in the dense outside buffer, while off
    // follows the strides.
    done += inner;
    int k = r - 2;
    // Works like an odometer over the outer dimensions: advance the last one, and when it reaches
    // its end take back its whole travel and carry to the left. Shape {2, 3, 4} with strides {12,
    // 4, 1} visits offsets 0, 4 and 8, then rewinds to 0 and carries to 12.
    for (; k >= 0; --k) {
      ++idx[k];
      off += strides[k];
      if (idx[k] < shape[k]) break;
      off -= strides[k] * shape[k];
      idx[k] = 0;
    }
    // All outer dimensions have wrapped. A one-dimensional array gets here after its single row.
    if (k < 0) return;
  }
}

}  // namespace

// out must have room for count_ floats. Rows whose elements are adjacent float32 values are copied
// as one block; the rest convert element by element.
void MLMultiArray::copyToFloats(float* out) const {
  forEachRow(shape_, strides_,
             [&](std::int64_t off, std::int64_t at, std::int64_t n, std::int64_t s) {
               switch (dataType_) {
                 case MLMultiArrayDataType::float32: {
                   const float* p = static_cast<const float*>(data_) + off;
                   if (s == 1)
                     std::memcpy(out + at, p, static_cast<std::size_t>(n) * 4);
                   else
                     for (std::int64_t k = 0; k < n; ++k) out[at + k] = p[k * s];
                   break;
                 }
                 case MLMultiArrayDataType::float16: {
                   const std::uint16_t* p = static_cast<const std::uint16_t*>(data_) + off;
                   for (std::int64_t k = 0; k < n; ++k) out[at + k] = halfToFloat(p[k * s]);
                   break;
                 }
                 case MLMultiArrayDataType::float64: {
                   const double* p = static_cast<const double*>(data_) + off;
                   for (std::int64_t k = 0; k < n; ++k) out[at + k] = static_cast<float>(p[k * s]);
                   break;
                 }
                 case MLMultiArrayDataType::int32: {
                   const std::int32_t* p = static_cast<const std::int32_t*>(data_) + off;
                   for (std::int64_t k = 0; k < n; ++k) out[at + k] = static_cast<float>(p[k * s]);
                   break;
                 }
               }
             });
}

std::vector<float> MLMultiArray::toFloats() const {
  std::vector<float> out(static_cast<std::size_t>(count_));
  // For an empty array data() may be null, but no row is visited, so the pointer is not used.
  copyToFloats(out.data());
  return out;
}

// Mirror of copyToFloats(): in holds count_ dense values, and storage that lies between strided
// elements is left untouched.
void MLMultiArray::copyFromFloats(const float* in) {
  forEachRow(shape_, strides_,
             [&](std::int64_t off, std::int64_t at, std::int64_t n, std::int64_t s) {
               switch (dataType_) {
                 case MLMultiArrayDataType::float32: {
                   float* p = static_cast<float*>(data_) + off;
                   if (s == 1)
                     std::memcpy(p, in + at, static_cast<std::size_t>(n) * 4);
                   else
                     for (std::int64_t k = 0; k < n; ++k) p[k * s] = in[at + k];
                   break;
                 }
                 case MLMultiArrayDataType::float16: {
                   std::uint16_t* p = static_cast<std::uint16_t*>(data_) + off;
                   for (std::int64_t k = 0; k < n; ++k) p[k * s] = floatToHalf(in[at + k]);
                   break;
                 }
                 // float64 and int32 go through writeAt(), so an int32 array receives 2.9 as 2 and
                 // has large values clamped.
                 default:
                   for (std::int64_t k = 0; k < n; ++k) writeAt(off + k * s, in[at + k]);
                   break;
               }
             });
}

void MLMultiArray::copyToInt32(std::int32_t* out) const {
  forEachRow(
      shape_, strides_, [&](std::int64_t off, std::int64_t at, std::int64_t n, std::int64_t s) {
        if (dataType_ == MLMultiArrayDataType::int32) {
          const std::int32_t* p = static_cast<const std::int32_t*>(data_) + off;
          for (std::int64_t k = 0; k < n; ++k) out[at + k] = p[k * s];
          return;
        }
        // Float elements follow the same truncation, clamping and NaN rule as writeAt(), so both
        // directions of conversion agree.
        for (std::int64_t k = 0; k < n; ++k) {
          double v = readAt(off + k * s);
          double c =
              std::isnan(v) ? 0.0 : std::min(std::max(std::trunc(v), -2147483648.0), 2147483647.0);
          out[at + k] = static_cast<std::int32_t>(c);
        }
      });
}

void MLMultiArray::copyFromInt32(const std::int32_t* in) {
  forEachRow(shape_, strides_,
             [&](std::int64_t off, std::int64_t at, std::int64_t n, std::int64_t s) {
               // Passing through double loses nothing for an int32 array, but a float target
               // rounds: 16777217 is stored as 16777216 in float32.
               for (std::int64_t k = 0; k < n; ++k) writeAt(off + k * s, in[at + k]);
             });
}

}  // namespace coreml
