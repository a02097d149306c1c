// The public transcription entries and the whole-signal paths.
#include <chrono>
#include <cmath>
#include <exception>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "Shared/Audio/AudioSourceFactory.h"
#include "avf/AVAudioFile.h"

namespace drovan {

namespace {

constexpr int maxModelSamples = ASRConstants::maxModelSamples;
constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;

// The shortest accepted input is 0.3 seconds: 4800 samples at a rate of 16000.
int minimumSamples(int sampleRate) {
  return static_cast<int>(static_cast<double>(sampleRate) * 0.3);
}

// Keeps a long transcription's progress run honest: finished on success, ended with the
// error on failure.
template <class Body>
ASRResult withProgressRun(ProgressEmitter& emitter, bool longInput, Body&& body) {
  if (longInput) emitter.ensureSession();
  try {
    ASRResult result = body();
    if (longInput) emitter.finishSession();
    return result;
  } catch (...) {
    // The session gets the error first, then the bare throw passes the same exception on to the
    // caller with its type intact.
    if (longInput) emitter.failSession(std::current_exception());
    throw;
  }
}

}  // namespace

ASRResult AsrManager::transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  // The public entries take the lock, and the helpers they call rely on it being held.
  Lock lock(mutex_);
  return transcribeSampleArray(std::move(samples), decoderState, language);
}

ASRResult AsrManager::transcribe(const avf::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  Lock lock(mutex_);
  return transcribeSampleArray(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  Lock lock(mutex_);
  if (config_.streamingEnabled) {
    double estimate;
    {
      // The inner scope ends this file object before either path below opens the audio again by
      // its path. The estimate comes from length and rates alone: 480000 frames at 48000 become
      // 160000 at 16000.
      avf::AVAudioFile file(url);
      estimate =
          std::ceil(static_cast<double>(config_.sampleRate) / file.processingFormat().sampleRate() *
                    static_cast<double>(file.length()));
    }
    // An estimate equal to the threshold still takes the in-memory path. The disk-backed path
    // leaves decoderState untouched.
    if (static_cast<double>(config_.streamingThreshold) < estimate)
      return transcribeDiskBackedLocked(url, language);
  }
  return transcribeSampleArray(audioConverter_.resampleAudioFile(url), decoderState, language);
}

// The decoder state is unnamed because this path neither reads nor updates it.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
  Lock lock(mutex_);
  return transcribeDiskBackedLocked(url, language);
}

ASRResult AsrManager::transcribeSampleArray(std::vector<float> samples,
                                            TdtDecoderState& decoderState,
                                            std::optional<Language> language) {
  // Taken before the samples are moved away. Exactly maxModelSamples still fits one window and
  // opens no progress run.
  const bool longInput = samples.size() > static_cast<std::size_t>(maxModelSamples);
  return withProgressRun(*progressEmitter_, longInput, [&] {
    return transcribeSamples(std::move(samples), decoderState, language);
  });
}

ASRResult AsrManager::transcribeSamples(std::vector<float> samples, TdtDecoderState& decoderState,
                                        std::optional<Language> language) {
  // Checked before the length, so a manager without models reports notInitialized even for audio
  // that is too short.
  if (!isAvailableLocked()) throw ASRError::notInitialized();
  if (static_cast<std::int64_t>(samples.size()) < minimumSamples(config_.sampleRate))
    throw ASRError::invalidAudioData();
  const auto startTime = std::chrono::steady_clock::now();
  // Kept because the vector is moved or padded below, while the result needs the real duration.
  const std::size_t count = samples.size();

  if (count > static_cast<std::size_t>(maxModelSamples)) {
    return transcribeLongSignal(std::make_shared<ArrayAudioSampleSource>(std::move(samples)),
                                static_cast<std::int64_t>(count), startTime, language);
  }

  int validLength = static_cast<int>(count);
  // Rounds up to whole encoder frames: with 1280 samples to a frame, 5000 samples become 5120.
  const std::size_t rounded = (count + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
  // If the rounded length would exceed the window, validLength stays at the real count.
  if (count < rounded && rounded <= static_cast<std::size_t>(maxModelSamples)) {
    samples.resize(rounded, 0.0f);
    validLength = static_cast<int>(rounded);
  }
  // Fills the fixed window with silence. validLength still tells the runner where the counted
  // audio ends.
  samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);

  DecodeRequest request;
  // A view of the local vector, which must not be resized from here until the decode returns.
  request.samples = samples;
  request.actualLength = validLength;
  request.isLastChunk = true;
  request.language = language;
  InferenceResult run = recoverEmptyDecodeLocked(request, decoderState);
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  // The duration comes from the unpadded count, so the added silence does not lengthen the result.
  return vocabulary_->assembleResult(decodedTokens(run.hypothesis, run.encoderSequenceLength),
                                     static_cast<double>(count) / config_.sampleRate,
                                     processingTime);
}

// The caller must hold the lock. Short files go through the window processing here as well, and
// their length decides only whether a progress run is opened.
ASRResult AsrManager::transcribeDiskBackedLocked(const std::filesystem::path& url,
                                                 std::optional<Language> language) {
  if (!isAvailableLocked()) throw ASRError::notInitialized();
  const auto startTime = std::chrono::steady_clock::now();
  AudioSourceFactory factory;
  auto made = factory.makeDiskBackedSource(url, config_.sampleRate);
  auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
  const std::int64_t n = source->sampleCount();
  if (n < minimumSamples(config_.sampleRate)) {
    // This exit lies before the try block, so it has to clean up the source itself.
    source->cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool longInput = n > maxModelSamples;
  if (longInput) progressEmitter_->ensureSession();
  try {
    ASRResult result = transcribeLongSignal(source, n, startTime, language);
    source->cleanup();
    if (longInput) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    // The source is cleaned up on failure too, before the error reaches the progress run and the
    // caller.
    source->cleanup();
    if (longInput) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

}  // namespace drovan
