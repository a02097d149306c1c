#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Engine/LocalEngineKind.h"
#include "Transcript/LocalTranscript.h"

namespace parlune {

// The one object through which the command line reaches speech recognition for one engine.
class LocalASR {
 public:
  using Progress = std::function<void(double)>;

  explicit LocalASR(LocalEngineKind kind) : kind_(kind) {}

  // True when the kind's model set is complete on disk. No side effects.
  static bool installed(LocalEngineKind kind);
  // Deletes the kind's model folder (never the voice-activity model). Throws on refusal or
  // deletion failure; a missing folder is success.
  static void remove(LocalEngineKind kind);

  // Fetches what is missing and loads the models; `loading` runs once right before loading.
  void prepare(const std::function<void()>& loading, const Progress& progress);
  LocalTranscript transcribe(const std::filesystem::path& file, const std::string& language,
                             std::int32_t langId, const Progress& progress);

  static bool zhModelsComplete(const std::filesystem::path& folder);
  static bool graniteModelsComplete(const std::filesystem::path& folder);

 private:
  LocalEngineKind kind_;
  bool ready_ = false;
};

}  // namespace parlune
