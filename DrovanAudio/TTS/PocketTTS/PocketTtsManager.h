#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace drovan {

class PocketTtsSession;

// The public face of PocketTTS speech synthesis for one language pack.
//
//   PocketTtsManager manager("alba", PocketTtsLanguage::english);
//   manager.initialize();                              // downloads and loads the pack
//   auto wav = manager.synthesize("Hello there.");     // 16-bit mono 24 kHz WAV bytes
//   manager.synthesizeToFile("Hello.", "hello.wav");
//   auto frames = manager.synthesizeStreaming("A longer text…");
//   auto session = manager.makeSession();              // incremental: enqueue, finish
//   auto voice = manager.cloneVoice("speaker.wav");    // then the voiceData overloads
//
// Synthesis and sessions need a successful initialize() (PocketTTSError modelNotFound "PocketTTS
// model not initialized" otherwise); cloning and voice files do not. An absent voice is the
// default voice, an absent temperature the language's default; one-shot synthesis draws a new
// seed every call, sessions take the caller's. Every call hands the manager's model store to
// the synthesizer, so calls from several threads run side by side; the
// manager's own state (default voice, initialization) is guarded by its mutex. Streams and
// sessions hold their own references to the models and outlive the call, cleanup() and the
// manager. Errors of the store, the synthesizer and the cloner pass through unchanged.
class PocketTtsManager {
 public:
  using Path = std::filesystem::path;
  using FrameStream = PocketTtsSynthesizer::FrameStream;

  static constexpr std::int64_t defaultMaxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;

  // No I/O: the store is created unloaded. `directory` replaces the default cache root.
  explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                            PocketTtsLanguage language = PocketTtsLanguage::english,
                            std::optional<Path> directory = std::nullopt,
                            PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                            PocketTtsComputeUnits computeUnits = {});

  PocketTtsLanguage language() const noexcept { return language_; }
  bool isAvailable() const;

  // Ensures and loads the pack; a failure leaves the manager as it was.
  void initialize();
  // Marks the manager uninitialized; the store keeps what it loaded.
  void cleanup();
  void setDefaultVoice(std::string voice);

  std::vector<std::uint8_t> synthesize(std::string_view text,
                                       const std::optional<std::string>& voice = std::nullopt,
                                       std::optional<float> temperature = std::nullopt,
                                       bool deEss = false,
                                       std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);
  std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                       std::optional<float> temperature = std::nullopt,
                                       bool deEss = false,
                                       std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
      std::string_view text, const std::optional<std::string>& voice = std::nullopt,
      std::optional<float> temperature = std::nullopt, bool deEss = false,
      std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);
  FrameStream synthesizeStreaming(std::string_view text,
                                  const std::optional<std::string>& voice = std::nullopt,
                                  std::optional<float> temperature = std::nullopt,
                                  std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);
  FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                  std::optional<float> temperature = std::nullopt,
                                  std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);
  std::shared_ptr<PocketTtsSession> makeSession(
      const std::optional<std::string>& voice = std::nullopt,
      std::optional<float> temperature = std::nullopt,
      std::optional<std::uint64_t> seed = std::nullopt);
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                std::optional<float> temperature = std::nullopt,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  // Synthesizes first, then replaces the destination atomically: a failure leaves an existing
  // file as it was.
  void synthesizeToFile(std::string_view text, const Path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        std::optional<float> temperature = std::nullopt, bool deEss = false,
                        std::int64_t maxTokensPerChunk = defaultMaxTokensPerChunk);

  // Whether a Mimi encoder is on disk; nothing is fetched.
  bool isVoiceCloningAvailable();
  PocketTtsVoiceData cloneVoice(const Path& audioFile);
  // Mono samples at 24 kHz.
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);
  PocketTtsVoiceData cloneVoiceToFile(const Path& audioFile, const Path& destination);
  static void saveClonedVoice(const PocketTtsVoiceData& voice, const Path& destination);
  static PocketTtsVoiceData loadClonedVoice(const Path& file);

  // The store, for callers that share it (tests, tools).
  PocketTtsModelStore& modelStore() noexcept { return modelStore_; }

 private:
  float resolvedTemperature(std::optional<float> temperature) const;
  // The voice to use; throws when the manager is not initialized.
  std::string checkedVoice(const std::optional<std::string>& voice) const;
  void checkInitialized() const;

  AppLogger logger_;
  PocketTtsModelStore modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
  const PocketTtsLanguage language_;
};

}  // namespace drovan
