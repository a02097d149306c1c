#pragma once

#include <filesystem>
#include <memory>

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
// Errors: opening throws AVError (fileNotFound, permissionDenied, unsupportedFileType,
// unsupportedDataFormat, invalidFile). A read that fails part-way through — corrupt data,
// an I/O error, or data ending before `length` — throws AVError(readFailed); it is never
// reported as the end of the file.
//
// Not thread-safe: one reader at a time, as with the platform's file object.
class AVAudioFile {
 public:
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
