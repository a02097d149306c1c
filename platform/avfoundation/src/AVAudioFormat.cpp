/*
 * Checks linear PCM formats and converts them to and from AudioStreamBasicDescription. The
 * throwing constructors and both make functions share one validity test, the four-argument make:
 * the constructors turn its empty result into an AVError, and the stream-description make first
 * maps flags and bit depth to a sample type, then calls it. Frame sizes come from bytesPerSample
 * both when a description is read and when one is written, so a format survives the round trip.
 */
#include "avf/AVAudioFormat.h"

#include <cmath>
#include <sstream>

#include "avf/AVError.h"

namespace avf {

// Stores the values untested. The four-argument make builds its result through here, because the
// checking constructor calls make and the two would otherwise recurse without end.
AVAudioFormat::AVAudioFormat(Unchecked, AVAudioCommonFormat format, double sampleRate,
                             AVAudioChannelCount channels, bool interleaved)
    : commonFormat_(format),
      sampleRate_(sampleRate),
      channelCount_(channels),
      interleaved_(interleaved) {}

// Fills the members first, then calls make purely as a test and drops its result. Zero channels at
// 48000 Hz throws "Invalid audio format: 0 channels at 48000 Hz".
AVAudioFormat::AVAudioFormat(AVAudioCommonFormat format, double sampleRate,
                             AVAudioChannelCount channels, bool interleaved)
    : AVAudioFormat(Unchecked{}, format, sampleRate, channels, interleaved) {
  if (!make(format, sampleRate, channels, interleaved)) {
    std::ostringstream text;
    text << "Invalid audio format: " << channels << " channels at " << sampleRate << " Hz";
    throw AVError(AVError::Code::invalidFormat, text.str());
  }
}

// Yields the layout isStandard tests for: Float32, one plane per channel.
AVAudioFormat::AVAudioFormat(double sampleRate, AVAudioChannelCount channels)
    : AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false) {}

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat format, double sampleRate,
                                                 AVAudioChannelCount channels, bool interleaved) {
  // NaN compares false with every number, so the sign test alone would let it through; infinity
  // would pass as well.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channels == 0 || channels > kMaxChannels) return std::nullopt;
  switch (format) {
    case AVAudioCommonFormat::pcmFormatFloat32:
    case AVAudioCommonFormat::pcmFormatFloat64:
    case AVAudioCommonFormat::pcmFormatInt16:
    case AVAudioCommonFormat::pcmFormatInt32:
      break;
    // otherFormat ends here, which the stream-description overload relies on to refuse sample
    // types it can't map.
    default:
      return std::nullopt;
  }
  return AVAudioFormat(Unchecked{}, format, sampleRate, channels, interleaved);
}

std::optional<AVAudioFormat> AVAudioFormat::make(const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  // streamDescription never writes this flag, so accepting big-endian data would lose its byte
  // order.
  if (d.mFormatFlags & kAudioFormatFlagIsBigEndian) return std::nullopt;
  // Zero is taken as left unset, like a zero mBytesPerFrame below.
  if (d.mFramesPerPacket != 1 && d.mFramesPerPacket != 0) return std::nullopt;
  const bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  const bool interleaved = !(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  // Stays otherFormat for combinations that match no case, such as 24-bit or unsigned integers,
  // and make then returns empty.
  AVAudioCommonFormat format = AVAudioCommonFormat::otherFormat;
  if (isFloat && d.mBitsPerChannel == 32) format = AVAudioCommonFormat::pcmFormatFloat32;
  if (isFloat && d.mBitsPerChannel == 64) format = AVAudioCommonFormat::pcmFormatFloat64;
  if (!isFloat && (d.mFormatFlags & kAudioFormatFlagIsSignedInteger)) {
    if (d.mBitsPerChannel == 16) format = AVAudioCommonFormat::pcmFormatInt16;
    if (d.mBitsPerChannel == 32) format = AVAudioCommonFormat::pcmFormatInt32;
  }
  auto result = make(format, d.mSampleRate, d.mChannelsPerFrame, interleaved);
  if (!result) return std::nullopt;
  // The byte sizes must describe packed samples of that layout.
  const std::uint32_t frameBytes =
      result->bytesPerSample() * (interleaved ? d.mChannelsPerFrame : 1u);
  // Interleaved Int16 stereo must give 2 * 2 = 4 bytes. Int16 mono stored in 4-byte slots is
  // refused, as 4 differs from 2.
  if (d.mBytesPerFrame != 0 && d.mBytesPerFrame != frameBytes) return std::nullopt;
  return result;
}

bool AVAudioFormat::isStandard() const {
  return commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 && !interleaved_;
}

// Returns 0 for a sample type without a known size; AVAudioPCMBuffer refuses to allocate when its
// plane size comes out as 0.
std::uint32_t AVAudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case AVAudioCommonFormat::pcmFormatFloat32:
      return 4;
    case AVAudioCommonFormat::pcmFormatFloat64:
      return 8;
    case AVAudioCommonFormat::pcmFormatInt16:
      return 2;
    case AVAudioCommonFormat::pcmFormatInt32:
      return 4;
    default:
      return 0;
  }
}

AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
  AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate_;
  d.mFormatID = kAudioFormatLinearPCM;
  const bool isFloat = commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 ||
                       commonFormat_ == AVAudioCommonFormat::pcmFormatFloat64;
  d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                   kAudioFormatFlagIsPacked |
                   (interleaved_ ? 0u : kAudioFormatFlagIsNonInterleaved);
  d.mChannelsPerFrame = channelCount_;
  d.mBitsPerChannel = bytesPerSample() * 8;
  d.mFramesPerPacket = 1;
  // A frame covers one plane only: Float32 stereo gives 4 * 2 = 8 bytes interleaved, but 4
  // deinterleaved.
  d.mBytesPerFrame = bytesPerSample() * (interleaved_ ? channelCount_ : 1u);
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

std::string AVAudioFormat::description() const {
  const char* name = "Other";
  switch (commonFormat_) {
    case AVAudioCommonFormat::pcmFormatFloat32:
      name = "Float32";
      break;
    case AVAudioCommonFormat::pcmFormatFloat64:
      name = "Float64";
      break;
    case AVAudioCommonFormat::pcmFormatInt16:
      name = "Int16";
      break;
    case AVAudioCommonFormat::pcmFormatInt32:
      name = "Int32";
      break;
    default:
      break;
  }
  std::ostringstream text;
  // Seventeen significant digits tell any two doubles apart; with the default six, 44117.647 would
  // print as 44117.6.
  text.precision(17);
  text << channelCount_ << " ch, " << sampleRate_ << " Hz, " << name << ", "
       << (interleaved_ ? "interleaved" : "deinterleaved");
  return text.str();
}

}  // namespace avf
