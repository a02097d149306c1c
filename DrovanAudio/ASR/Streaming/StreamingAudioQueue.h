#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace drovan {

class AudioConverter;

// The audio a live stream was given and its recognizer has not taken yet. A capture thread
// appends here under this queue's own short lock (a conversion runs before it is taken), so
// an append never waits for a prediction the recognizer is running; the recognizer's work
// takes what is queued when it starts (and, where a run goes on chunk after chunk, again
// between chunks), and whatever it does not take waits for its next run.
//
// Threading: every operation may run on any thread at any time.
class StreamingAudioQueue {
 public:
  // `buffer` as 16 kHz mono float (see StreamingAsrUtils::appendAudio), queued behind what is
  // there. A conversion failure is thrown and nothing is queued.
  void append(const avf::AVAudioPCMBuffer& buffer, const AudioConverter& converter);
  void append(std::span<const float> samples);
  // `count` zeros queued behind what is there.
  void appendSilence(std::size_t count);

  // Everything queued, moved out; the queue is left empty.
  std::vector<float> takeAll();
  // Everything queued moved behind `destination`; the queue is left empty. Returns how many
  // samples were moved.
  std::size_t takeInto(std::vector<float>& destination);
  // Puts samples a run took but could not use back in front of what arrived since.
  void restoreFront(std::vector<float> samples);

  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

}  // namespace drovan
