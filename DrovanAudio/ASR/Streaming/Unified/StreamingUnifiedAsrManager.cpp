/*
 * Turns a live audio stream into text, token timings and optional boosted vocabulary. Appended
 * audio waits in `queue_` until a run moves it to `samples_`; cutWindows() then asks the windower
 * for windows, and processWindow() encodes each one, decodes its new frames and records their
 * tokens. Positions are counted in samples or frames from the start of the stream, and
 * `samplesGlobalStart_` ties them to indexes into `samples_`. Models must be loaded before
 * processBufferedAudio() or finish(), which throw otherwise. Public methods enter through
 * isolated(), and the helpers they share, such as the Locked ones, expect to be called inside it.
 */
#include "ASR/Streaming/Unified/StreamingUnifiedAsrManager.h"

#include <algorithm>

#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Streaming/Unified/UnifiedEncoderStep.h"
#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"
#include "ASR/Streaming/Unified/UnifiedModelLoading.h"
#include "ASR/Streaming/Unified/UnifiedRnntDecoder.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {

// `windower_` is built from `config_`, not from the moved-from parameter, so `config_` must stay
// declared before it in the class.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
    UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(std::make_unique<AudioConverter>()),
      config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      windower_(config_),
      mlConfiguration_(configuration ? std::move(configuration) : unified::defaultConfiguration()),
      predictor_(ModelPredictor::standard()) {}

// Defined here because the header only forward-declares AudioConverter and UnifiedRnntDecoder, and
// destroying a unique_ptr needs the complete type.
StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
  return config_.family.displayName() + " (" + std::to_string(config_.latencyMs()) + "ms)";
}
std::shared_ptr<coreml::MLModelConfiguration> StreamingUnifiedAsrManager::mlConfiguration() const {
  return isolated([&] { return mlConfiguration_; });
}
void StreamingUnifiedAsrManager::setMlConfiguration(
    std::shared_ptr<coreml::MLModelConfiguration> configuration) {
  isolated([&] {
    // Read when models are loaded, so a change leaves models that are already running as they are.
    mlConfiguration_ = configuration ? std::move(configuration) : unified::defaultConfiguration();
  });
}
void StreamingUnifiedAsrManager::setModelPredictor(std::shared_ptr<ModelPredictor> predictor) {
  // Null selects the standard predictor instead of being stored, as processWindow() dereferences
  // `predictor_` unchecked.
  isolated([&] { predictor_ = predictor ? std::move(predictor) : ModelPredictor::standard(); });
}
void StreamingUnifiedAsrManager::setPartialTranscriptCallback(Callback callback) {
  isolated([&] { partialCallback_ = std::move(callback); });
}
void StreamingUnifiedAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
  isolated([&] { onEncoderOutput_ = std::move(callback); });
}

// --- Loading ---------------------------------------------------------------------------------

void StreamingUnifiedAsrManager::loadModels(const std::filesystem::path& folder) {
  isolated([&] { loadModelsLocked(folder); });
}

void StreamingUnifiedAsrManager::loadModelsLocked(const std::filesystem::path& folder) {
  // Checked before the load, so that an unsuitable geometry fails without reading any model.
  unified::requireStreamingGeometry(config_);
  const std::string name = config_.family.displayName();
  logger_.info("Loading " + name + " CoreML models from " + folder.string() + "...");
  const auto family = config_.family;
  adoptModelsLocked(UnifiedModels::load(
      folder, family, family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
      encoderPrecision_, mlConfiguration_, logger_));
  logger_.info(name + " models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(
    const std::optional<std::filesystem::path>& modelsRoot,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  isolated([&] {
    // A configuration passed here replaces the stored one and so also applies to later loads; null
    // keeps the stored one.
    if (configuration) mlConfiguration_ = std::move(configuration);
    const auto root = modelsRoot ? *modelsRoot : ModelLocations::modelsRoot();
    const Repo repo = config_.family.repo();
    const auto folder = root / repo.folderName();
    const ModelHub::NameSet required = {
        config_.family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        config_.family.decoderFile(), config_.family.jointDecisionFile(), config_.family.vocab()};
    const std::optional<std::string> variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16
                                                   ? std::optional<std::string>("fp16")
                                                   : std::nullopt;
    // The load is passed in as a callback so that the recovery can run it again. An exception from
    // loadModelsLocked() has to leave the callback for that, and the returned true carries no
    // information.
    ModelHub::loadWithRecovery<bool>(repo, root, required, variant, unified::downloadConfig(),
                                     progressHandler, [&] {
                                       loadModelsLocked(folder);
                                       return true;
                                     });
  });
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

void StreamingUnifiedAsrManager::adoptModelsLocked(std::shared_ptr<const UnifiedModels> models) {
  // Repeated here because loadFromShared() arrives without going through loadModelsLocked().
  unified::requireStreamingGeometry(config_);
  promptIdArray_ = unified::promptIdArray(config_.family);
  // The decoder is given the predictor of this moment, whereas the encoder step reads `predictor_`
  // anew for every window.
  rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision,
                                                      config_, predictor_);
  melExtractor_ =
      std::make_shared<UnifiedMelExtractor>(config_.melFeatures, config_.windowSamples());
  // Moved last, since the decoder above is built from the fields of `models`.
  models_ = std::move(models);
}

void StreamingUnifiedAsrManager::loadFromShared(std::shared_ptr<const UnifiedModels> models) {
  if (!models) throw ASRError::notInitialized();
  isolated([&] {
    adoptModelsLocked(std::move(models));
    // Audio, text and timings of an earlier stream would otherwise run on into the new models.
    resetLocked();
  });
}

std::shared_ptr<const UnifiedModels> StreamingUnifiedAsrManager::models() const {
  return isolated([&] { return models_; });
}

bool StreamingUnifiedAsrManager::modelsLoaded() const {
  return melExtractor_ && models_ && rnntDecoder_;
}

// --- Audio and windows -----------------------------------------------------------------------

// Never takes the recognizer's lock: a window being recognized does not hold up the capture.
void StreamingUnifiedAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
  queue_.append(buffer, *audioConverter_);
}

void StreamingUnifiedAsrManager::takeQueuedAudio() {
  // Taken into a local because the same samples go to two places: the window buffer and, when
  // enabled, the boosting, which keeps audio of its own.
  const std::vector<float> queued = queue_.takeAll();
  samples_.insert(samples_.end(), queued.begin(), queued.end());
  if (boost_.enabled()) boost_.appendAudio(queued);
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
  isolated([&] {
    if (!modelsLoaded()) throw ASRError::notInitialized();
    takeQueuedAudio();
    // Windows come before the flush, so the boosting can already consider the tokens this run
    // decodes.
    cutWindows(false);
    flushBoosting(false);
  });
}

std::string StreamingUnifiedAsrManager::finish() {
  return isolated([&] {
    if (!modelsLoaded()) throw ASRError::notInitialized();
    // What is appended from now on belongs to the next utterance.
    takeQueuedAudio();
    cutWindows(true);
    // The final flush precedes the result, so the returned text reflects what the boosting did
    // with the tokens it still held.
    flushBoosting(true);
    return currentTranscript();
  });
}

void StreamingUnifiedAsrManager::cutWindows(bool isFinal) {
  while (true) {
    // Checked before every window, so a long backlog can be cancelled between two predictions.
    // Samples not yet cut stay in `samples_` for a later call.
    dispatch::Task::checkCancellation();
    // The global index just past the last sample: with 32000 samples already dropped and 48000
    // retained it is 80000.
    const auto available = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    const auto window = windower_.nextWindow(available, isFinal);
    if (!window) break;
    processWindow(*window);
    // Audio appended in one long piece is cut in many windows: dropping the audio behind each
    // of them one by one would move the rest of it every time.
    trimSamples(true);
  }
  // The calls in the loop may leave up to about half of the retained audio behind as droppable;
  // this one removes the rest.
  trimSamples(false);
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindow& window) {
  if (!melExtractor_ || !models_) throw ASRError::notInitialized();
  // The window runs on the models it started with.
  const auto models = models_;
  const std::int64_t localStart = window.start - samplesGlobalStart_;
  const std::int64_t localEnd = window.end - samplesGlobalStart_;
  // Copying from outside `samples_` would be undefined behaviour, so a window that reaches behind
  // the trimmed start or past the end is an error.
  if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size())) {
    throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
  }
  // The buffer has the full window length whatever the stream holds, so a short window ends in
  // zeros. The number of real samples is passed along separately.
  std::vector<float> buffer(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
  std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, buffer.begin());
  const auto step = UnifiedEncoderStep::run(*models->encoder, *predictor_, *melExtractor_, buffer,
                                            localEnd - localStart, promptIdArray_);

  // Both bounds are local to the window. With a window starting at frame 70, 96 valid frames, 13
  // look-ahead frames and 140 frames decoded so far, frames 70 up to 83 are decoded and
  // `decodedFrames` becomes 70 + 83 = 153. The 13 frames left out wait for a window that sees
  // further ahead.
  const std::int64_t decodeEnd = step.validFrames - window.rightContextFrames;
  const std::int64_t decodeBegin = windower_.decodedFrames - window.startFrame;
  // Either nothing new is in this window or it starts behind a gap; the decoder and
  // `decodedFrames` stay untouched.
  if (decodeBegin < 0 || decodeBegin >= decodeEnd) return;
  // Advanced after the encoder has succeeded but before decoding. The decoder carries state, and a
  // retry after a failure would feed it the same frames twice.
  windower_.decodedFrames = window.startFrame + decodeEnd;
  if (!rnntDecoder_) return;

  // Runs before decoding, so the callback gets the encoder output even when the decoder then
  // fails. Outputs that are not arrays are left out.
  if (onEncoderOutput_) {
    EncoderOutputs outputs;
    for (const auto& name : step.output->featureNames()) {
      if (auto array = ml::arrayFeature(*step.output, name)) outputs.emplace(name, array);
    }
    onEncoderOutput_(outputs, {decodeBegin, decodeEnd}, window.startFrame);
  }
  const auto emissions =
      rnntDecoder_->decode(*step.encoder, decodeBegin, decodeEnd, window.startFrame);
  if (const auto& tokenizer = models->tokenizer) {
    // At 1280 samples per frame and 16000 Hz this is 0.08 s, so a token emitted at frame 25 starts
    // at 2.0 s and provisionally ends at 2.08 s.
    const double frameSeconds =
        static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
      const auto piece = tokenizer->piece(emission.token);
      if (!piece) continue;
      TokenTiming timing;
      timing.token = Tokenizer::spaced(*piece);
      timing.tokenId = static_cast<int>(emission.token);
      timing.startTime = static_cast<double>(emission.frame) * frameSeconds;
      timing.endTime = timing.startTime + frameSeconds;
      timing.confidence = emission.prob;
      // Keeps neighbouring timings from overlapping. Two tokens emitted at frame 25 both start at
      // 2.0 s, so the end of the first is pulled back from 2.08 to 2.0 s; the max keeps an end
      // from falling before its own start.
      if (!pendingTokenTimings_.empty() && pendingTokenTimings_.back().endTime > timing.startTime) {
        auto& last = pendingTokenTimings_.back();
        last.endTime = std::max(timing.startTime, last.startTime);
      }
      // Copied here first, because the boosting branch moves `timing` away.
      pendingTokenTimings_.push_back(timing);
      // The text goes to one place only: with boosting on, `boost_` supplies the transcript and
      // `transcriptCache_` no longer grows.
      if (boost_.enabled()) {
        boost_.addTiming(std::move(timing));
      } else {
        transcriptCache_ += timing.token;
      }
    }
  }
  // Called at most once per window, after all of its tokens are recorded, with the whole text so
  // far.
  if (!emissions.empty() && partialCallback_) partialCallback_(currentTranscript());
}

// One window length is kept behind the consumed position. With 300000 consumed, a window of 120000
// and a start of 100000, the target is 180000 and the drop 80000. If 250000 samples are retained,
// the call inside the loop skips the work, as 160000 is less than that; with 150000 retained it
// erases. Early in a stream the drop is negative and nothing happens.
void StreamingUnifiedAsrManager::trimSamples(bool onlyMostOfThem) {
  const std::int64_t target = windower_.consumedSamples - config_.windowSamples();
  const std::int64_t drop = target - samplesGlobalStart_;
  const auto retained = static_cast<std::int64_t>(samples_.size());
  if (onlyMostOfThem && drop * 2 < retained) return;
  if (drop > 0 && drop <= retained) {
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    // Has to move together with the erase, or later windows would be copied from the wrong place.
    samplesGlobalStart_ = target;
  }
}

void StreamingUnifiedAsrManager::flushBoosting(bool isFinal) {
  // flush() stands first in the condition so that it runs even when no callback is set.
  if (boost_.flush(isFinal, config_.windowSamples(), config_.sampleRate) && partialCallback_) {
    partialCallback_(currentTranscript());
  }
}

std::string StreamingUnifiedAsrManager::currentTranscript() const {
  return Tokenizer::trimmed(boost_.enabled() ? boost_.transcript() : transcriptCache_);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
  return isolated([&] { return currentTranscript(); });
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  // Shares its list with consumeWordTimings(): a timing goes to whichever of the two is called
  // first, and the other no longer sees it.
  return isolated([&] { return std::exchange(pendingTokenTimings_, {}); });
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
  return isolated([&] { return buildWordTimings(std::exchange(pendingTokenTimings_, {})); });
}

std::size_t StreamingUnifiedAsrManager::retainedSampleCount() const {
  // Counts queued audio as well, which may grow meanwhile because appending does not wait for this
  // call.
  return isolated([&] { return samples_.size() + queue_.size(); });
}

// --- Boosting --------------------------------------------------------------------------------

void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config,
    VocabularyBoostingSession::Thresholds thresholds) {
  // Built before isolated() is entered, so recognition is not held up while the session is
  // created.
  auto session = std::make_shared<const VocabularyBoostingSession>(
      vocabulary, ctcModels,
      config ? std::move(config) : std::optional(VocabularyBoostingSession::itnDefaultConfig()),
      std::move(thresholds));
  configureVocabularyBoosting(unified::sessionRescorer(std::move(session)),
                              vocabulary.terms.size());
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    UnifiedVocabularyBoost::Rescorer rescorer, std::size_t termCount) {
  isolated([&] {
    // Audio appended before boosting was configured is not the boosting's.
    takeQueuedAudio();
    const auto audioEnd = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // The text so far is handed over because currentTranscript() reads from `boost_` alone once
    // boosting is enabled.
    boost_.configure(std::move(rescorer), audioEnd, transcriptCache_);
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
  });
}

std::vector<VocabularyRescorer::RescoringResult>
StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
  return isolated([&] { return boost_.consumeReplacements(); });
}

// --- Lifecycle -------------------------------------------------------------------------------

void StreamingUnifiedAsrManager::reset() {
  isolated([&] { resetLocked(); });
}

void StreamingUnifiedAsrManager::resetLocked() {
  // Audio appended but not yet taken is discarded too, so none of it leaks into the next stream.
  queue_.clear();
  samples_.clear();
  // Reset together with the windower, as both count from the start of the stream; if one kept its
  // old position, windows would miss the retained samples.
  samplesGlobalStart_ = 0;
  windower_.reset();
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
  boost_.clear();
  // Last, so that a failure here finds everything else already cleared.
  if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() {
  isolated([&] {
    try {
      resetLocked();
    } catch (const std::exception&) {
      // Releasing the models does not depend on a clean reset.
    }
    // Without these three modelsLoaded() is false, so processing throws until models are loaded
    // again. Callbacks, configuration and predictor are kept.
    models_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
  });
}

}  // namespace drovan
