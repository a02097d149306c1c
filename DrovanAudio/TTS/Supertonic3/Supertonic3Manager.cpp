/*
 * Runs the way from a text to one joined waveform and guards the state behind it. Initializing
 * builds a model store and a synthesizer that share ownership of that store, and publishes both
 * once everything has loaded. A synthesis call copies the synthesizer under the lock, releases the
 * lock, checks its arguments, cuts the text into pieces and appends the audio of one piece after
 * another. Cleanup unloads the shared store, which also reaches copies still at work; a new
 * initialization then builds a fresh store.
 */
#include "TTS/Supertonic3/Supertonic3Manager.h"

#include <cmath>
#include <limits>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3ModelStore.h"
#include "TTS/Supertonic3/Supertonic3Synthesizer.h"
#include "TTS/Supertonic3/Supertonic3TextChunker.h"
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  static const AppLogger instance(Supertonic3Manager::logCategory);
  return instance;
}

// Zero samples between chunks; refused when the silence cannot be counted.
std::size_t silenceSamples(float silenceDuration, int sampleRate) {
  // For example, 0.05 s at 44100 Hz gives 2205 samples. The product is tested as well as the
  // input, because a finite duration can still overflow to infinity when multiplied.
  const float samples = silenceDuration * static_cast<float>(sampleRate);
  if (!std::isfinite(silenceDuration) || !std::isfinite(samples) ||
      samples > static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    throw Supertonic3Error::inferenceFailed("silence",
                                            "silenceDuration " + std::to_string(silenceDuration) +
                                                " s cannot be turned into a sample count");
  }
  // Values below one sample, negative ones included, become 0 before the cast, as a negative float
  // cannot be converted to an unsigned size.
  return samples < 1.0f ? 0 : static_cast<std::size_t>(samples);
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<Path> directory,
                                       coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator) {}

// Defined here and not in the header, where the synthesizer is only forward declared: unique_ptr
// needs the complete type to delete it.
Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<Path> cacheDirectory, coreml::MLComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits,
                                                      vectorEstimator);
  // If loading throws, the unique_ptr destroys the half-ready manager and the caller gets the
  // exception.
  manager->initialize();
  return manager;
}

bool Supertonic3Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
  // Held for the whole load, so a second caller waits and then returns at the next line, and
  // isAvailable() blocks until loading ends.
  std::lock_guard lock(mutex_);
  if (synthesizer_) return;
  auto store =
      std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
  store->loadIfNeeded();
  const auto indexerFile = store->unicodeIndexerURL();
  auto processor = std::make_shared<Supertonic3UnicodeProcessor>();
  // Reading and decoding share one handler, so a missing file and a malformed one are reported as
  // the same error.
  try {
    processor->indexer =
        Supertonic3UnicodeProcessor::decodeIndexer(foundation::FileManager::readFile(indexerFile));
  } catch (const std::exception& error) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(errorDescription(error));
  }
  auto synthesizer = std::make_unique<Supertonic3Synthesizer>();
  synthesizer->store = store;
  synthesizer->processor = std::move(processor);
  // The members are set last. An exception further up leaves both empty, so the manager still
  // counts as uninitialized and initialize() can be called again.
  store_ = std::move(store);
  synthesizer_ = std::move(synthesizer);
  logger().info("Supertonic-3 ready (compute units: " + coreml::computeUnitsName(computeUnits_) +
                ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text,
                                                          const std::string& language,
                                                          const Supertonic3VoiceStyle& style,
                                                          int totalSteps, float speed,
                                                          float silenceDuration) {
  Supertonic3Synthesizer synthesizer;
  {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw Supertonic3Error::notInitialized();
    // The copy shares the store, so the store object outlives a concurrent cleanup() and the long
    // synthesis can run without the lock.
    synthesizer = *synthesizer_;
    // Taken under the same lock, so a source set later affects later calls and not this one.
    synthesizer.uniformSource = uniformSource_;
  }
  // Everything that can be refused without a model is refused first.
  if (totalSteps < 0) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "totalSteps must not be negative, got " + std::to_string(totalSteps));
  }
  const auto silence = silenceSamples(silenceDuration, synthesizer.store->config().ae.sampleRate);
  std::vector<std::string> chunks;
  for (const auto& chunk :
       Supertonic3TextChunker::chunkText(text, Supertonic3Constants::maxChunkLength(language))) {
    // One chunk may yield several pieces. They go into the same flat list, so the joining loop
    // puts silence between them just as between chunks.
    for (auto& piece : Supertonic3UnicodeProcessor::fitToPositions(chunk, language))
      chunks.push_back(std::move(piece));
  }
  if (chunks.empty()) throw Supertonic3Error::emptyText();

  Result result;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto chunk = synthesizer.synthesize(chunks[i], language, style, totalSteps, speed);
    // The first piece's buffer is moved in without a gap, so n pieces get n - 1 silences. Pieces
    // of 1.2 s and 0.8 s with 0.05 s of silence report 2.05 s.
    if (i == 0) {
      result.samples = std::move(chunk.samples);
      result.duration = chunk.duration;
      continue;
    }
    result.samples.insert(result.samples.end(), silence, 0.0f);
    result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
    result.duration += chunk.duration + silenceDuration;
  }
  return result;
}

void Supertonic3Manager::cleanup() {
  std::lock_guard lock(mutex_);
  // Unloading comes before the pointers are dropped: a running call may still own the store, and
  // resetting alone would leave its models loaded.
  if (store_) store_->unload();
  store_.reset();
  synthesizer_.reset();
}

void Supertonic3Manager::setUniformSourceForTesting(std::function<float()> source) {
  std::lock_guard lock(mutex_);
  uniformSource_ = std::move(source);
}

}  // namespace drovan
