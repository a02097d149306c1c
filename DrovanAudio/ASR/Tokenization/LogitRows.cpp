/*
 * Copies or scans rows of a three-dimensional logits array without regard to its element type or
 * padding. Both public functions first obtain a view that presents the data as 32-bit floats, then
 * step through it with the array's own strides, counted in elements. The view lives only for the
 * call, and the results own their values.
 */
#include "ASR/Tokenization/LogitRows.h"

#include <algorithm>
#include <cstdint>

#include "ASR/Types/ASRError.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

struct RowView {
  // Points either into the array's own memory or into converted, so the array must outlive the
  // view, and a copied view would still refer to the source's buffer.
  const float* data = nullptr;
  std::vector<float> converted;  // holds 16-bit data widened to 32-bit
  std::int64_t stride = 0;
  std::int64_t width = 0;
  std::int64_t rows = 0;
};

// Reads the first `frames` rows as 32-bit floats, converting 16-bit data in one pass.
RowView view(const coreml::MLMultiArray& logits, int frames) {
  const auto& shape = logits.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Unexpected logits shape (expected [1, frames, vocabulary])");
  }
  RowView v;
  v.width = shape[2];
  v.stride = logits.strides()[1];
  // A negative count becomes 0 and the view then stays empty, with data null.
  v.rows = std::clamp<std::int64_t>(frames, 0, shape[1]);
  if (v.rows == 0) return v;
  // The last row needs only its own width, not a whole stride.
  const std::int64_t span = (v.rows - 1) * v.stride + (v.width - 1) * logits.strides()[2] + 1;
  if (logits.dataType() == coreml::MLMultiArrayDataType::float32) {
    v.data = static_cast<const float*>(logits.dataPointer());
  } else if (logits.dataType() == coreml::MLMultiArrayDataType::float16) {
    v.converted.resize(static_cast<std::size_t>(span));
    coreml::halfToFloat(static_cast<const std::uint16_t*>(logits.dataPointer()), v.converted.data(),
                        v.converted.size());
    v.data = v.converted.data();
  } else {
    v.converted.resize(static_cast<std::size_t>(span));
    for (std::int64_t i = 0; i < span; ++i) v.converted[i] = static_cast<float>(logits.number(i));
    v.data = v.converted.data();
  }
  return v;
}

}  // namespace

std::vector<int> LogitRows::argmax(const coreml::MLMultiArray& logits, int frames) {
  RowView v = view(logits, frames);
  const std::int64_t step = logits.strides()[2];
  std::vector<int> ids;
  ids.reserve(static_cast<std::size_t>(v.rows));
  for (std::int64_t r = 0; r < v.rows; ++r) {
    const float* row = v.data + r * v.stride;
    std::int64_t best = 0;
    for (std::int64_t k = 1; k < v.width; ++k) {
      if (row[k * step] > row[best * step]) best = k;
    }
    ids.push_back(static_cast<int>(best));
  }
  return ids;
}

std::vector<std::vector<float>> LogitRows::leading(const coreml::MLMultiArray& logits, int count) {
  RowView v = view(logits, count);
  const std::int64_t step = logits.strides()[2];
  std::vector<std::vector<float>> rows;
  for (std::int64_t r = 0; r < v.rows; ++r) {
    std::vector<float> row(static_cast<std::size_t>(v.width));
    // Gathers strided values into a contiguous row, leaving padding behind.
    for (std::int64_t k = 0; k < v.width; ++k) row[k] = v.data[r * v.stride + k * step];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace drovan
