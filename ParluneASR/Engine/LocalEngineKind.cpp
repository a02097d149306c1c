/*
 * Answers questions about an engine kind from its EngineFacts entry, so no function here switches
 * on the kind itself.
 */
#include "Engine/LocalEngineKind.h"

#include "Engine/EngineFacts.h"

namespace parlune {

std::optional<LocalEngineKind> localEngineKindFromRawValue(std::string_view raw) {
  for (const EngineFacts& facts : allEngineFacts())
    if (facts.rawValue == raw) return facts.kind;
  return std::nullopt;
}

std::string rawValue(LocalEngineKind kind) { return std::string(engineFacts(kind).rawValue); }

std::string variantName(LocalEngineKind kind) { return std::string(engineFacts(kind).variant); }

std::filesystem::path directory(LocalEngineKind kind) {
  const EngineFacts& facts = engineFacts(kind);
  // A toolkit folder, when the entry has one, wins here; the overload that takes a models folder
  // never looks at it, so the two may name different places for one kind.
  if (facts.toolkitFolder) return facts.toolkitFolder();
  return directory(kind, modelsDirectory());
}

std::filesystem::path directory(LocalEngineKind kind, const std::filesystem::path& modelsFolder) {
  return modelsFolder / engineFacts(kind).variant;
}

double maxSpeechSegmentSeconds(LocalEngineKind kind) {
  return engineFacts(kind).maxSpeechSegmentSeconds;
}

std::string wordMarker(LocalEngineKind kind) { return std::string(engineFacts(kind).wordMarker); }

}  // namespace parlune
