/*
 * Collects samples and hands over the windows that are complete, keeping the overlap for the next
 * push; the final push works out how many frames are still owed.
 */
#include "ASR/LFM3/LFM3AudioMelStream.h"

namespace drovan {

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool final) {
  constexpr std::size_t window = LFM3AudioLogMel::windowLength;
  constexpr std::size_t hop = LFM3AudioLogMel::hop;
  if (finished) return {};
  pending.insert(pending.end(), samples.begin(), samples.end());
  totalSamples += static_cast<std::int64_t>(samples.size());

  LFM3AudioMelBuffer frames;
  if (!final) {
    if (pending.size() < window) return frames;
    // 1000 pending samples give 4 frames from the first 880; 640 are then dropped and 360 stay,
    // since the next window starts there.
    const std::size_t count = (pending.size() - window) / hop + 1;
    frames = mel.compute(std::span<const float>(pending).first((count - 1) * hop + window));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count * hop));
  } else {
    const auto padded = LFM3AudioLogMel::paddedLength(static_cast<std::size_t>(totalSamples));
    const auto total = static_cast<std::int64_t>((padded - window) / hop + 1);
    // If those 1000 samples were the whole recording, padding to 1040 makes 5 frames: one is owed,
    // and 40 zeros complete it.
    const std::int64_t count = total - emittedFrames;
    if (count > 0) {
      const auto needed = static_cast<std::size_t>(count - 1) * hop + window;
      if (pending.size() < needed) pending.resize(needed, 0.0f);
      frames = mel.compute(std::span<const float>(pending).first(needed));
    }
    pending.clear();
    finished = true;
  }
  emittedFrames += frames.frames;
  return frames;
}

}  // namespace drovan
