#pragma once

namespace drovan {

// Chunk length a voice-quality enhancer model was built for.
enum class LocalVqeChunk { realtime16ms, batch256ms };

}  // namespace drovan
