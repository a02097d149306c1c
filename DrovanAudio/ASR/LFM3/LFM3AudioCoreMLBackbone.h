#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/LFM3/LFM3AudioArrays.h"
#include "ASR/LFM3/LFM3AudioBackboneInputs.h"
#include "ASR/LFM3/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3/LFM3AudioInputs.h"
#include "ASR/LFM3/LFM3AudioLanguageModel.h"
#include "ASR/LFM3/LFM3AudioPackConfig.h"
#include "ASR/LFM3/LFM3AudioStageModel.h"
#include "coreml/MLPredictionOptions.h"
#include "coreml/MLState.h"

namespace drovan {

// The language model as a chain of Core ML stage packages: each call plan of the pack is a
// variant (chunk length q, cache span) naming one function per stage; stage k's output "h"
// feeds stage k + 1's input "x"; the cache lives in one MLState per stage shared by every
// variant. Prompts are prefilled in bucket chunks (the first one optionally left-padded) and
// the rest goes one position at a time; a separate top-k head picks the next token.
//
// Every array a variant writes or reads by position ("x" and "h" rows, rotary tables, masks,
// "write_pos", "onehot" up to the variant's span, the head's input and outputs) is checked
// against the model's arrays when the variant is materialized: a mismatch is invalidModel
// naming the tensor, never a write out of bounds. Calls are serialized by a lock.
class LFM3AudioCoreMLBackbone : public LFM3AudioLanguageModel {
 public:
  // `stages` is keyed by "<stage index>:<function name>". Throws LFM3AudioError for missing
  // rotary tables, stage functions, decode variant or head input, and any failure of the
  // models made at once.
  LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                          const std::map<std::string, LFM3AudioStageModel>& stages,
                          std::shared_ptr<coreml::MLModel> head);
  ~LFM3AudioCoreMLBackbone() override;

  void reset() override;
  void prepare(int q) override;
  LFM3AudioForwardResult forward(const LFM3AudioFeed& feed,
                                 const std::optional<LFM3AudioTokenSet>& suppressing) override;

  std::int64_t slot() const;
  std::int64_t padding() const;

 private:
  struct Stage;
  struct Function;
  Function& function(int q);
  const coreml::MLMultiArray& run(const LFM3AudioChunk& chunk,
                                  const std::function<void(std::uint16_t*)>& fill);
  std::int32_t pickToken(const std::uint16_t* hidden, const LFM3AudioTokenSet& suppressing);
  std::vector<std::shared_ptr<coreml::MLState>> makeStates();
  void materialize(Function& function);

  mutable std::mutex mutex_;
  LFM3AudioPackConfig config_;
  LFM3AudioEmbeddingTable embedding_;
  LFM3AudioRope ropeFull_, ropeSliding_;
  std::map<int, std::vector<std::unique_ptr<Function>>> functions_;
  std::vector<std::int64_t> buckets_;
  std::shared_ptr<coreml::MLModel> head_;
  std::unique_ptr<LFM3AudioInputs> headInputs_;
  coreml::MLPredictionOptions headOptions_;
  LFM3AudioArrayMap headOutputs_;
  std::shared_ptr<coreml::MLMultiArray> headHidden_;
  std::vector<std::shared_ptr<coreml::MLState>> states_;
  std::int64_t slot_ = 0;
  std::int64_t nPad_ = 0;
};

}  // namespace drovan
