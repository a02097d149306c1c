#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "VAD/LocalVqe/LocalVqeError.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// Runs one enhancer model over a microphone and a reference signal of equal length, chunk by
// chunk, carrying the model's state tensors and removing its 256-sample output delay, so that
// over a signal (enhance calls, then flush) the output has exactly as many samples as the
// input. Every enhance, flush and reset runs whole under an operation lock that serves
// callers first come, first served; a caller whose task (dispatch::Task) is cancelled while
// waiting leaves the queue with a cancellation error.
class LocalVqeStream {
 public:
  static constexpr int outputDelaySamples = 256;

  // Validates the model's interface; throws LocalVqeError::modelLoadingFailed or the
  // platform's allocation error.
  LocalVqeStream(std::shared_ptr<coreml::MLModel> model, int samplesPerCall);

  LocalVqeStream(const LocalVqeStream&) = delete;
  LocalVqeStream& operator=(const LocalVqeStream&) = delete;

  int samplesPerCall() const noexcept { return samplesPerCall_; }
  int stateCount() const noexcept { return static_cast<int>(stateNames_.size()); }

  void reset();
  std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference);
  std::vector<float> flush();

 private:
  struct OperationWaiter {
    std::uint64_t id;
    bool resumed = false;
    bool cancelled = false;
  };

  void acquireOperation();
  void cancelWaiter(std::uint64_t id);
  void releaseOperation();
  void resetState();
  std::vector<float> enhanceLocked(std::span<const float> mic, std::span<const float> reference);
  std::vector<float> flushLocked();
  void compensateDelay(std::vector<float>& result);
  std::vector<float> runChunk(const float* mic, const float* reference);
  void makeZeroStates();

  std::shared_ptr<coreml::MLModel> model_;
  int samplesPerCall_;
  std::shared_ptr<coreml::MLMultiArray> micInput_;
  std::shared_ptr<coreml::MLMultiArray> refInput_;
  std::vector<std::string> stateNames_;
  std::map<std::string, std::vector<std::int64_t>> stateShapes_;
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> states_;
  std::vector<float> pendingMic_;
  std::vector<float> pendingRef_;
  std::int64_t leadingSamplesToDrop_ = outputDelaySamples;
  std::int64_t samplesIn_ = 0;
  std::int64_t samplesOut_ = 0;

  // The operation lock: `operationInProgress_` and the FIFO of waiters, guarded by `mutex_`.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool operationInProgress_ = false;
  std::deque<std::shared_ptr<OperationWaiter>> operationWaiters_;
  std::uint64_t nextWaiterId_ = 1;
};

}  // namespace drovan
