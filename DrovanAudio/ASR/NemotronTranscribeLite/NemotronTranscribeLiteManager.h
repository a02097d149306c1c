#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

class AudioMelSpectrogram;

// Whole-recording transcription with the windowed encoder-CTC bundle: normalized log-mel
// features, the encoder over 40 s windows with 4 s of context on each side, the CTC head
// over 500-frame windows of encoder states with 50 frames of context, greedy CTC collapse
// and word assembly from word pieces. One operation at a time; calls leave no state behind.
class NemotronTranscribeLiteManager {
 public:
  using path = std::filesystem::path;

  // A window over a sequence of frames: [start, end) is the core it contributes,
  // [contextStart, contextEnd) what the model is fed.
  struct Window {
    std::int64_t start = 0, end = 0, contextStart = 0, contextEnd = 0;
    bool operator==(const Window&) const = default;
  };
  // Encoder states, channel-major: 1280 rows of `frameCount` values.
  struct EncoderStates {
    std::vector<float> states;
    std::int64_t frameCount = 0;
  };
  // Frame-wise speaker probabilities of a diarizer: `frameCount` rows of 8, frame-major.
  struct SpeakerProbabilities {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
  };
  // Runs a diarizer over a whole recording with the given compute units.
  using DiarizerRunner =
      std::function<SpeakerProbabilities(std::span<const float>, coreml::MLComputeUnits)>;

  static constexpr int speakerCount = 8;

  // Throws ASRError.processingFailed when the bundle's window does not hold 400 values or
  // its filterbank 128 × 257 (a bundle assembled by hand; the loaders never give one).
  explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);
  ~NemotronTranscribeLiteManager();

  // NemotronTranscribeLiteModels::downloadAndLoad, then a manager over the bundle.
  static std::unique_ptr<NemotronTranscribeLiteManager> load(
      coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {},
      const std::optional<path>& modelsDirectory = std::nullopt);

  // Runs each model once on zero input.
  void warmup();
  // 16 kHz mono samples; at least 320 (ASRError.invalidAudioData below). Words carry no
  // speaker.
  NemotronTranscribeLiteResult transcribe(std::span<const float> audio);
  // The file converted to 16 kHz mono first; conversion errors pass unchanged.
  NemotronTranscribeLiteResult transcribe(const path& audioURL);
  // Words labelled with speakers: the diarizer runs on a worker beside the transcription.
  // A transcription error is thrown after the diarizer has ended; a diarizer error (its
  // download and load included) after the transcription has finished. The diarizer is
  // runNemotron3Diarizer, loaded for the call and released when it ends, so that
  // timings.diarizerSeconds always holds its load; or the runner set below.
  NemotronTranscribeLiteResult transcribeWithSpeakers(
      std::span<const float> audio,
      coreml::MLComputeUnits diarizerComputeUnits = coreml::MLComputeUnits::all);

  EncoderStates runEncoder(std::span<const float> audio);
  // 2 × frameCount token ids.
  std::vector<std::int32_t> runCtcHead(std::span<const float> states, std::int64_t frameCount);

  // The speaker model run by transcribeWithSpeakers in place of runNemotron3Diarizer; an
  // empty one goes back to it.
  void setDiarizerRunner(DiarizerRunner runner);

  // A loaded diarizer, and what loads one for given compute units.
  using LoadedDiarizer = std::function<SpeakerProbabilities(std::span<const float>)>;
  using DiarizerLoader = std::function<LoadedDiarizer(coreml::MLComputeUnits)>;
  // The Nemotron 3 diarizer's models (offline preset, from the hub into the default cache
  // folder) loaded; the diarizer holds them until it is released.
  static LoadedDiarizer loadNemotron3Diarizer(coreml::MLComputeUnits computeUnits);
  // loadNemotron3Diarizer, one run over `audio`, and the models released.
  static SpeakerProbabilities runNemotron3Diarizer(std::span<const float> audio,
                                                   coreml::MLComputeUnits computeUnits);
  // A runner that loads through `load` on its first call and reuses what it loaded while the
  // compute units stay the same (loading again when they change, or after a failed load):
  // for a caller that would rather keep a diarizer in memory than load it for every call.
  static DiarizerRunner reusingLoadedDiarizer(DiarizerLoader load);

  // ---- The rules, for their own checks ----
  // Windows with core `core` and context `context` tiling [0, frames).
  static std::vector<Window> windows(std::int64_t frames, std::int64_t core, std::int64_t context);
  // Greedy CTC collapse of token ids into words timed at 40 ms per position.
  static std::vector<NemotronTranscribeLiteWord> collapse(
      std::span<const std::int32_t> tokens, const std::vector<std::string>& vocabulary);
  // Diarizer frames pooled 8 to a row, fitted to `rows` rows, and speakers active in fewer
  // than 25 rows cleared: `rows` × 8 values.
  static std::vector<float> speakerGrid(const SpeakerProbabilities& probabilities,
                                        std::int64_t rows);
  // The speaker of each word from the grid (`rows` × 8), searching up to 12 rows around its
  // start; the previous word's speaker (0 at first) when none is active there.
  static std::vector<int> chooseSpeakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                         std::span<const float> grid, std::int64_t rows);

  const NemotronTranscribeLiteModels& models() const { return models_; }

 private:
  // The encoder over every window of `audio`; `take(out, offset, first, n)` receives each
  // window's output, whose frames offset … offset + n − 1 are the states of frames first …
  // first + n − 1, in order.
  using StatesTaker = std::function<void(const coreml::MLMultiArray& out, std::int64_t offset,
                                         std::int64_t first, std::int64_t n)>;
  void encode(std::span<const float> audio, const StatesTaker& take);
  // One CTC head window into `tokens`; `states` points at frame w.contextStart of channel 0,
  // channel rows `rowStride` values apart.
  void runCtcWindow(const float* states, std::int64_t rowStride, const Window& w,
                    const std::shared_ptr<coreml::MLMultiArray>& input,
                    std::vector<std::int32_t>& tokens);
  // Tokens of the whole recording, the CTC head fed as the encoder's states come, so that
  // only a window's worth of states is ever held (an hour's states are 230 MB); adds the
  // CTC head's time to `ctcSeconds`.
  std::vector<std::int32_t> encodeAndDecode(std::span<const float> audio, double& ctcSeconds);
  // E for `audio`; ASRError.invalidAudioData below 320 samples.
  static std::int64_t encoderFrames(std::span<const float> audio);

  NemotronTranscribeLiteModels models_;
  std::unique_ptr<AudioMelSpectrogram> mel_;
  DiarizerRunner diarizer_;
  std::recursive_mutex mutex_;
};

}  // namespace drovan
