#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ASR/LFM3/LFM3AudioDepthDecoder.h"
#include "coreai/AIModel.h"

namespace drovan {

// A depth decoder that samples a whole frame itself, given the presence flags of recent codes
// rather than their counts (the form the speech runtime holds beside the Core ML decoder).
class LFM3AudioDepthModel {
 public:
  virtual ~LFM3AudioDepthModel() = default;
  // `hidden`: 2048 halves; `order`: a permutation of 0...11; `noise`: 24204 halves of Gumbel
  // noise; `present`: 24204 halves, 1 for recently used codes. Returns 12 codes in 0...2016.
  virtual LFM3AudioDepthDecoder::Codes decode(std::span<const std::uint16_t> hidden,
                                              const LFM3AudioDepthDecoder::Order& order,
                                              std::span<const std::uint16_t> noise,
                                              std::span<const std::uint16_t> present) = 0;
};

// The depth decoder of Core AI packs: one run of the bundle's "depth_frame" per audio frame,
// which samples all 12 codes itself from the hidden state, a one-hot plan of the three steps,
// Gumbel noise, the present codes and the sampling parameters. Every code it returns is
// checked before anyone records or embeds it. Needs an installed Core AI runtime.
// Thread-safe: decodes are serialized.
class LFM3AudioCoreAIDepthDecoder final : public LFM3AudioDepthModel {
 public:
  using Codes = LFM3AudioDepthDecoder::Codes;
  using Order = LFM3AudioDepthDecoder::Order;

  // Opens the bundle on the GPU. Without a runtime: unsupportedPlatform. Without
  // "depth_frame": invalidModel "Core AI depth bundle has no `depth_frame` ([names])"; an input
  // that is not an array: invalidModel "Core AI depth_frame input <name>"; "codes" missing or
  // not 32-bit integers: invalidModel "Core AI depth_frame output codes". Runtime failures
  // pass through unchanged.
  LFM3AudioCoreAIDepthDecoder(const std::filesystem::path& url, LFM3AudioSpeechSampling sampling);

  // `hidden`: 2048 halves; `order`: a permutation of 0...11; `noise`: 24204 halves of Gumbel
  // noise; `present`: 24204 halves, 1 for recently used codes. An input that does not fit its
  // descriptor throws processingFailed "depth_frame <name>: <n> values for shape [..]"; fewer
  // than 12 codes or a code outside 0...2016 throws processingFailed naming it.
  Codes decode(std::span<const std::uint16_t> hidden, const Order& order,
               std::span<const std::uint16_t> noise,
               std::span<const std::uint16_t> present) override;

  // The sampling parameters fed as "params": 1 / temperature, penalty, top-k on/off, 1.
  const std::array<std::uint16_t, 4>& params() const noexcept { return params_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<coreai::AIModel> model_;
  std::shared_ptr<coreai::InferenceFunction> function_;
  std::map<std::string, coreai::NDArrayDescriptor> descriptors_;
  std::array<std::uint16_t, 4> params_{};
};

}  // namespace drovan
