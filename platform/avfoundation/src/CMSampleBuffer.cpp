/*
 * Holds audio bytes plane by plane with an optional format, and copies ranges of frames out into a
 * caller's AudioBufferList. The constructor checks the planes against the stream description, and
 * the copy function relies on that when it offsets into them without testing their length. Both
 * measure frames through layoutOf, so they agree on the layout. Construction reports a mismatch by
 * throwing AVError, the copy by returning a status.
 */
#include "avf/CMSampleBuffer.h"

#include <cstring>
#include <string>

#include "avf/AVError.h"

namespace avf {
namespace {

// Bytes of one frame within one plane, and the plane count, of a stream description.
bool layoutOf(const AudioStreamBasicDescription& d, std::size_t& frameBytes, std::size_t& planes) {
  // Sample sizes that aren't whole bytes, such as 12 or 20 bits, are refused because the fallback
  // below divides by 8.
  if (d.mChannelsPerFrame == 0 || d.mBitsPerChannel == 0 || d.mBitsPerChannel % 8 != 0)
    return false;
  const bool nonInterleaved = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  planes = nonInterleaved ? d.mChannelsPerFrame : 1;
  // A stated frame size wins, which allows for padded samples. Otherwise 16-bit stereo gives 2 * 2
  // = 4 bytes interleaved, or 2 per plane.
  frameBytes = d.mBytesPerFrame
                   ? d.mBytesPerFrame
                   : (d.mBitsPerChannel / 8) * (nonInterleaved ? 1 : d.mChannelsPerFrame);
  return frameBytes > 0;
}

}  // namespace

CMSampleBuffer::CMSampleBuffer(std::optional<CMAudioFormatDescription> format,
                               std::size_t numSamples, std::vector<std::vector<std::byte>> planes,
                               double presentationTimeSeconds)
    : format_(std::move(format)),
      numSamples_(numSamples),
      planes_(std::move(planes)),
      presentationTime_(presentationTimeSeconds) {
  // Without a format there is no frame size to check against, so the count and planes are kept as
  // given; the copy function refuses such a buffer.
  if (!format_) return;
  std::size_t frameBytes = 0, planeCount = 0;
  if (!layoutOf(format_->streamDescription, frameBytes, planeCount))
    throw AVError(AVError::Code::invalidBuffer,
                  "The sample buffer's stream description is invalid");
  // Reads the member, since the planes parameter has already been moved from.
  if (planes_.size() != planeCount)
    throw AVError(AVError::Code::invalidBuffer,
                  "The sample buffer needs " + std::to_string(planeCount) + " data blocks, not " +
                      std::to_string(planes_.size()));
  for (const auto& p : planes_)
    if (p.size() < numSamples_ * frameBytes)
      throw AVError(AVError::Code::invalidBuffer, "The sample buffer's data is shorter than its " +
                                                      std::to_string(numSamples_) + " frames");
}

CMSampleBuffer CMSampleBuffer::fromPCMBuffer(const AVAudioPCMBuffer& buffer,
                                             double presentationTimeSeconds) {
  // This list is sized by frame length, so unused capacity and alignment padding are left behind.
  const AudioBufferList& list = buffer.audioBufferList();
  std::vector<std::vector<std::byte>> planes;
  for (const AudioBuffer& b : list.mBuffers) {
    const auto* bytes = static_cast<const std::byte*>(b.mData);
    // Copies the bytes, so the result does not depend on the PCM buffer staying alive.
    planes.emplace_back(bytes, bytes + b.mDataByteSize);
  }
  return CMSampleBuffer(CMAudioFormatDescription{buffer.format().streamDescription()},
                        buffer.frameLength(), std::move(planes), presentationTimeSeconds);
}

const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer) {
  return buffer.formatDescription() ? &*buffer.formatDescription() : nullptr;
}

// Passes null through, so it can be chained onto CMSampleBufferGetFormatDescription without a test
// in between.
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription* description) {
  return description ? &description->streamDescription : nullptr;
}

long CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer) {
  return static_cast<long>(buffer.numSamples());
}

OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer,
                                                      std::int32_t frameOffset,
                                                      std::int32_t frameCount,
                                                      AudioBufferList& list) {
  if (!buffer.formatDescription()) return kCMSampleBufferError_RequiredParameterMissing;
  std::size_t frameBytes = 0, planeCount = 0;
  if (!layoutOf(buffer.formatDescription()->streamDescription, frameBytes, planeCount))
    return kCMSampleBufferError_InvalidMediaFormat;
  // Negative values are ruled out before the casts, which would turn them into huge sizes. The
  // range may end exactly at the last frame: offset 900 with count 124 fits 1024 samples.
  if (frameOffset < 0 || frameCount < 0 ||
      static_cast<std::size_t>(frameOffset) + static_cast<std::size_t>(frameCount) >
          buffer.numSamples())
    return kCMSampleBufferError_ArrayTooSmall;
  // No conversion between layouts takes place, so the list needs as many buffers as there are
  // planes.
  if (list.mBuffers.size() != planeCount) return kCMSampleBufferError_ArrayTooSmall;
  const std::size_t bytes = static_cast<std::size_t>(frameCount) * frameBytes;
  for (std::size_t p = 0; p < planeCount; ++p) {
    // Tested plane by plane, so when a later plane fails, the earlier ones have already been
    // written.
    if (!list.mBuffers[p].mData || list.mBuffers[p].mDataByteSize < bytes)
      return kCMSampleBufferError_ArrayTooSmall;
    std::memcpy(list.mBuffers[p].mData,
                buffer.planes()[p].data() + static_cast<std::size_t>(frameOffset) * frameBytes,
                bytes);
    // The size goes in as room available and comes out as bytes written. Reusing the list for a
    // longer copy means restoring it first, as mutableAudioBufferList does.
    list.mBuffers[p].mDataByteSize = static_cast<std::uint32_t>(bytes);
  }
  return 0;
}

}  // namespace avf
