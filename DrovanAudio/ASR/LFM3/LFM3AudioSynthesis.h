#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// The voice the speech prompt asks for.
enum class LFM3AudioVoice { female, male };

inline constexpr LFM3AudioVoice allLFM3AudioVoices[] = {LFM3AudioVoice::female,
                                                        LFM3AudioVoice::male};

// "female" or "male".
std::string rawValue(LFM3AudioVoice voice);
// The voice of a raw value; nothing for any other text.
std::optional<LFM3AudioVoice> lfm3AudioVoice(std::string_view raw);

// Receives each new piece of synthesized audio while speech is still being generated, from
// the synthesis' decoding thread (never two calls at once). The pieces follow one another
// without gaps or overlap and together make up the result's samples. An exception thrown
// here ends the synthesis with that exception.
using LFM3AudioCallback = std::function<void(std::span<const float> samples)>;

// The result of one synthesis: mono 32-bit float samples at 24000 Hz.
struct LFM3AudioSynthesis {
  std::vector<float> samples;
  int sampleRate = 24000;
  int frames = 0;             // audio frames sent to the codec
  bool finished = false;      // ended on a stop token rather than at a limit
  double processingTime = 0;  // seconds from the start of generation to the end of decoding
  // Seconds from the same start until the first non-empty piece of audio was ready; absent
  // when none was before the final flush.
  std::optional<double> firstAudioLatency;

  double duration() const { return static_cast<double>(samples.size()) / sampleRate; }
  double rtfx() const { return processingTime > 0 ? duration() / processingTime : 0; }
};

}  // namespace drovan
