#pragma once

#include <string>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The three builds of the end-of-utterance streaming model. The 320 ms build advances by
// 320 ms but reads 630 ms chunks.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

// One build's geometry; sample counts at 16 kHz.
struct StreamingChunkGeometry {
  int chunkSamples;    // samples per encoder call
  int shiftSamples;    // samples the window advances per chunk
  int durationMs;      // chunk length, for names and logs
  int melFrames;       // chunkSamples / 160 + 1
  int preCacheSize;    // mel frames of the encoder's pre-encode cache
  int validOutputLen;  // encoder frames decoded per chunk
  const char* modelSubdirectory;
};

const StreamingChunkGeometry& geometry(StreamingChunkSize size);
Repo repo(StreamingChunkSize size);

}  // namespace drovan
