/*
 * Generates speech on the calling thread while a second thread decodes it. Each pass of the loop
 * makes an audio frame or takes a text token, which becomes the backbone's next input unless the
 * loop ends there. Audio frames also go through a queue to the decoding thread, which drives the
 * codec worker and the callback. The two threads coordinate through that queue and a failure flag,
 * and the result is assembled after decoding has ended.
 */
#include "ASR/LFM3/LFM3AudioSpeechRuntime.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <utility>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFrameQueue.h"
#include "ASR/LFM3/LFM3AudioPrompts.h"
#include "Shared/Logging/AppLogger.h"
#include "foundation/NumberText.h"

namespace drovan {

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  static const AppLogger instance("LFM3AudioSpeech");
  return instance;
}

struct Decoded {
  std::vector<float> samples;
  std::optional<Clock::time_point> firstAudio;
};

// The decoding thread of one synthesis: takes whatever frames have accumulated, decodes them
// and hands each new piece of audio to the callback, until the queue is finished and drained;
// then flushes the overlap-add tail. Whatever way the synthesis ends, the queue is finished
// and the thread joined before the worker and the callback can go away.
class DecodingTask {
 public:
  // The worker and callback are captured by reference, so both must outlive this object.
  DecodingTask(LFM3AudioCodecWorker& worker, const LFM3AudioCallback& onAudio)
      : result_(std::async(std::launch::async, [this, &worker, &onAudio] {
          try {
            return run(worker, onAudio);
          } catch (...) {
            // Set before the exception reaches the future, so the generating loop can stop early
            // without blocking on the result.
            failed_ = true;
            throw;
          }
        })) {}
  ~DecodingTask() {
    // Finishing comes first: the thread runs until the queue is finished and drained, so waiting
    // before that would hang. Once finish() has taken the result the future is no longer valid;
    // otherwise an error still held in it is dropped here.
    queue_.finish();
    if (result_.valid()) result_.wait();
  }
  DecodingTask(const DecodingTask&) = delete;
  DecodingTask& operator=(const DecodingTask&) = delete;

  void push(LFM3AudioFrameQueue::Frame frame) { queue_.push(std::move(frame)); }
  // Decoding has already failed: nothing generated from now on can be returned.
  bool failed() const noexcept { return failed_; }
  // Finishes the queue and waits for the audio; a decoding error is thrown.
  Decoded finish() {
    queue_.finish();
    return result_.get();
  }

 private:
  Decoded run(LFM3AudioCodecWorker& worker, const LFM3AudioCallback& onAudio) {
    Decoded decoded;
    const auto deliver = [&](const std::vector<float>& piece) {
      if (onAudio) onAudio(piece);
      decoded.samples.insert(decoded.samples.end(), piece.begin(), piece.end());
    };
    while (const auto frames = queue_.next()) {
      const auto piece = worker.decode(*frames, false);
      if (piece.empty()) continue;
      // Stamped before delivery, so the callback's own running time does not count as latency.
      if (!decoded.firstAudio) decoded.firstAudio = Clock::now();
      deliver(piece);
    }
    // Runs even when no frame was queued, and leaves firstAudio unset if this is the first audio
    // to appear.
    const auto tail = worker.decode({}, true);
    if (!tail.empty()) deliver(tail);
    return decoded;
  }

  LFM3AudioFrameQueue queue_;
  std::atomic<bool> failed_ = false;
  std::future<Decoded> result_;  // last: its thread uses the members above
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// At least one frame is assumed, so a run without audio does not divide by zero: 0.5 s over 40
// frames gives "12.50".
std::string perFrame(Clock::duration total, int frames) {
  return foundation::stringFormat("%.2f", seconds(total) * 1000 / std::max(frames, 1));
}

}  // namespace

LFM3AudioSpeechRuntime::LFM3AudioSpeechRuntime(std::shared_ptr<const LFM3AudioSpeechModels> models,
                                               std::shared_ptr<LFM3AudioDepthModel> coreAIDepth)
    : models_(std::move(models)), coreAIDepth_(std::move(coreAIDepth)) {
  if (!models_) throw LFM3AudioError::speechNotLoaded();
  if (const auto* depth = std::get_if<LFM3AudioSpeechModels::CoreMLDepth>(&models_->depth)) {
    coreMLDepth_ = std::make_unique<LFM3AudioDepthDecoder>(depth->depthIn, depth->depthPass,
                                                           depth->tables, sampling_);
  }
  if (!coreMLDepth_ && !coreAIDepth_) {
    throw LFM3AudioError::invalidModel("no depth decoder loaded");
  }
  codebook_ = models_->codebook;
  codecWorker_ = std::make_unique<LFM3AudioCodecWorker>(models_->codec, models_->codecHead);
  history_.window = sampling_.window;
}

LFM3AudioSpeechRuntime::~LFM3AudioSpeechRuntime() = default;

LFM3AudioSpeechRandomness LFM3AudioSpeechRuntime::frameRandomness(std::uint64_t& state) {
  return LFM3AudioSpeechRandomness::next(state, uniforms_);
}

LFM3AudioDepthDecoder::Codes LFM3AudioSpeechRuntime::decodeFrame(
    std::span<const std::uint16_t> hidden, const LFM3AudioSpeechRandomness& randomness) {
  // The Core AI decoder wins when both are present. It takes the history as presence, the Core ML
  // one as counts.
  if (coreAIDepth_) {
    return coreAIDepth_->decode(hidden, randomness.order, randomness.noise, history_.present());
  }
  if (coreMLDepth_) {
    return coreMLDepth_->decode(hidden, randomness.order, randomness.noise, history_.counts);
  }
  throw LFM3AudioError::speechNotLoaded();
}

LFM3AudioSynthesis LFM3AudioSpeechRuntime::generate(LFM3AudioLanguageModel& backbone,
                                                    std::span<const std::int32_t> ids,
                                                    std::uint64_t seed, int maxFrames,
                                                    const LFM3AudioCallback& onAudio,
                                                    Clock::time_point start) {
  // The codec state is cleared before the task exists, because its thread may use the worker at
  // once.
  codecWorker_->reset();
  DecodingTask decoding(*codecWorker_, onAudio);
  std::uint64_t state = seed;
  backbone.reset();
  history_ = LFM3AudioPresenceHistory{};
  // The fresh history drops the window set at construction, so it is set again.
  history_.window = sampling_.window;

  const std::optional<LFM3AudioTokenSet> textSuppressed = audioMarkerTokens();
  const std::optional<LFM3AudioTokenSet> nothingSuppressed;
  const std::vector<std::int32_t> endOfAudio(LFM3AudioDepthDecoder::codebooks, endOfAudioCode);

  // The prompt ends with the audio-start marker, so its hidden state already belongs to an audio
  // position. This pass is left out of backboneTime.
  auto step = backbone.forward(LFM3AudioFeed::tokens(ids), nothingSuppressed);
  bool audio = true;
  bool finished = false;
  int frames = 0;
  int textTokens = 0;
  Clock::duration backboneTime{}, depthTime{};
  std::array<std::uint16_t, LFM3AudioCodebookEmbedding::width> row{};
  std::int32_t token = 0;
  while (true) {
    LFM3AudioFeed feed;
    if (audio) {
      const auto begun = Clock::now();
      const auto randomness = frameRandomness(state);
      const auto codes = decodeFrame(step.hidden, randomness);
      depthTime += Clock::now() - begun;
      // One end code in any codebook ends the audio: the frame is replaced by one with that code
      // in every codebook, and it is neither recorded, counted nor queued.
      if (std::find(codes.begin(), codes.end(), endOfAudioCode) != codes.end()) {
        row = codebook_.embed(endOfAudio);
        audio = false;
      } else {
        history_.record(codes);
        ++frames;
        decoding.push(LFM3AudioFrameQueue::Frame(codes.begin(), codes.end()));
        row = codebook_.embed(codes);
      }
      feed = LFM3AudioFeed::embeddings(row);
    } else {
      token = step.token;
      if (stopTokens().contains(token)) {  // the end token among them
        finished = true;
        break;
      }
      ++textTokens;
      feed = LFM3AudioFeed::tokens({&token, 1});
      // The audio-start token counts towards the text limit too, and textTokens is not reset
      // between audio stretches.
      audio = token == audioStartToken;
    }
    // Checked before the backbone runs, so no step is computed that would go unused. With
    // maxFrames 2 the loop ends right after the second frame is queued.
    if (frames >= maxFrames || textTokens > maxTextTokens || decoding.failed()) break;
    const auto begun = Clock::now();
    step = backbone.forward(feed, audio ? nothingSuppressed : textSuppressed);
    backboneTime += Clock::now() - begun;
  }

  // Rethrows a decoding error before a result is built. The clock below is read after this wait,
  // so processingTime includes the remaining decoding.
  auto decoded = decoding.finish();
  logger().debug("TTS " + std::to_string(frames) + " frames: LM " + perFrame(backboneTime, frames) +
                 " ms/frame, depth " + perFrame(depthTime, frames) + " ms/frame");
  LFM3AudioSynthesis result;
  result.samples = std::move(decoded.samples);
  result.frames = frames;
  result.finished = finished;
  result.processingTime = seconds(Clock::now() - start);
  if (decoded.firstAudio) result.firstAudioLatency = seconds(*decoded.firstAudio - start);
  return result;
}

}  // namespace drovan
