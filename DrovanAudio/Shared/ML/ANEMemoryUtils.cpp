/*
 * Computes strides whose rows are padded to whole tiles, allocates storage to match, and copies or
 * views values across layouts. The stride calculation drives both a new array's size and a view's
 * default layout, and the float16 conversion allocates through the same path. No state is kept
 * between calls. A new array owns its storage through a deallocator, while a view holds its source
 * instead. Refusals raised here are ANEMemoryError; errors from building the array itself pass
 * through.
 */
#include "Shared/ML/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "coreml/Float16.h"

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The enumerator's integer value becomes the error code, so reordering the cases changes the codes
// callers see.
ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case c)
    : platform::Error("DrovanAudio.ANEMemoryUtils.ANEMemoryError", static_cast<long>(c),
                      descriptionFor(c)),
      case_(c) {}

std::string ANEMemoryUtils::ANEMemoryError::descriptionFor(Case c) {
  switch (c) {
    case Case::allocationFailed:
      return "Failed to allocate ANE-aligned memory.";
    case Case::invalidShape:
      return "Invalid shape for ANE-aligned array.";
    case Case::unsupportedDataType:
      return "Unsupported MLMultiArray data type for ANE memory operation.";
    case Case::invalidArrayBounds:
      return "Array bounds exceeded for zero-copy view.";
  }
  return "";
}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(
    const std::vector<std::int64_t>& shape) {
  const std::size_t r = shape.size();
  if (r == 0) return {};
  std::vector<std::int64_t> strides(r, 1);
  if (r == 1) return strides;
  // Only the innermost dimension is rounded up: 3001 gives (187 + 1) · 16 = 3008, while 3008 stays
  // as it is. A rank 1 shape has returned by now, unpadded.
  std::int64_t p = shape[r - 1];
  if (p % aneTileSize != 0) p = (p / aneTileSize + 1) * aneTileSize;
  strides[r - 2] = p;
  // The counter is signed because it must pass below zero to end the loop; rank 2 starts at -1 and
  // skips it.
  for (int k = static_cast<int>(r) - 3; k >= 0; --k) strides[k] = strides[k + 1] * shape[k + 1];
  return strides;
}

std::size_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) noexcept {
  switch (dataType) {
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float64:
      return 8;
    default:
      return 4;
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(
    const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType, bool zeroClear) {
  auto strides = calculateOptimalStrides(shape);
  // Outermost stride times outermost dimension counts the row padding too: [2, 10] has strides
  // [16, 1] and needs 32 elements, not 20.
  std::int64_t elements = shape.empty() ? 0 : strides[0] * shape[0];
  const std::size_t esize = getElementSize(dataType);
  // Subtracting the alignment from the limit leaves room for the rounding below, so adding 63
  // bytes cannot wrap around.
  if (elements < 0 ||
      (elements > 0 && static_cast<std::uint64_t>(elements) >
                           std::numeric_limits<std::size_t>::max() / esize - aneAlignment)) {
    throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  }
  std::size_t bytes = static_cast<std::size_t>(elements) * esize;
  // aligned_alloc wants a size that is a multiple of the alignment: 400 bytes become 448. An empty
  // array still gets 64 bytes, so a null result can only mean failure.
  bytes = bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  void* memory = std::aligned_alloc(aneAlignment, bytes);
  if (!memory) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  if (zeroClear) std::memset(memory, 0, bytes);
  // Once built, the array frees the storage through its deallocator; when make throws, the catch
  // frees it and passes the error on.
  try {
    return MLMultiArray::make(memory, shape, dataType, strides, [](void* p) { std::free(p); });
  } catch (...) {
    std::free(memory);
    throw;
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(
    const std::shared_ptr<MLMultiArray>& source, std::int64_t offset,
    const std::vector<std::int64_t>& shape,
    const std::optional<std::vector<std::int64_t>>& strides) {
  if (!source || offset < 0) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  // With default strides this counts the padding of the last row as well, so a [2, 10] view needs
  // 32 source elements although its last value sits at index 25.
  std::int64_t viewSpan = shape.empty() || viewStrides.empty() ? 0 : viewStrides[0] * shape[0];
  // Strides that do not decrease outward can reach further than stride 0 × dimension 0.
  if (viewStrides.size() == shape.size() && !shape.empty()) {
    // The furthest element is the sum of (dimension - 1) · stride, plus one for the count. Shape
    // [2, 100] with strides [1, 2] reaches 1 + 1 + 198 = 200 elements, where stride 0 × dimension
    // 0 gives only 2.
    std::int64_t reach = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) reach += (shape[k] - 1) * viewStrides[k];
    viewSpan = std::max(viewSpan, reach);
  }
  const auto& ss = source->strides();
  const auto& sh = source->shape();
  std::int64_t sourceSpan = sh.empty() ? 0 : ss[0] * sh[0];
  auto s = static_cast<std::int64_t>(source->elementSize());
  if (sourceSpan * s < offset * s + viewSpan * s)
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  void* base = static_cast<char*>(source->dataPointer()) + offset * s;
  // Holding the source in the deallocator keeps its memory valid for the view's lifetime.
  std::shared_ptr<MLMultiArray> keep = source;
  return MLMultiArray::make(base, shape, source->dataType(), viewStrides, [keep](void*) {});
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& source) {
  if (source.dataType() != MLMultiArrayDataType::float32) {
    throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
  }
  // Clearing is skipped because the values are written straight afterwards. They pass through a
  // flat float vector, since the source's strides may differ from the padded ones of the result.
  auto out = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
  std::vector<float> values = source.toFloats();
  out->copyFromFloats(values.data());
  return out;
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
  if (from.dataType() != to.dataType())
    throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
  // Rows are copied as contiguous blocks, which holds only when neighbouring innermost elements
  // are adjacent on both sides.
  if (from.shape() != to.shape() || from.strides().back() != 1 || to.strides().back() != 1) {
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  }
  const auto& shape = from.shape();
  const std::size_t esize = from.elementSize();
  const char* src = static_cast<const char*>(from.dataPointer());
  char* dst = static_cast<char*>(to.dataPointer());
  if (from.strides() == to.strides()) {
    // One block: every element up to the last one reached (trailing row padding excluded).
    std::memmove(dst, src, from.storageByteLength());
    return;
  }
  const std::size_t r = shape.size();
  // The row length leaves out padding, so the destination's padding keeps its contents.
  const std::size_t row = static_cast<std::size_t>(shape[r - 1]) * esize;
  if (r == 1) {
    std::memmove(dst, src, row);
    return;
  }
  std::vector<std::int64_t> idx(r - 1, 0);
  while (true) {
    // Both offsets count elements and are scaled to bytes at the copy. For rows of 10 going from
    // strides [10, 1] to [16, 1], row 2 moves from element 20 to element 32.
    std::int64_t so = 0, dO = 0;
    for (std::size_t k = 0; k + 1 < r; ++k) {
      so += idx[k] * from.strides()[k];
      dO += idx[k] * to.strides()[k];
    }
    std::memmove(dst + dO * esize, src + so * esize, row);
    // Advances the outer indices like an odometer, last one first: with outer dimensions [2, 3],
    // (0, 2) wraps to (1, 0). When the first index wraps too, k drops to -1 and the copy is done.
    int k = static_cast<int>(r) - 2;
    for (; k >= 0; --k) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

}  // namespace drovan
