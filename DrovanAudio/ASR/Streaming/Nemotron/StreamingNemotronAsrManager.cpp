/*
 * Turns live audio into text chunk by chunk. Samples arrive through queue_ or process(), gather in
 * audioBuffer_ and leave it one chunk at a time: mel extraction, encoder, then a greedy decoding
 * loop per encoder frame. Caches, decoder state, last token and mel tail link one chunk to the
 * next; computeChunk() reads them and returns their successors, and recognizeChunkLocked() stores
 * these once the chunk has succeeded. Models must be loaded before audio is processed, and
 * finish() closes an utterance. Methods ending in Locked expect the caller to be inside
 * isolated().
 */
#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include <algorithm>

#include "ASR/Streaming/EncoderCacheManager.h"
#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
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
#include "platform/Error.h"

namespace drovan {

namespace {

using ArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Upper bound on tokens from one encoder frame. Without it, a joint that keeps preferring a token
// over blank would hold the loop on the same frame for ever.
constexpr int kMaxSymbolsPerFrame = 10;
constexpr double kFrameSeconds = 0.08;

// platform::Error carries its text in description(), so that type is looked for before falling
// back on what().
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->description();
  }
  return error.what();
}

// Index of the largest value, the lowest among equals.
std::size_t argmax(const std::vector<float>& values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

// Element (0, i, 0, …) of a [1, H, …] float output as a new float32 [1, H, 1] array.
std::shared_ptr<coreml::MLMultiArray> firstStep(const coreml::MLMultiArray& output,
                                                const std::string& name) {
  const auto& shape = output.shape();
  if (shape.size() < 2 || shape[0] != 1) {
    throw ASRError::processingFailed("Model output \"" + name + "\" has shape " +
                                     ml::shapeText(shape) + "; expected [1, hidden, …]");
  }
  const auto values = streaming::floatValues(output, name);
  const std::int64_t hidden = shape[1];
  // Number of values behind one hidden index, with the trailing dimensions flattened. For [1, 640,
  // 3] there are 1920 values and inner is 3, so element i is read at i * 3, its first step.
  const std::int64_t inner = static_cast<std::int64_t>(values.size()) / hidden;
  auto step = coreml::MLMultiArray::make({1, hidden, 1}, coreml::MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(step->dataPointer());
  for (std::int64_t i = 0; i < hidden; ++i) out[i] = values[static_cast<std::size_t>(i * inner)];
  return step;
}

}  // namespace

// A null configuration selects the CPU and the Neural Engine. No model is loaded here; until
// models are adopted, process(), processBufferedAudio() and finish() throw notInitialized.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    std::optional<NemotronChunkSize> requestedChunkSize)
    : audioConverter_(std::make_unique<AudioConverter>()),
      requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(
          configuration ? std::move(configuration)
                        : ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine,
                                                      ModelLoading::GpuAccumulation::lowPrecision)),
      predictor_(ModelPredictor::standard()) {}

// Defined here, where AudioConverter and NemotronMelExtractor are complete types, as destroying
// the unique_ptr members requires.
StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
  return isolated([&] { return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)"; });
}
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  return isolated([&] { return config_; });
}
std::shared_ptr<coreml::MLModelConfiguration> StreamingNemotronAsrManager::mlConfiguration() const {
  return isolated([&] { return mlConfiguration_; });
}
int StreamingNemotronAsrManager::processedChunks() const {
  return isolated([&] { return processedChunks_; });
}
std::size_t StreamingNemotronAsrManager::pendingSampleCount() const {
  return isolated([&] { return audioBuffer_.size() + queue_.size(); });
}
void StreamingNemotronAsrManager::setPartialCallback(Callback callback) {
  isolated([&] { partialCallback_ = std::move(callback); });
}
void StreamingNemotronAsrManager::setPartialTranscriptCallback(Callback callback) {
  setPartialCallback(std::move(callback));
}
void StreamingNemotronAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
  isolated([&] { onEncoderOutput_ = std::move(callback); });
}
void StreamingNemotronAsrManager::setModelPredictor(std::shared_ptr<ModelPredictor> predictor) {
  isolated([&] { predictor_ = predictor ? std::move(predictor) : ModelPredictor::standard(); });
}

// --- Loading ---------------------------------------------------------------------------------

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& folder) {
  isolated([&] { loadModelsLocked(folder); });
}

void StreamingNemotronAsrManager::loadModelsLocked(const std::filesystem::path& folder) {
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  // config_ goes in as the fallback for a folder without metadata.json, so a second load starts
  // from the configuration of the first.
  adoptModelsLocked(NemotronStreamingModels::load(folder, mlConfiguration_, config_));
  // The probe needs cache arrays of the new models' shapes, so they are created before it runs.
  resetStates();
  // An encoder can load without an error and still return nothing but zeros, so loading alone does
  // not prove that it works.
  if (!probeEncoder()) {
    throw ASRError::encoderInstantiationFailed(
        "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE "
        "program did not instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). "
        "This is the iPadOS cold-start failure; re-download or update the encoder model.");
  }
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) +
               "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(
    const std::optional<std::filesystem::path>& modelsRoot,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  isolated([&] {
    // A null configuration keeps the one in use; a given one stays for later loads too.
    if (configuration) mlConfiguration_ = std::move(configuration);
    const std::filesystem::path root = modelsRoot ? *modelsRoot : ModelLocations::modelsRoot();
    const Repo chunkRepo =
        requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo(Repo::nemotronStreaming2240);
    const std::filesystem::path folder = root / chunkRepo.folderName();
    // The fused decoder_joint.mlmodelc is not listed, as a folder without it is still complete.
    const ModelHub::NameSet required = {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                        "joint.mlmodelc", "tokenizer.json"};
    ModelHub::loadWithRecovery<bool>(chunkRepo, root, required, std::nullopt,
                                     DownloadConfig(1800.0, 1048576, 120.0, 4), progressHandler,
                                     [&] {
                                       loadModelsLocked(folder);
                                       return true;
                                     });
  });
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

void StreamingNemotronAsrManager::loadFromShared(
    std::shared_ptr<const NemotronStreamingModels> models) {
  if (!models) throw ASRError::notInitialized();
  isolated([&] {
    // Unlike loading from a folder, this path runs no probe, and it also drops pending audio,
    // tokens and timings.
    adoptModelsLocked(std::move(models));
    resetLocked();
  });
}

std::shared_ptr<const NemotronStreamingModels> StreamingNemotronAsrManager::models() const {
  return isolated([&] { return models_; });
}

void StreamingNemotronAsrManager::adoptModelsLocked(
    std::shared_ptr<const NemotronStreamingModels> models) {
  // The configuration is copied before `models` is moved from. The extractor is rebuilt because
  // its bin count comes from the new configuration.
  config_ = models->config;
  melExtractor_ = std::make_unique<NemotronMelExtractor>(config_.melFeatures);
  models_ = std::move(models);
}

const std::shared_ptr<const Tokenizer>& StreamingNemotronAsrManager::tokenizer() const {
  // Gives the returned reference something to refer to when no models are loaded.
  static const std::shared_ptr<const Tokenizer> none;
  return models_ ? models_->tokenizer : none;
}

bool StreamingNemotronAsrManager::probeEncoder() const {
  if (!models_ || !models_->encoder || !cacheChannel_ || !cacheTime_ || !cacheLen_)
    throw ASRError::notInitialized();
  auto mel = coreml::MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames},
                                        coreml::MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(mel->dataPointer());
  for (std::int64_t i = 0; i < mel->count(); ++i) {
    // A repeating ramp from 0.1 to 0.26: the input contains no zeros, so an all-zero output cannot
    // be put down to silent input.
    values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
  }
  const coreml::MLDictionaryFeatureProvider input(ArrayMap{
      {"mel", mel},
      {"mel_length", streaming::int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
      {"cache_channel", cacheChannel_},
      {"cache_time", cacheTime_},
      {"cache_len", cacheLen_}});
  const auto output = predictor_->predict(*models_->encoder, input, "encoder");
  const auto encoded = ml::arrayFeature(*output, "encoded");
  if (!encoded) {
    throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  }
  const auto floats = streaming::floatValues(*encoded, "encoded");
  // One non-zero value is enough. The cache outputs of the probe are not read.
  return std::any_of(floats.begin(), floats.end(), [](float v) { return v != 0.0f; });
}

void StreamingNemotronAsrManager::resetStates() {
  // New arrays are built in full before a member is replaced, so a failed allocation leaves the
  // previous set intact.
  auto caches = EncoderCacheManager::createInitialCaches(
      {config_.cacheChannelShape, config_.cacheTimeShape, std::vector<std::int64_t>{1}});
  caches.len->setNumber(0, 1);  // the length cache starts at 1
  const std::vector<std::int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
  auto h = EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
  auto c = EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
  cacheChannel_ = std::move(caches.channel);
  cacheTime_ = std::move(caches.time);
  cacheLen_ = std::move(caches.len);
  // No mel tail exists at the start of a stream; encoderMelInput() then copies no cached frames.
  melCache_.reset();
  hState_ = std::move(h);
  cState_ = std::move(c);
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

bool StreamingNemotronAsrManager::modelsReady() const {
  return melExtractor_ && models_ && models_->encoder && models_->decoder && models_->joint;
}

// --- Audio -----------------------------------------------------------------------------------

// Never takes the recognizer's lock: a chunk being recognized does not hold up the capture.
void StreamingNemotronAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
  queue_.append(buffer, *audioConverter_);
}

std::string StreamingNemotronAsrManager::process(const avf::AVAudioPCMBuffer& buffer) {
  return isolated([&] {
    if (!modelsReady()) throw ASRError::notInitialized();
    std::vector<float> converted;
    // Converted into a separate vector first: if conversion throws, audioBuffer_ has not been
    // touched. Queued samples then go in ahead of this buffer, which keeps audio from earlier
    // appendAudio() calls before it.
    StreamingAsrUtils::appendAudio(buffer, *audioConverter_, converted);
    queue_.takeInto(audioBuffer_);
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
    processWholeChunksLocked(true);
    // The result is an empty string; text arrives through the partial callback,
    // getPartialTranscript() or finish().
    return std::string();
  });
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  isolated([&] {
    if (!modelsReady()) throw ASRError::notInitialized();
    processWholeChunksLocked(true);
  });
}

void StreamingNemotronAsrManager::processWholeChunksLocked(bool takeAppended) {
  const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
  for (;;) {
    // Audio appended while a chunk was recognized counts toward the next one.
    if (takeAppended) queue_.takeInto(audioBuffer_);
    // With 112 mel frames a chunk is 17 920 samples: 40 000 buffered samples make two chunks, and
    // 4 160 stay for the next call.
    if (audioBuffer_.size() < chunk) return;
    // Checked between chunks, so cancellation leaves the remaining audio buffered.
    dispatch::Task::checkCancellation();
    recognizeChunkLocked(std::span<const float>(audioBuffer_.data(), chunk), chunk);
  }
}

void StreamingNemotronAsrManager::recognizeChunkLocked(std::span<const float> chunk,
                                                       std::size_t consumed) {
  // The chunk runs on the models it started with, whatever is loaded meanwhile.
  const auto models = models_;
  if (!models) throw ASRError::notInitialized();
  // `chunk` may point into audioBuffer_, so its samples must not be erased before this call
  // returns. If it throws, the stored caches, decoder state and buffer are as before and the chunk
  // is still pending.
  ChunkResult result = computeChunk(*models, chunk);
  // Taken before the base moves on, so the encoder callback gets the first frame number of this
  // chunk.
  const int frameBase = absoluteFrameBase_;
  cacheChannel_ = std::move(result.cacheChannel);
  cacheTime_ = std::move(result.cacheTime);
  cacheLen_ = std::move(result.cacheLen);
  melCache_ = std::move(result.melCache);
  hState_ = std::move(result.hState);
  cState_ = std::move(result.cState);
  lastToken_ = result.lastToken;
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(),
                              result.tokenIds.end());
  accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), result.timings.begin(),
                                  result.timings.end());
  absoluteFrameBase_ += result.frames;
  ++processedChunks_;
  audioBuffer_.erase(audioBuffer_.begin(),
                     audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));

  // Callbacks come last, when state and buffer already agree that the chunk is done. The range is
  // relative to the chunk; frameBase places it in the stream.
  if (onEncoderOutput_) onEncoderOutput_(result.outputs, {0, result.frames}, frameBase);
  // The partial text covers the tokens since the last finish() or reset(), and is sent when this
  // chunk added at least one.
  if (!result.tokenIds.empty() && partialCallback_ && models->tokenizer) {
    partialCallback_(transcript_.text(accumulatedTokenIds_, models->tokenizer));
  }
}

// --- One chunk -------------------------------------------------------------------------------

StreamingNemotronAsrManager::ChunkResult StreamingNemotronAsrManager::computeChunk(
    const NemotronStreamingModels& models, std::span<const float> chunk) const {
  if (!modelsReady() || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) {
    throw ASRError::notInitialized();
  }
  const auto mel = melExtractor_->extract(chunk);
  const coreml::MLDictionaryFeatureProvider input(ArrayMap{
      {"mel", encoderMelInput(*mel)},
      {"mel_length", streaming::int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
      {"cache_channel", cacheChannel_},
      {"cache_time", cacheTime_},
      {"cache_len", cacheLen_}});
  const auto output = predictor_->predict(*models.encoder, input, "encoder");

  ChunkResult result;
  // If the encoder returns no array under a cache name, the previous one is kept for the next
  // chunk.
  const auto cacheOr = [&](const char* name, const std::shared_ptr<coreml::MLMultiArray>& old) {
    auto updated = ml::arrayFeature(*output, name);
    return updated ? updated : old;
  };
  result.cacheChannel = cacheOr("cache_channel_out", cacheChannel_);
  result.cacheTime = cacheOr("cache_time_out", cacheTime_);
  result.cacheLen = cacheOr("cache_len_out", cacheLen_);
  const auto encoded = ml::arrayFeature(*output, "encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");

  // The next chunk's mel cache: the last frames of all of this chunk's frames.
  const std::int64_t bins = mel->shape()[1];
  const std::int64_t frames = mel->shape()[2];
  // At most the configured cache width, fewer if the chunk has fewer frames; with 0, melCache
  // stays null. For 112 frames and a cache of 9, columns 103 to 111 of each bin are kept.
  const std::int64_t kept = std::min(frames, config_.preEncodeCache);
  if (kept > 0) {
    result.melCache =
        coreml::MLMultiArray::make({1, bins, kept}, coreml::MLMultiArrayDataType::float32);
    const auto* from = static_cast<const float*>(mel->dataPointer());
    auto* to = static_cast<float*>(result.melCache->dataPointer());
    for (std::int64_t m = 0; m < bins; ++m) {
      std::copy_n(from + m * frames + (frames - kept), kept, to + m * kept);
    }
  }

  for (const auto& name : output->featureNames()) {
    // Caches belong to the stream and are withheld from the encoder callback; the other arrays,
    // `encoded` included, are passed on.
    if (name == "cache_channel_out" || name == "cache_time_out" || name == "cache_len_out") {
      continue;
    }
    if (auto array = ml::arrayFeature(*output, name)) result.outputs.emplace(name, array);
  }
  decodeFrames(models, *encoded, result);
  return result;
}

std::shared_ptr<coreml::MLMultiArray> StreamingNemotronAsrManager::encoderMelInput(
    const coreml::MLMultiArray& mel) const {
  const std::int64_t bins = config_.melFeatures;
  const std::int64_t width = config_.totalMelFrames;
  const std::int64_t carried = config_.preEncodeCache;
  auto input = coreml::MLMultiArray::make({1, bins, width}, coreml::MLMultiArrayDataType::float32);
  auto* to = static_cast<float*>(input->dataPointer());
  if (melCache_) {
    // Bounded by both shapes: a cache always has the configured rows and at most `carried`
    // columns, but nothing is copied beyond either array should they ever differ.
    const std::int64_t cacheFrames = melCache_->shape()[2];
    const std::int64_t rows = std::min(bins, melCache_->shape()[1]);
    const std::int64_t columns = std::min(cacheFrames, carried);
    const auto* from = static_cast<const float*>(melCache_->dataPointer());
    for (std::int64_t m = 0; m < rows; ++m) {
      std::copy_n(from + m * cacheFrames, columns, to + m * width);
    }
  }
  const std::int64_t frames = mel.shape()[2];
  const std::int64_t rows = std::min(bins, mel.shape()[1]);
  // Cached frames occupy the first `carried` columns and new ones the rest: with width 121 and 9
  // carried, at most 112 new frames go into columns 9 to 120, and surplus frames are left out.
  const std::int64_t fresh = std::min(width - carried, frames);
  const auto* from = static_cast<const float*>(mel.dataPointer());
  for (std::int64_t m = 0; m < rows; ++m) {
    std::copy_n(from + m * frames, fresh, to + m * width + carried);
  }
  return input;
}

void StreamingNemotronAsrManager::decodeFrames(const NemotronStreamingModels& models,
                                               const coreml::MLMultiArray& encoded,
                                               ChunkResult& result) const {
  const auto frames = streaming::channelFrames(encoded, "encoded");
  // Decoding works on local copies that are handed back through `result`, so an exception in a
  // later frame leaves the members alone. Copying the pointers is enough, as this loop replaces
  // the arrays and does not write into them.
  std::int32_t token = lastToken_;
  auto h = hState_;
  auto c = cState_;
  const auto required = [](const coreml::MLFeatureProvider& output, const char* name,
                           const char* failure) {
    auto array = ml::arrayFeature(output, name);
    if (!array) throw ASRError::processingFailed(failure);
    return array;
  };
  for (std::int64_t t = 0; t < frames.frames; ++t) {
    const auto frame = frames.frameArray(t);
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
      ArrayMap inputs{{"token", streaming::int32Array({1, 1}, token)},
                      {"token_length", streaming::int32Array({1}, 1)},
                      {"h_in", h},
                      {"c_in", c}};
      std::shared_ptr<coreml::MLMultiArray> logits, hOut, cOut;
      // One call replaces the decoder and joint pair. It takes the decoder's inputs plus the
      // encoder frame, which the separate decoder is not given.
      if (models.decoderJoint) {
        inputs.emplace("encoder", frame);
        const auto output = predictor_->predict(
            *models.decoderJoint, coreml::MLDictionaryFeatureProvider(inputs), "fused");
        logits = required(*output, "logits", "Fused decoder_joint failed");
        hOut = required(*output, "h_out", "Fused decoder_joint failed");
        cOut = required(*output, "c_out", "Fused decoder_joint failed");
      } else {
        const auto output = predictor_->predict(
            *models.decoder, coreml::MLDictionaryFeatureProvider(inputs), "decoder");
        const auto decoderOut = required(*output, "decoder_out", "Decoder failed");
        hOut = required(*output, "h_out", "Decoder failed");
        cOut = required(*output, "c_out", "Decoder failed");
        const coreml::MLDictionaryFeatureProvider jointInput(
            ArrayMap{{"encoder", frame}, {"decoder", firstStep(*decoderOut, "decoder_out")}});
        logits = required(*predictor_->predict(*models.joint, jointInput, "joint"), "logits",
                          "Joint failed");
      }
      const auto chosen =
          static_cast<std::int64_t>(argmax(streaming::floatValues(*logits, "logits")));
      // Blank ends the frame before token, h and c are updated, so hOut and cOut of this step are
      // dropped and the next frame starts from the last emitted token. With blank_idx 1024, an
      // argmax of 17 is a token, while 1024 moves on to the next frame.
      if (chosen == config_.blankIdx) break;
      const int id = static_cast<int>(chosen);
      result.tokenIds.push_back(id);
      TokenTiming timing;
      timing.token = models.tokenizer ? models.tokenizer->piece(id).value_or("") : "";
      timing.tokenId = id;
      // absoluteFrameBase_ does not yet include this chunk. With a base of 14 and t = 3 the token
      // starts at 17 * 0.08 = 1.36 s and ends at 1.44 s; several tokens of one frame share these
      // times.
      timing.startTime = static_cast<double>(absoluteFrameBase_ + t) * kFrameSeconds;
      timing.endTime = timing.startTime + kFrameSeconds;
      timing.confidence = 1.0f;
      result.timings.push_back(std::move(timing));
      token = static_cast<std::int32_t>(chosen);
      h = std::move(hOut);
      c = std::move(cOut);
      ++symbols;
    }
  }
  result.frames = static_cast<int>(frames.frames);
  result.lastToken = token;
  result.hState = std::move(h);
  result.cState = std::move(c);
}

// --- Finishing and lifecycle -----------------------------------------------------------------

std::string StreamingNemotronAsrManager::finish() {
  return isolated([&] { return finishLocked(); });
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
  return isolated([&] {
    // Must run before the return, as it fills lastFinishTokenTimings_. Both steps share one
    // isolated() call, which keeps the text and the timings from the same utterance.
    std::string text = finishLocked();
    return FinishResult{std::move(text), lastFinishTokenTimings_};
  });
}

std::string StreamingNemotronAsrManager::finishLocked() {
  dispatch::Task::checkCancellation();
  if (!tokenizer() || !modelsReady()) throw ASRError::notInitialized();
  // What is appended from now on belongs to the next utterance.
  queue_.takeInto(audioBuffer_);
  // Passing false keeps the loop from drawing on queue_ again, which would pull later audio into
  // this utterance.
  processWholeChunksLocked(false);
  if (!audioBuffer_.empty()) {
    std::vector<float> padded(audioBuffer_);
    // Less than one chunk remains here. 4 160 samples are padded with zeros to 17 920, while the
    // consumed count stays 4 160, since erasing a full chunk would run past the end of
    // audioBuffer_.
    padded.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
    recognizeChunkLocked(padded, audioBuffer_.size());
  }
  std::string text = transcript_.text(accumulatedTokenIds_, tokenizer());
  // Copied before the list is cleared, for finishWithTokenTimings(). Encoder caches, decoder state
  // and frame base are left as they are, so the times of later tokens go on counting from the last
  // reset.
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  transcript_.clear();
  return text;
}

void StreamingNemotronAsrManager::reset() {
  isolated([&] { resetLocked(); });
}

void StreamingNemotronAsrManager::resetLocked() {
  queue_.clear();
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  lastFinishTokenTimings_.clear();
  transcript_.clear();
  processedChunks_ = 0;
  absoluteFrameBase_ = 0;
  // A failure is logged and not thrown, so reset() and cleanup() run to their end; resetStates()
  // leaves the previous arrays in place if creating new ones fails.
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error("Failed to reset states: " + describe(error));
  }
}

void StreamingNemotronAsrManager::cleanup() {
  isolated([&] {
    // Comes first because it creates new caches and decoder state, which the lines below then
    // release.
    resetLocked();
    melExtractor_.reset();
    models_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
  });
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  // Reflects the chunks recognized so far; samples still waiting in the buffer or the queue are
  // not included.
  return isolated([&] { return transcript_.text(accumulatedTokenIds_, tokenizer()); });
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  return isolated([&] { return accumulatedTokenTimings_; });
}

}  // namespace drovan
