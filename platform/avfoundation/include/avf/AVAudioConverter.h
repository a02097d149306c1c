#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "avf/AVError.h"
#include "avf/AudioTypes.h"

namespace avf {

enum class AVAudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AVAudioConverterOutputStatus {
  haveData = 0,
  inputRanDry = 1,
  endOfStream = 2,
  error = 3
};

// The pull callback: asked for about `packetCount` frames, it sets the status and returns a
// buffer in the converter's input format when it has data (any number of frames), or null.
// The buffer must stay valid until the callback is called again or `convert` returns.
using AVAudioConverterInputBlock = std::function<const AVAudioPCMBuffer*(
    AVAudioPacketCount packetCount, AVAudioConverterInputStatus& status)>;

// Sample-rate converter algorithm names and quality levels, as the platform spells them.
inline const std::string AVSampleRateConverterAlgorithm_Normal =
    "AVSampleRateConverterAlgorithm_Normal";
inline const std::string AVSampleRateConverterAlgorithm_Mastering =
    "AVSampleRateConverterAlgorithm_Mastering";
inline const std::string AVSampleRateConverterAlgorithm_MinimumPhase =
    "AVSampleRateConverterAlgorithm_MinimumPhase";
enum AVAudioQuality : int {
  AVAudioQualityMin = 0,
  AVAudioQualityLow = 0x20,
  AVAudioQualityMedium = 0x40,
  AVAudioQualityHigh = 0x60,
  AVAudioQualityMax = 0x7F,
};

// Converts PCM audio between formats: sample type, interleaving, channel count and rate.
//
// Channels, with `downmix` off (the default): to fewer channels keeps the first ones (so
// stereo to mono keeps the left channel); mono to more channels copies it into each; more
// channels from several leaves the added ones silent. With `downmix` on, conversion to mono
// averages all channels.
//
// Rates go through the SoX resampler; the quality setting picks its filter (the maximum,
// or the Mastering algorithm at high quality or above, uses its very-high-quality filter).
// After the input reports end of stream, the converter delivers the resampler's tail and
// then reports end of stream until `reset()`.
class AVAudioConverter {
 public:
  // Throws AVError(conversionFailed) where `make` gives nothing.
  AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to);
  // Null when the two formats cannot be converted (a rate ratio beyond 1:256 either way).
  static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to);
  ~AVAudioConverter();
  AVAudioConverter(const AVAudioConverter&) = delete;
  AVAudioConverter& operator=(const AVAudioConverter&) = delete;

  const AVAudioFormat& inputFormat() const;
  const AVAudioFormat& outputFormat() const;

  // Settings take effect from the next conversion after construction or `reset()`.
  std::string sampleRateConverterAlgorithm = AVSampleRateConverterAlgorithm_Normal;
  int sampleRateConverterQuality = AVAudioQualityHigh;
  bool downmix = false;

  // Forgets buffered input and the end of stream, so that a new stream can be converted.
  void reset();

  // Fills `output` (in the output format) from its start, pulling input as needed; sets its
  // frame length. haveData: the buffer is full; inputRanDry: the callback had no data now;
  // endOfStream: everything is out (the buffer may still hold the last frames); error: the
  // conversion could not go on, with the reason in `outError` when given.
  AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& output, std::optional<AVError>* outError,
                                       const AVAudioConverterInputBlock& input);

  // One buffer in, one out, for converters that do not change the rate. Throws AVError.
  void convert(AVAudioPCMBuffer& output, const AVAudioPCMBuffer& input);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace avf
