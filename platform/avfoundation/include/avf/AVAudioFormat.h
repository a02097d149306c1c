#pragma once

#include <optional>
#include <string>

#include "avf/AudioTypes.h"

namespace avf {

// A PCM sample layout: common format, rate, channel count and interleaving. Two formats
// are equal when those four agree.
class AVAudioFormat {
 public:
  // Throws AVError(invalidFormat) where `make` gives nothing.
  AVAudioFormat(AVAudioCommonFormat format, double sampleRate, AVAudioChannelCount channels,
                bool interleaved);
  // The platform's "standard" format: 32-bit float, non-interleaved.
  AVAudioFormat(double sampleRate, AVAudioChannelCount channels);

  // Nothing when the rate is not a positive finite number, the channel count is 0 or above
  // kMaxChannels, or the common format is otherFormat.
  static std::optional<AVAudioFormat> make(AVAudioCommonFormat format, double sampleRate,
                                           AVAudioChannelCount channels, bool interleaved);
  // Linear PCM only: float 32/64 or signed integer 16/32 bits, little-endian, packed.
  static std::optional<AVAudioFormat> make(const AudioStreamBasicDescription& description);

  static constexpr AVAudioChannelCount kMaxChannels = 64;

  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  AVAudioChannelCount channelCount() const { return channelCount_; }
  bool isInterleaved() const { return interleaved_; }
  // 32-bit float and non-interleaved.
  bool isStandard() const;
  // Bytes of one sample of one channel.
  std::uint32_t bytesPerSample() const;
  AudioStreamBasicDescription streamDescription() const;
  // "2 ch, 44100 Hz, Float32, deinterleaved"
  std::string description() const;

  friend bool operator==(const AVAudioFormat& a, const AVAudioFormat& b) {
    return a.commonFormat_ == b.commonFormat_ && a.sampleRate_ == b.sampleRate_ &&
           a.channelCount_ == b.channelCount_ && a.interleaved_ == b.interleaved_;
  }

 private:
  struct Unchecked {};
  AVAudioFormat(Unchecked, AVAudioCommonFormat format, double sampleRate,
                AVAudioChannelCount channels, bool interleaved);

  AVAudioCommonFormat commonFormat_;
  double sampleRate_;
  AVAudioChannelCount channelCount_;
  bool interleaved_;
};

}  // namespace avf
