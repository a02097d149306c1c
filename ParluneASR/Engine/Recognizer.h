#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Engine/LocalEngineKind.h"
#include "Transcript/TextToken.h"

namespace parlune {

// One engine's recogniser as the façade drives it: the whole decoded file in, its tokens
// (seconds from the start of the file) out. Each engine has one adapter; the façade knows
// none of them.
class Recognizer {
 public:
  using Progress = std::function<void(double)>;
  // Speech regions as [start, end] in seconds.
  using Segments = std::vector<std::array<double, 2>>;

  virtual ~Recognizer() = default;

  // `samples` is the 16 kHz mono signal, `segments` its speech regions (used by the engines
  // that recognise region by region), `langId` the SenseVoice language id. `progress` gets
  // the share done. Follows the calling task's cancellation (dispatch::Task); throws the
  // engine's errors.
  virtual std::vector<TextToken> recognize(std::vector<float> samples, const Segments& segments,
                                           std::int32_t langId, const Progress& progress) = 0;
};

// Loads the kind's recogniser from its models in `modelsFolder` (the toolkit loaders of the
// hub-backed kinds fetch what is missing, reporting through `progress`). Throws the load
// failures.
std::unique_ptr<Recognizer> loadRecognizer(LocalEngineKind kind,
                                           const std::filesystem::path& modelsFolder,
                                           const Recognizer::Progress& progress);

}  // namespace parlune
