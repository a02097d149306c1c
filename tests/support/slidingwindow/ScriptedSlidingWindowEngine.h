#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowEngine.h"

// A sliding-window engine whose decodes follow a script instead of a model, for driving the
// recognizer's pipeline through chosen results, retractions and failures.
//
// Its vocabulary is a list of pieces (index = token id); text is made as the toolkit makes
// it ("▁" starts a word, "<unk>" is dropped, the ends trimmed); a token at frame f runs from
// f × 0.08 s for one frame; a window's confidence is the mean of its tokens'; the last word
// starts at the last piece beginning with "▁".
namespace test_support::slidingwindow {

// What one decodeWindow call was given.
struct DecodeCall {
  std::size_t sampleCount = 0;
  float firstSample = 0;
  int startFrameOffset = 0;
  bool isLastChunk = false;
  std::vector<int> previousTokens;
  std::vector<int> previousFrames;
  int stableTokenCount = 0;
  int lastWindowTokenStart = 0;
};

// The scripted outcome of one window; `error` makes the decode throw a runtime error with
// that text.
struct DecodeAnswer {
  std::vector<int> tokens;
  std::vector<int> frames;  // relative to the window; one per token
  std::vector<float> confidences;
  int retractedCount = 0;
  std::optional<std::string> error;
};

// Tokens `tokens` at frames 1, 3, 5, … with confidence `confidence` each.
DecodeAnswer answer(const std::vector<int>& tokens, float confidence = 0.9f,
                    int retractedCount = 0);
DecodeAnswer failure(const std::string& message);

class ScriptedSlidingWindowEngine : public drovan::SlidingWindowEngine {
 public:
  // Receives the call and its index (0 for the first window).
  using Script = std::function<DecodeAnswer(const DecodeCall&, std::size_t)>;

  explicit ScriptedSlidingWindowEngine(
      std::vector<std::string> pieces,
      std::optional<drovan::AsrModelVersion> version = drovan::AsrModelVersion::v3);

  // Answers in order; windows past the list decode to nothing.
  void setAnswers(std::vector<DecodeAnswer> answers);
  void setScript(Script script);
  // The next decode waits, once it has recorded its call, until release().
  void holdNextDecode();
  // Waits until a held decode is waiting; false after `seconds`.
  bool waitUntilHeld(double seconds = 10);
  void release();
  // Waits until `count` decodes have returned; false after `seconds`.
  bool waitForDecodes(std::size_t count, double seconds = 10);
  std::vector<DecodeCall> calls() const;
  // Off: calls are counted but not kept (a long benchmark stream).
  void setRecordsCalls(bool records);
  bool cleanedUp() const;
  // The token id of a piece; throws when there is none.
  int id(const std::string& piece) const;
  const std::vector<std::string>& pieces() const { return pieces_; }

  std::optional<drovan::AsrModelVersion> modelVersion() const override { return version_; }
  int sampleRate() const override { return 16000; }
  drovan::WindowDecodeResult decodeWindow(std::vector<float> samples,
                                          drovan::TdtDecoderState& decoderState,
                                          const std::vector<int>& previousTokens,
                                          const std::vector<int>& previousFrames,
                                          int startFrameOffset, bool isLastChunk,
                                          std::optional<drovan::Language> language,
                                          int stableTokenCount, int lastWindowTokenStart) override;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
  drovan::WindowDecodeResult removeUnknownTokens(
      const drovan::WindowDecodeResult& tokens) const override;
  std::vector<drovan::TokenTiming> createTokenTimings(
      const drovan::WindowDecodeResult& tokens) const override;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const override;
  std::optional<std::string> piece(int tokenId) const override;
  std::string trailingWordText(const std::vector<int>& tokenIds) const override;
  int trailingWordStartIndex(const std::vector<int>& tokenIds,
                             const std::vector<int>& frames) const override;
  void cleanup() override;

 private:
  const std::vector<std::string> pieces_;
  const std::optional<drovan::AsrModelVersion> version_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  std::vector<DecodeCall> calls_;
  std::size_t callCount_ = 0;
  std::size_t returned_ = 0;
  bool recordsCalls_ = true;
  bool holdNext_ = false;
  bool holding_ = false;
  bool released_ = false;
  bool cleanedUp_ = false;
};

}  // namespace test_support::slidingwindow
