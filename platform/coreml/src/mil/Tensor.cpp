/*
 * Builds tensors and converts them between two storage classes, float32 and int32, one of which
 * holds the elements of each numeric dtype. Numeric tensors get their memory through make, which
 * counts the shape, checks that count against the calling thread's limit and then the process-wide
 * one, and only then allocates. Scalars, class conversions and the expansion of packed constants
 * go through it too, so those limits can refuse them as well. Reshaping, or converting to the
 * class already held, shares the existing storage instead.
 */
#include "mil/Tensor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "coreml/MLModelError.h"
#include "mil/TensorArena.h"

namespace coreml::mil {

// Decides through holdsFloats whether a tensor's bytes are read by f() or i(), so a type classed
// wrongly here would have its bits reinterpreted, not converted.
bool isFloat(DType t) noexcept {
  return t == DType::fp16 || t == DType::fp32 || t == DType::fp64 || t == DType::bf16 ||
         t == DType::fp8e4m3fn || t == DType::fp8e5m2;
}

const char* dtypeName(DType t) noexcept {
  switch (t) {
    case DType::fp16:
      return "fp16";
    case DType::fp32:
      return "fp32";
    case DType::fp64:
      return "fp64";
    case DType::int8:
      return "int8";
    case DType::uint8:
      return "uint8";
    case DType::int16:
      return "int16";
    case DType::uint16:
      return "uint16";
    case DType::int32:
      return "int32";
    case DType::int64:
      return "int64";
    case DType::uint32:
      return "uint32";
    case DType::uint64:
      return "uint64";
    case DType::boolean:
      return "bool";
    case DType::string:
      return "string";
    case DType::bf16:
      return "bf16";
    case DType::fp8e4m3fn:
      return "fp8e4m3fn";
    case DType::fp8e5m2:
      return "fp8e5m2";
    case DType::int4:
      return "int4";
    case DType::uint1:
      return "uint1";
    case DType::uint2:
      return "uint2";
    case DType::uint3:
      return "uint3";
    case DType::uint4:
      return "uint4";
    case DType::uint6:
      return "uint6";
  }
  return "?";
}

// Accepts the spellings dtypeName returns, so a new type needs an entry in both. `out` is left
// untouched when the name is unknown.
bool parseDType(const std::string& name, DType& out) noexcept {
  static const std::pair<const char*, DType> table[] = {
      {"fp16", DType::fp16},       {"fp32", DType::fp32},     {"fp64", DType::fp64},
      {"int8", DType::int8},       {"uint8", DType::uint8},   {"int16", DType::int16},
      {"uint16", DType::uint16},   {"int32", DType::int32},   {"int64", DType::int64},
      {"uint32", DType::uint32},   {"uint64", DType::uint64}, {"bool", DType::boolean},
      {"string", DType::string},   {"bf16", DType::bf16},     {"fp8e4m3fn", DType::fp8e4m3fn},
      {"fp8e5m2", DType::fp8e5m2}, {"int4", DType::int4},     {"uint1", DType::uint1},
      {"uint2", DType::uint2},     {"uint3", DType::uint3},   {"uint4", DType::uint4},
      {"uint6", DType::uint6},
  };
  for (const auto& [n, d] : table) {
    if (name == n) {
      out = d;
      return true;
    }
  }
  return false;
}

// An empty shape counts 1, which is how scalars get their one element.
std::int64_t shapeCount(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw MLModelError(MLModelError::Code::generic, "negative dimension in a shape");
    // Dividing first keeps the test itself from overflowing, and d != 0 guards that division. The
    // product stays below 2^60, so make can multiply it by 4 safely: with n = 2^40 and d = 2^21
    // the bound is 2^39 - 1, and the shape is refused.
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / 8 / d) {
      throw MLModelError(MLModelError::Code::generic, "tensor size overflows");
    }
    n *= d;
  }
  return n;
}

std::shared_ptr<void> allocateStorage(std::size_t bytes) {
  if (auto planned = allocateFromLease(bytes)) return planned;
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128. Zero
  // stays zero here and is raised to 64 next, so an empty tensor still gets a real pointer.
  std::size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  void* p = std::aligned_alloc(64, rounded);
  if (!p) throw MLModelError(MLModelError::Code::generic, "out of memory for a tensor");
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

namespace {
// 2^32 elements by default, 16 GiB at four bytes each; atomic because threads making tensors read
// it while another may set it.
std::atomic<std::int64_t> elementLimit{std::int64_t{1} << 32};
}

thread_local std::int64_t threadElementLimit = std::numeric_limits<std::int64_t>::max();
thread_local bool threadLimitExceeded = false;

void setTensorElementLimit(std::int64_t limit) { elementLimit = limit; }
std::int64_t tensorElementLimit() { return elementLimit.load(); }

// Taking the minimum means a nested guard can only tighten: 5000 inside 1000 stays 1000. The flag
// is saved and cleared so that exceeded() reports refusals under this guard alone.
ThreadElementLimit::ThreadElementLimit(std::int64_t elements)
    : previous_(threadElementLimit), previousExceeded_(threadLimitExceeded) {
  threadElementLimit = std::min(elements, previous_);
  threadLimitExceeded = false;
}

// Restores thread-local state, so guards must end in reverse order on the thread that created
// them.
ThreadElementLimit::~ThreadElementLimit() {
  threadElementLimit = previous_;
  threadLimitExceeded = previousExceeded_;
}

bool ThreadElementLimit::exceeded() const { return threadLimitExceeded; }

std::int64_t Tensor::count() const { return shapeCount(shape); }

Tensor Tensor::make(DType dtype, Shape shape) {
  Tensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  std::int64_t n = shapeCount(t.shape);
  // Checked before the process-wide limit, so a tensor over both still sets the flag, which tells
  // this refusal from other errors carrying the same code.
  if (n > threadElementLimit) {
    threadLimitExceeded = true;
    throw MLModelError(MLModelError::Code::generic,
                       "a tensor of " + std::to_string(n) + " elements is too large here");
  }
  if (n > elementLimit.load()) {
    throw MLModelError(
        MLModelError::Code::generic,
        "a tensor of " + std::to_string(n) + " elements is larger than the runtime allows");
  }
  t.storage = allocateStorage(static_cast<std::size_t>(n) * 4);
  t.data = t.storage.get();
  return t;
}

Tensor Tensor::scalarFloat(float v, DType dtype) {
  Tensor t = make(dtype, {});
  t.f()[0] = v;
  return t;
}

Tensor Tensor::scalarInt(std::int32_t v, DType dtype) {
  Tensor t = make(dtype, {});
  t.i()[0] = v;
  return t;
}

// Has no storage: count() is 1 but data stays null, so the value is read from text, not through
// at().
Tensor Tensor::stringScalar(std::string s) {
  Tensor t;
  t.dtype = DType::string;
  t.text = std::move(s);
  return t;
}

double Tensor::at(std::int64_t index) const {
  return holdsFloats() ? static_cast<double>(f()[index]) : static_cast<double>(i()[index]);
}

std::int64_t Tensor::intAt(std::int64_t index) const {
  return holdsFloats() ? static_cast<std::int64_t>(f()[index]) : i()[index];
}

// Integers beyond 2^24 may round: 16777217 becomes 16777216.
Tensor Tensor::asFloats() const {
  if (holdsFloats()) return *this;
  Tensor t = make(DType::fp32, shape);
  std::int64_t n = count();
  for (std::int64_t k = 0; k < n; ++k) t.f()[k] = static_cast<float>(i()[k]);
  return t;
}

Tensor Tensor::asInts() const {
  if (!holdsFloats()) return *this;
  Tensor t = make(DType::int32, shape);
  std::int64_t n = count();
  for (std::int64_t k = 0; k < n; ++k) {
    float v = f()[k];
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) v = v > 0 ? 2147483647.0f : -2147483648.0f;
    t.i()[k] = static_cast<std::int32_t>(v);
  }
  return t;
}

Tensor Tensor::reshaped(Shape newShape) const {
  Tensor t = *this;
  t.shape = std::move(newShape);
  // Both counts must match, as with {2, 6} and {3, 4}; a -1 is not inferred but rejected by
  // shapeCount as negative.
  if (shapeCount(t.shape) != count()) {
    throw MLModelError(MLModelError::Code::generic, "reshape changes the element count");
  }
  return t;
}

Tensor Tensor::dense() const {
  if (!packed || data) return *this;
  Tensor t = make(dtype, shape);
  t.packed = nullptr;
  const std::int64_t n = count();
  if (t.holdsFloats()) {
    packed->decode(0, n, t.f());
    return t;
  }
  // Integer values pass through floats (exact for the narrow types that stay packed).
  constexpr std::int64_t kChunk = 4096;
  // A 16 KiB stack buffer avoids a second full-size copy. For 70000 elements the loop decodes 17
  // full chunks and a last one of 368.
  float chunk[kChunk];
  for (std::int64_t first = 0; first < n; first += kChunk) {
    const std::int64_t m = std::min(kChunk, n - first);
    packed->decode(first, m, chunk);
    for (std::int64_t k = 0; k < m; ++k) t.i()[first + k] = static_cast<std::int32_t>(chunk[k]);
  }
  return t;
}

}  // namespace coreml::mil
