#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Audio/AudioConverterError.h"
#include "Shared/Logging/AppLogger.h"
#include "avf/AVAudioFile.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "avf/CMSampleBuffer.h"

namespace drovan {

// Turns audio of any decodable layout into one array of 32-bit float samples in the target
// format (by default 16 kHz mono). Files and arrays always give mono at the target rate
// (files keep their first channel); buffers give the target's first channel (buffers of 3
// or more channels are averaged). Holds only immutable fields, so one converter may serve
// several threads; every call owns its platform converter and buffers.
//
// Failures: the platform's AVError for opening or reading a file (a read that fails
// part-way through fails the whole conversion), AudioConverterError otherwise.
class AudioConverter {
 public:
  static constexpr avf::AVAudioFrameCount kMaxFramesPerPass = 1048576;

  // No target: 32-bit float, 16 000 Hz, 1 channel, non-interleaved.
  explicit AudioConverter(std::optional<avf::AVAudioFormat> targetFormat = std::nullopt,
                          bool debug = false);
  // 32-bit float mono non-interleaved at `sampleRate`.
  static AudioConverter withSampleRate(double sampleRate, bool debug = false);

  const avf::AVAudioFormat& targetFormat() const { return targetFormat_; }
  const AppLogger& logger() const { return logger_; }

  std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  std::vector<float> resampleBuffer(const avf::AVAudioPCMBuffer& buffer) const;
  std::vector<float> resampleSampleBuffer(const avf::CMSampleBuffer& sampleBuffer) const;
  std::unique_ptr<avf::AVAudioPCMBuffer> extractAVAudioPCMBuffer(
      const avf::CMSampleBuffer& sampleBuffer) const;

  bool isTargetFormat(const avf::AVAudioFormat& format) const { return format == targetFormat_; }
  // Channel 0 of a float buffer's valid frames; empty without float data or frames.
  static std::vector<float> extractFloatSamples(const avf::AVAudioPCMBuffer& buffer);
  // One buffer to `format`; 3 or more channels are averaged and linearly interpolated.
  std::vector<float> convertBuffer(
      const avf::AVAudioPCMBuffer& buffer, const avf::AVAudioFormat& format,
      avf::AVAudioFrameCount maxFramesPerPass = kMaxFramesPerPass) const;

 private:
  std::vector<float> manualResample(const avf::AVAudioPCMBuffer& buffer,
                                    const avf::AVAudioFormat& format) const;
  // One file block as mono float samples at the block's own rate.
  static std::vector<float> monoSamples(const avf::AVAudioPCMBuffer& block);

  AppLogger logger_;
  avf::AVAudioFormat targetFormat_;
  bool debug_;
};

}  // namespace drovan
