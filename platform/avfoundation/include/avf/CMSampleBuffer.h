#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "avf/AVAudioPCMBuffer.h"
#include "avf/AudioTypes.h"

namespace avf {

// Status codes of the sample-buffer functions, as the platform numbers them.
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

// The format description of an audio sample buffer: its stream description.
struct CMAudioFormatDescription {
  AudioStreamBasicDescription streamDescription;
};

// A timed block of captured audio as live sources deliver it: a format description (which
// may be missing on a malformed buffer), a frame count, the sample bytes laid out as the
// description says (one block for interleaved audio, one per channel otherwise) and a
// presentation time in seconds.
class CMSampleBuffer {
 public:
  // The bytes must hold `numSamples` frames of the described layout; `planes` has one entry
  // per buffer of that layout. Throws AVError(invalidBuffer) otherwise.
  CMSampleBuffer(std::optional<CMAudioFormatDescription> format, std::size_t numSamples,
                 std::vector<std::vector<std::byte>> planes, double presentationTimeSeconds = 0);

  // Copies a PCM buffer's valid frames, with a description of its format.
  static CMSampleBuffer fromPCMBuffer(const AVAudioPCMBuffer& buffer,
                                      double presentationTimeSeconds = 0);

  const std::optional<CMAudioFormatDescription>& formatDescription() const { return format_; }
  std::size_t numSamples() const { return numSamples_; }
  double presentationTimeSeconds() const { return presentationTime_; }
  const std::vector<std::vector<std::byte>>& planes() const { return planes_; }

 private:
  std::optional<CMAudioFormatDescription> format_;
  std::size_t numSamples_;
  std::vector<std::vector<std::byte>> planes_;
  double presentationTime_;
};

// The platform's accessors, for code written against them.
const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription* description);
long CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer);
// Copies `frameCount` frames from `frameOffset` into the buffer list (whose buffers must
// match the sample buffer's layout and be large enough). 0 on success.
OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer,
                                                      std::int32_t frameOffset,
                                                      std::int32_t frameCount,
                                                      AudioBufferList& list);

}  // namespace avf
