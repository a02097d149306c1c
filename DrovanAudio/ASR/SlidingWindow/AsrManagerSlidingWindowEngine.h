/*
 * Declares the adapter that lets sliding-window recognition run on an AsrManager. Construction
 * does the loading, so an engine that exists has already been given its models. Decoding and text
 * work go to the owned manager, while single-piece lookups and the version come from values stored
 * beside it. cleanup() acts on the manager and leaves those stored values in place.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SlidingWindow/SlidingWindowEngine.h"
#include "Types/TdtConfig.h"

namespace drovan {

// Forward declarations suffice because the class only holds a pointer to the manager and takes the
// models by reference.
class AsrManager;
struct AsrModels;

// The sliding-window engine over the offline Parakeet transducer manager: one AsrManager
// with default settings except the decoder's, holding one loaded bundle.
class AsrManagerSlidingWindowEngine final : public SlidingWindowEngine {
 public:
  // Builds the AsrManager and installs `models`.
  AsrManagerSlidingWindowEngine(const TdtConfig& tdtConfig, const AsrModels& models);
  ~AsrManagerSlidingWindowEngine() override;

  // The reference is valid only as long as this engine lives; changes made through it affect the
  // engine's own decoding.
  AsrManager& manager() { return *manager_; }

  std::optional<AsrModelVersion> modelVersion() const override;
  int sampleRate() const override;
  WindowDecode decodeWindow(std::vector<float> samples, TdtDecoderState& decoderState,
                            const std::vector<int>& previousTokens,
                            const std::vector<int>& previousFrames, int startFrameOffset,
                            bool isLastChunk, std::optional<Language> language,
                            int stableTokenCount, int lastWindowTokenStart) override;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
  SlidingWindowTokens removeUnknownTokens(const SlidingWindowTokens& tokens) const override;
  std::vector<TokenTiming> createTokenTimings(const SlidingWindowTokens& tokens) const override;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const override;
  std::optional<std::string> piece(int tokenId) const override;
  std::string trailingWordText(const std::vector<int>& tokenIds) const override;
  int trailingWordStartIndex(const std::vector<int>& tokenIds,
                             const std::vector<int>& frames) const override;
  void cleanup() override;

 private:
  // Sole owner, created in the constructor and never replaced, so it can be dereferenced without a
  // null check.
  std::unique_ptr<AsrManager> manager_;
  // Read once at load: the manager hands out copies.
  std::unordered_map<int, std::string> vocabulary_;
  // Set once in the constructor and not refreshed if other models are loaded through manager().
  std::optional<AsrModelVersion> version_;
};

}  // namespace drovan
