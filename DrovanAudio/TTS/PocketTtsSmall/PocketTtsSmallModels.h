#pragma once

#include <filesystem>
#include <memory>

#include "TTS/PocketTtsSmall/PocketTtsSmallMimiPrecision.h"
#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The loaded Core ML models of one compact pack, shared by all its engines. The functions
// of "pocket_state.mlmodelc" share the key/value cache of one state object, which engines
// make from `stateSource`.
struct PocketTtsSmallModels {
  PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused;
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> generate;        // fp32 only
  std::shared_ptr<coreml::MLModel> generateDecode;  // fp16Fused only
  std::shared_ptr<coreml::MLModel> mimiDecoder;     // fp32 only, always on the CPU
  std::shared_ptr<coreml::MLModel> stateSource;

  // Opens the compiled bundles of a pack folder for the precision: "prefill" and
  // "generate_decode" (fp16Fused), or "prefill", "generate" and the CPU-only
  // "mimi_decoder.mlmodelc" (fp32); the state functions use `computeUnits`. A missing bundle
  // is PocketTTSError modelNotFound (checked before anything is opened); Core ML errors pass
  // through and nothing stays loaded.
  static PocketTtsSmallModels load(const std::filesystem::path& directory,
                                   coreml::MLComputeUnits computeUnits,
                                   PocketTtsSmallMimiPrecision mimiPrecision);
};

}  // namespace drovan
