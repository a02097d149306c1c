#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Streaming/StreamingModelVariant.h"
#include "Shared/Audio/AudioSource.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

class SlidingWindowAsrManager;
class StreamingAsrManager;
struct AsrModels;
class ParakeetRunner;

// Live recognizers kept apart by audio source: one sliding-window recognizer per source,
// all decoding on one Parakeet runner (the TDT bundle, loaded once by the session; each
// recognizer keeps only its own prediction session and decoder state), and, independently, one
// streaming engine of any StreamingModelVariant per source (each loading its own models).
//
//   SlidingWindowAsrSession session;
//   auto mic = session.createStream(AudioSource::microphone);   // loads, starts
//   mic->streamAudio(buffer); ...
//   session.cleanup();
//
// Threading: the operations may be called from any thread. The session's lock is not held
// while models load or recognizers start; two requests for the same source that overlap are
// merged: the later one waits for the earlier and returns its result (or its error), so a
// source never has two recognizers. cleanup() works on the recognizers and engines present
// when it began.
//
// Errors: model download and load errors as they come; SlidingWindowAsrError.modelsNotLoaded
// when the loader gave no bundle; a recognizer's start error (an invalid configuration).
class SlidingWindowAsrSession {
 public:
  // What the session asks of the outside: the shared bundle and an engine for a variant.
  struct Services {
    // Default: fetches the v3 bundle (int8 encoder) into the default models folder unless
    // present, and loads it.
    std::function<AsrModels()> loadModels;
    // Default: the variant's own factory, with no model configuration.
    std::function<std::unique_ptr<StreamingAsrManager>(StreamingModelVariant)> createEngine;
  };

  SlidingWindowAsrSession();
  explicit SlidingWindowAsrSession(Services services);
  ~SlidingWindowAsrSession();
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Loads the shared bundle once; later calls only log.
  void loadModels();
  // The runner every recognizer of the session decodes on; null before the load and after
  // cleanup() (recognizers made earlier keep theirs).
  std::shared_ptr<const ParakeetRunner> runner() const;
  // The source's recognizer; created, loaded with the shared bundle and started when the
  // source has none (an existing one is returned as it is, whatever `config`).
  std::shared_ptr<SlidingWindowAsrManager> createStream(
      AudioSource source,
      const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaultConfig());
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the source's recognizer without stopping it.
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

  // The source's streaming engine; built and loaded when the source has none.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant,
                                                    AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Forgets the source's engine without resetting it.
  void removeEngine(AudioSource source);

  // Cancels every recognizer, resets every engine (ignoring their errors), forgets them all
  // and drops the bundle; never fails.
  void cleanup();

 private:
  using StreamPointer = std::shared_ptr<SlidingWindowAsrManager>;
  using EnginePointer = std::shared_ptr<StreamingAsrManager>;

  StreamPointer makeStream(AudioSource source, const SlidingWindowAsrConfig& config);
  EnginePointer makeEngine(StreamingModelVariant variant, AudioSource source);

  AppLogger logger_;
  Services services_;
  mutable std::mutex mutex_;
  // Held while the bundle loads, so that overlapping loads load it once.
  std::mutex loadMutex_;
  std::shared_ptr<const ParakeetRunner> runner_;
  std::map<AudioSource, StreamPointer> streams_;
  std::map<AudioSource, EnginePointer> engines_;
  // Requests in progress, which a request for the same source waits for.
  std::map<AudioSource, std::shared_future<StreamPointer>> pendingStreams_;
  std::map<AudioSource, std::shared_future<EnginePointer>> pendingEngines_;
};

}  // namespace drovan
