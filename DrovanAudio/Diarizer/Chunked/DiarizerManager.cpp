/*
 * Splits 16 kHz audio into chunks and works out who speaks when in them. For each chunk,
 * processChunk() runs segmentation, extracts embeddings for up to three local speakers, has
 * speakerManager map them to speaker ids, and turns runs of active frames into timed segments.
 * performCompleteDiarization() appends the chunk outputs in time order and adds optional debug
 * data. speakerManager is shared by all chunks and is not reset between runs, so ids carry over.
 * initialize() must come first, since models_ and embeddingExtractor are set there.
 */
#include "Diarizer/Chunked/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Diarizer/Chunked/DiarizerError.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A chunk setting in whole seconds times the sample rate; the configuration's validate() has
// bounded it.
std::int64_t samplesFor(float seconds, int sampleRate) {
  // Rounds before multiplying, matching the rounding validate() checked: 10.4 s at 16000 Hz gives
  // 160000 samples, not 166400.
  return static_cast<std::int64_t>(std::round(static_cast<double>(seconds))) * sampleRate;
}

float euclideanNorm(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace

// The two distances handed to speakerManager are fixed here: a clusteringThreshold of 0.7 gives
// 0.84 and 0.56.
DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : config(config),
      speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                     config.minSpeechDuration, config.minEmbeddingUpdateDuration),
      logger("Diarizer"),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(const DiarizerModels& models) {
  logger.info("Initializing diarization system");
  embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger.info("EmbeddingExtractor initialized with embedding model");
  // Assigned last, so if building the extractor throws, models_ keeps its previous value and a
  // first initialisation still counts as not done.
  models_ = models;
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
  return audioValidation.validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return audioValidation.validateAudio(samples);
}

// Embeds the whole clip as one speaker by passing a single mask of ones. The mask needs one value
// per segmentation frame, and that count is read from the model's declared output shape, so no
// segmentation is run.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) const {
  if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
  const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
  const auto it = outputs.find("segments");
  // The rank is tested before shape[1] is read, and a frame count below 1 is refused before the
  // cast to an unsigned size.
  if (it == outputs.end() || !it->second.multiArrayConstraint ||
      it->second.multiArrayConstraint->shape.size() <= 1 ||
      it->second.multiArrayConstraint->shape[1] < 1) {
    throw DiarizerError::processingFailed(
        "Cannot determine segmentation frame count from model output shape");
  }
  const auto frames = static_cast<std::size_t>(it->second.multiArrayConstraint->shape[1]);
  const auto embeddings =
      embeddingExtractor->getEmbeddings(audio, {std::vector<float>(frames, 1.0f)}, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(
    std::span<const float> samples, int rate, double atTime,
    const std::function<void(double)>& progressHandler) {
  if (!models_) throw DiarizerError::notInitialized();
  // The segmentation frames are fixed at 16 kHz: at any other rate the model would see only
  // part of each chunk while the times advance as if it saw all of it.
  if (rate != sampleRate) {
    throw DiarizerError::processingFailed("Unsupported sample rate " + std::to_string(rate) +
                                          " Hz: the diarizer needs 16000 Hz audio");
  }
  config.validate();
  const std::int64_t chunkSize = samplesFor(config.chunkDuration, rate);
  const std::int64_t overlapSize = samplesFor(config.chunkOverlap, rate);
  // With 10 s chunks and a 2 s overlap the step is 128000 samples, so chunks start at 0, 8 and 16
  // s. An overlap larger than the chunk makes it negative, and the loop below does not run.
  const std::int64_t step = chunkSize - overlapSize;

  // The models read at most three windows of a chunk, and a chunk buffer of that length
  // gives them the same inputs as a longer one, so longer chunks are not held in full.
  std::vector<float> buffer(static_cast<std::size_t>(std::min(chunkSize, 3 * segmentationWindow)));
  std::vector<TimedSpeakerSegment> segments;
  std::vector<ChunkEmbedding> chunkEmbeddings;
  double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
  const auto total = static_cast<std::int64_t>(samples.size());
  const auto& model = *models_->segmentationModel;
  int chunkIndex = 0;
  for (std::int64_t s = 0; step > 0 && s < total; s += step, ++chunkIndex) {
    // The last chunk may be short: 25 s of audio in 10 s steps gives chunks of 10, 10 and 5 s.
    const std::int64_t end = std::min(s + chunkSize, total);
    const auto chunk =
        samples.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(end - s));
    // Derived from the sample index, not summed step by step, so rounding errors do not build up
    // over long recordings.
    const double chunkOffset = atTime + static_cast<double>(s) / rate;
    auto out = processChunk(chunk, chunkOffset, chunkIndex, model, chunkSize, buffer);
    std::move(out.segments.begin(), out.segments.end(), std::back_inserter(segments));
    std::move(out.chunkEmbeddings.begin(), out.chunkEmbeddings.end(),
              std::back_inserter(chunkEmbeddings));
    segmentationSeconds += out.segmentationSeconds;
    embeddingSeconds += out.embeddingSeconds;
    clusteringSeconds += out.clusteringSeconds;
    if (progressHandler) {
      // The clamp keeps the fraction at 1 or below when the last step runs past the end of the
      // audio.
      progressHandler(static_cast<double>(std::min(s + step, total)) / static_cast<double>(total));
    }
  }
  // Also reached when no chunk was processed, so a caller given empty audio still sees completion.
  if (progressHandler) progressHandler(1.0);

  // Segments pass through as the chunks produced them.
  const auto postStart = Clock::now();
  DiarizationResult result;
  result.segments = std::move(segments);
  const double postProcessingSeconds = secondsBetween(postStart, Clock::now());
  if (config.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
  if (config.debugMode) {
    // Holds the speakers known to speakerManager at this point, which can include preloaded ones
    // and those from earlier runs.
    std::map<std::string, std::vector<float>> database;
    for (const auto& speaker : speakerManager.getSpeakerList()) {
      database[speaker.id()] = speaker.currentEmbedding;
    }
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSeconds,
                                     embeddingSeconds, clusteringSeconds, postProcessingSeconds);
  }
  return result;
}

DiarizerManager::ChunkOutput DiarizerManager::processChunk(std::span<const float> chunk,
                                                           double chunkOffset, int chunkIndex,
                                                           const coreml::MLModel& model,
                                                           std::int64_t /*chunkSize*/,
                                                           std::vector<float>& buffer) {
  ChunkOutput out;
  const auto start = Clock::now();
  // The buffer is reused across chunks, so without clearing it a short last chunk would be
  // followed by leftover samples of the previous one.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  // Bounded by both lengths, because a chunk can be longer than the buffer as well as shorter.
  std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());

  const auto segmentation =
      segmentationProcessor.getSegments(buffer, model, segmentationWindow).segments.front();
  const auto segmented = Clock::now();
  out.segmentationSeconds = secondsBetween(start, segmented);
  if (!embeddingExtractor) throw DiarizerError::notInitialized();

  // Embedding masks leave out overlap frames.
  const std::size_t frameCount = segmentation.size();
  std::vector<std::vector<float>> masks(3, std::vector<float>(frameCount, 0.0f));
  std::array<float, 3> activity{};
  for (std::size_t f = 0; f < frameCount; ++f) {
    const auto& a = segmentation[f];
    const float sum = a[0] + a[1] + a[2];
    for (std::size_t k = 0; k < 3; ++k) {
      // Activities 1, 1, 0 sum to 2, so this frame stays 0 in all three masks, yet both speakers
      // still gain activity from it. The masks thus hold clean speech, while `activity` measures
      // all speech, overlap included.
      if (sum < 2.0f) masks[k][f] = a[k];
      activity[k] += a[k];
    }
  }
  const auto embeddings =
      embeddingExtractor->getEmbeddings(buffer, masks, config.minActiveFramesCount);
  const auto embedded = Clock::now();
  out.embeddingSeconds = secondsBetween(segmented, embedded);

  std::array<std::string, 3> labels;
  for (std::size_t k = 0; k < 3; ++k) {
    // Strictly more than the minimum is needed for a label, while the segment pass below accepts
    // equality. With a minimum of 10, a speaker at exactly 10 gets through there but has no label,
    // so emit() drops its runs. The negated form also rejects NaN.
    if (!(activity[k] > config.minActiveFramesCount)) continue;
    if (!audioValidation.validateEmbedding(embeddings[k])) continue;
    const auto speaker =
        speakerManager.assignSpeaker(embeddings[k], activity[k] * static_cast<float>(frameSeconds));
    // The label stays empty when a speaker is skipped above or no speaker is assigned; the later
    // steps take an empty label as "leave out".
    if (speaker) labels[k] = speaker->id();
  }
  out.clusteringSeconds = secondsBetween(embedded, Clock::now());

  // Segments: runs of active frames per local speaker; a speaker counts as active at a lower
  // level while another one is clearly active.
  auto frameTime = [&](std::size_t f) {
    return chunkOffset + static_cast<double>(f) * frameSeconds;
  };
  for (std::size_t k = 0; k < 3; ++k) {
    if (!(activity[k] >= config.minActiveFramesCount)) continue;
    // Takes the half-open frame range [a, b): a run over frames 10 to 19 arrives as 10 and 20 and
    // lasts ten frames. Callers pass b greater than a, so the division by the run length is never
    // by zero.
    auto emit = [&](std::size_t a, std::size_t b) {
      const double startTime = frameTime(a);
      const double endTime = frameTime(b);
      if (labels[k].empty() || !(endTime - startTime >= config.minSpeechDuration)) return;
      // The norm factor grows linearly up to a norm of 10 and then stays at 1: a norm of 5 halves
      // the quality.
      const float quality = activity[k] / static_cast<float>(b - a) *
                            std::min(euclideanNorm(embeddings[k]) / 10.0f, 1.0f);
      out.segments.emplace_back(labels[k], embeddings[k], static_cast<float>(startTime),
                                static_cast<float>(endTime), quality);
    };
    std::optional<std::size_t> runStart;
    for (std::size_t f = 0; f < frameCount; ++f) {
      bool othersActive = false;
      for (std::size_t j = 0; j < 3; ++j) {
        if (j != k && segmentation[f][j] > 0.3f) othersActive = true;
      }
      // A level of 0.2 counts as active while another speaker is at 0.4, but not when the others
      // stay at 0.3 or below.
      const bool active = segmentation[f][k] > (othersActive ? 0.15f : 0.3f);
      if (active && !runStart) runStart = f;
      if (!active && runStart) {
        emit(*runStart, f);
        runStart.reset();
      }
    }
    // Closes a run still open at the end of the chunk. Speech that crosses into the next chunk
    // therefore becomes separate segments, and each part must reach minSpeechDuration by itself.
    if (runStart) emit(*runStart, frameCount);
  }
  // Segments were gathered speaker by speaker, so they need ordering by time. The stable sort
  // keeps the lower local index first when two start together.
  std::stable_sort(out.segments.begin(), out.segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds < b.startTimeSeconds;
                   });

  if (config.exposeChunkEmbeddings) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (labels[k].empty()) continue;
      std::optional<std::size_t> first, last;
      for (std::size_t f = 0; f < frameCount; ++f) {
        // Any activity above zero counts here, not the levels used for segments, and gaps in
        // between are included. The span can thus be wider than the speaker's segments.
        if (segmentation[f][k] > 0) {
          if (!first) first = f;
          last = f;
        }
      }
      if (!first) continue;
      ChunkEmbedding e;
      e.speakerId = labels[k];
      e.chunkIndex = chunkIndex;
      e.speakerIndex = static_cast<int>(k);
      e.startTimeSeconds = frameTime(*first);
      // The end is exclusive: first and last frames 5 and 40 span from the start of frame 5 to the
      // start of frame 41.
      e.endTimeSeconds = frameTime(*last + 1);
      e.embedding256 = embeddings[k];
      out.chunkEmbeddings.push_back(std::move(e));
    }
  }
  return out;
}

// Dropping models_ makes later diarization calls throw notInitialized until initialize() runs
// again. The speakers held by speakerManager are kept.
void DiarizerManager::cleanup() {
  models_.reset();
  logger.info("Diarization resources cleaned up");
}

}  // namespace drovan
