/*
 * Allocates, clears and duplicates the recurrent state arrays. Everything goes by position in
 * arrays_: the allocating constructor, the constructor that takes arrays, the named accessors and
 * both copies rely on the same order, so a change to one has to be made in all of them.
 */
#include "Diarizer/LSEEND/LSEENDState.h"

#include <cstring>
#include <utility>

#include "Shared/ML/ANEMemoryUtils.h"

namespace drovan {
namespace {

LSEENDState::Array zeroed(const std::vector<std::int64_t>& shape) {
  return ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::float32, true);
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m) {
  const std::int64_t head = m.headDim();
  arrays_[0] = zeroed({m.encNLayers, 1, m.nHeads, head, head});
  arrays_[1] = zeroed({m.encNLayers, 1});
  arrays_[2] = zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits});
  arrays_[3] = zeroed({1, m.nUnits, 2 * m.convDelay});
  // The decoder arrays have a maxNspks dimension where the encoder's have 1, so memory grows with
  // the speaker limit.
  arrays_[4] = zeroed({m.decNLayers, m.maxNspks, m.nHeads, head, head});
  arrays_[5] = zeroed({m.decNLayers, 1});
}

LSEENDState::LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow,
                         Array decRetKv, Array decRetScale)
    : arrays_{std::move(encRetKv),  std::move(encRetScale), std::move(encConvCache),
              std::move(cnnWindow), std::move(decRetKv),    std::move(decRetScale)} {}

void LSEENDState::reset() {
  for (const Array& a : arrays_) {
    // All-zero bytes are 0.0f, so a byte fill of the storage clears it without walking the
    // strides.
    std::memset(a->dataPointer(), 0, a->storageByteLength());
  }
}

LSEENDState LSEENDState::copy() const {
  Array made[kArrayCount];
  for (int i = 0; i < kArrayCount; ++i) {
    // Shape and type come from the source array, not from metadata, so arrays handed to the
    // constructor are duplicated too.
    made[i] = ANEMemoryUtils::createAlignedArray(arrays_[i]->shape(), arrays_[i]->dataType(), true);
    ANEMemoryUtils::strideAwareCopy(*arrays_[i], *made[i]);
  }
  return LSEENDState(std::move(made[0]), std::move(made[1]), std::move(made[2]), std::move(made[3]),
                     std::move(made[4]), std::move(made[5]));
}

void LSEENDState::copy(LSEENDState& to) const {
  for (int i = 0; i < kArrayCount; ++i)
    ANEMemoryUtils::strideAwareCopy(*arrays_[i], *to.arrays_[i]);
}

}  // namespace drovan
