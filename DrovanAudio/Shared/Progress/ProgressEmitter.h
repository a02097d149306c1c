#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "dispatch/AsyncStream.h"

namespace drovan {

// Turns the progress of one long transcription into a stream of fractions in [0, 1]. At most
// one run is open at a time; each run is a new stream that starts with 0.0 and ends with 1.0
// (finishSession) or with an error (failSession). Operations are serialized; none fails.
class ProgressEmitter {
 public:
  using Stream = dispatch::AsyncStream<double>;

  // The open run's stream, opening a run (and putting 0.0) when there is none.
  Stream ensureSession();
  // Puts the value clamped to [0, 1] while a run is open; otherwise nothing.
  void reportProgress(double fraction);
  // Puts 1.0 and ends the open run; nothing when no run is open.
  void finishSession();
  // Ends the run (open or not) with `error`.
  void failSession(std::exception_ptr error);

  bool isActive() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Stream::Continuation> continuation_;
  std::optional<Stream> streamStorage_;
  bool isActive_ = false;
};

}  // namespace drovan
