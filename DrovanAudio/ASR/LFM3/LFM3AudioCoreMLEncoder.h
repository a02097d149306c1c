#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioArrays.h"
#include "ASR/LFM3/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3/LFM3AudioInputs.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

// Runs encoder calls on the pack's encoder functions (keyed by N, the rows one call makes:
// 12 live, 96 and 375 offline) and carries the streaming state (convolution state and
// key/value caches) from call to call. Each function's inputs, two output sets, providers and
// options are made once; predictions alternate between the two sets, so one call's state
// outputs are the next call's inputs without being overwritten. Offline and live encoding
// share one object and one state; one caller at a time (the manager).
//
// A function whose outputs cannot hold what is read from them ("emb" of fewer than N x 2048
// values, state outputs shaped unlike the state inputs) is refused when it is prepared with
// invalidModel naming the tensor.
class LFM3AudioCoreMLEncoder {
 public:
  static constexpr int embeddingWidth = 2048;

  struct Function {
    std::shared_ptr<coreml::MLModel> model;
    LFM3AudioArrayMap inputs;
    std::array<LFM3AudioArrayMap, 2> outputs;
    std::array<std::unique_ptr<LFM3AudioInputs>, 2> providers;
    std::array<coreml::MLPredictionOptions, 2> options;

    Function(std::shared_ptr<coreml::MLModel> model, int rows);
  };

  // Throws modelNotFound "AudioEncoder functions" for an empty table; preparation failures.
  explicit LFM3AudioCoreMLEncoder(const std::map<int, std::shared_ptr<coreml::MLModel>>& functions);

  // Zero state for the next call (each offline segment, each live session).
  void resetStates();
  // Runs `calls` on the function with key `rows`, appending each call's kept rows (binary16,
  // 2048 per row) to `into`. A failing call leaves the state as the last good call left it.
  void run(const std::vector<LFM3AudioEncoderCall>& calls, int rows,
           std::vector<std::uint16_t>& into);
  // One offline segment from zero state: ceil(frames / 8) rows, on the smallest offline
  // function covering them (the largest one, in several calls, beyond).
  std::vector<std::uint16_t> encode(std::span<const float> mel, int frames);
  // Converts `values` into the float16 array; processingFailed "encoder input size <n> != <m>"
  // when the counts differ.
  static void writeHalf(std::span<const float> values, coreml::MLMultiArray& array);

  int flip() const noexcept { return flip_; }

 private:
  std::map<int, std::unique_ptr<Function>> functions_;
  std::shared_ptr<coreml::MLMultiArray> zeroConv_, zeroK_, zeroV_;
  std::shared_ptr<coreml::MLMultiArray> conv_, k_, v_;
  int flip_ = 0;
};

}  // namespace drovan
