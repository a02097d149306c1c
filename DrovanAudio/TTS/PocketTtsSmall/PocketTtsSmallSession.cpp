/*
 * Runs one speech session, turning queued texts into a stream of audio frames on a single
 * background task. Callers feed the text queue and read the frame stream, both made in the
 * constructor, so either can be used before the task starts. The task splits each text into
 * chunks, and each chunk is prefilled after the voice and then generated frame by frame.
 * Cancellation sets a shared token and closes the text queue, and the task checks the token
 * between steps. The mutex guards the task handle, its flags and the reader link, not the
 * generation itself.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallSession.h"

#include <algorithm>
#include <cmath>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/StringReplacing.h"

namespace drovan {
namespace {

namespace Synth = PocketTtsSynthesizer;

const AppLogger& logger() {
  static const AppLogger instance(PocketTtsSmallSession::logCategory);
  return instance;
}

}  // namespace

// Keeps the session alive while its frames are read; when the last copy of the frames is
// gone, nobody is listening any more and the session stops.
struct PocketTtsSmallSession::Consumer {
  std::shared_ptr<PocketTtsSmallSession> session;
  ~Consumer() {
    if (session) session->requestCancellation();
  }
};

std::string PocketTtsSmallSession::defaultCleanup(std::string_view text) {
  std::string cleaned(text);
  foundation::replaceOccurrences(cleaned, "\u2013", ",");
  foundation::replaceOccurrences(cleaned, "\u2014", ",");
  foundation::replaceOccurrences(cleaned, "\u2019", "'");
  foundation::replaceOccurrences(cleaned, "\u2018", "'");
  return cleaned;
}

std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallSession::make(Setup setup) {
  return std::shared_ptr<PocketTtsSmallSession>(new PocketTtsSmallSession(std::move(setup)));
}

PocketTtsSmallSession::PocketTtsSmallSession(Setup setup) : setup_(std::move(setup)) {
  auto [texts, textContinuation] = TextStream::makeStream();
  textStream_ = std::make_unique<TextStream>(std::move(texts));
  textContinuation_ = std::make_unique<TextStream::Continuation>(std::move(textContinuation));
  auto [frames, frameContinuation] = Synth::FrameStream::Stream::makeStream();
  frameStream_ = std::make_unique<Synth::FrameStream::Stream>(std::move(frames));
  frameContinuation_ =
      std::make_unique<Synth::FrameStream::Continuation>(std::move(frameContinuation));
  // However the frames end, the session stops. The handler may run on the generation task
  // itself (when it finishes the frames), so it holds nothing that could end the session.
  frameContinuation_->onTermination(
      [token = token_, queue = *textContinuation_](Synth::FrameStream::Stream::Termination) {
        token.cancel();
        queue.finish();
      });
}

// Closing the text queue lets a task that waits for text return, so the wait below can end.
// generationTask_ is declared after the streams and setup_, hence destroyed before them, and the
// task never sees them gone.
PocketTtsSmallSession::~PocketTtsSmallSession() {
  requestCancellation();
  // generationTask_'s own destruction waits for the task.
}

// The session holds its consumer only weakly, because the consumer owns the session and a strong
// link both ways would keep the two alive forever. Calls made while a copy exists share that
// consumer.
Synth::FrameStream PocketTtsSmallSession::frames() {
  std::lock_guard lock(taskMutex_);
  auto consumer = consumer_.lock();
  if (!consumer) {
    consumer = std::make_shared<Consumer>();
    consumer->session = shared_from_this();
    consumer_ = consumer;
  }
  return Synth::FrameStream(*frameStream_, consumer);
}

void PocketTtsSmallSession::enqueue(std::string text) { textContinuation_->yield(std::move(text)); }

void PocketTtsSmallSession::finish() { textContinuation_->finish(); }

void PocketTtsSmallSession::requestCancellation() {
  token_.cancel();
  textContinuation_->finish();
}

// Cancellation is requested before the lock is taken, so the task is already stopping when the
// wait begins. The generation code never takes taskMutex_, so it can be held while waiting. A
// second caller blocks on the mutex, then finds joined_ set and returns.
void PocketTtsSmallSession::cancel() {
  requestCancellation();
  std::lock_guard lock(taskMutex_);
  if (started_ && !joined_) {
    generationTask_.value();
    joined_ = true;
  }
}

void PocketTtsSmallSession::start() {
  std::lock_guard lock(taskMutex_);
  if (started_) return;
  started_ = true;
  // The task captures a plain pointer on purpose: a shared one would keep the session alive while
  // the task runs, and dropping the last reference would no longer stop it.
  generationTask_ = dispatch::TaskHandle<void>::run([this] { runGeneration(); }, token_);
}

bool PocketTtsSmallSession::isFinished() const {
  std::lock_guard lock(taskMutex_);
  return joined_ || generationTask_.isFinished();
}

void PocketTtsSmallSession::runGeneration() {
  const auto& frames = *frameContinuation_;
  const auto& state = setup_.constants->state;
  try {
    std::int64_t utterance = 0;
    while (const auto text = textStream_->next()) {
      if (dispatch::Task::isCancelled()) break;
      const auto cleaned = TextCharacters::trimWhitespaceAndNewlines(
          setup_.textNormalizer ? setup_.textNormalizer(*text) : defaultCleanup(*text));
      // Blank texts skip the increment below, so "Hi", " ", "Bye" are utterances 0 and 1.
      if (cleaned.empty()) continue;
      const auto budget = Synth::chunkTokenBudget(512, setup_.voicePosition, state.kvCacheLen);
      // The value after the budget is capped at 50 but never exceeds the budget: a budget of 30
      // gives 30, one of 200 gives 50.
      const auto chunks = Synth::chunkText(cleaned, setup_.constants->tokenizer, budget,
                                           std::min<std::int64_t>(budget, 50), setup_.voicePosition,
                                           PocketTtsLanguage::english, state.kvCacheLen);
      logger().info("Small session enqueued '" + cleaned + "', " + std::to_string(chunks.size()) +
                    " chunk(s)");
      // This belongs outside the chunk loop, as a reset per chunk would cut the decoder's
      // continuity inside a text.
      setup_.engine->resetMimiState();
      const auto count = static_cast<std::int64_t>(chunks.size());
      for (std::int64_t c = 0; c < count && !dispatch::Task::isCancelled(); ++c) {
        const auto& chunk = chunks[static_cast<std::size_t>(c)];
        generateChunk(chunk.text, chunk.isMidSentence, c, count, utterance);
      }
      ++utterance;
    }
    frames.finish();
  } catch (const platform::CancellationError&) {
    frames.finish();
  } catch (...) {
    // Failures reach the reader through the stream, after the frames already yielded.
    frames.finish(std::current_exception());
  }
}

void PocketTtsSmallSession::generateChunk(const std::string& text, bool isMidSentence,
                                          std::int64_t chunkIndex, std::int64_t chunkCount,
                                          std::int64_t utteranceIndex) {
  const auto& constants = *setup_.constants;
  const auto& arch = constants.arch;
  const auto& state = constants.state;
  auto& engine = *setup_.engine;

  const auto prepared = Synth::prepareChunkText(text, isMidSentence, PocketTtsLanguage::english);
  const auto ids = constants.tokenizer.encode(prepared.text);
  // Restoring drops the previous chunk's text and frames from the cache, so prefill must come
  // after it and the position is read only after both.
  engine.restoreKVCache(*setup_.voiceSnapshot);
  engine.prefill(constants.embed(ids), static_cast<std::int64_t>(ids.size()));
  const auto position = static_cast<std::int64_t>(engine.position());
  const std::string chunkName = "Small chunk " + std::to_string(chunkIndex);
  logger().info(chunkName + ": '" + prepared.text + "' (" + std::to_string(ids.size()) +
                " tokens, KV at " + std::to_string(position) + ")");

  // With capacity 500 and position 420, 80 steps remain. If the text allows 120 frames, the limit
  // is 80 and the cache is what bounds it; if it allows 60, the limit is 60 and it is not. A tie
  // counts as bounded by the cache.
  const std::int64_t remaining = state.kvCacheLen - position;
  const std::int64_t maxFrames = Synth::maxGenerationFrames(prepared.text);
  const std::int64_t limit = std::min(std::max<std::int64_t>(remaining, 0), maxFrames);
  const bool limitedByCache = remaining <= maxFrames;
  const std::int64_t tail = prepared.framesAfterEos + arch.framesAfterEosExtra();
  const auto ramp = arch.fadeInRamp();

  std::vector<float> latent = constants.bosEmbedding;
  std::optional<std::int64_t> eosStep;
  for (std::int64_t s = 0; s < limit; ++s) {
    if (dispatch::Task::isCancelled()) break;
    // Noise is drawn once per step from the session's generator, so an extra or skipped draw
    // changes all later frames for the same seed.
    auto noise = Synth::flowNoise(setup_.rng, setup_.temperature, static_cast<int>(arch.ldim));
    auto result = engine.step(latent, noise);
    // Only the first end-of-speech signal counts, and scores from steps before the pack's minimum
    // are ignored.
    if (!eosStep && s >= arch.minFramesBeforeEos && result.eos > arch.eosThreshold) {
      eosStep = s;
      logger().info(chunkName + " EOS at step " + std::to_string(s));
    }
    // With the end at step 40 and a tail of 3, steps 40 to 42 are yielded, while step 43 is
    // computed and dropped.
    if (eosStep && s >= *eosStep + tail) break;
    if (s == 0) {
      const auto faded = std::min(ramp.size(), result.audio.size());
      for (std::size_t k = 0; k < faded; ++k) result.audio[k] *= ramp[k];
    }
    frameContinuation_->yield(
        Synth::AudioFrame{std::move(result.audio), s, chunkIndex, chunkCount, utteranceIndex});
    // Each step's latent is the next step's input; the first step gets the begin embedding
    // instead.
    latent = std::move(result.latent);
  }

  // This comes before the cache check so that a cancelled chunk is not reported as an exhausted
  // cache.
  if (dispatch::Task::isCancelled()) return;
  if (limitedByCache) {
    // The chunk is complete if its whole tail fitted. With 80 steps remaining and a tail of 3, an
    // end at step 77 needs steps up to 79 and passes, while an end at 78 would need step 80 and
    // throws.
    if (eosStep && *eosStep + tail <= std::max<std::int64_t>(remaining, 0)) return;
    throw PocketTTSError::processingFailed(
        "PocketTTS generation exhausted the KV cache before completing the text: conditioning "
        "ended at position " +
        std::to_string(position) + ", capacity " + std::to_string(state.kvCacheLen));
  }
  if (!eosStep) {
    logger().warning(chunkName + " reached the frame limit (" + std::to_string(limit) +
                     ") without EOS");
  }
}

}  // namespace drovan
