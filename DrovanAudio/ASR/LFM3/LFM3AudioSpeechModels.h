#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "ASR/LFM3/LFM3AudioCodebookEmbedding.h"
#include "ASR/LFM3/LFM3AudioCodecHead.h"
#include "ASR/LFM3/LFM3AudioComputeUnits.h"
#include "coreml/MLModel.h"
#include "foundation/MappedFile.h"

namespace drovan {

// The speech half of an LFM3 pack: the codec decoder functions (frames per call 1, 4, 25), the
// depth decoder (two Core ML functions with their slot tables, or a Core AI bundle opened
// later), the codebook embedding and the codec head. The large tables stay memory-mapped.
// An immutable value; copies share the models and mappings.
struct LFM3AudioSpeechModels {
  static constexpr std::uint64_t depthTableRows = 24205;
  static constexpr std::uint64_t depthSlotWidth = 1024;
  static constexpr std::uint64_t depthTableBytes = depthTableRows * depthSlotWidth * 2;

  struct CoreMLDepth {
    std::shared_ptr<coreml::MLModel> depthIn;
    std::shared_ptr<coreml::MLModel> depthPass;
    std::shared_ptr<const foundation::MappedFile> tables;
  };
  struct CoreAIDepth {
    std::filesystem::path url;
  };
  using Depth = std::variant<CoreMLDepth, CoreAIDepth>;

  Depth depth;
  std::map<int, std::shared_ptr<coreml::MLModel>> codec;
  LFM3AudioCodebookEmbedding codebook;
  std::shared_ptr<const LFM3AudioCodecHead> codecHead;

  // Loads from the pack folder `from`: codec "f1", "f4", "f25"; the Core ML depth functions
  // and "assets/depth_tables.f16.bin" unless `coreAIDepth` names the Core AI bundle (then
  // neither is touched); "assets/codebook_embedding.f16.bin"; "assets/codec_head.f32.bin".
  // The first failure is thrown unchanged (missing files: modelNotFound with the file name;
  // files of another size: invalidModel).
  static LFM3AudioSpeechModels load(const std::filesystem::path& from,
                                    const std::optional<std::filesystem::path>& coreAIDepth,
                                    const LFM3AudioComputeUnits& computeUnits);
};

}  // namespace drovan
