#pragma once

#include <cstdint>
#include <vector>

// Plain audio value types shared by the formats, buffers, files and sample buffers.
namespace avf {

using AVAudioFrameCount = std::uint32_t;
using AVAudioFramePosition = std::int64_t;
using AVAudioPacketCount = std::uint32_t;
using AVAudioChannelCount = std::uint32_t;
using OSStatus = std::int32_t;

// The sample layouts a format can name. Raw values are the platform's.
enum class AVAudioCommonFormat : int {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4,
};

// A linear-PCM stream description, field for field as the platform's.
constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;  // per channel buffer: one channel when non-interleaved
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};

// One contiguous block of sample bytes: a channel of non-interleaved audio, or all channels
// of interleaved audio.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

struct AudioBufferList {
  std::vector<AudioBuffer> mBuffers;
};

}  // namespace avf
