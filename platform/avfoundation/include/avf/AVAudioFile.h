#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "avf/AudioTypes.h"

namespace avf {

// An audio file opened for reading, in any container and codec the system's FFmpeg
// libraries decode (WAV of every integer and float width, FLAC, MP3, Ogg Vorbis and Opus,
// M4A/AAC, …). Samples come out in the processing format: 32-bit float, non-interleaved,
// at the file's own rate and channel count.
//
// `length` is the exact number of frames reads deliver. Where the container's header states
// it (PCM, or a stated duration the packets confirm) no decoding is needed to know it;
// otherwise the packets are counted once when the file is opened, without decoding them.
// Encoder delay and padding the container declares are left out, as the platform does.
//
// Only regular files are opened: a pipe or a device could block or never end. Sample rates above
// `kMaxSampleRate` and channel counts above `kMaxChannelCount` are refused before decoding, as no
// recording has them and buffers sized by them would exhaust memory.
//
// Errors: opening throws AVError (fileNotFound, permissionDenied, unsupportedFileType,
// unsupportedDataFormat, invalidFile). A read that fails part-way through — corrupt data,
// an I/O error, or data ending before `length` — throws AVError(readFailed); it is never
// reported as the end of the file.
//
// Not thread-safe: one reader at a time, as with the platform's file object.
class AVAudioFile {
 public:
  static constexpr int kMaxSampleRate = 768000;
  static constexpr int kMaxChannelCount = 64;

  explicit AVAudioFile(const std::filesystem::path& url);
  ~AVAudioFile();
  AVAudioFile(const AVAudioFile&) = delete;
  AVAudioFile& operator=(const AVAudioFile&) = delete;

  const std::filesystem::path& url() const;
  const AVAudioFormat& processingFormat() const;
  // The stored sample layout, as near as a common format gets (compressed files report the
  // decoder's output layout).
  const AVAudioFormat& fileFormat() const;
  AVAudioFramePosition length() const;
  // Set when the container promises more audio than the file holds: a header whose data size
  // runs past the end of the file, or a last Ogg page cut off. `length` is still what the file
  // holds, as the platform gives it; callers that must not take a cut recording for a whole one
  // refuse it. The text says what is missing.
  const std::optional<std::string>& truncation() const;
  AVAudioFramePosition framePosition() const;
  // Moves the read position; positions past the end clamp to `length`.
  void setFramePosition(AVAudioFramePosition position);

  // Reads up to `frameCount` frames (and at most the buffer's capacity) from the current
  // position into `buffer`, which must be in the processing format. Sets the buffer's frame
  // length to the frames read: 0 only at the end of the file.
  void read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frameCount);
  void read(AVAudioPCMBuffer& buffer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace avf
