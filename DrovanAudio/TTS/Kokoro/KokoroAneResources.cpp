#include "TTS/Kokoro/KokoroAneResources.h"

#include <cctype>

#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Shared/TtsCacheDirectory.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

KokoroAneResources::Path KokoroAneResources::modelsDirectory(const Directory& directory) {
  return directory ? *directory : TtsCacheDirectory::ensure() / "Models";
}

KokoroAneResources KokoroAneResources::localFiles() {
  KokoroAneResources resources;
  resources.ensureModels = [](KokoroAneVariant variant, const Directory& directory,
                              const platform::CancellationToken&) {
    return modelsDirectory(directory) / KokoroAneVariants::repo(variant).folderName();
  };
  resources.ensureVoicePack = [](const std::string& voice, const Path& repoDirectory,
                                 KokoroAneVariant variant) {
    std::u32string kept;
    for (char32_t c : foundation::unicodeScalars(voice)) {
      if (c == U'_' || (c < 0x80 && (std::isalnum(static_cast<int>(c)) != 0))) kept += c;
    }
    if (kept.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const auto file = foundation::utf8String(kept) + ".bin";
    return KokoroAneVariants::useVoicesSubdir(variant) ? repoDirectory / "voices" / file
                                                       : repoDirectory / file;
  };
  resources.ensureG2PAssets = [](const Directory&) {};
  resources.ensureEnglishLexicon = [](const Directory& directory) -> std::optional<Path> {
    const auto folder = modelsDirectory(directory) / "kokoro";
    if (!foundation::FileManager::fileExists(folder / "us_lexicon_cache.json")) return std::nullopt;
    return folder;
  };
  resources.ensureMultilingualG2PAssets = [](const Directory&) {};
  return resources;
}

}  // namespace drovan
