#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace drovan {

// A shipped voice: the flow-LM's key/value cache after the voice prompt, layer by layer.
struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    // [2, 1, S, 16, 64] floats: keys, then values, position by position.
    std::vector<float> cache;
    // The layer's position counter.
    std::int64_t offset = 0;
  };
  std::vector<LayerCache> layers;  // layer order 0 … L-1
  std::int64_t cacheSeqLen = 0;    // S
};

// A voice to speak with: a cloned voice's prompt frames, or a shipped voice's snapshot.
struct PocketTtsVoiceData {
  // promptLength × 1024 floats, frame after frame; empty for a shipped voice.
  std::vector<float> audioPrompt;
  std::int64_t promptLength = 0;
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace drovan
