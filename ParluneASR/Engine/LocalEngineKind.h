#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlune {

// The five engines of the command line.
enum class LocalEngineKind { sensevoice, parakeet, parakeetJa, parakeetZh, granite };

// Exact, case-sensitive match of the raw value.
std::optional<LocalEngineKind> localEngineKindFromRawValue(std::string_view raw);
std::string rawValue(LocalEngineKind kind);
// The mirror variant; always the last path component of the kind's folder.
std::string variantName(LocalEngineKind kind);
// The folder that holds the kind's model set.
std::filesystem::path directory(LocalEngineKind kind);
// The same folder inside another models directory: the variant's folder directly in it.
std::filesystem::path directory(LocalEngineKind kind, const std::filesystem::path& modelsFolder);
// Longest speech region handed to the recogniser, in seconds.
double maxSpeechSegmentSeconds(LocalEngineKind kind);
// The character that opens a new word in the recogniser's tokens.
std::string wordMarker(LocalEngineKind kind);

// The per-user models directory (the parent of every kind's folder and of the voice-activity
// model's).
std::filesystem::path modelsDirectory();

}  // namespace parlune
