#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "Shared/Audio/AudioSourceError.h"
#include "Shared/Audio/DiskBackedAudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Makes disk-backed sample sources from audio files: a 16-bit PCM mono WAV file already at
// the wanted rate is mapped where it lies; anything else is decoded, converted to mono float
// at the wanted rate and streamed into a temporary ".raw" file, which is then mapped. Every
// failure is an AudioSourceError; a failed conversion leaves no temporary file behind.
class AudioSourceFactory {
 public:
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
  };

  AudioSourceFactory();

  Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

  // Where a WAV image's 16-bit mono samples at `sampleRate` start and how many there are;
  // nothing when the layout is anything else.
  struct WavLayout {
    std::size_t dataOffset;
    std::int64_t sampleCount;
  };
  static std::optional<WavLayout> pcm16MonoLayout(std::span<const std::uint8_t> bytes,
                                                  int sampleRate);

  const AppLogger& logger() const { return logger_; }

 private:
  Result makeStreamingSource(const std::filesystem::path& url, int targetSampleRate,
                             std::chrono::steady_clock::time_point start) const;
  AppLogger logger_;
};

}  // namespace drovan
