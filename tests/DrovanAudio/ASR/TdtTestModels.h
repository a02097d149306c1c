#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan::testing {

// Tiny prediction and joint networks whose decisions are scripted by the encoder frames.
//
// Each encoder frame holds [token, durationIndex, probability, secondToken, topK...]. The
// joint answers `token`, unless the projection it is given is the one for `token` itself
// (the token was just fed), in which case it answers `secondToken` (use the blank id for
// "nothing more at this frame"). The prediction network's projection is the fed token id
// repeated 640 times, and every run adds 1 to the hidden state, so h[0] counts its runs.
struct TdtTestModels {
  enum class TopK { none, pair, idsOnly };
  static constexpr int topKCount = 3;

  // Writes both models into `folder` and loads them. With top-K the frame width is
  // 4 + 2 × topKCount: ids then logits.
  static TdtTestModels make(const std::filesystem::path& folder, int decoderLayers,
                            TopK topK = TopK::none);
  static int hiddenSize(TopK topK) { return topK == TopK::none ? 4 : 4 + 2 * topKCount; }

  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;
};

struct ScriptedFrame {
  int token;
  int durationIndex = 1;
  float probability = 0.9f;
  int secondToken = -1;  // -1: the blank id passed to encoderOutput
  std::vector<int> topKIds = {};
  std::vector<float> topKLogits = {};
};

// [1, hidden, frames] float32 from the script.
std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<ScriptedFrame>& frames,
                                                    int blankId, int hiddenSize = 4);

}  // namespace drovan::testing
