/*
 * Runs live recognition as a pipeline over stored audio. Captured audio waits in a queue, each run
 * moves it into a private buffer, and every full chunk there is computed without side effects,
 * adopted into the stream's state, removed from the buffer and only then reported. Methods ending
 * in Locked, like the chunk computation and adoption, expect the caller to be inside isolated(),
 * which guards all state except the queue. Models must be loaded before a chunk can be recognized,
 * and loading drops audio that was appended earlier.
 */
#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Streaming/EncoderCacheManager.h"
#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kMelBins = 128;
// These two shapes serve all three chunk sizes; only the pre-encode cache depends on the geometry.
const std::vector<std::int64_t> kChannelCacheShape = {17, 1, 70, 512};
const std::vector<std::int64_t> kTimeCacheShape = {17, 1, 512, 8};

// A hop of 160 samples is 10 ms at 16 kHz and fits the geometry table's melFrames: 2560 / 160 + 1
// = 17 for the 160 ms build. Hop and table must change together.
AudioMelSpectrogram::Options melOptions() {
  AudioMelSpectrogram::Options options;
  options.sampleRate = kSampleRate;
  options.nMels = kMelBins;
  options.nFFT = 512;
  options.hopLength = 160;
  options.winLength = 400;
  options.preemph = 0.97f;
  options.padTo = 1;
  options.logFloor = 5.9604645e-08f;
  options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  options.windowPeriodic = false;
  return options;
}

}  // namespace

// Loads no models. Until a load succeeds, audio can be queued but recognizing a chunk throws
// ASRError::notInitialized.
StreamingEouAsrManager::StreamingEouAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration, StreamingChunkSize chunkSize,
    int eouDebounceMs, bool debugFeatures)
    : configuration_(
          configuration ? std::move(configuration)
                        : ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine,
                                                      ModelLoading::GpuAccumulation::lowPrecision)),
      chunkSize_(chunkSize),
      geometry_(geometry(chunkSize)),
      debugFeatures_(debugFeatures),
      eouDebounceMs_(eouDebounceMs),
      audioConverter_(std::make_unique<AudioConverter>()),
      melProcessor_(std::make_unique<AudioMelSpectrogram>(melOptions())),
      predictor_(ModelPredictor::standard()) {
  logger_.info("Initialized with chunk size: " + std::to_string(geometry_.durationMs) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(geometry_.durationMs) + "ms)";
}

std::shared_ptr<coreml::MLModelConfiguration> StreamingEouAsrManager::configuration() const {
  return isolated([&] { return configuration_; });
}
bool StreamingEouAsrManager::eouDetected() const {
  return isolated([&] { return eouDetected_; });
}
int StreamingEouAsrManager::eouDebounceMs() const {
  return isolated([&] { return eouDebounceMs_; });
}
void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  isolated([&] { eouDebounceMs_ = milliseconds; });
}
int StreamingEouAsrManager::processedChunks() const {
  return isolated([&] { return processedChunks_; });
}
// Audio sits in the queue until a run takes it, then in audioBuffer_ until a chunk consumes it, so
// both are counted.
std::size_t StreamingEouAsrManager::pendingSampleCount() const {
  return isolated([&] { return audioBuffer_.size() + queue_.size(); });
}
void StreamingEouAsrManager::setEouCallback(Callback callback) {
  isolated([&] { eouCallback_ = std::move(callback); });
}
void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  isolated([&] { partialCallback_ = std::move(callback); });
}
void StreamingEouAsrManager::setPartialTranscriptCallback(Callback callback) {
  setPartialCallback(std::move(callback));
}
// The decoder holds its own pointer to the predictor and has to be updated too, or encoder and
// decoder would run through different ones. Before a load there is no decoder; adoptModelsLocked
// hands predictor_ over later.
void StreamingEouAsrManager::setModelPredictor(std::shared_ptr<ModelPredictor> predictor) {
  isolated([&] {
    predictor_ = predictor ? std::move(predictor) : ModelPredictor::standard();
    if (rnntDecoder_) rnntDecoder_->setPredictor(predictor_);
  });
}

// --- Loading ---------------------------------------------------------------------------------

void StreamingEouAsrManager::loadModels(const std::filesystem::path& folder) {
  isolated([&] { loadModelsLocked(folder); });
}

void StreamingEouAsrManager::loadModelsLocked(const std::filesystem::path& folder) {
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  // The load finishes before anything is adopted, so a failed one leaves the current models,
  // caches and pending audio in place.
  adoptModelsLocked(StreamingEouModels::load(folder, configuration_));
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::adoptModelsLocked(std::shared_ptr<const StreamingEouModels> models) {
  // This stream's decoder: the shared networks and a state of its own.
  rnntDecoder_ =
      std::make_unique<RnntDecoder>(models->decoder, models->joint, models->fused, predictor_);
  // Moved only now, because the decoder above takes its networks from the same pointer. Tokens,
  // counters and end-of-utterance state are not touched here; loadFromShared clears them through
  // resetLocked().
  models_ = std::move(models);
  caches_ = zeroCaches();
  queue_.clear();
  audioBuffer_.clear();
}

void StreamingEouAsrManager::loadFromShared(std::shared_ptr<const StreamingEouModels> models) {
  // Checked before entering isolated(), so a null argument leaves a running stream as it is.
  if (!models) throw ASRError::notInitialized();
  isolated([&] {
    adoptModelsLocked(std::move(models));
    resetLocked();
  });
}

std::shared_ptr<const StreamingEouModels> StreamingEouAsrManager::models() const {
  return isolated([&] { return models_; });
}

// Returns a reference, hence the static empty pointer when no models are loaded. Callers test it
// for null before using the vocabulary.
const std::shared_ptr<const Tokenizer>& StreamingEouAsrManager::tokenizer() const {
  static const std::shared_ptr<const Tokenizer> none;
  return models_ ? models_->tokenizer : none;
}

void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& baseFolder,
                                        std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
  isolated([&] {
    // Stored in the manager, so later loads without a configuration use it again.
    if (configuration) configuration_ = std::move(configuration);
    // The cache folder's name occurs twice in the model folder's path; caches on disk rely on
    // that layout.
    const std::filesystem::path base =
        baseFolder ? *baseFolder : ModelLocations::modelsRoot() / "parakeet-eou-streaming";
    const Repo buildRepo = repo(chunkSize_);
    const std::filesystem::path folder = base / buildRepo.folderName();
    // The fused decoder is not listed, so a folder without it still counts as complete.
    const ModelHub::NameSet required = {"streaming_encoder.mlmodelc", "decoder.mlmodelc",
                                        "joint_decision.mlmodelc", "vocab.json"};
    ModelHub::loadWithRecovery<bool>(buildRepo, base, required, std::nullopt,
                                     DownloadConfig(1800.0, 1048576, 120.0, 4), progressHandler,
                                     [&] {
                                       // Runs inside isolated() like the download itself.
                                       // appendAudio can still queue audio meanwhile, but adopting
                                       // the models clears it.
                                       loadModelsLocked(folder);
                                       return true;
                                     });
  });
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

// Builds a complete set before returning it, so a failed allocation leaves the caller's caches
// alone. The pre-encode cache is [1, 128, 16] for the 160 ms build and [1, 128, 9] for the 320 ms
// one.
StreamingEouAsrManager::Caches StreamingEouAsrManager::zeroCaches() const {
  Caches caches;
  caches.preCache = EncoderCacheManager::createZeroArray({1, kMelBins, geometry_.preCacheSize},
                                                         coreml::MLMultiArrayDataType::float32);
  auto initial = EncoderCacheManager::createInitialCaches(
      {kChannelCacheShape, kTimeCacheShape, std::vector<std::int64_t>{1}});
  caches.channel = std::move(initial.channel);
  caches.time = std::move(initial.time);
  caches.len = std::move(initial.len);
  return caches;
}

// --- Audio -----------------------------------------------------------------------------------

// Neither takes the recognizer's lock: a chunk being recognized does not hold up the capture.
void StreamingEouAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
  queue_.append(buffer, *audioConverter_);
}

std::string StreamingEouAsrManager::process(const avf::AVAudioPCMBuffer& buffer) {
  return isolated([&] {
    // Converted into a local vector first, so a buffer that fails to convert adds nothing to the
    // pending audio.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, *audioConverter_, converted);
    // Earlier appended audio has to go in before this buffer, or the samples would be recognized
    // out of order.
    queue_.takeInto(audioBuffer_);
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
    // Checked after the samples were stored: a cancelled call keeps its audio for the next run.
    dispatch::Task::checkCancellation();
    processWholeChunksLocked();
    return std::string();
  });
}

void StreamingEouAsrManager::processBufferedAudio() {
  isolated([&] {
    // Taken once per call; audio appended while these chunks run waits for the next call.
    queue_.takeInto(audioBuffer_);
    processWholeChunksLocked();
  });
}

// The silence goes through the queue and so keeps its place among the appended buffers. Fractions
// of a sample are dropped: 0.5 s gives 8000 samples, 0.00005 s gives none.
void StreamingEouAsrManager::injectSilence(double seconds) {
  const double samples = std::floor(seconds * kSampleRate);
  const double room = static_cast<double>(std::vector<float>().max_size() - queue_.size());
  // All limits are tested as doubles, because converting a NaN, negative or too large value to
  // size_t would be undefined. A NaN passes every comparison here and is caught by isfinite alone.
  if (!std::isfinite(seconds) || seconds < 0 || samples > room ||
      samples > static_cast<double>(std::numeric_limits<std::ptrdiff_t>::max() / 4)) {
    logger_.warning("Ignoring silence of " + std::to_string(seconds) +
                    " s: the duration must be finite, non-negative and fit in memory");
    return;
  }
  queue_.appendSilence(static_cast<std::size_t>(samples));
}

// --- Chunks ----------------------------------------------------------------------------------

void StreamingEouAsrManager::processWholeChunksLocked() {
  const auto chunk = static_cast<std::size_t>(geometry_.chunkSamples);
  // Reads chunkSamples but drops only shiftSamples. With the 320 ms build, 15200 samples give two
  // chunks: 5120 are dropped, 10080 remain and form the second, and 4960 stay pending.
  while (audioBuffer_.size() >= chunk) {
    // Cancellation takes effect between chunks; those already adopted stay, and the rest of the
    // audio remains in the buffer.
    dispatch::Task::checkCancellation();
    recognizeChunkLocked(std::min<std::size_t>(geometry_.shiftSamples, audioBuffer_.size()));
  }
}

// `consumed` must not exceed the buffer's size, since that many samples are erased from its front.
void StreamingEouAsrManager::recognizeChunkLocked(std::size_t consumed) {
  const auto chunk = static_cast<std::size_t>(geometry_.chunkSamples);
  ChunkResult result;
  if (audioBuffer_.size() >= chunk) {
    result = computeChunk(std::span<const float>(audioBuffer_.data(), chunk));
  } else {
    // Pads a copy, so a failed attempt leaves the real samples without added zeros. Only finish()
    // gets here, with less than a chunk left.
    std::vector<float> padded(audioBuffer_);
    padded.resize(chunk, 0.0f);
    result = computeChunk(padded);
  }
  // Everything above can throw without changing the stream. From here the order matters: the
  // samples are erased before the callbacks run, so a callback that throws does not cause the same
  // chunk to be recognized twice.
  const Notifications notifications = adoptChunk(std::move(result));
  audioBuffer_.erase(audioBuffer_.begin(),
                     audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  if (notifications.partial && partialCallback_) partialCallback_(*notifications.partial);
  if (notifications.eou && eouCallback_) eouCallback_(*notifications.eou);
}

// Const, and returns all new state in the result instead of storing it, which makes a failed chunk
// repeatable. The path is samples, log-mel features, encoder prediction, then decoding.
StreamingEouAsrManager::ChunkResult StreamingEouAsrManager::computeChunk(
    std::span<const float> chunk) const {
  if (!models_ || !caches_.complete() || !rnntDecoder_) throw ASRError::notInitialized();
  auto mel = melProcessor_->computeFlat(chunk, 0.0f);
  const std::int64_t frames = mel.numFrames;
  auto signal =
      coreml::MLMultiArray::make({1, kMelBins, frames}, coreml::MLMultiArrayDataType::float32);
  signal->copyFromFloats(mel.mel.data());
  ChunkResult result;
  if (debugFeatures_) result.features = mel.mel;

  const coreml::MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"audio_signal", signal},
          {"audio_length", streaming::int32Array({1}, mel.melLength)},
          {"pre_cache", caches_.preCache},
          {"cache_last_channel", caches_.channel},
          {"cache_last_time", caches_.time},
          {"cache_last_channel_len", caches_.len}});
  const auto output = predictor_->predict(*models_->streamingEncoder, input, "encoder");

  // Starts from the current caches, so one the encoder does not return keeps its old value. A
  // missing encoded_output, in contrast, fails the chunk.
  result.caches = caches_;
  const auto replace = [&](const char* name, std::shared_ptr<coreml::MLMultiArray>& cache) {
    if (auto updated = ml::arrayFeature(*output, name)) cache = std::move(updated);
  };
  replace("new_pre_cache", result.caches.preCache);
  replace("new_cache_last_channel", result.caches.channel);
  replace("new_cache_last_time", result.caches.time);
  replace("new_cache_last_channel_len", result.caches.len);
  const auto encoded = ml::arrayFeature(*output, "encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  // Decodes on a copy of the decoder's state, which adoptChunk() installs later. At most
  // validOutputLen frames are decoded, because timestamps count exactly that many frames per
  // chunk.
  result.decoderState = rnntDecoder_->state();
  result.decoded = rnntDecoder_->decode(*encoded, 0, geometry_.validOutputLen, result.decoderState);
  return result;
}

// Moves the stream forward by one chunk. The callback texts are made here, from the state just
// adopted, but delivered by recognizeChunkLocked() after the audio was erased.
StreamingEouAsrManager::Notifications StreamingEouAsrManager::adoptChunk(ChunkResult&& result) {
  caches_ = std::move(result.caches);
  rnntDecoder_->setState(std::move(result.decoderState));
  if (debugFeatures_) {
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), result.features.begin(),
                               result.features.end());
  }

  const auto& tokens = result.decoded.tokens;
  // Milliseconds of audio per encoder frame. For the 320 ms build: 5120 * 1000 / (4 * 16000) = 80.
  const int frameMs = static_cast<int>(std::lround(
      geometry_.shiftSamples * 1000.0 / (geometry_.validOutputLen * double(kSampleRate))));
  for (const auto& token : tokens) {
    accumulatedTokenIds_.push_back(token.token);
    // processedChunks_ still is the index of this chunk, as it is incremented last. With 80 ms
    // frames and 4 per chunk, frame 2 of chunk 3 gives (3 * 4 + 2) * 80 = 1120 ms.
    accumulatedTokenTimestampsMs_.push_back(
        (processedChunks_ * geometry_.validOutputLen + token.timestamp) * frameMs);
    if (const auto& vocabulary = tokenizer()) {
      // An id without a piece is kept as text such as "<id:1030>", so the strings stay in step
      // with the ids.
      accumulatedRawTokenStrings_.push_back(
          vocabulary->piece(token.token).value_or("<id:" + std::to_string(token.token) + ">"));
    }
  }
  Notifications notifications;
  if (!tokens.empty() && partialCallback_ && tokenizer()) {
    notifications.partial = transcriptLocked();
  }

  // Advances by the shift, not the chunk length, so overlapping audio is counted once. A padded
  // last chunk also counts as a full shift.
  totalSamplesProcessed_ += geometry_.shiftSamples;
  const long long now = totalSamplesProcessed_;
  if (!tokens.empty()) {
    // A token, even one before the end-of-utterance token, cancels a pending end.
    eouFirstDetectedAt_.reset();
  } else if (!eouDetected_ && (eouFirstDetectedAt_ || result.decoded.eouDetected)) {
    // The first report starts the clock, and later token-free chunks need not report the end
    // again. With 160 ms chunks and a 1280 ms debounce, each chunk adds 80 ms, so the end is
    // confirmed 16 chunks after the report. A debounce of 0 confirms at once.
    const long long start = eouFirstDetectedAt_.value_or(now);
    eouFirstDetectedAt_ = start;
    if ((now - start) * 1000 / kSampleRate >= eouDebounceMs_) {
      // Cleared only by resetLocked(), so further ends are not reported until the stream is reset.
      eouDetected_ = true;
      const auto atMs = static_cast<int>(now * 1000 / kSampleRate);
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" +
                   std::to_string(atMs) + "ms)");
      accumulatedEouTimestampsMs_.push_back(atMs);
      if (eouCallback_ && tokenizer()) notifications.eou = transcriptLocked();
    }
  }
  ++processedChunks_;
  return notifications;
}

// Ends an utterance, not the stream: tokens and text are cleared, while caches, decoder state,
// chunk count and end-of-utterance state carry on. Later timestamps therefore continue on the same
// clock unless reset() is called.
std::string StreamingEouAsrManager::finish() {
  return isolated([&] {
    dispatch::Task::checkCancellation();
    // What is appended from now on belongs to the next utterance.
    queue_.takeInto(audioBuffer_);
    processWholeChunksLocked();
    // The remainder is shorter than a chunk. It is padded for recognition and then dropped whole,
    // which leaves the buffer empty.
    if (!audioBuffer_.empty()) recognizeChunkLocked(audioBuffer_.size());
    // Reached without models only when no audio was pending; otherwise recognizing it has already
    // thrown.
    if (!tokenizer()) return std::string();
    std::string text = transcriptLocked();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    transcript_.clear();
    return text;
  });
}

// --- Lifecycle -------------------------------------------------------------------------------

void StreamingEouAsrManager::reset() {
  isolated([&] { resetLocked(); });
}

// Returns the stream to its start but keeps models, callbacks, predictor and debounce time.
void StreamingEouAsrManager::resetLocked() {
  queue_.clear();
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  transcript_.clear();
  debugFeatureBuffer_.clear();
  processedChunks_ = 0;
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    caches_ = zeroCaches();
  } catch (const std::exception&) {
    // The old caches stay; the next load makes new ones.
  }
  if (rnntDecoder_) rnntDecoder_->resetState();
}

// Drops this stream's hold on the models; other streams sharing them keep theirs. The empty caches
// and missing decoder make recognition throw ASRError::notInitialized until the next load.
void StreamingEouAsrManager::cleanup() {
  isolated([&] {
    resetLocked();
    models_.reset();
    rnntDecoder_.reset();
    caches_ = {};
    logger_.info("StreamingEouAsrManager resources cleaned up");
  });
}

// Writes the features of all chunks since the last reset as one flat list; "count" is the number
// of values, not of frames. Without debugFeatures the list is empty. Call it before reset() or
// cleanup(), which clear the buffer.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& url) const {
  isolated([&] {
    nlohmann::ordered_json document;
    document["mel_features"] = debugFeatureBuffer_;
    document["count"] = debugFeatureBuffer_.size();
    foundation::FileManager::writeFile(url, document.dump(2));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " +
                 url.string());
  });
}

// --- Reading ---------------------------------------------------------------------------------

std::string StreamingEouAsrManager::transcriptLocked() const {
  // transcript_ is mutable so that const readers can use it. It has to be cleared together with
  // the token ids, as finish() and resetLocked() do.
  return transcript_.text(accumulatedTokenIds_, tokenizer());
}

// This and the next three getters return copies taken inside isolated(). finish() clears what they
// read, so fetch an utterance's details before calling it.
std::vector<int> StreamingEouAsrManager::getTokenTimestampsMs() const {
  return isolated([&] { return accumulatedTokenTimestampsMs_; });
}
std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
  return isolated([&] { return accumulatedRawTokenStrings_; });
}
std::vector<int> StreamingEouAsrManager::getEouTimestampsMs() const {
  return isolated([&] { return accumulatedEouTimestampsMs_; });
}
std::string StreamingEouAsrManager::getPartialTranscript() const {
  return isolated([&] { return transcriptLocked(); });
}

}  // namespace drovan
