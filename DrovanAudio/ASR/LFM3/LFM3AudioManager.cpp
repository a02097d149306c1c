/*
 * Turns recordings, live audio and text prompts into token streams of one shared language model,
 * and token streams back into text. Offline work cuts the samples into segments and decodes them
 * one by one from an emptied context. A live session instead keeps mel frames, encoder planning
 * and transcript tokens in live_, takes 96 frames at a time and continues in the same context.
 * Work that touches the encoder or the model holds gate_. stateMutex_ covers the session record
 * and is released while live audio is decoded, so a session can vanish in the middle of an append.
 */
#include "ASR/LFM3/LFM3AudioManager.h"

#include <chrono>
#include <random>

#include "ASR/LFM3/LFM3AudioCoreAIBackbone.h"
#include "ASR/LFM3/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioPrompts.h"
#include "ASR/LFM3/LFM3AudioSpeechRuntime.h"
#include "ASR/LFM3/LFM3AudioSplitter.h"
#include "Shared/Audio/AudioConverter.h"
#include "foundation/StringTrimming.h"

namespace drovan {
namespace {

// Ends the text of one live chunk. It is kept out of the transcript and is fed back as the first
// id of the next chunk.
constexpr std::int32_t kChunkEnd = 125014;
// At 100 mel frames per second this is 0.96 s of audio per live chunk.
constexpr int kChunkFrames = 96;

// 125031 is audioPlaceholder, which has a meaning in prompts and none in generated text.
const LFM3AudioTokenSet& offlineSuppressed() {
  static const LFM3AudioTokenSet ids{125015, 125012, 125031, 125032};
  return ids;
}
// Used for chunks before the last one. It contains 124900 and 124895, which endsFinalText treats
// as the end of the text, a point that an unfinished recording has not reached.
const LFM3AudioTokenSet& liveSuppressed() {
  static const LFM3AudioTokenSet ids{125012, 125015, 124900, 125016, 124895, 125031, 125032};
  return ids;
}
// Consulted for the final chunk alone; the matching id is not added to the transcript.
bool endsFinalText(std::int32_t id) { return id == 124900 || id == 124895 || id == 124899; }

}  // namespace

// Holds the gate for a scope: released exactly once on every path.
struct LFM3AudioManager::GateHold {
  Gate& gate;
  explicit GateHold(Gate& g) : gate(g) { gate.acquire(); }
  ~GateHold() { gate.release(); }
  // A copy would release the gate a second time and let the next caller in while the holder still
  // works.
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

// Draws a number and sleeps until it is served. The first caller gets 0 while serving_ is 0 and
// passes at once; the second gets 1 and waits for one release. A thread that already holds the
// gate would wait for itself here, so gated methods must not call each other.
void LFM3AudioManager::Gate::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void LFM3AudioManager::Gate::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // The condition variable cannot pick the thread with the next number. Waking one might hit a
  // later number, which sleeps again while the right one is not woken.
  turn_.notify_all();
}

std::size_t LFM3AudioManager::Gate::waiters() const {
  std::lock_guard lock(mutex_);
  // The difference counts the holder too, hence the minus one: next_ 3 and serving_ 0 mean one
  // holder and two waiting.
  return next_ - serving_ > 0 ? static_cast<std::size_t>(next_ - serving_ - 1) : 0;
}

// Defined here because the header only forward-declares LFM3AudioSpeechRuntime, and its unique_ptr
// needs the complete type to delete it.
LFM3AudioManager::~LFM3AudioManager() = default;

// Takes the pack apart step by step: config and embedding are moved into the backbone, so later
// lines must not read them.
LFM3AudioManager::LFM3AudioManager(LFM3AudioModels models)
    : backend_(models.backend), includesSpeech_(models.includesSpeech) {
  tokenizer_ = std::make_unique<LFM3AudioTokenizer>(models.tokenizerURL);
  if (auto* coreML = std::get_if<LFM3AudioModels::CoreMLLanguageModel>(&models.languageModel)) {
    languageModel_ = std::make_unique<LFM3AudioCoreMLBackbone>(
        std::move(models.config), std::move(models.embedding), coreML->stages, coreML->head);
  } else {
    // Without a Core AI runtime the backbone refuses with the platform message itself.
    languageModel_ = std::make_unique<LFM3AudioCoreAIBackbone>(
        std::get<LFM3AudioModels::CoreAILanguageModel>(models.languageModel).bundle,
        std::move(models.embedding), 4096, 512);
  }
  encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder);
  // Encoded once, since decodeLiveChunk needs these ids at each restart of the context.
  livePrompt_ = tokenizer_->encode(livePromptText);
  if (models.speech) {
    // Stays null when the pack's depth model is of another kind, and is passed on as null.
    std::shared_ptr<LFM3AudioDepthModel> coreAIDepth;
    if (const auto* depth =
            std::get_if<LFM3AudioSpeechModels::CoreAIDepth>(&models.speech->depth)) {
      // Without a Core AI runtime the decoder refuses with the platform message itself.
      coreAIDepth = std::make_shared<LFM3AudioCoreAIDepthDecoder>(
          depth->url, LFM3AudioSpeechRuntime::defaultSampling());
    }
    speech_ = std::make_unique<LFM3AudioSpeechRuntime>(models.speech, std::move(coreAIDepth));
  }
}

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(
    LFM3AudioBackend backend, bool includeSpeech, const LFM3AudioComputeUnits& computeUnits,
    const DownloadProgressHandler& progressHandler,
    const std::optional<std::filesystem::path>& modelsRoot) {
  return std::make_unique<LFM3AudioManager>(LFM3AudioModels::downloadAndLoad(
      backend, includeSpeech, computeUnits, progressHandler, modelsRoot));
}

std::size_t LFM3AudioManager::gateWaiters() const { return gate_.waiters(); }

std::string LFM3AudioManager::decodeText(const std::vector<std::int32_t>& ids) const {
  return tokenizer_->decode(ids, true);
}

bool LFM3AudioManager::liveSessionOpen() const {
  std::lock_guard lock(stateMutex_);
  return live_.has_value();
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language) {
  // Refuses before queueing, so a call that cannot run does not wait behind long work. Opening a
  // session needs the same gate, so after the second check none can open until this call ends.
  if (liveSessionOpen()) throw LFM3AudioError::liveSessionActive();
  GateHold hold(gate_);
  // A session may have opened while this call waited: its encoder state must not be reset.
  if (liveSessionOpen()) throw LFM3AudioError::liveSessionActive();
  const auto start = std::chrono::steady_clock::now();

  LFM3AudioTranscription result;
  std::vector<std::string> texts;
  for (const auto segment : splitAtQuietPoints(samples, 16000, 30, 40, 5)) {
    const auto ids = transcribeSegment(segment, language);
    // Counted before blank texts are dropped, so a segment that adds no text still adds its
    // tokens.
    result.tokenCount += static_cast<int>(ids.size());
    auto text = foundation::trimmedWhitespaceAndNewlines(decodeText(ids));
    if (!text.empty()) texts.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) result.text += (i ? " " : "") + texts[i];
  result.audioDuration = static_cast<double>(samples.size()) / 16000.0;
  result.processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& file,
                                                    const std::optional<std::string>& language) {
  // The file is converted before the other overload takes the gate, so a long conversion holds up
  // nobody and is not part of processingTime.
  const auto samples = AudioConverter().resampleAudioFile(file);
  return transcribe(std::span<const float>(samples), language);
}

// Needs the gate held by the caller. The prompt is prefix, one placeholder per encoder row, then
// suffix; the first forward reads it whole and later ones read a single token.
std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(
    std::span<const float> segment, const std::optional<std::string>& language) {
  const auto features = mel_.features(segment);
  const auto audio = encoder_->encode(features.data, features.frames);
  // The encoder returns a flat array, so its size over the row width gives the number of
  // placeholders that must stand in the prompt.
  const std::size_t rows = audio.size() / LFM3AudioCoreMLEncoder::embeddingWidth;
  const auto [prefix, suffix] = transcriptionPrompt(language);
  auto ids = tokenizer_->encode(prefix);
  ids.insert(ids.end(), rows, audioPlaceholder);
  const auto tail = tokenizer_->encode(suffix);
  ids.insert(ids.end(), tail.begin(), tail.end());

  languageModel_->reset();
  std::int32_t token = languageModel_
                           ->forward(LFM3AudioFeed::tokensWithAudio(ids, audio, audioPlaceholder),
                                     offlineSuppressed())
                           .token;
  std::vector<std::int32_t> tokens;
  // A token is tested before it is stored, which keeps stop tokens out. At the limit the 1024th
  // token is stored and fed once more, and that last prediction is dropped.
  while (!stopTokens().contains(token) && tokens.size() < maxTokensPerSegment) {
    tokens.push_back(token);
    const std::int32_t fed[] = {token};
    token = languageModel_->forward(LFM3AudioFeed::tokens(fed), offlineSuppressed()).token;
  }
  return tokens;
}

LFM3AudioSynthesis LFM3AudioManager::synthesize(const std::string& text, LFM3AudioVoice voice,
                                                const std::string& language,
                                                std::optional<std::uint64_t> seed, int maxFrames,
                                                const LFM3AudioCallback& onAudio) {
  if (liveSessionOpen()) throw LFM3AudioError::liveSessionActive();
  if (!speech_) throw LFM3AudioError::speechNotLoaded();
  GateHold hold(gate_);
  // A session may have opened while this call waited; the backbone's context is its own.
  if (liveSessionOpen()) throw LFM3AudioError::liveSessionActive();
  const auto start = std::chrono::steady_clock::now();
  const auto ids = tokenizer_->encode(speechPrompt(text, language, rawValue(voice)));
  if (!seed) {
    std::random_device device;
    // The first draw fills the upper 32 bits of the seed and the second the lower ones.
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  // The speech runtime works on the same backbone as transcription, so the gate must stay held
  // until it returns.
  return speech_->generate(*languageModel_, ids, *seed, maxFrames, onAudio, start);
}

void LFM3AudioManager::startLiveTranscription() {
  GateHold hold(gate_);
  {
    std::lock_guard lock(stateMutex_);
    // Tested before the encoder reset, which would otherwise wipe the state of the session already
    // open.
    if (live_) throw LFM3AudioError::liveSessionActive();
    encoder_->resetStates();
    live_.emplace(mel_);
    // The number lets a running append tell its own session from one opened after a cancel.
    // Numbers start at 1.
    live_->session = ++sessions_;
  }
  try {
    // Runs without stateMutex_, so cancel and liveTranscript need not wait for it. If it throws,
    // the session is removed again and a new start is possible.
    languageModel_->prepare(13);
  } catch (...) {
    std::lock_guard lock(stateMutex_);
    live_.reset();
    throw;
  }
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
  GateHold hold(gate_);
  std::optional<LiveState> copy;
  {
    std::lock_guard lock(stateMutex_);
    if (!live_) throw LFM3AudioError::noLiveSession();
    // Decoding works on a copy: readers see the last stored transcript meanwhile, and a failed
    // call leaves neither its samples nor its tokens in the session.
    copy = live_;
  }
  if (copy->restart) {
    // The last append failed after the encoder and the model had moved on: start both over
    // from this state, keeping its transcript.
    encoder_->resetStates();
    copy->planner = LFM3AudioEncoderPlanner(12);
    // Makes decodeLiveChunk reset the model and lead with the live prompt again.
    copy->fresh = true;
    copy->restart = false;
  }
  try {
    const auto frames = copy->melStream.push(samples, false);
    copy->melBuffer.append(frames.data, frames.frames);
    // With 250 frames buffered, two chunks are decoded and 58 frames wait for the next append.
    while (copy->melBuffer.frames >= kChunkFrames) {
      const auto chunk =
          LFM3AudioMelBuffer::slice(copy->melBuffer.data, copy->melBuffer.frames, 0, kChunkFrames);
      copy->melBuffer.data = LFM3AudioMelBuffer::slice(copy->melBuffer.data, copy->melBuffer.frames,
                                                       kChunkFrames, copy->melBuffer.frames);
      // Must follow both slices, which need the old column count to find the rows.
      copy->melBuffer.frames -= kChunkFrames;
      decodeLiveChunk(chunk, kChunkFrames, false, *copy);
    }
  } catch (...) {
    std::lock_guard lock(stateMutex_);
    if (live_ && live_->session == copy->session) live_->restart = true;
    throw;
  }
  auto text = decodeText(copy->tokens);
  std::lock_guard lock(stateMutex_);
  // Only into the session this call started from: a cancel meanwhile stands.
  if (live_ && live_->session == copy->session) live_ = std::move(copy);
  // Returned even if the session was cancelled meanwhile and the state was not stored.
  return text;
}

std::string LFM3AudioManager::finishLiveTranscription() {
  GateHold hold(gate_);
  std::optional<LiveState> state;
  {
    std::lock_guard lock(stateMutex_);
    if (!live_) throw LFM3AudioError::noLiveSession();
    state = std::move(live_);
    // An optional that was moved from still holds a value, so this reset is what closes the
    // session.
    live_.reset();
  }
  if (state->restart) {
    encoder_->resetStates();
    state->planner = LFM3AudioEncoderPlanner(12);
    state->fresh = true;
  }
  const auto tail = state->melStream.push({}, true);
  state->melBuffer.append(tail.data, tail.frames);
  // Strictly greater, unlike in appendLiveAudio, so the final call keeps the last frames: 96 left
  // go there whole, 200 left become chunks of 96 and 96 and a final 8.
  while (state->melBuffer.frames > kChunkFrames) {
    const auto chunk =
        LFM3AudioMelBuffer::slice(state->melBuffer.data, state->melBuffer.frames, 0, kChunkFrames);
    state->melBuffer.data = LFM3AudioMelBuffer::slice(
        state->melBuffer.data, state->melBuffer.frames, kChunkFrames, state->melBuffer.frames);
    state->melBuffer.frames -= kChunkFrames;
    decodeLiveChunk(chunk, kChunkFrames, false, *state);
  }
  decodeLiveChunk(state->melBuffer.data, state->melBuffer.frames, true, *state);
  return foundation::trimmedWhitespaceAndNewlines(decodeText(state->tokens));
}

std::string LFM3AudioManager::liveTranscript() const {
  std::lock_guard lock(stateMutex_);
  return live_ ? decodeText(live_->tokens) : std::string();
}

// Does not stop an append that is running; that one finds its session gone and drops its state.
// The encoder is left as it is, because the next start resets it.
void LFM3AudioManager::cancelLiveTranscription() {
  std::lock_guard lock(stateMutex_);
  live_.reset();
}

void LFM3AudioManager::decodeLiveChunk(std::span<const float> mel, int frames, bool final,
                                       LiveState& state) {
  std::vector<std::uint16_t> audio;
  encoder_->run(state.planner.push(mel, frames, final), 12, audio);
  // After 31 chunks, 29.76 s of audio, the context is emptied and begins again with the prompt,
  // which replaces a waiting kChunkEnd. The transcript in state.tokens is kept but not fed back.
  if (state.fresh || (state.chunks >= 1 && state.chunks % 31 == 0)) {
    languageModel_->reset();
    state.pendingIds = livePrompt_;
    state.fresh = false;
  }
  ++state.chunks;
  const std::size_t rows = audio.size() / LFM3AudioCoreMLEncoder::embeddingWidth;
  // Without audio rows there is nothing to ask the model, so the pending ids wait for the next
  // chunk. The final chunk still runs if ids are pending.
  if (rows == 0 && (!final || state.pendingIds.empty())) return;

  std::vector<std::int32_t> ids = std::move(state.pendingIds);
  state.pendingIds.clear();
  ids.insert(ids.end(), rows, audioPlaceholder);
  const auto& suppressed = final ? audioMarkerTokens() : liveSuppressed();
  const LFM3AudioTokenSet suppress(suppressed.begin(), suppressed.end());
  std::int32_t token =
      languageModel_
          ->forward(LFM3AudioFeed::tokensWithAudio(ids, audio, audioPlaceholder), suppress)
          .token;
  // The test comes after the token is stored and fed, so 47 allows 48 tokens and 95 allows 96.
  const int limit = final ? 95 : 47;
  for (int n = 0;; ++n) {
    if (token == kChunkEnd) break;
    if (final && endsFinalText(token)) return;
    state.tokens.push_back(token);
    const std::int32_t fed[] = {token};
    token = languageModel_->forward(LFM3AudioFeed::tokens(fed), suppress).token;
    if (n == limit) break;
  }
  // Sent ahead of the next chunk's audio, also when the limit ended the loop, so in the context
  // the text of a chunk is closed before new audio follows.
  if (!final) state.pendingIds = {kChunkEnd};
}

}  // namespace drovan
