/*
 * Fills the struct's callbacks in two ways. The disk set works out paths under the models
 * directory and, for tables, dictionaries and lexicons, tests that the files exist before handing
 * back a result; the hub set passes each call on to the downloader or the version 3 assets. A
 * models directory leads to a repository folder, which the voice, Mandarin and Japanese callbacks
 * then take as their argument. None of the lambdas captures anything, so a returned struct can be
 * copied and can outlive its maker without sharing state.
 */
#include "TTS/Kokoro/KokoroAneResources.h"

#include <cctype>

#include "TTS/Japanese/JapaneseMecabDictionary.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"
#include "TTS/Kokoro/KokoroAneV3Assets.h"
#include "TTS/Shared/TtsCacheDirectory.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Path = KokoroAneResources::Path;

// Stops at the first missing name. Only existence is tested, not content, and an empty list counts
// as present.
bool allPresent(const Path& folder, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!foundation::FileManager::itemExists(folder / std::string(name))) return false;
  }
  return true;
}

}  // namespace

KokoroAneResources KokoroAneResources::localFiles() {
  using namespace KokoroAneConstants;
  KokoroAneResources resources;
  // Only joins the path: the folder is not looked at, so a missing repository goes unnoticed until
  // its files are opened.
  resources.ensureModels = [](KokoroAneVariant variant, const Directory& directory,
                              const platform::CancellationToken&) {
    return KokoroAneResourceDownloader::modelsDirectory(directory) /
           KokoroAneVariants::repo(variant).folderName();
  };
  resources.ensureVoicePack = [](const std::string& voice, const Path& repoDirectory,
                                 KokoroAneVariant variant) {
    std::u32string kept;
    for (char32_t c : foundation::unicodeScalars(voice)) {
      // Drops every other character, separators and dots included, so the name stays one path
      // component: "zf_001" is kept whole, while "../af" becomes "af". Testing for ASCII first
      // keeps the argument within the range std::isalnum accepts.
      if (c == U'_' || (c < 0x80 && (std::isalnum(static_cast<int>(c)) != 0))) kept += c;
    }
    if (kept.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const auto file = foundation::utf8String(kept) + ".bin";
    // The variant decides between the "voices" subfolder and the repository folder itself. The
    // file is not tested for existence here.
    return KokoroAneVariants::useVoicesSubdir(variant) ? repoDirectory / "voices" / file
                                                       : repoDirectory / file;
  };
  // Nothing to do without downloads, but the callback must still be set, because calling an empty
  // std::function throws std::bad_function_call.
  resources.ensureG2PAssets = [](const Directory&) {};
  // The decoder flag and the token are ignored, since one path is returned whatever parts are
  // wanted and there is no long work to cancel.
  resources.ensureV3Assets = [](KokoroAneVariant variant, const Directory& directory, bool,
                                const platform::CancellationToken&) {
    return KokoroAneV3Assets::assetDirectory(
        variant, KokoroAneResourceDownloader::modelsDirectory(directory));
  };
  resources.ensureV3Voice = [](const std::string& voice, KokoroAneVariant, const Path& folder) {
    const auto file = voice + ".bin";
    // Unlike ensureVoicePack, this one uses the name verbatim and refuses it outright when it
    // holds "/" or "..", so it cannot point outside the folder.
    if (voice.find('/') != std::string::npos || voice.find("..") != std::string::npos) {
      throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    }
    // A file directly in the folder wins over one in "voices". When neither exists the "voices"
    // path is still returned, and the caller meets the missing file on opening it.
    return foundation::FileManager::fileExists(folder / file) ? folder / file
                                                              : folder / "voices" / file;
  };
  resources.ensureEnglishLexicon = [](const Directory& directory) -> std::optional<Path> {
    const auto folder = KokoroAneResourceDownloader::modelsDirectory(directory) / "kokoro";
    // Tests for the file but returns its folder. The lexicon is optional, so its absence is an
    // empty result and not an error.
    if (!foundation::FileManager::fileExists(folder / "us_lexicon_cache.json")) return std::nullopt;
    return folder;
  };
  resources.ensureMultilingualG2PAssets = [](const Directory&) {};
  resources.ensureMandarinG2P = [](const Path& repoDirectory) {
    const auto folder = repoDirectory / std::string(g2pSubdir);
    // Both tables are required, so one missing file is enough to throw.
    if (!allPresent(folder, {g2pPinyinSingleFile, g2pPinyinPhrasesFile})) {
      throw KokoroAneError::modelNotLoaded((folder / std::string(g2pPinyinSingleFile)).string());
    }
    return folder;
  };
  resources.ensureMandarinJiebaHmm = [](const Path& repoDirectory) -> std::optional<Path> {
    const auto folder = repoDirectory / std::string(g2pSubdir);
    // All three tables or none: a partial set is reported as absent, which lets the caller go on
    // without them.
    if (!allPresent(folder, {jiebaHmmStartFile, jiebaHmmTransFile, jiebaHmmEmitFile})) return {};
    return folder;
  };
  resources.ensureMandarinG2pw = [](const Path& repoDirectory) -> std::optional<Path> {
    const auto folder = repoDirectory / std::string(g2pwSubdir);
    if (!allPresent(folder, {g2pwVocabFile, g2pwPolyphonicCharsFile, g2pwModelBundle})) return {};
    return folder;
  };
  resources.ensureJapaneseG2P = [](const Path& repoDirectory) {
    const auto folder = repoDirectory / std::string(g2pSubdir);
    // Checked one by one, so that the error carries the path of the first missing file. The
    // contents are not validated here, as they are in hub().
    for (const auto name : japaneseG2PFiles) {
      if (!foundation::FileManager::itemExists(folder / std::string(name))) {
        throw KokoroAneError::modelNotLoaded((folder / std::string(name)).string());
      }
    }
    return folder;
  };
  resources.ensureLexiconCache = [](const std::string& fileName, const Directory& directory) {
    const auto file = KokoroAneResourceDownloader::modelsDirectory(directory) / "kokoro" / fileName;
    if (!foundation::FileManager::itemExists(file)) {
      throw KokoroAneError::modelNotLoaded(file.string());
    }
    return file;
  };
  return resources;
}

KokoroAneResources KokoroAneResources::hub() {
  using Downloader = KokoroAneResourceDownloader;
  KokoroAneResources resources;
  resources.ensureModels = [](KokoroAneVariant variant, const Directory& directory,
                              const platform::CancellationToken& token) {
    // Makes the token the current task's for the length of the call. The downloader takes no token
    // and looks to the calling task for cancellation, so without this scope a cancelled load would
    // keep downloading.
    dispatch::CurrentTaskScope scope(token);
    return Downloader::ensureModels(variant, directory);
  };
  resources.ensureVoicePack = [](const std::string& voice, const Path& repoDirectory,
                                 KokoroAneVariant variant) {
    return Downloader::ensureVoicePack(voice, repoDirectory, variant);
  };
  resources.ensureG2PAssets = [](const Directory& directory) {
    Downloader::ensureG2PAssets(directory);
  };
  resources.ensureV3Assets = [](KokoroAneVariant variant, const Directory& directory,
                                bool includeDecoder, const platform::CancellationToken& token) {
    dispatch::CurrentTaskScope scope(token);
    return KokoroAneV3Assets::ensure(variant, directory, includeDecoder);
  };
  resources.ensureV3Voice = [](const std::string& voice, KokoroAneVariant variant,
                               const Path& folder) {
    return KokoroAneV3Assets::ensureVoice(voice, variant, folder);
  };
  resources.ensureEnglishLexicon = [](const Directory& directory) {
    // False asks for the US lexicon, the same file localFiles() looks for.
    return Downloader::ensureEnglishLexicon(directory, false);
  };
  resources.ensureMultilingualG2PAssets = [](const Directory& directory) {
    Downloader::ensureMultilingualG2PAssets(directory);
  };
  resources.ensureMandarinG2P = [](const Path& repoDirectory) {
    return Downloader::ensureMandarinG2P(repoDirectory);
  };
  resources.ensureMandarinJiebaHmm = [](const Path& repoDirectory) {
    return Downloader::ensureMandarinJiebaHmm(repoDirectory);
  };
  resources.ensureMandarinG2pw = [](const Path& repoDirectory) {
    return Downloader::ensureMandarinG2pw(repoDirectory);
  };
  resources.ensureJapaneseG2P = [](const Path& repoDirectory) {
    // The downloader applies this check to cached files too, so a damaged dictionary is replaced
    // here rather than failing later when it is read.
    return Downloader::ensureJapaneseG2P(repoDirectory,
                                         [](const Path& file, const std::string& name) {
                                           JapaneseMecabDictionary::validateAsset(file, name);
                                         });
  };
  resources.ensureLexiconCache = [](const std::string& fileName, const Directory& directory) {
    return Downloader::ensureLexiconCache(fileName, directory);
  };
  return resources;
}

}  // namespace drovan
