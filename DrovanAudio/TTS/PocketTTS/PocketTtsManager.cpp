/*
 * Front end for speech synthesis and voice cloning that fills in defaults, checks readiness and
 * hands the work to the model store and the synthesizer. initialize() must succeed before any
 * synthesis or session call; otherwise those throw modelNotFound. Cloning, saving and loading
 * voices do not look at that flag. The mutex covers the ready flag and the default voice, and is
 * released before any model work starts, so long syntheses do not block isAvailable() or
 * setDefaultVoice().
 */
#include "TTS/PocketTTS/PocketTtsManager.h"

#include <utility>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace S = PocketTtsSynthesizer;

// The language goes both to the store, which loads the pack, and to language_, which picks the
// default temperature and is passed to the synthesizer. The two must stay the same.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<Path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement,
                                   PocketTtsComputeUnits computeUnits)
    : logger_("PocketTtsManager"),
      modelStore_(language, std::move(directory), precision, placement, std::move(computeUnits)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize() {
  // Loading runs without the lock, so isAvailable() can answer false in the meantime. If it
  // throws, the flag keeps its earlier value.
  modelStore_.loadIfNeeded();
  if (!modelStore_.isLoaded()) {
    throw PocketTTSError::modelNotFound("PocketTTS model store did not load");
  }
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

// Only lowers the flag; the model store is not touched. New synthesis calls throw until
// initialize() runs again, while a call already past its check carries on.
void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

// Only a missing temperature is replaced, so an explicit 0 is kept. The default depends on the
// language pack.
float PocketTtsManager::resolvedTemperature(std::optional<float> temperature) const {
  return temperature.value_or(PocketTtsLanguages::defaultTemperature(language_));
}

void PocketTtsManager::checkInitialized() const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Resolves the voice name for one call. A given name is returned as it is, even if empty; only an
// absent one falls back to the default.
std::string PocketTtsManager::checkedVoice(const std::optional<std::string>& voice) const {
  checkInitialized();
  if (voice) return *voice;
  // checkInitialized() has released the mutex by now, so it is not locked twice. Returning a copy
  // means a later setDefaultVoice() cannot change the voice of a call in progress.
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text,
                                                       const std::optional<std::string>& voice,
                                                       std::optional<float> temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
  // Runs the full detailed synthesis and keeps just the audio bytes.
  return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

S::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                        const std::optional<std::string>& voice,
                                                        std::optional<float> temperature,
                                                        bool deEss,
                                                        std::int64_t maxTokensPerChunk) {
  const float resolved = resolvedTemperature(temperature);
  const auto name = checkedVoice(voice);
  return S::synthesize(modelStore_, text, name, resolved, std::nullopt, deEss, maxTokensPerChunk,
                       language_);
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text,
                                                       const PocketTtsVoiceData& voiceData,
                                                       std::optional<float> temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
  const float resolved = resolvedTemperature(temperature);
  // With the voice data supplied there is no name to resolve, so the readiness check has to be
  // made explicitly.
  checkInitialized();
  return S::synthesize(modelStore_, text, voiceData, resolved, std::nullopt, deEss,
                       maxTokensPerChunk, language_)
      .audio;
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(
    std::string_view text, const std::optional<std::string>& voice,
    std::optional<float> temperature, std::int64_t maxTokensPerChunk) {
  const float resolved = resolvedTemperature(temperature);
  const auto name = checkedVoice(voice);
  // The voice is fetched before the stream is created, so a failure to get it reaches the caller
  // here and not while frames are being read.
  const auto voiceData = modelStore_.voiceData(name);
  return S::synthesizeStreaming(modelStore_, text, voiceData, resolved, std::nullopt,
                                maxTokensPerChunk, language_);
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(
    std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
    std::int64_t maxTokensPerChunk) {
  const float resolved = resolvedTemperature(temperature);
  checkInitialized();
  return S::synthesizeStreaming(modelStore_, text, voiceData, resolved, std::nullopt,
                                maxTokensPerChunk, language_);
}

// Unlike the one-shot and streaming calls, sessions let the caller choose the seed.
std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(
    const std::optional<std::string>& voice, std::optional<float> temperature,
    std::optional<std::uint64_t> seed) {
  const float resolved = resolvedTemperature(temperature);
  const auto name = checkedVoice(voice);
  const auto voiceData = modelStore_.voiceData(name);
  return S::makeSession(modelStore_, voiceData, resolved, seed, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
  const float resolved = resolvedTemperature(temperature);
  checkInitialized();
  return S::makeSession(modelStore_, voiceData, resolved, seed, language_);
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const Path& outputURL,
                                        const std::optional<std::string>& voice,
                                        std::optional<float> temperature, bool deEss,
                                        std::int64_t maxTokensPerChunk) {
  const float resolved = resolvedTemperature(temperature);
  // Synthesis finishes before the file is touched, so a failure here leaves an existing output
  // file as it was. The temperature is already resolved and passes through the second resolution
  // unchanged.
  const auto audio = synthesize(text, voice, resolved, deEss, maxTokensPerChunk);
  foundation::FileManager::writeAtomically(
      outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  // Logs the file name without its directory.
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() { return modelStore_.isMimiEncoderAvailable(); }

// The encoder is loaded on demand before it is used, so this class does not require initialize()
// first. The overload for samples follows the same order.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const Path& audioFile) {
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const Path& audioFile,
                                                      const Path& destination) {
  // The voice is returned only once it has been saved; if saving throws, the caller does not
  // receive it and must clone again.
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, destination);
  return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const Path& destination) {
  PocketTtsVoiceCloner::saveVoice(voice, destination);
}

// Needs no loaded model. The result can be passed to the overloads that take voice data.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const Path& file) {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace drovan
