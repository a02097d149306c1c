#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/LFM3/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3/LFM3AudioLanguageModel.h"
#include "ASR/LFM3/LFM3AudioLogMel.h"
#include "ASR/LFM3/LFM3AudioMelStream.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "ASR/LFM3/LFM3AudioSynthesis.h"
#include "ASR/LFM3/LFM3AudioTokenizer.h"

namespace drovan {

class LFM3AudioSpeechRuntime;

// The result of an offline transcription.
struct LFM3AudioTranscription {
  std::string text;
  double audioDuration = 0;   // seconds of audio
  double processingTime = 0;  // seconds of work, waiting for the gate excluded
  int tokenCount = 0;         // generated tokens over all segments, stop tokens excluded
  double rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

// The public face of the LFM3 speech language model: offline transcription of samples or a
// file, live transcription fed while audio is recorded, and speech output. Owns the
// tokenizer, the backbone, the encoder, the front end and (for packs loaded with speech) the
// speech runtime of one loaded pack.
//
// Thread-safe. Offline transcription, live appends and finishes, starting a session and
// synthesis pass one first-come-first-served gate, so they run strictly one after another; reading
// the live transcript and cancelling the session do not wait for it. A transcription or a synthesis
// is refused while a live session is open, also when the session opened while it waited. An append
// stores its result only into the session it started from, so a cancel (or a new session) meanwhile
// stands; after a failed append the next one restarts the encoder state and the model's context,
// keeping the transcript so far.
class LFM3AudioManager {
 public:
  static constexpr int maxTokensPerSegment = 1024;
  static constexpr std::int32_t audioPlaceholder = 125031;
  static constexpr const char* livePromptText =
      "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

  // Builds everything from a loaded pack; the tokenizer, backbone, encoder and speech runtime
  // errors pass on. A Core AI depth decoder needs Core AI (unsupportedPlatform otherwise).
  explicit LFM3AudioManager(LFM3AudioModels models);
  ~LFM3AudioManager();
  LFM3AudioManager(const LFM3AudioManager&) = delete;
  LFM3AudioManager& operator=(const LFM3AudioManager&) = delete;

  static std::unique_ptr<LFM3AudioManager> downloadAndLoad(
      LFM3AudioBackend backend, bool includeSpeech, const LFM3AudioComputeUnits& computeUnits,
      const DownloadProgressHandler& progressHandler = {},
      const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);

  LFM3AudioBackend backend() const noexcept { return backend_; }
  bool includesSpeech() const noexcept { return includesSpeech_; }

  // 16 kHz mono samples; `language` goes into the prompt unchanged.
  LFM3AudioTranscription transcribe(std::span<const float> samples,
                                    const std::optional<std::string>& language);
  // Any audio file, converted to 16 kHz mono first.
  LFM3AudioTranscription transcribe(const std::filesystem::path& file,
                                    const std::optional<std::string>& language);

  void startLiveTranscription();
  // Feeds samples of any length; returns the transcript so far.
  std::string appendLiveAudio(std::span<const float> samples);
  // Decodes the rest and closes the session (also when decoding fails).
  std::string finishLiveTranscription();
  // The transcript so far; "" without a session.
  std::string liveTranscript() const;
  void cancelLiveTranscription();

  // Speaks `text` in `language` (inserted into the prompt as written) with `voice` as 24000 Hz
  // samples, streaming each new piece to `onAudio` while generating. A seed reproduces a
  // synthesis; none draws a fresh one. Ends on a stop token (finished) or at `maxFrames`
  // frames or 257 text tokens. Throws liveSessionActive while a live session is open,
  // speechNotLoaded for a pack loaded without speech, and the errors of the backbone, the
  // depth decoder, the embedding and decoding (no partial result).
  LFM3AudioSynthesis synthesize(const std::string& text, LFM3AudioVoice voice,
                                const std::string& language, std::optional<std::uint64_t> seed,
                                int maxFrames, const LFM3AudioCallback& onAudio = {});

  // Callers waiting at the gate (for tests of its order).
  std::size_t gateWaiters() const;

 private:
  struct LiveState {
    std::uint64_t session = 0;
    LFM3AudioMelStream melStream;
    LFM3AudioEncoderPlanner planner{12};
    LFM3AudioMelBuffer melBuffer;
    std::vector<std::int32_t> pendingIds;
    bool fresh = true;
    bool restart = false;  // a failed append left encoder and model ahead of this state
    std::int64_t chunks = 0;
    std::vector<std::int32_t> tokens;
    explicit LiveState(const LFM3AudioLogMel& mel) : melStream(mel) {}
  };
  class Gate {
   public:
    void acquire();
    void release();
    std::size_t waiters() const;

   private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
  };
  struct GateHold;

  std::vector<std::int32_t> transcribeSegment(std::span<const float> segment,
                                              const std::optional<std::string>& language);
  void decodeLiveChunk(std::span<const float> mel, int frames, bool final, LiveState& state);
  std::string decodeText(const std::vector<std::int32_t>& ids) const;
  bool liveSessionOpen() const;

  LFM3AudioBackend backend_;
  bool includesSpeech_;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::unique_ptr<LFM3AudioLanguageModel> languageModel_;
  std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
  LFM3AudioLogMel mel_;
  std::vector<std::int32_t> livePrompt_;
  std::unique_ptr<LFM3AudioSpeechRuntime> speech_;

  Gate gate_;
  mutable std::mutex stateMutex_;  // guards live_ and sessions_
  std::optional<LiveState> live_;
  std::uint64_t sessions_ = 0;
};

}  // namespace drovan
