/*
 * Brings text, phonemes and token ids onto one path: the public calls make ids and pause
 * positions, and runSynthesis() loads the prompt clip and lets LuxTtsContinuation call the
 * synthesizer pass by pass. One mutex guards the store, synthesizer and phonemizer pointers and is
 * held for a whole synthesis, so even isAvailable() waits for a running one. initialize() has to
 * succeed before any synthesis, and after cleanup() it has to run again.
 */
#include "TTS/LuxTTS/LuxTtsManager.h"

#include <utility>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/LuxTTS/LuxTtsContinuation.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "TTS/LuxTTS/LuxTtsModelStore.h"
#include "TTS/LuxTTS/LuxTtsSynthesizer.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

namespace C = LuxTtsConstants;

const AppLogger& logger() {
  static const AppLogger instance(LuxTtsManager::logCategory);
  return instance;
}

}  // namespace

// The variant is settled to a concrete name here, while the directory and compute units stay
// optional and reach the store as given.
LuxTtsManager::LuxTtsManager(std::optional<Path> directory, std::optional<std::string> variant,
                             std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(variant ? std::move(*variant) : ModelNames::LuxTts::defaultVariant()),
      computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<Path> cacheDirectory, std::optional<std::string> variant,
    std::optional<coreml::MLComputeUnits> computeUnitsOverride) {
  // If initialize() throws, the unique_ptr destroys the manager and the caller gets only the
  // exception.
  auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant),
                                                 computeUnitsOverride);
  manager->initialize();
  return manager;
}

bool LuxTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  // synthesizer_ is set last, so a non-null value means that an earlier call got through every
  // step. The store stays in a local until loadIfNeeded() returns; a failed load therefore changes
  // no member and the call can be repeated.
  if (synthesizer_) return;
  auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
  store->loadIfNeeded(progressHandler);
  store_ = store;
  synthesizer_ = std::make_shared<const LuxTtsSynthesizer>(std::move(store));
  logger().info("LuxTTS ready (variant: " + variant_ + ")");
}

// The caller must hold mutex_. synthesize() uses this and not englishG2p(), since std::mutex is
// not recursive and a second lock on the same thread would be undefined behaviour. If the
// constructor throws, g2p_ stays null and the next call tries again.
std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2pLocked() {
  if (!g2p_) g2p_ = std::make_shared<const LuxTtsG2p>();
  return g2p_;
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
  std::lock_guard lock(mutex_);
  return englishG2pLocked();
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const Path& promptAudio,
                                                std::string_view promptText, float speed,
                                                std::uint64_t seed, int maxRedraws) {
  std::lock_guard lock(mutex_);
  // Checked before the phonemizer is asked for, so an uninitialized manager fails without creating
  // one, and store_ is not null when the tokenizer is fetched.
  if (!store_) throw LuxTtsError::notInitialized();
  const auto g2p = englishG2pLocked();
  const LuxTtsTokenizer tokenizer = store_->tokenizer();
  const Ids ids = tokenizer.tokenIds(g2p->phonemize(text));
  const Ids promptIds = tokenizer.tokenIds(g2p->phonemize(promptText));
  // Pauses are allowed where the caller's own text has the marks, before normalization.
  return runSynthesis(ids, promptAudio, promptIds, seed, maxRedraws,
                      LuxTtsContinuation::pausePositions(text), speed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes,
                                                        const Path& promptAudio,
                                                        std::string_view promptPhonemes,
                                                        float speed, std::uint64_t seed,
                                                        int maxRedraws, int extraPauseAllowance) {
  std::lock_guard lock(mutex_);
  if (!store_) throw LuxTtsError::notInitialized();
  const LuxTtsTokenizer tokenizer = store_->tokenizer();
  // runSynthesis() takes the seed and redraws ahead of the speed, unlike the public calls. Numbers
  // convert implicitly, so swapped arguments would still compile.
  return runSynthesis(tokenizer.tokenIds(phonemes), promptAudio, tokenizer.tokenIds(promptPhonemes),
                      seed, maxRedraws, evenPausePositions(extraPauseAllowance), speed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const Ids& tokenIds,
                                                        const Path& promptAudio,
                                                        const Ids& promptTokenIds, float speed,
                                                        std::uint64_t seed, int maxRedraws,
                                                        int extraPauseAllowance) {
  // Nothing here touches store_, so the check for an initialized manager is left to
  // runSynthesis().
  std::lock_guard lock(mutex_);
  return runSynthesis(tokenIds, promptAudio, promptTokenIds, seed, maxRedraws,
                      evenPausePositions(extraPauseAllowance), speed);
}

// Each position is the middle of one of `count` equal parts of the range 0 to 1: a count of 4
// gives 0.125, 0.375, 0.625 and 0.875. For zero or less the loop does not run, so there is no
// division by zero.
std::vector<double> LuxTtsManager::evenPausePositions(int count) {
  std::vector<double> positions;
  for (int i = 0; i < count; ++i) positions.push_back((i + 0.5) / count);
  return positions;
}

// The shared end of the three synthesis calls. The caller must hold mutex_, which is not locked
// here.
LuxTtsSynthesisResult LuxTtsManager::runSynthesis(const Ids& tokenIds, const Path& promptAudio,
                                                  const Ids& promptTokenIds, std::uint64_t seed,
                                                  int maxRedraws,
                                                  std::vector<double> pausePositions, float speed) {
  if (!store_ || !synthesizer_) throw LuxTtsError::notInitialized();
  const auto store = store_;
  const auto synthesizer = synthesizer_;

  std::vector<float> prompt;
  try {
    prompt = AudioConverter::withSampleRate(C::melSampleRate, false).resampleAudioFile(promptAudio);
  } catch (const std::exception& error) {
    // Cancellation is rethrown unchanged so that callers can tell it from a bad clip; other
    // standard exceptions are wrapped with the file's path and reason.
    if (platform::isCancellation(error)) throw;
    throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                          errorDescription(error));
  }
  // This only warns: the clip is passed on uncut. A clip of exactly maxPromptSamples gives no
  // warning, and at 24 kHz one of 144 000 samples is logged as 6.0 s.
  if (prompt.size() > static_cast<std::size_t>(C::maxPromptSamples)) {
    logger().warning(
        "LuxTTS prompt is " +
        foundation::stringFormat("%.1f", static_cast<double>(prompt.size()) / C::melSampleRate) +
        " s; only the first " + "5.0" + " s condition the model while the whole " +
        "transcript sets the duration ratio \u2014 trim the clip and transcript to match");
  }
  const LuxTtsTokenizer tokenizer = store->tokenizer();

  LuxTtsContinuation::Request request;
  // The move takes the samples out of `prompt`, so the length check has to come before it.
  request.promptAudio = std::move(prompt);
  request.promptTokenIds = promptTokenIds;
  request.tokenIds = tokenIds;
  request.seed = seed;
  request.maxRedraws = maxRedraws;
  request.pausePositions = std::move(pausePositions);
  request.speed = speed;
  // The callback reads its ids, clip, seed and speed from `pass`, not from `request`, because a
  // pass may cover just one span of the text or be a re-draw. It borrows the local synthesizer by
  // reference and so must not outlive this call.
  return LuxTtsContinuation::run(
      request, tokenizer, [&](const LuxTtsContinuation::PassInput& pass) {
        return synthesizer->synthesize(pass.promptTokenIds, pass.tokenIds, pass.promptAudio,
                                       pass.seed, pass.speed);
      });
}

// The store is unloaded before its pointer is dropped, so a caller still holding it from store()
// keeps a valid object whose models are unloaded. With synthesizer_ null again, initialize() does
// its full work next time.
void LuxTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  if (store_) store_->unload();
  store_.reset();
  synthesizer_.reset();
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

std::shared_ptr<const LuxTtsSynthesizer> LuxTtsManager::synthesizer() const {
  std::lock_guard lock(mutex_);
  return synthesizer_;
}

// Unlike englishG2p() this creates nothing: the result is null until a text synthesis or
// englishG2p() has made the phonemizer.
std::shared_ptr<const LuxTtsG2p> LuxTtsManager::g2p() const {
  std::lock_guard lock(mutex_);
  return g2p_;
}

}  // namespace drovan
