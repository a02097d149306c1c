/*
 * Loads one voice pack and turns text into audio through sessions that share its models.
 * initialize fetches the pack and passes it to load, which must have succeeded before voices can
 * be listed or sessions made. makeSession gives each session its own engine and a voice snapshot,
 * and the synthesize calls are layers above it: file and WAV output build on the collected
 * samples, which build on the frame stream. mutex_ guards the loaded pack, the default voice and
 * the snapshot cache, and is held only for short copies, never during loading or conditioning.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallManager.h"

#include <chrono>

#include "Shared/Audio/AudioWAV.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallDownloader.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallEngine.h"
#include "TTS/Shared/AudioPostProcessor.h"
#include "TTS/Veltis/VeltisTextNormalizer.h"
#include "foundation/FileManager.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

// Built on first use; C++ guarantees that a function-local static is initialized once even when
// several threads arrive together.
const AppLogger& logger() {
  static const AppLogger instance(PocketTtsSmallManager::logCategory);
  return instance;
}

PocketTTSError notInitialized() {
  return PocketTTSError::modelNotFound("PocketTTS small model not initialized");
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// Nothing is loaded here, and a voice name passed in is not checked; an unknown one shows up only
// when a session is made.
PocketTtsSmallManager::PocketTtsSmallManager(PocketTtsSmallModel model,
                                             std::optional<std::string> defaultVoice,
                                             coreml::MLComputeUnits computeUnits,
                                             PocketTtsSmallMimiPrecision mimiPrecision)
    : model_(model),
      computeUnits_(computeUnits),
      mimiPrecision_(mimiPrecision),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice)
                                 : PocketTtsSmallPacks::defaultVoice(model)) {}

std::string PocketTtsSmallManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

bool PocketTtsSmallManager::isInitialized() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

// Empty until a pack is loaded. The result is a copy, so a later load does not change it.
std::optional<PocketTtsSmallArch> PocketTtsSmallManager::arch() const {
  std::lock_guard lock(mutex_);
  if (!constants_) return std::nullopt;
  return constants_->arch;
}

void PocketTtsSmallManager::initialize(const std::optional<Path>& directory,
                                       const DownloadProgressHandler& progressHandler) {
  load(PocketTtsSmallDownloader::ensurePack(model_, directory, progressHandler));
}

// Everything that can fail on the pack's files runs before the lock is taken, so a failed load
// leaves an earlier pack in use. Sessions already made hold their own references and continue with
// the pack they started with.
void PocketTtsSmallManager::load(const Path& folder) {
  auto constants =
      std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(folder));
  const auto start = Clock::now();
  auto models = PocketTtsSmallModels::load(folder, computeUnits_, mimiPrecision_);
  const auto elapsed = seconds(Clock::now() - start);
  {
    // Models and constants are swapped under one lock, so makeSession cannot pair the models of
    // one pack with the constants of another.
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    constants_ = constants;
    packDirectory_ = folder;
    // Cached snapshots have the buffer sizes and values of the previous pack. Raising the
    // generation also keeps out snapshots that are still being computed for it.
    voiceCache_.clear();
    ++generation_;
  }
  logger().info("Loaded PocketTTS " + std::string(PocketTtsSmallPacks::rawValue(model_)) + " (" +
                std::to_string(constants->arch.dModel) + "-d, " +
                std::to_string(constants->arch.numLayers) + "L, mimi " +
                std::string(PocketTtsSmallMimiPrecisions::rawValue(mimiPrecision_)) + ") in " +
                foundation::stringFormat("%.2f", elapsed) + "s");
}

void PocketTtsSmallManager::setDefaultVoice(std::string name) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(name);
}

std::vector<std::string> PocketTtsSmallManager::availableVoices() const {
  std::shared_ptr<const PocketTtsSmallConstants> constants;
  {
    std::lock_guard lock(mutex_);
    // Copying the pointer keeps the constants alive after the lock is released, even if another
    // load replaces them meanwhile.
    constants = constants_;
  }
  if (!constants) throw notInitialized();
  return constants->voiceNames();
}

// Copies what it needs under the lock, prepares the voice outside it, then locks again briefly to
// store the snapshot. Two calls for the same new voice may both do the work; the later result
// stays in the cache.
std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallManager::makeSession(
    const std::optional<std::string>& voice, std::optional<float> temperature,
    std::optional<std::uint64_t> seed) {
  std::optional<PocketTtsSmallModels> models;
  std::shared_ptr<const PocketTtsSmallConstants> constants;
  std::shared_ptr<const Snapshot> snapshot;
  std::string name;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!models_ || !constants_) throw notInitialized();
    models = models_;
    constants = constants_;
    // The default is read together with the rest, so a later setDefaultVoice does not affect this
    // session.
    name = voice.value_or(defaultVoice_);
    generation = generation_;
    if (const auto cached = voiceCache_.find(name); cached != voiceCache_.end()) {
      snapshot = cached->second;
    }
  }
  auto engine = std::make_unique<PocketTtsSmallEngine>(std::move(*models), constants);
  if (!snapshot) {
    // Conditioning runs outside the lock: it may take a while and other calls may go on.
    if (constants->hasKVSnapshot(name)) {
      snapshot =
          std::make_shared<const Snapshot>(engine->voiceSnapshot(constants->loadVoice(name)));
    } else {
      const auto conditioning = constants->loadVoiceConditioning(name);
      // Prefill appends at the current position, so the cache has to start empty for the snapshot
      // to hold this voice alone.
      engine->resetKVCache();
      engine->prefill(conditioning.rows, conditioning.count);
      snapshot = std::make_shared<const Snapshot>(engine->snapshotKVCache());
    }
    std::lock_guard lock(mutex_);
    // If a load ran meanwhile, say generation 1 became 2, the snapshot belongs to the old pack and
    // is not cached. This session can still use it, as its engine and constants are from the same
    // old pack.
    if (generation == generation_) voiceCache_[name] = snapshot;
  }

  PocketTtsSmallSession::Setup setup;
  setup.engine = std::move(engine);
  setup.constants = constants;
  // On a cache hit the new engine has not seen the voice at all, so the snapshot has to travel
  // with the setup.
  setup.voiceSnapshot = snapshot;
  setup.voicePosition = static_cast<std::int64_t>(snapshot->position);
  // Only an absent value falls back to the pack's temperature; an explicit 0 is kept. The same
  // holds for the seed below, where 0 is a seed like any other.
  setup.temperature = temperature.value_or(constants->arch.temperature);
  setup.rng = seed ? SeededRNG(*seed) : SeededRNG::fromSystemRandom();
  if (model_ == PocketTtsSmallModel::veltis31m) {
    setup.textNormalizer = [](std::string_view text) {
      return VeltisTextNormalizer::normalize(text);
    };
  }
  auto session = PocketTtsSmallSession::make(std::move(setup));
  session->start();
  return session;
}

PocketTtsSmallManager::FrameStream PocketTtsSmallManager::synthesizeStreaming(
    const std::string& text, const std::optional<std::string>& voice,
    std::optional<float> temperature, std::optional<std::uint64_t> seed) {
  // The local session pointer is gone on return, and the caller is left with just the frame
  // stream.
  const auto session = makeSession(voice, temperature, seed);
  auto frames = session->frames();
  session->enqueue(text);
  session->finish();
  return frames;
}

// Blocks until the stream ends, then returns all frames joined in order.
std::vector<float> PocketTtsSmallManager::synthesizeSamples(const std::string& text,
                                                            const std::optional<std::string>& voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed,
                                                            bool deEss) {
  const auto start = Clock::now();
  auto frames = synthesizeStreaming(text, voice, temperature, seed);
  std::vector<float> samples;
  std::size_t frameCount = 0;
  for (const auto& frame : frames) {
    samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    ++frameCount;
  }
  // Works in place on the whole joined signal, so frames taken from synthesizeStreaming do not get
  // this processing.
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(samples, static_cast<float>(sampleRate), -3.0f,
                                               false);
  }
  // The time covers session setup, voice conditioning and post-processing too. RTFx is audio time
  // over elapsed time: 4 s of audio made in 0.5 s logs 8.0.
  const double elapsed = seconds(Clock::now() - start);
  const double audio = static_cast<double>(samples.size()) / sampleRate;
  logger().info(std::string(PocketTtsSmallPacks::rawValue(model_)) + ": " +
                std::to_string(frameCount) + " frames, " + foundation::stringFormat("%.2f", audio) +
                "s audio in " + foundation::stringFormat("%.0f", elapsed * 1000.0) + "ms (RTFx " +
                foundation::stringFormat("%.1f", audio / std::max(elapsed, 0.000001)) + ")");
  return samples;
}

std::vector<std::uint8_t> PocketTtsSmallManager::synthesize(const std::string& text,
                                                            const std::optional<std::string>& voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed,
                                                            bool deEss) {
  const auto samples = synthesizeSamples(text, voice, temperature, seed, deEss);
  return AudioWAV::data(samples, sampleRate, true);
}

// Post-processing is always on here, unlike in synthesize. The file is written only after
// synthesis has finished, so an error on the way leaves an existing file as it was.
void PocketTtsSmallManager::synthesizeToFile(const std::string& text, const Path& outputURL,
                                             const std::optional<std::string>& voice,
                                             std::optional<float> temperature,
                                             std::optional<std::uint64_t> seed) {
  const auto wav =
      AudioWAV::data(synthesizeSamples(text, voice, temperature, seed, true), sampleRate, true);
  // The view borrows the bytes of wav without copying, so wav has to live until the write returns.
  foundation::FileManager::writeAtomically(
      outputURL, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
}

}  // namespace drovan
