#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "avf/AVAudioFormat.h"
#include "avf/AudioTypes.h"

namespace avf {

// Audio samples in a fixed format: room for `frameCapacity` frames, of which the first
// `frameLength` are valid. Channel data follow the format: one plane per channel when
// non-interleaved, a single interleaved plane otherwise. The typed accessors give the planes
// only for their own sample type and nothing for the others.
class AVAudioPCMBuffer {
 public:
  // Throws AVError(invalidBuffer) when the capacity is 0 or the storage would be too large.
  AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);
  // Null where the constructor would throw.
  static std::unique_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format,
                                                AVAudioFrameCount frameCapacity);

  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const AVAudioFormat& format() const { return format_; }
  AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
  AVAudioFrameCount frameLength() const { return frameLength_; }
  // Throws AVError(invalidBuffer) when the length exceeds the capacity.
  void setFrameLength(AVAudioFrameCount length);

  // Planes by sample type (null for any other type).
  float* const* floatChannelData() const;
  std::int16_t* const* int16ChannelData() const;
  std::int32_t* const* int32ChannelData() const;
  double* const* doubleChannelData() const;
  // Samples between consecutive frames of one channel: the channel count when interleaved.
  std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  // The planes as the platform's buffer list: byte sizes cover `frameLength` frames.
  const AudioBufferList& audioBufferList() const;
  // Byte sizes cover the full capacity, for writing into.
  AudioBufferList& mutableAudioBufferList();

 private:
  AVAudioFormat format_;
  AVAudioFrameCount frameCapacity_;
  AVAudioFrameCount frameLength_ = 0;
  std::unique_ptr<std::byte[], void (*)(std::byte*)> storage_;
  std::vector<void*> planes_;
  mutable AudioBufferList list_;
};

}  // namespace avf
