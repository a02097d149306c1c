/*
 * Allocates zeroed sample memory as one block cut into planes: one per channel when deinterleaved,
 * a single one when interleaved. The typed accessors hand out the plane pointers only when the
 * sample type matches. Both buffer-list functions refill the same list_ member, so a later call to
 * either overwrites the sizes set by the earlier one; the const one measures by frame length, the
 * mutable one by capacity. After writing through the mutable list, a caller must call
 * setFrameLength, since the length is not taken from the list.
 */
#include "avf/AVAudioPCMBuffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "avf/AVError.h"

namespace avf {
namespace {

// Planes start on 64-byte boundaries so the vector routines see aligned rows.
constexpr std::size_t kAlignment = 64;
constexpr std::size_t kMaxBytes = std::size_t{1} << 34;  // 16 GiB: anything larger is a bug

// Maps 1 to 64, 64 to 64 and 65 to 128. Zero stays zero, which the constructor uses to spot an
// unusable format.
std::size_t roundUp(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Memory from std::aligned_alloc has to go back through std::free, not delete.
void freeStorage(std::byte* p) { std::free(p); }

}  // namespace

// Turns only AVError into null; other exceptions, such as std::bad_alloc from make_unique, still
// reach the caller.
std::unique_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format,
                                                         AVAudioFrameCount frameCapacity) {
  try {
    return std::make_unique<AVAudioPCMBuffer>(format, frameCapacity);
  } catch (const AVError&) {
    return nullptr;
  }
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity), storage_(nullptr, freeStorage) {
  if (frameCapacity == 0)
    throw AVError(AVError::Code::invalidBuffer,
                  "A PCM buffer needs a capacity of at least 1 frame");
  const std::size_t planeCount = format.isInterleaved() ? 1 : format.channelCount();
  // The cast comes before the multiplication so that the product is formed in std::size_t.
  const std::size_t samplesPerPlane = static_cast<std::size_t>(frameCapacity) *
                                      (format.isInterleaved() ? format.channelCount() : 1);
  // 1000 deinterleaved Float32 frames take 4000 bytes, rounded up to 4032, so a stereo buffer
  // takes 8064 in all.
  const std::size_t planeBytes = roundUp(samplesPerPlane * format.bytesPerSample());
  // Dividing the limit instead of multiplying the plane size keeps the test itself from
  // overflowing.
  if (planeBytes == 0 || planeBytes > kMaxBytes / planeCount)
    throw AVError(AVError::Code::invalidBuffer,
                  "Cannot allocate a PCM buffer of " + std::to_string(frameCapacity) + " frames");
  void* memory = std::aligned_alloc(kAlignment, planeBytes * planeCount);
  if (!memory)
    throw AVError(AVError::Code::invalidBuffer,
                  "Cannot allocate a PCM buffer of " + std::to_string(frameCapacity) + " frames");
  std::memset(memory, 0, planeBytes * planeCount);
  // storage_ takes ownership before push_back, which may throw, so the block is still freed in
  // that case.
  storage_.reset(static_cast<std::byte*>(memory));
  for (std::size_t p = 0; p < planeCount; ++p) planes_.push_back(storage_.get() + p * planeBytes);
  list_.mBuffers.resize(planeCount);
}

// Changes only the count: samples stay as they are, and a list fetched earlier keeps its old sizes
// until it is fetched again.
void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount length) {
  if (length > frameCapacity_)
    throw AVError(AVError::Code::invalidBuffer, "Frame length " + std::to_string(length) +
                                                    " exceeds the buffer capacity of " +
                                                    std::to_string(frameCapacity_) + " frames");
  frameLength_ = length;
}

// Interleaved buffers have a single pointer here, with the channels alternating behind it, so only
// index 0 is valid for them.
float* const* AVAudioPCMBuffer::floatChannelData() const {
  if (format_.commonFormat() != AVAudioCommonFormat::pcmFormatFloat32) return nullptr;
  return reinterpret_cast<float* const*>(planes_.data());
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
  if (format_.commonFormat() != AVAudioCommonFormat::pcmFormatInt16) return nullptr;
  return reinterpret_cast<std::int16_t* const*>(planes_.data());
}

std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
  if (format_.commonFormat() != AVAudioCommonFormat::pcmFormatInt32) return nullptr;
  return reinterpret_cast<std::int32_t* const*>(planes_.data());
}

double* const* AVAudioPCMBuffer::doubleChannelData() const {
  if (format_.commonFormat() != AVAudioCommonFormat::pcmFormatFloat64) return nullptr;
  return reinterpret_cast<double* const*>(planes_.data());
}

const AudioBufferList& AVAudioPCMBuffer::audioBufferList() const {
  const std::uint32_t perPlane = format_.isInterleaved() ? format_.channelCount() : 1;
  for (std::size_t p = 0; p < planes_.size(); ++p) {
    list_.mBuffers[p].mNumberChannels = perPlane;
    // With 100 of 1024 frames set, each Float32 plane of a deinterleaved buffer reports 400 bytes.
    list_.mBuffers[p].mDataByteSize = frameLength_ * perPlane * format_.bytesPerSample();
    list_.mBuffers[p].mData = planes_[p];
  }
  return list_;
}

AudioBufferList& AVAudioPCMBuffer::mutableAudioBufferList() {
  const std::uint32_t perPlane = format_.isInterleaved() ? format_.channelCount() : 1;
  for (std::size_t p = 0; p < planes_.size(); ++p) {
    list_.mBuffers[p].mNumberChannels = perPlane;
    // Reports the whole capacity as room to write: 1024 interleaved Int16 stereo frames give 1024
    // * 2 * 2 = 4096 bytes. Sizes a callee has lowered are reset on the next call.
    list_.mBuffers[p].mDataByteSize = frameCapacity_ * perPlane * format_.bytesPerSample();
    list_.mBuffers[p].mData = planes_[p];
  }
  return list_;
}

}  // namespace avf
