#pragma once

namespace drovan {

// Where live audio comes from.
enum class AudioSource { microphone, system };

}  // namespace drovan
