#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace drovan {

// The live recognizer protocol. A caller loads the models, feeds buffers as they arrive with
// appendAudio, has whole chunks recognized with processBufferedAudio, reads or is called back
// with the growing transcript, and ends an utterance with finish(); reset() starts a new
// stream with the models kept, cleanup() releases them.
//
// Threading: every recognizer is an actor; each public operation but appendAudio holds the
// recognizer's lock from start to end, so those operations never interleave. appendAudio only
// queues the audio under a short lock of its own, so a capture thread never waits for a
// prediction; each processing run (processBufferedAudio, finish) takes what was queued when
// it started, and audio appended while it runs waits for the next. Callbacks run inside the
// operation that produced their data, on its thread; a callback that calls back into its
// recognizer gets dispatch::DispatchError, never a deadlock (appending from a callback is
// allowed).
//
// Errors: ASRError.notInitialized when a chunk is recognized without loaded models; the
// converter's error for a buffer that cannot be converted (nothing appended); model loading
// errors as they come; platform::CancellationError when the calling task is cancelled.
class StreamingAsrManager {
 public:
  using PartialTranscriptCallback = std::function<void(const std::string&)>;

  virtual ~StreamingAsrManager() = default;

  virtual std::string displayName() const = 0;
  // Downloads the models into the default cache folder when missing, then loads them.
  virtual void loadModels() = 0;
  // Converts to 16 kHz mono float and appends to the pending audio; recognizes nothing.
  virtual void appendAudio(const avf::AVAudioPCMBuffer& buffer) = 0;
  // Recognizes every whole chunk of pending audio, in order; less than a chunk stays.
  virtual void processBufferedAudio() = 0;
  // Recognizes everything still pending (the last piece completed with zeros) and returns the
  // final transcript.
  virtual std::string finish() = 0;
  virtual void reset() = 0;
  virtual void cleanup() = 0;
  // Receives the whole current transcript after each chunk that produced tokens.
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  virtual std::string getPartialTranscript() const = 0;
};

// Start time in milliseconds of every token emitted since the last reset or finish.
class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  virtual std::vector<int> getTokenTimestampsMs() const = 0;
};

// The vocabulary piece of every such token, in the same order.
class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// Audio time in milliseconds of every confirmed end of utterance since the last reset or
// finish.
class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  virtual std::vector<int> getEouTimestampsMs() const = 0;
};

}  // namespace drovan
