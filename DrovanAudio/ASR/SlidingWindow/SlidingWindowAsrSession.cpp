/*
 * Hands out one recognizer and one streaming engine per audio source, creating each on first
 * request. A request looks in the finished map, then goes through runOnce, which lets a single
 * caller build while overlapping ones wait on a shared future. Recognizers are built on a common
 * runner, loaded on demand by the first of them; engines load their own models. The maps and the
 * runner pointer are guarded by mutex_, which is released during loading, starting and stopping.
 * Cleanup therefore works on copies and afterwards removes only the entries it stopped.
 */
#include "ASR/SlidingWindow/SlidingWindowAsrSession.h"

#include <exception>
#include <optional>
#include <utility>

#include "ASR/Parakeet/AsrModels.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/SlidingWindow/SlidingWindowAsrError.h"
#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Streaming/StreamingAsrManager.h"

namespace drovan {
namespace {

std::string sourceName(AudioSource source) { return audioSourceName(source); }

// Only empty functions are filled in, so a caller can replace one service and keep the default for
// the other.
SlidingWindowAsrSession::Services withDefaults(SlidingWindowAsrSession::Services services) {
  if (!services.loadModels) {
    services.loadModels = [] {
      const auto units = coreml::MLComputeUnits::cpuAndNeuralEngine;
      const auto directory = AsrModels::download(std::nullopt, false, AsrModelVersion::v3,
                                                 ParakeetEncoderPrecision::int8, units);
      return AsrModels::load(directory, nullptr, AsrModelVersion::v3,
                             ParakeetEncoderPrecision::int8, units);
    };
  }
  if (!services.createEngine) {
    services.createEngine = [](StreamingModelVariant variant) {
      return variant.createManager(nullptr);
    };
  }
  return services;
}

// Runs `make` for `source` unless a request for it is already in progress, in which case
// this one waits for that request and shares its result or error.
template <class Pointer, class Make>
Pointer runOnce(std::mutex& mutex, std::map<AudioSource, std::shared_future<Pointer>>& pending,
                std::map<AudioSource, Pointer>& done, AudioSource source, Make&& make) {
  // The lookups and the registration below share one hold of the lock, so only one caller per
  // source becomes the maker. The finished map is checked again because a request may have
  // completed since the caller's own lookup.
  std::unique_lock lock(mutex);
  if (auto it = done.find(source); it != done.end()) return it->second;  // finished meanwhile
  if (auto it = pending.find(source); it != pending.end()) {
    // The future is copied because the maker erases the map entry, and the wait happens unlocked
    // because the maker needs this mutex to finish.
    std::shared_future<Pointer> earlier = it->second;
    lock.unlock();
    return earlier.get();
  }
  std::promise<Pointer> promise;
  // Must be registered before the lock is released, or a second caller could start building for
  // the same source.
  pending[source] = promise.get_future().share();
  lock.unlock();
  try {
    Pointer made = make();
    lock.lock();
    // Storing the result and erasing the pending entry under one hold means another request finds
    // one or the other, never neither.
    done[source] = made;
    pending.erase(source);
    promise.set_value(made);
    return made;
  } catch (...) {
    // A throw from make() arrives with the lock released, one from storing the result with it
    // held. Erasing the entry lets the next request try afresh, while those already waiting
    // receive this error.
    if (!lock.owns_lock()) lock.lock();
    pending.erase(source);
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() : SlidingWindowAsrSession(Services{}) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(Services services)
    : logger_("SlidingWindowSession"), services_(withDefaults(std::move(services))) {
  logger_.info("Created new SlidingWindowAsrSession");
}

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

std::shared_ptr<const ParakeetRunner> SlidingWindowAsrSession::runner() const {
  std::lock_guard lock(mutex_);
  return runner_;
}

void SlidingWindowAsrSession::loadModels() {
  // Held for the whole load, while mutex_ is taken only briefly inside it, so lookups are not
  // blocked meanwhile. Keep this order of the two locks.
  std::lock_guard loading(loadMutex_);
  // Checked after loadMutex_ is acquired, so a caller that waited for another load sees its
  // result. If that load threw, the runner is still null and this caller loads again.
  if (runner()) {
    logger_.info("Models already loaded, skipping initialization");
    return;
  }
  logger_.info("Loading ASR models for session...");
  // The runner's own decoder settings are the defaults; each recognizer's session follows
  // its configuration.
  auto loaded = std::make_shared<const ParakeetRunner>(
      services_.loadModels(),
      ASRConfig(static_cast<int>(SlidingWindowAsrConfig::sampleRate), TdtConfig::defaultConfig()));
  std::lock_guard lock(mutex_);
  runner_ = std::move(loaded);
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(
    AudioSource source, const SlidingWindowAsrConfig& config) {
  if (auto existing = getStream(source)) {
    logger_.warning("Stream already exists for source: " + sourceName(source) +
                    ". Returning existing stream.");
    return existing;
  }
  // The lambda may capture by reference because runOnce calls it on this thread before returning.
  return runOnce(mutex_, pendingStreams_, streams_, source,
                 [&] { return makeStream(source, config); });
}

// Runs without mutex_, as loadModels and runner() both lock it. The recognizer enters the map only
// after this returns, so a throw at any step leaves none registered.
SlidingWindowAsrSession::StreamPointer SlidingWindowAsrSession::makeStream(
    AudioSource source, const SlidingWindowAsrConfig& config) {
  if (!runner()) loadModels();
  // Takes its own reference, so a cleanup() running from here on cannot free the runner in use.
  // One that ran just after the load leaves null, which is reported as modelsNotLoaded.
  auto shared = runner();
  if (!shared) throw SlidingWindowAsrError::modelsNotLoaded();
  logger_.info("Creating new stream for source: " + sourceName(source));
  auto manager = std::make_shared<SlidingWindowAsrManager>(config);
  // The runner is supplied before streaming starts.
  manager->loadRunner(std::move(shared));
  manager->startStreaming(source);
  return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(
    AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

// A creation still in progress is not affected and will add its recognizer when it finishes.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sourceName(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>
SlidingWindowAsrSession::activeStreams() const {
  // The returned copy shares ownership, so its recognizers outlive a later removal from the
  // session.
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(
    StreamingModelVariant variant, AudioSource source) {
  if (auto existing = getEngine(source)) {
    logger_.warning("Engine already exists for source: " + sourceName(source) +
                    ". Returning existing engine.");
    return existing;
  }
  return runOnce(mutex_, pendingEngines_, engines_, source,
                 [&] { return makeEngine(variant, source); });
}

SlidingWindowAsrSession::EnginePointer SlidingWindowAsrSession::makeEngine(
    StreamingModelVariant variant, AudioSource source) {
  logger_.info("Creating " + std::string(variant.displayName()) +
               " engine for source: " + sourceName(source));
  EnginePointer engine = services_.createEngine(variant);
  // Loading precedes registration, so an engine whose load throws is never handed out or stored.
  engine->loadModels();
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = engines_.find(source);
  return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + sourceName(source));
}

// Works in three steps: copy the maps, stop everything unlocked, then remove what was stopped.
void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  std::map<AudioSource, StreamPointer> streams;
  std::map<AudioSource, EnginePointer> engines;
  {
    std::lock_guard lock(mutex_);
    // The copies keep the objects alive through the loops below, even if another thread removes
    // them from the session.
    streams = streams_;
    engines = engines_;
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + sourceName(source));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {  // an engine whose reset fails is forgotten all the same
    }
    logger_.info("Reset engine for source: " + sourceName(source));
  }
  {
    std::lock_guard lock(mutex_);
    // Only what was stopped here: a recognizer created meanwhile is still running and stays.
    for (const auto& [source, stream] : streams) {
      // Compares the pointer and not just the source, since a source may have been removed and
      // given a new recognizer in the meantime.
      if (auto it = streams_.find(source); it != streams_.end() && it->second == stream) {
        streams_.erase(it);
      }
    }
    for (const auto& [source, engine] : engines) {
      if (auto it = engines_.find(source); it != engines_.end() && it->second == engine) {
        engines_.erase(it);
      }
    }
    // The next createStream for a source without a recognizer will load the bundle again.
    runner_.reset();
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace drovan
