/*
 * Feeds microphone and reference samples through a recurrent Core ML model in fixed-size chunks
 * and hands back the enhanced samples. Input collects in two pending buffers that grow and shrink
 * together; once samplesPerCall_ samples are there, runChunk predicts and keeps the returned state
 * tensors for the next chunk. compensateDelay then strips the delay and counts what leaves, and
 * flush uses that count to work out what is still owed. enhance, flush and reset take the
 * operation lock before touching any of this, and an error during processing puts the stream back
 * to the start of a signal.
 */
#include "VAD/LocalVqe/LocalVqeStream.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "dispatch/Task.h"
#include "platform/CancellationToken.h"

namespace drovan {

namespace {

// Element count of a tensor shape: {1, 512} gives 512, and an empty shape gives 1.
std::int64_t product(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

void throwIfCancelled() {
  if (dispatch::Task::isCancelled()) throw platform::CancellationError();
}

}  // namespace

LocalVqeStream::LocalVqeStream(std::shared_ptr<coreml::MLModel> model, int samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
  if (!model_) throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
  const auto& description = model_->modelDescription();
  const auto& inputs = description.inputDescriptionsByName;
  auto mic = inputs.find("mic");
  auto ref = inputs.find("ref");
  if (mic == inputs.end() || ref == inputs.end() || !mic->second.multiArrayConstraint ||
      !ref->second.multiArrayConstraint) {
    throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
  }
  const auto& micShape = mic->second.multiArrayConstraint->shape;
  const auto& refShape = ref->second.multiArrayConstraint->shape;
  const auto consumed = product(micShape);
  // runChunk copies samplesPerCall_ floats into both arrays with memcpy, so both shapes must hold
  // exactly that many elements.
  if (consumed != samplesPerCall_ || refShape != micShape) {
    throw LocalVqeError::modelLoadingFailed("model consumes " + std::to_string(consumed) +
                                            " samples per call, expected " +
                                            std::to_string(samplesPerCall_));
  }
  micInput_ = coreml::MLMultiArray::make(micShape, coreml::MLMultiArrayDataType::float32);
  refInput_ = coreml::MLMultiArray::make(refShape, coreml::MLMultiArrayDataType::float32);
  for (const auto& [name, input] : inputs) {
    // An input "in_x" declares state "x" and needs an output "out_x" to feed it on the next chunk;
    // other inputs are left alone here.
    if (name.rfind("in_", 0) != 0 || !input.multiArrayConstraint) continue;
    const auto state = name.substr(3);
    if (!description.outputDescriptionsByName.count("out_" + state)) {
      throw LocalVqeError::modelLoadingFailed("state '" + state + "' has no matching output");
    }
    stateNames_.push_back(state);
    stateShapes_[state] = input.multiArrayConstraint->shape;
  }
  if (stateNames_.empty()) {
    throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
  }
  std::sort(stateNames_.begin(), stateNames_.end());
  pendingMic_.reserve(static_cast<std::size_t>(samplesPerCall_) * 2);
  pendingRef_.reserve(static_cast<std::size_t>(samplesPerCall_) * 2);
  // Allocating the states here lets an allocation failure surface from the constructor instead of
  // the first chunk.
  makeZeroStates();
}

void LocalVqeStream::makeZeroStates() {
  states_.clear();
  for (const auto& name : stateNames_) {
    auto shape = stateShapes_.find(name);
    if (shape == stateShapes_.end()) continue;
    states_[name] =
        coreml::MLMultiArray::make(shape->second, coreml::MLMultiArrayDataType::float32);
  }
}

// Returns with the operation lock held, or throws without holding it. A caller that had to queue
// owns the lock once releaseOperation marks its waiter resumed; operationInProgress_ stays true
// throughout that handover.
void LocalVqeStream::acquireOperation() {
  throwIfCancelled();
  std::unique_lock lock(mutex_);
  if (!operationInProgress_) {
    operationInProgress_ = true;
    return;
  }
  auto waiter = std::make_shared<OperationWaiter>();
  waiter->id = nextWaiterId_++;
  operationWaiters_.push_back(waiter);
  const auto id = waiter->id;
  auto token = dispatch::Task::currentToken();
  // onCancel may run the handler at once on this thread, and cancelWaiter locks mutex_, so
  // registering with the mutex held would deadlock. The waiter is already queued, so a
  // cancellation in this gap still finds it.
  lock.unlock();
  // The handler runs on the cancelling thread (or at once when already cancelled).
  const auto handler = token.onCancel([this, id] { cancelWaiter(id); });
  lock.lock();
  // The flags are tested before sleeping, so a resume or cancellation that came while the mutex
  // was free is not missed.
  wake_.wait(lock, [&] { return waiter->resumed || waiter->cancelled; });
  lock.unlock();
  if (handler != 0) token.removeHandler(handler);
  // Only one of the two flags can be set, because whoever sets one also removes the waiter from
  // the queue under the same mutex.
  if (waiter->cancelled) throw platform::CancellationError();
}

void LocalVqeStream::cancelWaiter(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(operationWaiters_.begin(), operationWaiters_.end(),
                         [id](const auto& w) { return w->id == id; });
  // The waiter has already been given the lock. It must keep it and release it later, so a late
  // cancellation changes nothing here; the public calls test for it after acquiring.
  if (it == operationWaiters_.end()) return;
  (*it)->cancelled = true;
  operationWaiters_.erase(it);
  wake_.notify_all();
}

void LocalVqeStream::releaseOperation() {
  std::lock_guard lock(mutex_);
  if (!operationWaiters_.empty()) {
    // The lock passes directly to the oldest waiter.
    operationWaiters_.front()->resumed = true;
    operationWaiters_.pop_front();
    // All waiters share one condition variable, so waking a single thread could pick one whose
    // flags are unchanged and leave the new owner asleep.
    wake_.notify_all();
    return;
  }
  operationInProgress_ = false;
}

// Returns to the start of a signal; the operation lock must be held. The emptied states_ tells
// runChunk to build new state arrays before its next prediction.
void LocalVqeStream::resetState() {
  states_.clear();
  pendingMic_.clear();
  pendingRef_.clear();
  samplesIn_ = 0;
  samplesOut_ = 0;
  leadingSamplesToDrop_ = outputDelaySamples;
}

void LocalVqeStream::reset() {
  acquireOperation();
  // Cancellation may arrive between being given the lock and getting here. The lock is released
  // before throwing, as otherwise every later caller would wait for good.
  if (dispatch::Task::isCancelled()) {
    releaseOperation();
    throw platform::CancellationError();
  }
  resetState();
  releaseOperation();
}

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic,
                                           std::span<const float> reference) {
  // Checked before the lock is taken and before anything is buffered, so a mismatch leaves the
  // running signal untouched.
  if (mic.size() != reference.size()) {
    throw LocalVqeError::lengthMismatch(static_cast<std::int64_t>(mic.size()),
                                        static_cast<std::int64_t>(reference.size()));
  }
  acquireOperation();
  if (dispatch::Task::isCancelled()) {
    releaseOperation();
    throw platform::CancellationError();
  }
  try {
    auto result = enhanceLocked(mic, reference);
    releaseOperation();
    return result;
  } catch (...) {
    // A failure can leave some states from the new chunk and some from the old, with input still
    // pending. The whole signal is dropped, and the next enhance starts a new one.
    resetState();
    releaseOperation();
    throw;
  }
}

std::vector<float> LocalVqeStream::enhanceLocked(std::span<const float> mic,
                                                 std::span<const float> reference) {
  pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
  pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
  samplesIn_ += static_cast<std::int64_t>(mic.size());
  const auto n = static_cast<std::size_t>(samplesPerCall_);
  std::vector<float> result;
  std::size_t offset = 0;
  // Runs every full chunk and keeps the rest. With 512 samples per call, 800 pending samples give
  // one chunk and leave 288. Advancing an offset and erasing once after the loop avoids shifting
  // the buffers for each chunk.
  while (pendingMic_.size() - offset >= n) {
    auto chunk = runChunk(pendingMic_.data() + offset, pendingRef_.data() + offset);
    result.insert(result.end(), chunk.begin(), chunk.end());
    offset += n;
  }
  pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + static_cast<std::ptrdiff_t>(offset));
  pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + static_cast<std::ptrdiff_t>(offset));
  compensateDelay(result);
  return result;
}

std::vector<float> LocalVqeStream::flush() {
  acquireOperation();
  if (dispatch::Task::isCancelled()) {
    releaseOperation();
    throw platform::CancellationError();
  }
  try {
    auto result = flushLocked();
    releaseOperation();
    return result;
  } catch (...) {
    resetState();
    releaseOperation();
    throw;
  }
}

std::vector<float> LocalVqeStream::flushLocked() {
  // Input samples that have no output yet, whether still pending or held back by the delay.
  const std::int64_t owed = samplesIn_ - samplesOut_;
  if (owed < 1) {
    resetState();
    return {};
  }
  const auto n = static_cast<std::size_t>(samplesPerCall_);
  const std::size_t c = pendingMic_.size();
  // Pads with silence far enough to push the delayed tail out, rounded up to whole chunks. With
  // 512 per call and 800 samples in, enhance has returned 512 - 256 = 256, so 544 are owed and 288
  // are pending; (288 + 256 + 511) / 512 * 512 gives 1024. Both chunks run, and the result is cut
  // to 544, which makes 800 in total.
  const std::size_t target = (c + outputDelaySamples + n - 1) / n * n;
  pendingMic_.resize(target, 0.0f);
  pendingRef_.resize(target, 0.0f);
  std::vector<float> result;
  for (std::size_t offset = 0; offset < target; offset += n) {
    auto chunk = runChunk(pendingMic_.data() + offset, pendingRef_.data() + offset);
    result.insert(result.end(), chunk.begin(), chunk.end());
  }
  compensateDelay(result);
  if (static_cast<std::int64_t>(result.size()) > owed)
    result.resize(static_cast<std::size_t>(owed));
  resetState();
  return result;
}

// The drop can span several results: with 160 samples per call, the first chunk is dropped whole,
// the second loses 96 and keeps 64. samplesOut_ counts only what is left, which is what flush
// relies on.
void LocalVqeStream::compensateDelay(std::vector<float>& result) {
  if (leadingSamplesToDrop_ > 0) {
    const auto drop =
        std::min<std::int64_t>(static_cast<std::int64_t>(result.size()), leadingSamplesToDrop_);
    result.erase(result.begin(), result.begin() + drop);
    leadingSamplesToDrop_ -= drop;
  }
  samplesOut_ += static_cast<std::int64_t>(result.size());
}

std::vector<float> LocalVqeStream::runChunk(const float* mic, const float* reference) {
  throwIfCancelled();
  if (states_.empty()) makeZeroStates();
  const auto n = static_cast<std::size_t>(samplesPerCall_);
  std::memcpy(micInput_->dataPointer(), mic, n * sizeof(float));
  std::memcpy(refInput_->dataPointer(), reference, n * sizeof(float));
  std::shared_ptr<coreml::MLFeatureProvider> output;
  try {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> features{{"mic", micInput_},
                                                                          {"ref", refInput_}};
    // Each state array goes in as the very object the previous prediction returned, or a new one
    // on the first chunk.
    for (const auto& name : stateNames_) features["in_" + name] = states_.at(name);
    coreml::MLDictionaryFeatureProvider input(features);
    output =
        model_->prediction(input, coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
  } catch (const std::exception& error) {
    // A cancelled prediction may surface as an ordinary model error, so the task is asked as well,
    // and callers see one kind of cancellation error.
    if (dispatch::Task::isCancelled() || platform::isCancellation(error)) {
      throw platform::CancellationError();
    }
    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
    throw LocalVqeError::modelProcessingFailed(platformError ? platformError->description()
                                                             : error.what());
  }
  throwIfCancelled();
  for (const auto& name : stateNames_) {
    auto value = output->featureValue("out_" + name);
    auto array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw LocalVqeError::modelProcessingFailed("missing state output '" + name + "'");
    // A state that changed shape would be fed back as an input the model does not declare.
    if (array->shape() != stateShapes_.at(name)) {
      throw LocalVqeError::modelProcessingFailed("state output '" + name + "' changed shape");
    }
    states_[name] = array;
  }
  auto value = output->featureValue("enhanced");
  auto enhanced = value ? value->multiArrayValue() : nullptr;
  if (!enhanced) throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
  // The chunk returned has samplesPerCall_ samples whatever the model yields: a shorter output is
  // followed by zeros and a longer one is cut. The sample accounting in flush depends on this.
  std::vector<float> samples(n, 0.0f);
  const auto copied =
      static_cast<std::size_t>(std::min<std::int64_t>(enhanced->count(), samplesPerCall_));
  if (enhanced->dataType() == coreml::MLMultiArrayDataType::float32 && enhanced->isContiguous()) {
    std::memcpy(samples.data(), enhanced->dataPointer(), copied * sizeof(float));
  } else {
    for (std::size_t i = 0; i < copied; ++i) {
      samples[i] = static_cast<float>(enhanced->number(static_cast<std::int64_t>(i)));
    }
  }
  return samples;
}

}  // namespace drovan
