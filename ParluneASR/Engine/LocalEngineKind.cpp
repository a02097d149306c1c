#include "Engine/LocalEngineKind.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/Error.h"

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
    case LocalEngineKind::sensevoice: return "sensevoice";
    case LocalEngineKind::parakeet: return "parakeet";
    case LocalEngineKind::parakeetJa: return "parakeetJa";
    case LocalEngineKind::parakeetZh: return "parakeetZh";
    case LocalEngineKind::granite: return "granite";
  }
  return {};
}

std::string variantName(LocalEngineKind kind) {
  switch (kind) {
    case LocalEngineKind::sensevoice: return "sensevoice-small";
    case LocalEngineKind::parakeet: return "parakeet-vantra";
    case LocalEngineKind::parakeetJa: return "parakeet-ja";
    case LocalEngineKind::parakeetZh: return "parakeet-ctc-0.6b-zh-cn";
    case LocalEngineKind::granite: return "granite-speech-5.0-470m-nimbactc";
  }
  return {};
}

std::filesystem::path defaultModelsDirectory() {
  // A relative XDG_DATA_HOME is invalid and ignored; without HOME there is no per-user folder,
  // and resolving the models folder to "/" must never happen.
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw platform::Error("NSCocoaErrorDomain", 4,
                          "The per-user data folder is unknown (HOME is not set).");
  }
  base = base.lexically_normal();
  if (base == base.root_path()) {
    throw platform::Error("NSCocoaErrorDomain", 4, "The per-user data folder must not be \"/\".");
  }
  return base / "DrovanAudio" / "Models";
}

std::filesystem::path directory(LocalEngineKind kind) {
  return defaultModelsDirectory() / variantName(kind);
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
