#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/LFM3/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3/LFM3AudioLanguageModel.h"
#include "coreai/AIModel.h"

namespace drovan {

// The language model as one Core AI bundle: "prefill" runs prompt positions into the three
// cache states in pieces of `chunk`, "main" gives the logits of the last position (the next
// token is their arg-max after masking suppressed ids) and "hidden" its hidden state. Needs
// an installed Core AI runtime. Calls are serialized by a lock.
//
// Construction checks the bundle's contract, including the element types the backbone reads
// and writes (float16 embeddings, logits and hidden rows, int32 positions): anything else is
// invalidModel naming the tensor.
class LFM3AudioCoreAIBackbone : public LFM3AudioLanguageModel {
 public:
  LFM3AudioCoreAIBackbone(const std::filesystem::path& bundle, LFM3AudioEmbeddingTable embedding,
                          int cacheLength, int chunk);
  ~LFM3AudioCoreAIBackbone() override;

  void reset() override;
  void prepare(int) override {}
  LFM3AudioForwardResult forward(const LFM3AudioFeed& feed,
                                 const std::optional<LFM3AudioTokenSet>& suppressing) override;

  std::int64_t offset() const;

 private:
  struct Output {
    std::string name;
    coreai::NDArrayDescriptor descriptor;
  };
  std::unique_ptr<coreai::NDArray> runSpan(coreai::InferenceFunction& function,
                                           const std::vector<std::uint16_t>& rows,
                                           std::int64_t begin, std::int64_t end,
                                           const std::optional<Output>& output);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<coreai::AIModel>> models_;
  std::shared_ptr<coreai::InferenceFunction> prefill_, main_, hiddenFunction_;
  coreai::NDArrayDescriptor embeddingsInput_, positionsInput_, logitsOutput_, hiddenOutput_;
  std::string positionsName_;
  LFM3AudioEmbeddingTable embedding_;
  std::int64_t hiddenSize_ = 0;
  std::int64_t vocab_ = 0;
  std::int64_t chunk_ = 1;
  std::int64_t cacheLength_ = 0;
  std::unique_ptr<coreai::NDArray> keyCache_, valueCache_, convStates_;
  std::int64_t offset_ = 0;
  std::vector<float> logits_;
};

}  // namespace drovan
