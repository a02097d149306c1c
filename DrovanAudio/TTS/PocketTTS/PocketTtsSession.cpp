/*
 * Runs one speech session: texts go in through enqueue(), audio frames come out of a stream.
 * start() launches a single task whose loop takes each text, splits it into chunks and turns the
 * chunks into frames, either with separate models and a KV cache copied per chunk or with the
 * stateful engine. The random generator and the Mimi state live in setup_ and carry over from
 * chunk to chunk, while the voice's cache state is set up afresh for each. finish() closes the
 * text side; cancellation can come from the consumer, from cancel() or from the destructor.
 */
#include "TTS/PocketTTS/PocketTtsSession.h"

#include <algorithm>
#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Text/TextCharacters.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

namespace S = PocketTtsSynthesizer;
using FrameStream = S::FrameStream;

constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::size_t kEmbeddingDim = PocketTtsConstants::embeddingDim;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

[[noreturn]] void failProcessing(const std::string& message) {
  throw PocketTTSError::processingFailed(message);
}

std::vector<float> flatRows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  flat.reserve(rows.size() * kEmbeddingDim);
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

}  // namespace

// The consumer's hold on the frame stream: when its last copy goes, the stream is cancelled,
// which cancels the session.
struct PocketTtsSession::FrameConsumer {
  FrameConsumer(FrameStream::Stream s, std::shared_ptr<PocketTtsSession> session)
      : stream(std::move(s)), keepAlive(std::move(session)) {}
  FrameConsumer(const FrameConsumer&) = delete;
  FrameConsumer& operator=(const FrameConsumer&) = delete;
  // Cancels the stream first; keepAlive is released afterwards, which may destroy the session and
  // wait for its task in cancel().
  ~FrameConsumer() { stream.cancel(); }

  FrameStream::Stream stream;
  // Null when frames() made the consumer, so that handle does not own the session.
  std::shared_ptr<PocketTtsSession> keepAlive;
};

// Sessions must be owned by a shared_ptr, because start() uses weak_from_this().
std::shared_ptr<PocketTtsSession> PocketTtsSession::make(Setup setup) {
  return std::shared_ptr<PocketTtsSession>(new PocketTtsSession(std::move(setup)));
}

PocketTtsSession::PocketTtsSession(Setup setup) : setup_(std::move(setup)) {
  auto [texts, textEnd] = TextStream::makeStream();
  auto [frames, frameEnd] = FrameStream::Stream::makeStream();
  textStream_ = std::make_unique<TextStream>(std::move(texts));
  textContinuation_ = std::make_unique<TextStream::Continuation>(std::move(textEnd));
  frameStream_ = std::make_unique<FrameStream::Stream>(std::move(frames));
  frameContinuation_ = std::make_unique<FrameStream::Continuation>(std::move(frameEnd));
}

// Waits for a running task through cancel(), since that task holds a plain pointer to this object.
PocketTtsSession::~PocketTtsSession() {
  cancel();
  frameContinuation_->finish();  // a session never started still ends its stream
}

// Callers share one consumer while an earlier one is alive, so the stream is cancelled when the
// last holder goes. consumer_ is weak, because a strong reference would keep that moment from
// coming.
FrameStream PocketTtsSession::frames() {
  std::lock_guard lock(taskMutex_);
  auto consumer = consumer_.lock();
  if (!consumer) {
    consumer = std::make_shared<FrameConsumer>(*frameStream_, nullptr);
    consumer_ = consumer;
  }
  return FrameStream(*frameStream_, std::move(consumer));
}

// The returned stream owns the session, which lets a caller drop its own pointer. The stream is
// copied out before session is moved from.
FrameStream PocketTtsSession::framesKeepingAlive(std::shared_ptr<PocketTtsSession> session) {
  auto stream = *session->frameStream_;
  auto consumer = std::make_shared<FrameConsumer>(stream, std::move(session));
  return FrameStream(std::move(stream), std::move(consumer));
}

void PocketTtsSession::enqueue(std::string text) { textContinuation_->yield(std::move(text)); }

void PocketTtsSession::finish() { textContinuation_->finish(); }

// Asks without waiting and takes no lock, so cancel() can call it while holding taskMutex_.
// Closing the queue matters as much as the token: it ends a loop waiting in next() for more text.
void PocketTtsSession::requestCancellation() {
  token_.cancel();
  textContinuation_->finish();
}

void PocketTtsSession::cancel() {
  std::lock_guard lock(taskMutex_);
  requestCancellation();
  // joined_ lets the task be waited for once only; a repeated cancel(), such as the destructor's
  // after an explicit one, returns after the request.
  if (started_ && !joined_) {
    joined_ = true;
    generationTask_.value();  // the task reports its errors through the frame stream
  }
}

void PocketTtsSession::start() {
  std::lock_guard lock(taskMutex_);
  if (started_) return;
  started_ = true;
  // The handler holds a weak pointer, since a strong one stored with the session's own
  // continuation would keep the session alive. It is set before the task starts.
  frameContinuation_->onTermination(
      [weak = weak_from_this()](FrameStream::Stream::Termination reason) {
        if (reason != FrameStream::Stream::Termination::cancelled) return;
        // Only asks: the task may be inside a model call, and this runs on the consumer's
        // thread.
        if (auto session = weak.lock()) session->requestCancellation();
      });
  generationTask_ = dispatch::TaskHandle<void>::run([this] { runGeneration(); }, token_);
}

void PocketTtsSession::runGeneration() {
  const auto& frames = *frameContinuation_;
  try {
    std::int64_t utterance = 0;
    while (auto text = textStream_->next()) {
      if (dispatch::Task::isCancelled()) break;
      const auto trimmed = TextCharacters::trimWhitespaceAndNewlines(*text);
      // Blank texts are skipped before the counter moves, so "Hi", " ", "Bye" give utterances 0
      // and 1.
      if (trimmed.empty()) continue;
      const auto chunks =
          S::chunkText(trimmed, setup_.constants->tokenizer, setup_.maxTokensPerChunk,
                       std::min<std::int64_t>(setup_.maxTokensPerChunk,
                                              PocketTtsConstants::preferredTokensPerChunk),
                       setup_.voiceCachePosition, setup_.language, kCapacity);
      const auto count = static_cast<std::int64_t>(chunks.size());
      logger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
      for (std::int64_t c = 0; c < count; ++c) {
        if (dispatch::Task::isCancelled()) break;
        const auto& chunk = chunks[static_cast<std::size_t>(c)];
        generateChunk(chunk.text, chunk.isMidSentence, c, count, utterance);
      }
      ++utterance;
    }
    frames.finish();
  } catch (const platform::CancellationError&) {
    frames.finish();
  } catch (...) {
    frames.finish(std::current_exception());
    // Nothing reads the queue any more: later texts are dropped rather than kept.
    textContinuation_->finish();
  }
}

void PocketTtsSession::yieldFrame(std::vector<float> samples, std::int64_t frameIndex,
                                  std::int64_t chunkIndex, std::int64_t chunkCount,
                                  std::int64_t utteranceIndex) {
  frameContinuation_->yield(
      S::AudioFrame{std::move(samples), frameIndex, chunkIndex, chunkCount, utteranceIndex});
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence,
                                     std::int64_t chunkIndex, std::int64_t chunkCount,
                                     std::int64_t utteranceIndex) {
  if (setup_.stateModels) {
    if (host::HostInfo::operatingSystemVersion().majorVersion < 15) {
      failProcessing("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
    }
    generateChunkState(text, isMidSentence, chunkIndex, chunkCount, utteranceIndex);
    return;
  }
  if (!setup_.condModel || !setup_.stepModel || !setup_.flowModel || !setup_.condLayerKeys ||
      !setup_.flowlmLayerKeys || !setup_.voiceKVSnapshot) {
    failProcessing("PocketTTS session misconfigured: IO models missing");
  }
  const auto& constants = *setup_.constants;
  const auto prepared = S::prepareChunkText(text, isMidSentence, setup_.language);
  const auto number = std::to_string(chunkIndex);
  logger().info("Session chunk " + number + ": '" + prepared.text + "'");
  const auto rows = S::tokenEmbeddings(constants.tokenizer.encode(prepared.text), constants);

  // Each chunk works on its own copy of the voice's cache, so the text and frames of one chunk do
  // not leak into the next.
  auto cache = setup_.voiceKVSnapshot->deepCopy();
  // Prefill sends all rows in one call, while the other branch runs one step per row. Empty rows
  // skip the call, and without a model of its own the prefill runs on condModel.
  if (setup_.useCondPrefill && setup_.condPrefillLayerKeys) {
    if (!rows.empty()) {
      const auto& model = setup_.condPrefillModel ? *setup_.condPrefillModel : *setup_.condModel;
      S::runCondPrefill(flatRows(rows), static_cast<std::int64_t>(rows.size()), cache, model,
                        *setup_.condPrefillLayerKeys);
    }
  } else {
    for (const auto& row : rows)
      S::runCondStep(row, cache, *setup_.condModel, *setup_.condLayerKeys);
  }
  const auto position = cache.currentPosition();
  const auto limits = S::chunkFrameLimits(position, text, prepared.framesAfterEos);

  const auto& flowKeys = *setup_.flowlmLayerKeys;
  // The key layout selects the start value for the first step; later steps are fed the latent just
  // produced.
  auto sequence =
      flowKeys.vCacheKeys ? S::latentSequenceArray(constants.bosEmbedding) : S::nanSequenceArray();
  std::optional<std::int64_t> eosStep;
  for (std::int64_t s = 0; s < limits.limit; ++s) {
    if (dispatch::Task::isCancelled()) break;
    const auto step = S::runFlowLMStep(sequence, setup_.bosEmb, *setup_.stepModel, cache, flowKeys);
    if (!eosStep && step.eosLogit > PocketTtsConstants::eosThreshold) {
      eosStep = s;
      logger().info("Session chunk " + number + " EOS at step " + std::to_string(s));
    }
    // Generation goes on for limits.tail steps counted from the end-of-speech step. With the end
    // seen at step 40 and a tail of 3, frames 40, 41 and 42 are still yielded, and step 43 stops
    // before decoding.
    if (eosStep && s >= *eosStep + limits.tail) break;
    // Used as a copy and stored back after the call, so setup_.rng stays as it was if the decoder
    // throws. The Mimi state below follows the same pattern, and the next frame continues from it.
    auto rng = setup_.rng;
    const auto latent =
        S::runFlowDecoder(*step.transformerOut, *setup_.flowModel, setup_.temperature, rng);
    setup_.rng = rng;
    auto mimi = setup_.mimiState;
    auto samples = S::decodeMimiFrame(latent, mimi, *setup_.mimiModel, setup_.mimiKeys);
    setup_.mimiState = std::move(mimi);
    yieldFrame(std::move(samples), s, chunkIndex, chunkCount, utteranceIndex);
    sequence = S::latentSequenceArray(latent);
  }
  // Tested before the limit check, so a cancelled chunk is not reported as an exhausted cache.
  if (dispatch::Task::isCancelled()) return;
  if (limits.exhausted(eosStep)) failProcessing(S::exhaustedCacheMessage(position));
}

void PocketTtsSession::generateChunkState(const std::string& text, bool isMidSentence,
                                          std::int64_t chunkIndex, std::int64_t chunkCount,
                                          std::int64_t utteranceIndex) {
  auto& engine = stateEngine();
  const auto& snapshot = stateVoiceSnapshot(engine);
  const auto& constants = *setup_.constants;
  const auto prepared = S::prepareChunkText(text, isMidSentence, setup_.language);
  const auto number = std::to_string(chunkIndex);
  logger().info("Session chunk " + number + " (state): '" + prepared.text + "'");
  const auto rows = S::tokenEmbeddings(constants.tokenizer.encode(prepared.text), constants);

  // One engine serves the whole session, so the voice state must be restored before the prefill;
  // otherwise the last chunk's text would carry over.
  engine.restore(snapshot);
  engine.prefill(flatRows(rows), static_cast<std::int64_t>(rows.size()));
  const auto position = static_cast<std::int64_t>(engine.position());
  logger().info("State KV prefilled to position " + std::to_string(position));
  const auto limits = S::chunkFrameLimits(position, text, prepared.framesAfterEos);

  std::vector<float> sequence = constants.bosEmbedding;
  std::optional<std::int64_t> eosStep;
  for (std::int64_t s = 0; s < limits.limit; ++s) {
    if (dispatch::Task::isCancelled()) break;
    // Drawn before the end-of-speech test: the step that ends the chunk still uses noise.
    const auto noise = S::flowNoise(setup_.rng, setup_.temperature, PocketTtsConstants::latentDim);
    auto [latent, eos] = engine.generate(sequence, noise);
    if (!eosStep && eos > PocketTtsConstants::eosThreshold) {
      eosStep = s;
      logger().info("Session chunk " + number + " (state) EOS at step " + std::to_string(s));
    }
    // Same tail rule as in generateChunk, but here the latent is already computed when the loop
    // stops, and it is dropped.
    if (eosStep && s >= *eosStep + limits.tail) break;
    auto mimi = setup_.mimiState;
    auto samples = S::decodeMimiFrame(latent, mimi, *setup_.mimiModel, setup_.mimiKeys);
    setup_.mimiState = std::move(mimi);
    yieldFrame(std::move(samples), s, chunkIndex, chunkCount, utteranceIndex);
    sequence = std::move(latent);
  }
  if (dispatch::Task::isCancelled()) return;
  if (limits.exhausted(eosStep)) failProcessing(S::exhaustedCacheMessage(position));
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
  if (stateEngine_) return *stateEngine_;
  if (!setup_.stateModels) failProcessing("PocketTTS state session missing multifunction models");
  stateEngine_ = std::make_unique<PocketTtsStateEngine>(
      *setup_.stateModels, PocketTtsLanguages::transformerLayers(setup_.language));
  return *stateEngine_;
}

// Computed for the first chunk and then reused. The work may reset and prefill the engine, so
// generateChunkState calls this before restore().
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceSnapshot(
    PocketTtsStateEngine& engine) {
  if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
  if (!setup_.stateVoiceData) failProcessing("PocketTTS state session missing voice data");
  const auto& voice = *setup_.stateVoiceData;
  const int layers = PocketTtsLanguages::transformerLayers(setup_.language);
  PocketTtsStateEngine::Fp16Snapshot snapshot;
  // Three sources are tried in order: a ready cache snapshot, no prompt at all (the state of a
  // reset engine), or an audio prompt that is run through the engine.
  if (voice.cacheSnapshot) {
    snapshot = PocketTtsStateEngine::makeFp16Snapshot(*voice.cacheSnapshot, layers);
  } else if (voice.promptLength < 1) {
    engine.reset();
    snapshot = engine.snapshot();
  } else {
    const auto& bos = setup_.constants->bosBeforeVoice;
    if (!bos) {
      failProcessing(
          "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the "
          "language pack.");
    }
    const auto promptFloats = static_cast<std::size_t>(voice.promptLength) * kEmbeddingDim;
    // Checked before the iterator arithmetic below, which could otherwise run past the prompt's
    // end. Floats beyond promptLength rows are allowed and ignored.
    if (voice.promptLength > kCapacity || voice.audioPrompt.size() < promptFloats) {
      failProcessing("voice audio prompt holds " + std::to_string(voice.audioPrompt.size()) +
                     " floats, expected " + std::to_string(voice.promptLength) + " frames of " +
                     std::to_string(kEmbeddingDim));
    }
    // The begin-of-voice row goes first, hence the extra row in the count: a prompt of 125 frames
    // is prefilled as 126 rows.
    std::vector<float> flat(*bos);
    flat.insert(flat.end(), voice.audioPrompt.begin(),
                voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
    engine.reset();
    engine.prefill(flat, voice.promptLength + 1);
    snapshot = engine.snapshot();
  }
  stateVoiceSnapshot_ = std::move(snapshot);
  logger().info("Session state voice snapshot ready at position " +
                std::to_string(static_cast<std::int64_t>(stateVoiceSnapshot_->position)));
  return *stateVoiceSnapshot_;
}

}  // namespace drovan
