/*
 * Turns recorded audio into text by cutting it into windows, encoding and decoding them one after
 * another, and merging their tokens into one sequence. The public transcribe calls and finish()
 * end in decodeAll(), which derives both the text and the timings from that sequence, and then in
 * rescore(), which may supply a different text. A load must come first, because it builds the
 * decoder and the mel extractor around the shared models. State changes run inside isolated(), and
 * the methods ending in Locked are called from there. Live audio takes another path: it collects
 * in queue_ without entering isolated() until finish() takes it.
 */
#include "ASR/Streaming/Unified/UnifiedAsrManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/DecodedToken.h"
#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Streaming/Unified/UnifiedEncoderStep.h"
#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"
#include "ASR/Streaming/Unified/UnifiedModelLoading.h"
#include "ASR/Streaming/Unified/UnifiedRnntDecoder.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "avf/AVAudioPCMBuffer.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"

namespace drovan {

namespace {

using Tokens = std::vector<DecodedToken>;

// The id-to-piece map in the form the window merge takes (ids beyond int are not tokens the
// decoder can emit).
ChunkProcessor::Vocabulary mergeVocabulary(const Tokenizer& tokenizer) {
  ChunkProcessor::Vocabulary vocabulary;
  for (const auto& [id, piece] : tokenizer.vocabulary()) {
    if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
      vocabulary.emplace(static_cast<int>(id), piece);
    }
  }
  return vocabulary;
}

// The caller's samples, borrowed for as long as the merge needs them: a whole recording is not
// copied once more.
class BorrowedSamples final : public AudioSampleSource {
 public:
  explicit BorrowedSamples(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(std::span<float> destination, std::int64_t offset,
                   std::int64_t count) const override {
    const std::int64_t n = copyCount(sampleCount(), destination.size(), offset, count);
    std::copy_n(samples_.begin() + offset, n, destination.begin());
  }

 private:
  std::span<const float> samples_;
};

// Blank text scores 0.1 whatever its tokens say. Otherwise the result is the mean token confidence
// held within 0.1 to 1, so tokens of 0.9 and 0.7 give 0.8.
float confidenceOf(const std::string& text, const Tokens& tokens) {
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which the
  // bytes of non-ASCII UTF-8 text become where char is signed.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  if (std::all_of(text.begin(), text.end(), blank)) return 0.1f;
  if (tokens.empty()) return 0.5f;
  float sum = 0;
  for (const auto& token : tokens) sum += token.confidence;
  return std::clamp(sum / static_cast<float>(tokens.size()), 0.1f, 1.0f);
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(std::make_unique<AudioConverter>()),
      layout_{std::move(config)},
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration ? std::move(configuration) : unified::defaultConfiguration()),
      predictor_(ModelPredictor::standard()) {}

// Defined here and not in the header, where the decoder and converter held by unique_ptr are only
// forward declared and could not be deleted.
UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const {
  return config().family.displayName() + " (offline 15s batch)";
}
std::shared_ptr<coreml::MLModelConfiguration> UnifiedAsrManager::mlConfiguration() const {
  return isolated([&] { return mlConfiguration_; });
}
// A null predictor selects the standard one. The encoder step reads predictor_ for each window and
// so follows the change at once, while the decoder keeps the predictor it was built with.
void UnifiedAsrManager::setModelPredictor(std::shared_ptr<ModelPredictor> predictor) {
  isolated([&] { predictor_ = predictor ? std::move(predictor) : ModelPredictor::standard(); });
}
void UnifiedAsrManager::setPartialTranscriptCallback(Callback callback) {
  isolated([&] { partialCallback_ = std::move(callback); });
}
std::string UnifiedAsrManager::getPartialTranscript() const {
  return isolated([&] { return lastTranscript_; });
}
std::size_t UnifiedAsrManager::bufferedSampleCount() const {
  return isolated([&] { return queue_.size(); });
}

// --- Loading ---------------------------------------------------------------------------------

void UnifiedAsrManager::loadModels(const std::filesystem::path& folder) {
  isolated([&] { loadModelsLocked(folder); });
}

// UnifiedModels::load runs before anything is adopted, so if it throws, the models, decoder and
// extractor of an earlier load stay in use. Queued audio and the last transcript are left alone,
// unlike in loadFromShared().
void UnifiedAsrManager::loadModelsLocked(const std::filesystem::path& folder) {
  unified::requireBatchGeometry(config());
  const auto& family = config().family;
  const std::string name = family.displayName();
  logger_.info("Loading " + name + " offline CoreML models from " + folder.string() + "...");
  adoptModelsLocked(UnifiedModels::load(folder, family,
                                        family.offlineEncoderFile(encoderPrecision_),
                                        encoderPrecision_, mlConfiguration_, logger_));
  logger_.info(name + " offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                                   std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                   const DownloadProgressHandler& progressHandler) {
  isolated([&] {
    // A null configuration keeps the current one. A new one is stored before the load and stays in
    // place even if that load fails.
    if (configuration) mlConfiguration_ = std::move(configuration);
    const auto root = modelsRoot ? *modelsRoot : ModelLocations::modelsRoot();
    const auto& family = config().family;
    const Repo repo = family.repo();
    const auto folder = root / repo.folderName();
    const ModelHub::NameSet required = {family.offlineEncoderFile(encoderPrecision_),
                                        family.decoderFile(), family.jointDecisionFile(),
                                        family.vocab()};
    const std::string variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    // The callback returns true only because the template needs a result type; the models
    // themselves are handed over through the members that loadModelsLocked() sets.
    ModelHub::loadWithRecovery<bool>(repo, root, required, variant, unified::downloadConfig(),
                                     progressHandler, [&] {
                                       loadModelsLocked(folder);
                                       return true;
                                     });
  });
}

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

void UnifiedAsrManager::adoptModelsLocked(std::shared_ptr<const UnifiedModels> models) {
  // Checked here as well because loadFromShared() arrives without passing through
  // loadModelsLocked().
  unified::requireBatchGeometry(config());
  promptIdArray_ = unified::promptIdArray(config().family);
  rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision,
                                                      config(), predictor_);
  melExtractor_ =
      std::make_shared<UnifiedMelExtractor>(config().melFeatures, layout_.modelInputSamples());
  // This has to stay last: the decoder above is built from models, and the move leaves that
  // pointer empty.
  models_ = std::move(models);
}

void UnifiedAsrManager::loadFromShared(std::shared_ptr<const UnifiedModels> models) {
  if (!models) throw ASRError::notInitialized();
  isolated([&] {
    adoptModelsLocked(std::move(models));
    // Starting from a fresh state also discards audio that is still queued and the last
    // transcript.
    resetLocked();
  });
}

std::shared_ptr<const UnifiedModels> UnifiedAsrManager::models() const {
  return isolated([&] { return models_; });
}

void UnifiedAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config,
    VocabularyBoostingSession::Thresholds thresholds) {
  // The session is built before the isolated section is entered, so a build that throws leaves
  // rescorer_ untouched and the build does not occupy the recognizer.
  auto session = std::make_shared<const VocabularyBoostingSession>(
      vocabulary, ctcModels,
      config ? std::move(config) : std::optional(VocabularyBoostingSession::itnDefaultConfig()),
      std::move(thresholds));
  configureVocabularyBoosting(unified::sessionRescorer(std::move(session)),
                              vocabulary.terms.size());
}

void UnifiedAsrManager::configureVocabularyBoosting(UnifiedVocabularyBoost::Rescorer rescorer,
                                                    std::size_t termCount) {
  isolated([&] {
    rescorer_ = std::move(rescorer);
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
  });
}

// --- Windows ---------------------------------------------------------------------------------

Tokens UnifiedAsrManager::transcribeWindow(std::span<const float> samples, std::int64_t start,
                                           std::int64_t end) {
  // These three are set together by adoptModelsLocked() and released together by cleanup(), so one
  // missing member means no usable load.
  if (!melExtractor_ || !models_ || !rnntDecoder_) throw ASRError::notInitialized();
  // Checked once per window, which lets a cancelled task stop partway through a long recording.
  dispatch::Task::checkCancellation();
  // The buffer has the encoder's fixed input length, and whatever the window does not fill stays
  // zero. At the presets even a full window of 239 360 samples leaves the last 640 of 240 000 as
  // padding.
  std::vector<float> input(static_cast<std::size_t>(layout_.modelInputSamples()), 0.0f);
  std::copy(samples.begin() + start, samples.begin() + end, input.begin());
  // The real length is passed beside the buffer because silence and padding look the same inside
  // it.
  const auto step = UnifiedEncoderStep::run(*models_->encoder, *predictor_, *melExtractor_, input,
                                            end - start, promptIdArray_);
  // No decoder state crosses a window boundary.
  rnntDecoder_->reset();
  // The last argument is the window's first frame within the whole recording. Window starts are
  // multiples of the frame size, so the division is exact: 207 360 / 1 280 = 162.
  const auto emissions =
      rnntDecoder_->decode(*step.encoder, 0, step.validFrames, start / config().frameSamples);
  Tokens tokens;
  tokens.reserve(emissions.size());
  for (const auto& emission : emissions) {
    tokens.push_back(
        {static_cast<int>(emission.token), static_cast<int>(emission.frame), emission.prob, 0});
  }
  return tokens;
}

// Expects loaded models, which decodeAll() checks, since the tokenizer is dereferenced before the
// first window runs.
Tokens UnifiedAsrManager::transcribeWindows(std::span<const float> samples) {
  const auto total = static_cast<std::int64_t>(samples.size());
  // Only the merge of the offline pipeline is borrowed; the windows run here, in order.
  const BorrowedSamples source(samples);
  const ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
  const auto vocabulary = mergeVocabulary(*models_->tokenizer);
  const auto boundaries = ChunkProcessor::boundaryTokenIds(vocabulary);
  const auto canonical = ChunkProcessor::caseFoldedTokenIdMap(vocabulary);
  const std::int64_t frame = config().frameSamples;

  Tokens accumulated;
  std::optional<ChunkProcessor::WindowFrames> previous;
  for (const std::int64_t start : layout_.windowStarts(total)) {
    const std::int64_t end = std::min(start + layout_.windowSamples(), total);
    const Tokens tokens = transcribeWindow(samples, start, end);
    // Window limits in frames of the recording, with a partial last frame rounded down. For 320
    // 000 samples the windows span frames 0 to 187 and 162 to 250, so they share 25 frames.
    const ChunkProcessor::WindowFrames current{static_cast<int>(start / frame),
                                               static_cast<int>(end / frame)};
    std::optional<ChunkProcessor::SeamBounds> seam;
    // The first window has no predecessor and therefore no seam.
    if (previous && config().seamTimingRealignment)
      seam = ChunkProcessor::SeamBounds{*previous, current};
    // While no window has produced a token there is nothing to merge with, so the new tokens are
    // taken as they are.
    accumulated = accumulated.empty() ? tokens
                                      : processor.mergeOverlappingWindowTokens(
                                            accumulated, tokens, boundaries, canonical, seam);
    previous = current;
  }
  // textOf() joins pieces in this order and timingsOf() trims each token against the next, so both
  // need ascending timestamps. A stable sort keeps tokens that share a frame in their existing
  // order.
  std::stable_sort(
      accumulated.begin(), accumulated.end(),
      [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
  return processor.dropCaseVariantRepeats(accumulated, vocabulary);
}

std::string UnifiedAsrManager::textOf(const Tokens& tokens) const {
  std::string joined;
  for (const auto& token : tokens) {
    // Ids without a piece are skipped here and in timingsOf(), so there can be fewer timings than
    // tokens.
    if (const auto piece = models_->tokenizer->piece(token.token)) joined += *piece;
  }
  return Tokenizer::finishText(std::move(joined));
}

std::vector<TokenTiming> UnifiedAsrManager::timingsOf(const Tokens& tokens,
                                                      double audioSeconds) const {
  // At the presets one frame lasts 1 280 / 16 000 = 0.08 s.
  const double frameSeconds =
      static_cast<double>(config().frameSamples) / static_cast<double>(config().sampleRate);
  std::vector<TokenTiming> timings;
  for (const auto& token : tokens) {
    const auto piece = models_->tokenizer->piece(token.token);
    if (!piece) continue;
    const double start = static_cast<double>(token.timestamp) * frameSeconds;
    // A token first gets a length of one frame and is cut back if the next one starts sooner. Two
    // tokens on frame 10 both start at 0.80 s, so the first ends at 0.80 s with no length; the max
    // keeps an end from falling before its own start.
    if (!timings.empty() && timings.back().endTime > start) {
      timings.back().endTime = std::max(start, timings.back().startTime);
    }
    timings.push_back(
        {Tokenizer::spaced(*piece), token.token, start, start + frameSeconds, token.confidence});
  }
  // The last frame may reach past the audio. In a 1 s recording a token on frame 12 would span
  // 0.96 to 1.04 s and is cut to end at 1.0 s.
  if (!timings.empty() && timings.back().endTime > audioSeconds) {
    timings.back().endTime = std::max(audioSeconds, timings.back().startTime);
  }
  return timings;
}

UnifiedAsrManager::Decoded UnifiedAsrManager::decodeAll(std::span<const float> samples) {
  // Needed even for empty input, which yields no windows and so would not reach the check in
  // transcribeWindow().
  if (!models_) throw ASRError::notInitialized();
  Decoded decoded;
  decoded.tokens = transcribeWindows(samples);
  decoded.text = textOf(decoded.tokens);
  decoded.timings = timingsOf(decoded.tokens, static_cast<double>(samples.size()) /
                                                  static_cast<double>(config().sampleRate));
  return decoded;
}

// An empty result means there is no rescored text, and the callers then fall back to the decoded
// text.
std::optional<VocabularyRescorer::RescoreOutput> UnifiedAsrManager::rescore(
    const Decoded& decoded, std::span<const float> samples) const {
  if (!rescorer_) return std::nullopt;
  return rescorer_(decoded.text, decoded.timings, samples);
}

// --- Transcription ---------------------------------------------------------------------------

std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
  const Decoded decoded = decodeAll(samples);
  const auto output = rescore(decoded, samples);
  return output ? output->text : decoded.text;
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
  return isolated([&] { return transcribeLocked(samples); });
}

std::string UnifiedAsrManager::transcribe(const avf::AVAudioPCMBuffer& buffer) {
  return isolated([&] {
    std::vector<float> samples;
    StreamingAsrUtils::appendAudio(buffer, *audioConverter_, samples);
    return transcribeLocked(samples);
  });
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(
    std::span<const float> samples) {
  return isolated([&] {
    Decoded decoded = decodeAll(samples);
    const auto output = rescore(decoded, samples);
    return TranscriptionWithTimings{output ? output->text : decoded.text,
                                    std::move(decoded.timings)};
  });
}

ASRResult UnifiedAsrManager::transcribeDetailed(std::span<const float> samples) {
  return isolated([&] {
    // Taken inside the isolated section, so time spent waiting to enter it is not counted as
    // processing time.
    const auto started = std::chrono::steady_clock::now();
    Decoded decoded = decodeAll(samples);
    const auto output = rescore(decoded, samples);
    ASRResult result;
    result.text = decoded.text;
    // Rates the decoder's own text and tokens; a rescored text set below does not change the
    // confidence.
    result.confidence = confidenceOf(decoded.text, decoded.tokens);
    result.duration =
        static_cast<double>(samples.size()) / static_cast<double>(config().sampleRate);
    result.tokenTimings = std::move(decoded.timings);
    if (output) {
      result.text = output->text;
      result.ctcDetectedTerms = output->detectedTerms;
      std::vector<foundation::JsonBox> replacements;
      std::vector<std::string> applied;
      for (const auto& replacement : output->replacements) {
        // Candidates the rescorer turned down are left out of both lists. An accepted one without
        // a replacement word appears only among the replacements, so the lists can differ in
        // length.
        if (!replacement.shouldReplace) continue;
        replacements.emplace_back(nlohmann::ordered_json::parse(replacement.encoded()));
        if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
      }
      // Both fields stay unset when there is nothing to report.
      if (!replacements.empty()) result.ctcReplacements = std::move(replacements);
      if (!applied.empty()) result.ctcAppliedTerms = std::move(applied);
    }
    result.processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
  });
}

// --- Live interface --------------------------------------------------------------------------

// Never takes the recognizer's lock: a finish() in progress does not hold up the capture.
void UnifiedAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
  queue_.append(buffer, *audioConverter_);
}

// With no work done here, the partial callback fires only from finish(), once per successful run.
void UnifiedAsrManager::processBufferedAudio() {}

std::string UnifiedAsrManager::finish() {
  return isolated([&] {
    // Only what is buffered now is transcribed (taken, not copied); audio appended meanwhile
    // stays queued for the next finish(), and a failed run puts its audio back in front.
    std::vector<float> samples = queue_.takeAll();
    std::string text;
    try {
      text = transcribeLocked(samples);
    } catch (...) {
      queue_.restoreFront(std::move(samples));
      throw;
    }
    // Reached only after success, so a failed run keeps the earlier transcript. The callback runs
    // outside the try block, still within the isolated section, and an exception from it does not
    // requeue audio that was already transcribed.
    lastTranscript_ = text;
    if (partialCallback_) partialCallback_(text);
    return text;
  });
}

void UnifiedAsrManager::reset() {
  isolated([&] { resetLocked(); });
}

void UnifiedAsrManager::resetLocked() {
  queue_.clear();
  lastTranscript_.clear();
  // There is no decoder before the first load or after cleanup().
  if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() {
  isolated([&] {
    try {
      resetLocked();
    } catch (const std::exception&) {
      // Releasing the models does not depend on a clean reset.
    }
    // Drops only this recognizer's reference, so others sharing the models keep running. The
    // rescorer, predictor and configuration are kept for a later load; until then transcribing
    // throws notInitialized.
    models_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
  });
}

}  // namespace drovan
