#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallEngine.h"
#include "dispatch/AsyncStream.h"
#include "dispatch/Task.h"

namespace drovan {

// Incremental synthesis with a compact pack: texts go in one by one while frames of
// frameSize samples come out of one stream. Made and started by
// PocketTtsSmallManager::makeSession, never directly.
//
//   auto session = manager.makeSession();
//   auto frames = session->frames();     // read on another thread
//   session->enqueue("Hello there.");     // any time, never waits
//   session->finish();                    // queued texts are still spoken, then frames end
//
// One generation task takes the texts in order. Each non-blank text is one utterance: cleaned
// (the pack's normalizer, else dashes to commas and curly single quotes to "'"), split into
// chunks that fit the cache beside the voice, and spoken chunk by chunk. Every chunk starts
// from the voice's snapshot; the Mimi state runs on across the chunks of one text and starts
// again with the next. A chunk ends a tail of frames after end of speech, or at its frame
// limit; the first frame of every chunk is faded in when the pack asks for it. All noise
// comes from the session's seeded generator, so equal seeds and texts give equal frames.
//
// Ending: finish() closes the text queue; cancel() stops at the next check (before a text, a
// chunk or a step), closes the queue and waits for the task; dropping every copy of frames()
// or cancelling it cancels the session, and so does destroying a session whose frames were
// never taken. A cancelled session ends frames without an error; the first failure ends
// frames with that error. Texts enqueued after any of these are dropped.
class PocketTtsSmallSession : public std::enable_shared_from_this<PocketTtsSmallSession> {
 public:
  using Snapshot = PocketTtsStateEngine::Fp16Snapshot;

  // What the manager hands a new session.
  struct Setup {
    std::unique_ptr<PocketTtsSmallEngine> engine;
    std::shared_ptr<const PocketTtsSmallConstants> constants;
    // The cache right after the voice; restored before every chunk, never changed.
    std::shared_ptr<const Snapshot> voiceSnapshot;
    std::int64_t voicePosition = 0;
    float temperature = 0;
    SeededRNG rng{0};
    // Text clean-up in place of the default one (the Veltis pack's normalizer).
    std::function<std::string(std::string_view)> textNormalizer;
  };

  static std::shared_ptr<PocketTtsSmallSession> make(Setup setup);
  ~PocketTtsSmallSession();
  PocketTtsSmallSession(const PocketTtsSmallSession&) = delete;
  PocketTtsSmallSession& operator=(const PocketTtsSmallSession&) = delete;

  // The frame stream. It keeps the session alive while any copy of it exists; copies share
  // one stream, so each frame goes to one reader.
  PocketTtsSynthesizer::FrameStream frames();
  void enqueue(std::string text);
  void finish();
  // Returns once the generation task has ended (at once when it already has). Not from the
  // frame stream's own reader callbacks.
  void cancel();
  // Starts the generation task; once, by the manager.
  void start();
  // Whether the generation task has ended (true before start()).
  bool isFinished() const;

  static constexpr const char* logCategory = "PocketTtsSmallSession";
  // The clean-up used without a normalizer: "–" and "—" become ",", "‘" and "’" become "'".
  static std::string defaultCleanup(std::string_view text);

 private:
  struct Consumer;
  explicit PocketTtsSmallSession(Setup setup);

  void runGeneration();
  void generateChunk(const std::string& text, bool isMidSentence, std::int64_t chunkIndex,
                     std::int64_t chunkCount, std::int64_t utteranceIndex);
  void requestCancellation();

  using TextStream = dispatch::AsyncStream<std::string>;

  Setup setup_;
  std::unique_ptr<TextStream> textStream_;
  std::unique_ptr<TextStream::Continuation> textContinuation_;
  std::unique_ptr<PocketTtsSynthesizer::FrameStream::Stream> frameStream_;
  std::unique_ptr<PocketTtsSynthesizer::FrameStream::Continuation> frameContinuation_;
  platform::CancellationToken token_;
  mutable std::mutex taskMutex_;  // cancel() may come from any thread
  std::weak_ptr<Consumer> consumer_;
  dispatch::TaskHandle<void> generationTask_;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace drovan
