#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.h"
#include "platform/Error.h"

namespace drovan {

// Multi-arrays whose storage suits the Neural Engine: 64-byte aligned, innermost dimension
// padded to whole tiles of 16 elements; zero-copy views, float16 conversion and copies.
class ANEMemoryUtils {
 public:
  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  class ANEMemoryError : public platform::Error {
   public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };
    explicit ANEMemoryError(Case c);
    Case errorCase() const noexcept { return case_; }
    bool operator==(const ANEMemoryError& other) const noexcept { return case_ == other.case_; }
    static std::string descriptionFor(Case c);

   private:
    Case case_;
  };

  ANEMemoryUtils() = delete;

  // Innermost stride 1, the next one the innermost dimension rounded up to a multiple of 16,
  // and dense products above it: [1, 80, 3001] → [80·3008, 3008, 1].
  static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
  // float16 2, float64 8, every other type 4.
  static std::size_t getElementSize(coreml::MLMultiArrayDataType dataType) noexcept;

  // A new array over 64-byte aligned storage with the optimal strides; the array frees the
  // storage. Throws allocationFailed, or the Core ML error when the array cannot be built.
  static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(
      const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType,
      bool zeroClear);

  // A view of `shape` over the source's memory, `offset` elements in, with the given strides
  // (or the optimal ones). Throws invalidShape when the view would reach past the source.
  // The view keeps the source alive.
  static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(
      const std::shared_ptr<coreml::MLMultiArray>& source, std::int64_t offset,
      const std::vector<std::int64_t>& shape,
      const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

  // A new aligned float16 array with the values of a float32 array (round to nearest).
  // Throws unsupportedDataType for any other source type.
  static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& source);

  // Copies the values of `from` into `to` (same shape and data type, innermost stride 1 on
  // both); other pairs are refused with invalidShape or unsupportedDataType.
  static void strideAwareCopy(const coreml::MLMultiArray& from, coreml::MLMultiArray& to);
};

}  // namespace drovan
