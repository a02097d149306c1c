#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioArrays.h"
#include "ASR/LFM3/LFM3AudioCodecHead.h"
#include "ASR/LFM3/LFM3AudioInputs.h"
#include "ASR/LFM3/LFM3AudioOverlapAdd.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

// Turns audio frames (12 codec codes each) into 24000 Hz samples while speech is generated.
// Codes are dequantized through a fixed table, run through the streaming codec decoder in
// calls of 25, 4 or 1 frames (6 feature rows per frame) whose convolution state and 29-row
// key/value caches carry over from call to call, turned into windowed frames by the codec
// head and overlap-added. Each function's inputs, two output sets, providers and options are
// made once, and predictions alternate between the two sets so that one call's state outputs
// are the next call's inputs without copies. All buffers are sized for the largest call once.
//
// One caller at a time (the decoding task of a synthesis). A function whose tensors cannot
// hold what is written into or read from them is refused when the worker is built, with
// invalidModel naming the tensor. After a failed call the state is not repaired: reset()
// makes the worker usable again.
class LFM3AudioCodecWorker {
 public:
  using Frame = std::vector<std::int32_t>;
  static constexpr int codebooks = 12;
  static constexpr int codes = 2016;
  static constexpr int rowsPerFrame = 6;
  static constexpr int cacheRows = 29;
  static constexpr float maskedOut = -30000.0f;

  // `functions` keyed by frames per call; "f1" must exist (modelNotFound otherwise).
  LFM3AudioCodecWorker(const std::map<int, std::shared_ptr<coreml::MLModel>>& functions,
                       std::shared_ptr<const LFM3AudioCodecHead> head);
  ~LFM3AudioCodecWorker();
  LFM3AudioCodecWorker(const LFM3AudioCodecWorker&) = delete;
  LFM3AudioCodecWorker& operator=(const LFM3AudioCodecWorker&) = delete;

  // Back to the start of an utterance: zero state, empty caches, no overlap-add tail.
  void reset();
  // The new samples for `frames` (possibly none); `final` flushes the overlap-add tail.
  // An out-of-range code throws processingFailed "codec code <code>" before any call.
  std::vector<float> decode(const std::vector<Frame>& frames, bool final);

  int decodedRows() const noexcept { return decodedRows_; }
  int flip() const noexcept { return flip_; }
  // The convolution state the next call reads.
  const coreml::MLMultiArray& convState() const noexcept { return *conv_; }

  // The frames per call for a batch of `frames`, given the functions available.
  static std::vector<int> chunkSizes(std::size_t frames, bool hasF4, bool hasF25);
  // 2016 x 4 dequantized values: the code as mixed-radix digits (8, 7, 6, 6), each centred
  // and scaled into [-1, 1).
  static std::vector<float> fsqTable();
  // The additive mask of a call of `rows` new rows after `decodedRows` decoded ones:
  // rows x (rows + 29), a causal window of 30 rows over the cache slots and the new rows.
  static void fillMask(int rows, int decodedRows, std::span<float> mask);

 private:
  struct Function;
  struct Scratch;

  std::vector<float> decodeChunk(const std::vector<Frame>& frames, std::size_t first, int count,
                                 bool final);
  void synthesize(const coreml::MLMultiArray& hidden, int rows);

  std::map<int, std::unique_ptr<Function>> functions_;
  std::shared_ptr<const LFM3AudioCodecHead> head_;
  std::vector<float> fsq_;
  std::unique_ptr<Scratch> scratch_;
  std::unique_ptr<LFM3AudioOverlapAdd> overlapAdd_;
  std::shared_ptr<coreml::MLMultiArray> zeroConv_, zeroK_, zeroV_;
  std::shared_ptr<coreml::MLMultiArray> conv_, k_, v_;
  int flip_ = 0;
  int decodedRows_ = 0;
};

}  // namespace drovan
