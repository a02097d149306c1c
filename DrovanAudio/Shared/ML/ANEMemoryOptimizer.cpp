/*
 * Hands out aligned arrays, either fresh or from a pool keyed by name, and provides a bulk float
 * copy and views onto existing storage. Allocation and pool access run under one mutex, with
 * createLocked as the shared step beneath them. The copy and the view take no lock, so callers
 * must coordinate access to the array contents themselves.
 */
#include "Shared/ML/ANEMemoryOptimizer.h"

#include <cstring>

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

// The caller must already hold bufferLock; locking again here would deadlock, as the mutex is not
// recursive. Errors of the utility's own type pass through unchanged, and anything else becomes
// allocationFailed, so callers handle a single error type.
std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createLocked(
    const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const Error&) {
    throw;
  } catch (...) {
    throw Error(Error::Case::allocationFailed);
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(
    const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(bufferLock);
  return createLocked(shape, dataType);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(
    const std::string& key, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(bufferLock);
  auto it = bufferPool.find(key);
  // Reuse needs the same shape and data type, not just the key. A reused buffer is returned with
  // whatever it last held and is shared with earlier callers that still keep it.
  if (it != bufferPool.end() && it->second->shape() == shape &&
      it->second->dataType() == dataType) {
    return it->second;
  }
  auto array = createLocked(shape, dataType);
  // Stored only after creation succeeded, so a failed allocation leaves the previous entry in
  // place. A replaced array lives on while a caller still holds it.
  bufferPool[key] = array;
  return array;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::initializePooledBuffer(
    const std::string& key, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(bufferLock);
  // Skips the lookup, so unlike getPooledBuffer it replaces even a matching entry.
  auto array = createLocked(shape, dataType);
  bufferPool[key] = array;
  return array;
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard<std::mutex> lock(bufferLock);
  // Drops only the pool's references; arrays already handed out stay valid for their holders.
  bufferPool.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard<std::mutex> lock(bufferLock);
  return bufferPool.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MLMultiArray& to,
                                       std::int64_t offset, bool pad) {
  // Other data types are left untouched without an error.
  if (to.dataType() != MLMultiArrayDataType::float32) return;
  const std::int64_t count = to.count();
  // An offset equal to the count is accepted and copies nothing.
  if (offset < 0 || offset > count) throw Error(Error::Case::invalidArrayBounds);
  // Strides that overlap (a stride of 0) reach fewer storage elements than the count: never
  // write past what the array's storage spans.
  const std::int64_t storage = static_cast<std::int64_t>(to.storageByteLength() / sizeof(float));
  const std::int64_t limit = std::min(count, storage);
  // With a limit of 10, an offset of 4 and 3 source values, n is 3; with 8 source values it is cut
  // to 6. The outer maximum matters when overlapping strides put the limit below the offset, which
  // would otherwise give a negative length.
  std::int64_t n = std::max<std::int64_t>(
      0, std::min<std::int64_t>(limit - offset, static_cast<std::int64_t>(from.size())));
  float* dst = static_cast<float*>(to.dataPointer()) + offset;
  if (n > 0) std::memcpy(dst, from.data(), static_cast<std::size_t>(n) * sizeof(float));
  // In the example with 3 values, elements 7 to 9 are zeroed. Elements before the offset are never
  // touched.
  if (pad && offset + n < limit) {
    std::memset(dst + n, 0, static_cast<std::size_t>(limit - offset - n) * sizeof(float));
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(
    const std::shared_ptr<MLMultiArray>& source, const std::vector<std::int64_t>& shape,
    std::int64_t offset) {
  if (!source || offset < 0) throw Error(Error::Case::invalidArrayBounds);
  auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  // The span is the outermost stride times the outermost dimension, counted in elements and
  // including any padding in the strides. If a source spans 256 elements and the view 128, offsets
  // up to 128 pass the check below.
  std::int64_t viewSpan = shape.empty() ? 0 : strides[0] * shape[0];
  const auto& sh = source->shape();
  std::int64_t sourceSpan = sh.empty() ? 0 : source->strides()[0] * sh[0];
  if (sourceSpan < viewSpan + offset) throw Error(Error::Case::invalidArrayBounds);
  // The offset counts elements, so it is scaled to bytes before being added to the byte pointer.
  void* base = static_cast<char*>(source->dataPointer()) +
               offset * static_cast<std::int64_t>(source->elementSize());
  std::shared_ptr<MLMultiArray> keep = source;
  // The deleter frees nothing; its captured pointer keeps the source storage alive as long as the
  // view holds the deleter.
  return MLMultiArray::make(base, shape, source->dataType(), strides, [keep](void*) {});
}

}  // namespace drovan
