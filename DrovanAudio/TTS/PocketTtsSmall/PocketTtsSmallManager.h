#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsStateEngine.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallConstants.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallMimiPrecision.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallModel.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallModels.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallSession.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The public face of the compact PocketTTS synthesizer: one manager per pack. It fetches the
// pack into the synthesis cache, loads its constants and models, keeps the voices it has
// conditioned, and speaks through sessions (24 000 Hz mono).
//
//   PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
//   manager.initialize();
//   auto wav = manager.synthesize("Hello there.");
//   for (const auto& frame : manager.synthesizeStreaming("Streamed.")) play(frame.samples);
//
// Every operation is safe from any thread. Loading (and a pack download) runs outside the
// manager's lock, so a call that needs the pack while initialize() is still running fails
// with PocketTTSError modelNotFound "PocketTTS small model not initialized" rather than
// waiting. A voice is conditioned once per loaded pack and kept (two sessions made at once for
// a new voice may both condition it). Sessions share the loaded models, never an engine, and
// outlive the call that made them. Errors: PocketTTSError, the loaders' and the engine's
// errors, hub and file errors, unchanged; generation errors end a stream, or the whole-text
// calls, with that error (no partial audio).
class PocketTtsSmallManager {
 public:
  using Path = std::filesystem::path;
  using FrameStream = PocketTtsSynthesizer::FrameStream;

  explicit PocketTtsSmallManager(
      PocketTtsSmallModel model, std::optional<std::string> defaultVoice = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
      PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused);

  PocketTtsSmallModel model() const noexcept { return model_; }
  coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
  PocketTtsSmallMimiPrecision mimiPrecision() const noexcept { return mimiPrecision_; }
  std::string defaultVoice() const;
  bool isInitialized() const;
  std::optional<PocketTtsSmallArch> arch() const;

  // Fetches the pack when needed (below `directory`, or the synthesis cache) and loads it.
  void initialize(const std::optional<Path>& directory = std::nullopt,
                  const DownloadProgressHandler& progressHandler = {});
  // Loads a pack folder, replacing what was loaded and forgetting its voices; a failure
  // keeps the earlier pack.
  void load(const Path& folder);
  void setDefaultVoice(std::string name);
  std::vector<std::string> availableVoices() const;

  // A started session; `seed` makes its noise repeatable (one from the system otherwise).
  std::shared_ptr<PocketTtsSmallSession> makeSession(
      const std::optional<std::string>& voice = std::nullopt,
      std::optional<float> temperature = std::nullopt,
      std::optional<std::uint64_t> seed = std::nullopt);
  // Returns once generation has started: voice errors are thrown here, generation errors end
  // the stream.
  FrameStream synthesizeStreaming(const std::string& text,
                                  const std::optional<std::string>& voice = std::nullopt,
                                  std::optional<float> temperature = std::nullopt,
                                  std::optional<std::uint64_t> seed = std::nullopt);
  std::vector<float> synthesizeSamples(const std::string& text,
                                       const std::optional<std::string>& voice = std::nullopt,
                                       std::optional<float> temperature = std::nullopt,
                                       std::optional<std::uint64_t> seed = std::nullopt,
                                       bool deEss = false);
  // 16-bit mono WAV at 24 000 Hz, normalized to its peak.
  std::vector<std::uint8_t> synthesize(const std::string& text,
                                       const std::optional<std::string>& voice = std::nullopt,
                                       std::optional<float> temperature = std::nullopt,
                                       std::optional<std::uint64_t> seed = std::nullopt,
                                       bool deEss = false);
  // De-essed WAV, written to a temporary file beside `outputURL` and renamed over it: a failed
  // synthesis or write leaves an existing file untouched.
  void synthesizeToFile(const std::string& text, const Path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        std::optional<float> temperature = std::nullopt,
                        std::optional<std::uint64_t> seed = std::nullopt);

  static constexpr const char* logCategory = "PocketTtsSmallManager";
  static constexpr double sampleRate = 24000;

 private:
  using Snapshot = PocketTtsStateEngine::Fp16Snapshot;

  const PocketTtsSmallModel model_;
  const coreml::MLComputeUnits computeUnits_;
  const PocketTtsSmallMimiPrecision mimiPrecision_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  std::shared_ptr<const PocketTtsSmallConstants> constants_;
  std::optional<PocketTtsSmallModels> models_;
  std::optional<Path> packDirectory_;
  std::map<std::string, std::shared_ptr<const Snapshot>> voiceCache_;
  // Which load the cached voices belong to: a voice conditioned while a newer pack was being
  // loaded is not kept.
  std::uint64_t generation_ = 0;
};

}  // namespace drovan
