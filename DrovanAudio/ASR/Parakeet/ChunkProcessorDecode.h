#pragma once

#include <optional>
#include <vector>

#include "ASR/Language.h"
#include "Parakeet/AsrManager.h"

// Internal to the chunk processor's sources: the decode shared by the pool windows, the
// dual-decode windows and the seam-gap probes.
namespace drovan::chunkdecode {

struct DecodeRequest {
  int paddedLength = 240000;
  int decoderLayers = 2;
  int frameCount = 0;
  int decodeStartFrame = 0;
  int globalFrameOffset = 0;
  std::optional<int> windowStartFrame;
  std::optional<int> decodeStartOverride;
  bool isLastChunk = false;
  std::optional<Language> language;
};

// Pads `samples` (the window's audio, all of it real) to the model input, decodes it with a
// fresh decoder state, and retries an empty decode of speech with the other length
// policies (a v3-family bundle only), logging an accepted retry on the worker's logger.
AsrManager::InferenceResult decodeSamples(AsrManager& worker, std::vector<float>& samples,
                                          const DecodeRequest& request);

}  // namespace drovan::chunkdecode
