#pragma once

namespace drovan {

// Where live audio comes from.
enum class AudioSource { microphone, system };

// The case name as text ("microphone", "system"), as messages and logs show a source.
constexpr const char* audioSourceName(AudioSource source) {
  return source == AudioSource::system ? "system" : "microphone";
}

}  // namespace drovan
