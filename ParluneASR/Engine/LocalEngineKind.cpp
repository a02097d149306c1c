#include "Engine/LocalEngineKind.h"

#include "Catalogue/Repo.h"
#include "ML/MLModelConfigurationUtils.h"
#include "Parakeet/AsrModels.h"

namespace parlune {

std::optional<LocalEngineKind> localEngineKindFromRawValue(std::string_view raw) {
  if (raw == "sensevoice") return LocalEngineKind::sensevoice;
  if (raw == "parakeet") return LocalEngineKind::parakeet;
  if (raw == "parakeetJa") return LocalEngineKind::parakeetJa;
  if (raw == "parakeetZh") return LocalEngineKind::parakeetZh;
  if (raw == "granite") return LocalEngineKind::granite;
  return std::nullopt;
}

std::string rawValue(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::sensevoice:
      return "sensevoice";
    case LocalEngineKind::parakeet:
      return "parakeet";
    case LocalEngineKind::parakeetJa:
      return "parakeetJa";
    case LocalEngineKind::parakeetZh:
      return "parakeetZh";
    case LocalEngineKind::granite:
      return "granite";
  }
  return {};
}

std::string variantName(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::sensevoice:
      return "sensevoice-small";
    case LocalEngineKind::parakeet:
      return "parakeet-vantra";
    case LocalEngineKind::parakeetJa:
      return "parakeet-ja";
    case LocalEngineKind::parakeetZh:
      return "parakeet-ctc-0.6b-zh-cn";
    case LocalEngineKind::granite:
      return "granite-speech-5.0-470m-nimbactc";
  }
  return {};
}

namespace {

// The toolkit's folders end in a separator; the façade compares last path components, so
// drop it.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path p) {
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::filesystem::path modelsDirectory() {
  return withoutTrailingSeparator(drovan::MLModelConfigurationUtils::defaultModelsDirectory());
}

std::filesystem::path directory(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::sensevoice:
      return withoutTrailingSeparator(drovan::MLModelConfigurationUtils::defaultModelsDirectory(
          std::optional<drovan::Repo>(drovan::Repo::senseVoiceSmall)));
    case LocalEngineKind::parakeet:
      return withoutTrailingSeparator(
          drovan::AsrModels::defaultCacheDirectory(drovan::AsrModelVersion::vantra));
    case LocalEngineKind::parakeetJa:
      return withoutTrailingSeparator(
          drovan::AsrModels::defaultCacheDirectory(drovan::AsrModelVersion::tdtJa));
    case LocalEngineKind::parakeetZh:
    case LocalEngineKind::granite:
      break;
  }
  return modelsDirectory() / variantName(kind);
}

double maxSpeechSegmentSeconds(LocalEngineKind kind) {
  return kind == LocalEngineKind::parakeetZh ? 14.0 : 30.0;
}

std::string wordMarker(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::parakeet:
    case LocalEngineKind::parakeetJa:
      return " ";
    default:
      return "\xE2\x96\x81";  // U+2581
  }
}

}  // namespace parlune
