#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch/AsyncStream.h"

namespace drovan::PocketTtsSynthesizer {

// One 80 ms piece of PocketTTS speech as the synthesizers and sessions stream it.
struct AudioFrame {
  std::vector<float> samples;   // 1920 samples at 24 kHz, as the Mimi decoder returned them
  std::int64_t frameIndex = 0;  // within its chunk, from 0
  std::int64_t chunkIndex = 0;  // within its text, from 0
  std::int64_t chunkCount = 0;  // chunks of its text
  // Which of a session's texts the frame belongs to; absent for one-shot synthesis.
  std::optional<std::int64_t> utteranceIndex;
};

// The consumer's end of a frame stream:
//
//   auto frames = PocketTtsSynthesizer::synthesizeStreaming(text, voice, …);
//   for (const auto& frame : frames) play(frame.samples);   // rethrows a generation error
//
// Frames are buffered without bound, so the producer never waits for the consumer. The stream
// ends exactly once: after the last frame, or with the first error (frames before it are still
// delivered), or without error once it is cancelled. Cancelling it, or dropping its last copy,
// cancels the producer; copies share one stream, and the last copy to go also waits for the
// producer it owns to stop, so no generation outlives its stream.
class FrameStream {
 public:
  using Stream = dispatch::AsyncStream<AudioFrame>;
  using Continuation = Stream::Continuation;

  // `owner` keeps the producer alive for as long as the stream exists (its destruction stops
  // the producer); none when something else owns the producer.
  explicit FrameStream(Stream stream, std::shared_ptr<void> owner = nullptr)
      : owner_(std::move(owner)), stream_(std::move(stream)) {}

  // The next frame, waiting for it; nothing at the end. Rethrows the error that ended the
  // stream.
  std::optional<AudioFrame> next() const { return stream_.next(); }
  // Ends the stream from the consumer's side; buffered frames are dropped.
  void cancel() const { stream_.cancel(); }

  Stream::iterator begin() const { return stream_.begin(); }
  Stream::iterator end() const { return stream_.end(); }

 private:
  // Declared first so that it goes last: the stream's own end has cancelled the producer by
  // the time the owner waits for it.
  std::shared_ptr<void> owner_;
  Stream stream_;
};

// Runs `produce` on a task of its own that feeds a new unbounded frame stream, and returns
// the stream. The stream is finished when `produce` returns, finished without error when it
// throws platform::CancellationError, and finished with anything else it throws. Ending the
// stream from the consumer's side cancels the task (dispatch::Task::isCancelled() turns true
// inside `produce`).
FrameStream makeFrameStream(std::function<void(const FrameStream::Continuation&)> produce);

}  // namespace drovan::PocketTtsSynthesizer
