#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace coreml::mil {

// Element types a program can name. Floating types are held as float32 while executing
// (half, bfloat16 and 8-bit floats are only storage formats here); integer, sub-byte and
// boolean types as int32.
enum class DType : std::uint8_t {
  fp16,
  fp32,
  fp64,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  int64,
  uint32,
  uint64,
  boolean,
  string,
  bf16,
  fp8e4m3fn,
  fp8e5m2,
  int4,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
};

bool isFloat(DType t) noexcept;
// "fp16", "fp32", …, "bool", "string".
const char* dtypeName(DType t) noexcept;
// Parses a type name; false when unknown.
bool parseDType(const std::string& name, DType& out) noexcept;

using Shape = std::vector<std::int64_t>;

// The values of a constant kept as the weight file stores them (fp16, palette indices,
// block-quantized integers) instead of expanded to four bytes each: the products that read
// weights decode a block of rows at a time while it is in cache, everything else gets the
// expanded copy (Tensor::dense).
struct PackedValues {
  virtual ~PackedValues() = default;
  // Elements [first, first + count) in row-major order, as floats (float constants) or as
  // the integer values (integer constants).
  virtual void decode(std::int64_t first, std::int64_t count, float* out) const = 0;
  // Whether the values are integers (expanded to int32 storage).
  virtual bool integers() const { return false; }
  // The memory the values hold of their own (palettes, scales, copied bytes); what they read
  // in place in a weight file is not counted.
  virtual std::size_t ownedBytes() const { return 0; }
};

// Constants of at least this many elements may stay packed; smaller ones are expanded at
// load, where they cost little memory.
constexpr std::int64_t kPackedConstantMinimum = std::int64_t{1} << 16;

std::int64_t shapeCount(const Shape& shape);  // throws on overflow

// One value of a running program: a dense row-major array with shared storage, so that
// reshapes and constants cost no copy.
struct Tensor {
  DType dtype = DType::fp32;
  Shape shape;
  std::shared_ptr<void> storage;              // owner of `data`
  void* data = nullptr;                       // float* for floating types, int32_t* otherwise
  std::string text;                           // the value of a string scalar
  std::shared_ptr<MLMultiArray> stateBuffer;  // set for a state input
  // Set for a constant kept packed; `data` is null then, and `dense()` gives the values.
  std::shared_ptr<const PackedValues> packed;

  std::int64_t count() const;
  int rank() const { return static_cast<int>(shape.size()); }
  bool holdsFloats() const { return isFloat(dtype); }
  float* f() const { return static_cast<float*>(data); }
  std::int32_t* i() const { return static_cast<std::int32_t*>(data); }

  // Fresh uninitialised storage for the dtype's storage class.
  static Tensor make(DType dtype, Shape shape);
  static Tensor scalarFloat(float v, DType dtype = DType::fp32);
  static Tensor scalarInt(std::int32_t v, DType dtype = DType::int32);
  static Tensor stringScalar(std::string s);

  // The element at a linear index as a double / int64 (either storage class).
  double at(std::int64_t index) const;
  std::int64_t intAt(std::int64_t index) const;
  // The same values with the other storage class when needed (a copy only then).
  Tensor asFloats() const;
  Tensor asInts() const;
  // A view with another shape of equal count.
  Tensor reshaped(Shape newShape) const;
  // The values expanded into storage of the dtype's storage class when the tensor is packed
  // (a copy); the tensor itself otherwise.
  Tensor dense() const;
};

// The largest tensor (in elements) a program may create; bounds what a model file can make
// the runtime allocate. Lowered by the fuzz target.
void setTensorElementLimit(std::int64_t limit);
std::int64_t tensorElementLimit();

// While it lives, tensors made on the calling thread are limited to `elements` as well: the
// constants folded at load stay small, and larger values are left to the predictions.
class ThreadElementLimit {
 public:
  explicit ThreadElementLimit(std::int64_t elements);
  ~ThreadElementLimit();
  ThreadElementLimit(const ThreadElementLimit&) = delete;
  ThreadElementLimit& operator=(const ThreadElementLimit&) = delete;
  // Whether a tensor was refused for this limit.
  bool exceeded() const;

 private:
  std::int64_t previous_;
  bool previousExceeded_;
};

// 64-byte aligned, uninitialised storage of `bytes` bytes (at least 1): from the running
// prediction's planned memory when the calling thread holds a lease, else from the heap.
std::shared_ptr<void> allocateStorage(std::size_t bytes);

}  // namespace coreml::mil
