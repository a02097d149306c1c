/*
 * Assembles the speech models of a pack from its folder, going through LFM3AudioModels::loadModel
 * for Core ML functions and readExactFile for the two raw tables. The result is built in a local
 * value, so a failure at any step throws before the caller receives anything.
 */
#include "ASR/LFM3/LFM3AudioSpeechModels.h"

#include <string>

#include "ASR/LFM3/LFM3AudioFiles.h"
#include "ASR/LFM3/LFM3AudioModels.h"

namespace drovan {

LFM3AudioSpeechModels LFM3AudioSpeechModels::load(
    const std::filesystem::path& from, const std::optional<std::filesystem::path>& coreAIDepth,
    const LFM3AudioComputeUnits& computeUnits) {
  LFM3AudioSpeechModels models;
  // The frame count gives both the function name and the map key: 4 loads "f4" under key 4.
  for (const int frames : {1, 4, 25}) {
    // Appended rather than concatenated: g++ 12 warns falsely on the temporary's copy.
    std::string function = "f";
    function += std::to_string(frames);
    models.codec[frames] =
        LFM3AudioModels::loadModel("CodecDecoder-fp16", from, function, computeUnits.codec);
  }
  if (coreAIDepth) {
    // Only the path is stored; no bundle is opened here.
    models.depth = CoreAIDepth{*coreAIDepth};
  } else {
    CoreMLDepth depth;
    depth.depthIn = LFM3AudioModels::loadModel("DepthDecoder-fp16", from, "depth_in",
                                               computeUnits.depthDecoder);
    depth.depthPass = LFM3AudioModels::loadModel("DepthDecoder-fp16", from, "depth_pass",
                                                 computeUnits.depthDecoder);
    // The expected size is 24205 x 1024 x 2 = 49571840 bytes.
    depth.tables = readExactFile(from / "assets" / "depth_tables.f16.bin", depthTableBytes);
    models.depth = std::move(depth);
  }
  models.codebook.table = readExactFile(from / "assets" / "codebook_embedding.f16.bin",
                                        LFM3AudioCodebookEmbedding::byteCount);
  models.codecHead = std::make_shared<const LFM3AudioCodecHead>(
      LFM3AudioCodecHead::load(from / "assets" / "codec_head.f32.bin"));
  return models;
}

}  // namespace drovan
