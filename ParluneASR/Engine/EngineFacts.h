#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "Engine/LocalEngineKind.h"

namespace parlune {

// What the command line knows of one engine kind, in one row: everything the façade decides
// per kind apart from how its recogniser is loaded (Engine/Recognizer.h).
struct EngineFacts {
  LocalEngineKind kind;
  std::string_view rawValue;
  // The mirror variant; always the last path component of the kind's folder.
  std::string_view variant;
  // Longest speech region handed to the recogniser, in seconds.
  double maxSpeechSegmentSeconds;
  // The piece that opens a new word in the recogniser's tokens.
  std::string_view wordMarker;
  // Only the mirror sites provide the kind's models (the toolkit's hub loaders cannot), so
  // a failed fetch ends the preparation and a successful one is committed by ".complete".
  bool mirrorOnly;
  // The folder the toolkit keeps the kind's models in; null for a folder named after the
  // variant directly under the models directory.
  std::filesystem::path (*toolkitFolder)();
  // Whether the kind's model set is complete in `folder` (never the voice-activity model).
  bool (*complete)(const std::filesystem::path& folder);
};

// The row of `kind`.
const EngineFacts& engineFacts(LocalEngineKind kind);
// Every row, in the order of the enumeration.
std::span<const EngineFacts> allEngineFacts();

// The completeness tests of the two own-CTC kinds.
bool zhModelsComplete(const std::filesystem::path& folder);
bool graniteModelsComplete(const std::filesystem::path& folder);

}  // namespace parlune
