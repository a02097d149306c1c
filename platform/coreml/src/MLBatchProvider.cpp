/*
 * Runs a batch of inputs through a model, as one stacked prediction where possible and item by
 * item otherwise. The stacked path joins each declared input of the items into one larger array,
 * predicts once, and cuts every output back into per-item rows. Either helper reports that
 * stacking does not fit by returning nothing, which leads to the item loop, while exceptions pass
 * straight to the caller. Both helpers rely on a count above zero, which the entry point ensures
 * by trying them only for two or more items.
 */
#include "coreml/MLBatchProvider.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModelError.h"
#include "coreml/MLMultiArray.h"

namespace coreml {
namespace {

using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Whether the model's input accepts `shape` (rank, and the leading dimension's allowance).
bool accepts(const MLFeatureDescription& description, const std::vector<std::int64_t>& shape) {
  // An input without a multi-array constraint cannot be stacked.
  if (!description.multiArrayConstraint) return false;
  const auto& c = *description.multiArrayConstraint;
  const auto& sc = c.shapeConstraint;
  switch (sc.type) {
    case MLMultiArrayShapeConstraintType::enumerated:
      for (const auto& s : sc.enumeratedShapes) {
        if (s == shape) return true;
      }
      return false;
    case MLMultiArrayShapeConstraintType::range:
      if (sc.sizeRangeForDimension.size() != shape.size()) return false;
      for (std::size_t k = 0; k < shape.size(); ++k) {
        const auto& r = sc.sizeRangeForDimension[k];
        // A negative upper bound means no limit, so only the lower bound is tested then.
        if (shape[k] < r.lowerBound || (r.upperBound >= 0 && shape[k] > r.upperBound)) {
          return false;
        }
      }
      return true;
    default:
      // Without flexible shapes only the declared shape itself passes, so a model fixed at a
      // leading 1 never takes a stacked batch.
      return c.shape == shape;
  }
}

// Copies `count` elements, in logical order from element `first` of `from`, densely to `to`.
void copyElements(const MLMultiArray& from, std::int64_t first, std::int64_t count,
                  unsigned char* to) {
  const std::size_t size = from.elementSize();
  const auto* base = static_cast<const unsigned char*>(from.dataPointer());
  if (from.isContiguous()) {
    // In a dense array the logical index is also the storage index, so one block copy is enough.
    std::memcpy(to, base + static_cast<std::size_t>(first) * size,
                static_cast<std::size_t>(count) * size);
    return;
  }
  // Row by row when the last dimension is dense (padded rows), else element by element.
  const std::int64_t row = from.shape().empty() ? 1 : from.shape().back();
  // A row copy must start and end on row boundaries, or it would run into padding. With shape {2,
  // 3} and strides {4, 1}, copying 6 elements takes two steps of 3, from storage offsets 0 and 4.
  const bool denseRows = !from.strides().empty() && from.strides().back() == 1 && row > 0 &&
                         first % row == 0 && count % row == 0;
  const std::int64_t step = denseRows ? row : 1;
  for (std::int64_t e = 0; e < count; e += step) {
    std::memcpy(to + static_cast<std::size_t>(e) * size,
                base + static_cast<std::size_t>(from.storageOffset(first + e)) * size,
                static_cast<std::size_t>(step) * size);
  }
}

// The items' inputs stacked along the leading dimension, or nothing when they cannot be.
std::optional<Arrays> stackedInputs(const MLModel& model, const MLBatchProvider& batch) {
  const std::int64_t n = batch.count();
  std::vector<std::shared_ptr<MLFeatureProvider>> items;
  for (std::int64_t i = 0; i < n; ++i) items.push_back(batch.features(i));
  Arrays stacked;
  // Only inputs the model declares are looked up; other features of an item are left out of the
  // stacked input.
  for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    for (const auto& item : items) {
      const auto value = item ? item->featureValue(name) : nullptr;
      auto array = value ? value->multiArrayValue() : nullptr;
      // A null item, a missing value and a value of another kind all end here, so an absent
      // optional input also rules out stacking.
      if (!array) return std::nullopt;
      // The first array is compared with itself, later ones with the first, so all must share its
      // type and shape.
      const auto& first = arrays.empty() ? array : arrays.front();
      if (array->shape().empty() || array->shape()[0] != 1 ||
          array->dataType() != first->dataType() || array->shape() != first->shape()) {
        return std::nullopt;
      }
      arrays.push_back(std::move(array));
    }
    auto shape = arrays.front()->shape();
    shape[0] = n;
    // Checked before allocating, with the batch size already in the leading dimension.
    if (!accepts(description, shape)) return std::nullopt;
    auto whole = MLMultiArray::make(shape, arrays.front()->dataType());
    const std::int64_t itemCount = arrays.front()->count();
    auto* out = static_cast<unsigned char*>(whole->dataPointer());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      // The new array is dense, so item i starts at i * itemCount elements: for float32 items of
      // shape {1, 4}, item 2 starts at byte 32.
      copyElements(*arrays[i], 0, itemCount,
                   out + i * static_cast<std::size_t>(itemCount) * whole->elementSize());
    }
    stacked.emplace(name, std::move(whole));
  }
  return stacked;
}

// The stacked result's rows as one result per item, or nothing when an output is not one
// multi-array row per item.
std::optional<std::vector<std::shared_ptr<MLFeatureProvider>>> splitOutputs(
    const MLFeatureProvider& result, std::int64_t n) {
  std::vector<Arrays> rows(static_cast<std::size_t>(n));
  for (const auto& name : result.featureNames()) {
    const auto value = result.featureValue(name);
    const auto array = value ? value->multiArrayValue() : nullptr;
    // The leading dimension must equal the item count, which also makes the division below exact.
    if (!array || array->shape().empty() || array->shape()[0] != n) return std::nullopt;
    auto shape = array->shape();
    shape[0] = 1;
    const std::int64_t rowCount = array->count() / n;
    for (std::int64_t i = 0; i < n; ++i) {
      auto row = MLMultiArray::make(shape, array->dataType());
      // For an output of shape {3, 4}, rowCount is 4 and item 2 copies elements 8 to 11. Each row
      // is a new array, so results do not share storage with the stacked output.
      copyElements(*array, i * rowCount, rowCount, static_cast<unsigned char*>(row->dataPointer()));
      rows[static_cast<std::size_t>(i)].emplace(name, std::move(row));
    }
  }
  std::vector<std::shared_ptr<MLFeatureProvider>> providers;
  for (auto& arrays : rows)
    providers.push_back(std::make_shared<MLDictionaryFeatureProvider>(arrays));
  return providers;
}

}  // namespace

std::shared_ptr<MLArrayBatchProvider> predictions(const MLModel& model,
                                                  const MLBatchProvider& batch,
                                                  const MLPredictionOptions& options,
                                                  const platform::CancellationToken& token) {
  const std::int64_t n = batch.count();
  if (n > 1) {
    if (auto stacked = stackedInputs(model, batch)) {
      const MLDictionaryFeatureProvider input(*stacked);
      // When the outputs cannot be split, this prediction's result is dropped and the model runs
      // again for each item.
      if (auto rows = splitOutputs(*model.prediction(input, options, token), n)) {
        return std::make_shared<MLArrayBatchProvider>(std::move(*rows));
      }
    }
  }
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  // Items are fetched from the batch again here, even if stacking already asked for them. An empty
  // batch skips the loop and returns an empty result.
  for (std::int64_t i = 0; i < n; ++i) {
    const auto item = batch.features(i);
    // Earlier items have already been predicted by now, but their results are lost with the throw.
    if (!item)
      throw MLModelError(MLModelError::Code::featureType,
                         "Batch item " + std::to_string(i) + " has no features.");
    results.push_back(model.prediction(*item, options, token));
  }
  return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

}  // namespace coreml
