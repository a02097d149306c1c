#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Chunk length a voice-quality enhancer model was built for.
enum class LocalVqeChunk { realtime16ms, batch256ms };

inline constexpr std::array<LocalVqeChunk, 2> allLocalVqeChunks{LocalVqeChunk::realtime16ms,
                                                                LocalVqeChunk::batch256ms};

// "16ms" or "256ms": part of the model file name and of the variant key.
inline std::string rawValue(LocalVqeChunk chunk) {
  return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms";
}

inline std::optional<LocalVqeChunk> localVqeChunkFromRawValue(std::string_view raw) {
  for (auto chunk : allLocalVqeChunks) {
    if (rawValue(chunk) == raw) return chunk;
  }
  return std::nullopt;
}

// Samples one model run consumes and produces at 16 kHz.
inline constexpr int samplesPerCall(LocalVqeChunk chunk) {
  return chunk == LocalVqeChunk::realtime16ms ? 256 : 4096;
}

// 256-sample hops in one model run.
inline constexpr int framesPerCall(LocalVqeChunk chunk) {
  return chunk == LocalVqeChunk::realtime16ms ? 1 : 16;
}

}  // namespace drovan
