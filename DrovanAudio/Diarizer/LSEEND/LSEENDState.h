#pragma once

#include <memory>

#include "Diarizer/LSEEND/LSEENDMetadata.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The six recurrent state tensors of an LS-EEND model (float32, 64-byte aligned). They are
// both model inputs and, through output backings, the model's state outputs, so every
// prediction rewrites them in place. Single owner: moved, or duplicated only by copy().
class LSEENDState {
 public:
  using Array = std::shared_ptr<coreml::MLMultiArray>;

  // Zero-filled arrays shaped by the metadata; allocation failures are thrown.
  explicit LSEENDState(const LSEENDMetadata& metadata);
  LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow,
              Array decRetKv, Array decRetScale);

  LSEENDState(LSEENDState&&) noexcept = default;
  LSEENDState& operator=(LSEENDState&&) noexcept = default;
  LSEENDState(const LSEENDState&) = delete;
  LSEENDState& operator=(const LSEENDState&) = delete;

  const Array& encRetKv() const noexcept { return arrays_[0]; }
  const Array& encRetScale() const noexcept { return arrays_[1]; }
  const Array& encConvCache() const noexcept { return arrays_[2]; }
  const Array& cnnWindow() const noexcept { return arrays_[3]; }
  const Array& decRetKv() const noexcept { return arrays_[4]; }
  const Array& decRetScale() const noexcept { return arrays_[5]; }
  // In the order above.
  const Array& array(int index) const noexcept { return arrays_[index]; }
  static constexpr int kArrayCount = 6;

  // Zeroes every element; the array objects (and any backing bound to them) stay.
  void reset();
  // A new state with newly allocated arrays holding the same contents.
  LSEENDState copy() const;
  // Copies the contents into the other state's own arrays (same shapes).
  void copy(LSEENDState& to) const;

 private:
  Array arrays_[kArrayCount];
};

}  // namespace drovan
