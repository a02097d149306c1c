#pragma once

namespace drovan {

// Which compute unit a PocketTTS model set is built for.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

}  // namespace drovan
