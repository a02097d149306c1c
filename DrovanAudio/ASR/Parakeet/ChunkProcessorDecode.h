#pragma once

#include <vector>

#include "ASR/Parakeet/DecodeRequest.h"
#include "ASR/Parakeet/ParakeetRunner.h"

namespace drovan {
class AsrManager;
}

// Internal to the chunk processor's sources: the decode shared by the pool windows, the
// dual-decode windows and the seam-gap probes.
namespace drovan::chunkdecode {

// Pads `samples` (the window's audio, all of it real) to `paddedLength` and decodes it with a
// fresh decoder state of `decoderLayers` layers and the empty-decode recovery. `request`
// gives the frames and flags; its samples and valid length are set here.
InferenceResult decodeFreshWindow(ParakeetWorker& worker, std::vector<float>& samples,
                                  int paddedLength, int decoderLayers, DecodeRequest request);

// A worker of its own over the manager's loaded runner, for the operations that are handed
// managers; fails with ASRError.notInitialized when none is loaded.
ParakeetWorker workerOf(const AsrManager& manager);

}  // namespace drovan::chunkdecode
