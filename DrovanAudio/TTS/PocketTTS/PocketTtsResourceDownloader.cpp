/*
 * Fills a PocketTTS folder tree on disk and hands back paths to load from, or a parsed voice.
 * ensureModels first tests the cache: a complete pack gets a clean-up and small backfills, an
 * incomplete one goes through ModelHub::download with shouldSkipPackFile as its filter. Small
 * files share fetchSingleFile, which checks existence, offline mode and contents in that order
 * before it writes. No state is kept in memory, so later calls decide by what is on disk. Failures
 * of optional files are logged and swallowed, while cancellation is passed on.
 */
#include "TTS/PocketTTS/PocketTtsResourceDownloader.h"

#include <functional>
#include <string_view>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using Downloader = PocketTtsResourceDownloader;
using Path = std::filesystem::path;
using foundation::FileManager;
using Bytes = std::vector<std::uint8_t>;

void log(HubLogLevel level, const std::string& message) {
  hubLog(level, Downloader::logCategory, message);
}

std::string raw(PocketTtsLanguage language) {
  return std::string(PocketTtsLanguages::rawValue(language));
}

// Views the bytes without copying them, so the result must not outlive the vector it was made
// from.
std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a single-file fetch needs besides the URL.
struct SingleFile {
  Path target;
  std::string remotePath;
  std::string description;
  bool createsFolder = true;
  // Runs just before the request, after the existence and offline tests, so a log line from here
  // means a GET is about to be sent.
  std::function<void()> logStart;
  // Throws when the fetched bytes are not what the file's reader accepts.
  std::function<void(const Bytes&)> validate;
};

// One GET without authorization or retry; the body replaces the target atomically once its
// status and contents are acceptable. Returns the byte count, or none when the file was there.
std::optional<std::size_t> fetchSingleFile(const SingleFile& file) {
  // Tested before offline mode, so a file already on disk still serves an offline caller. Only
  // presence counts here.
  if (FileManager::itemExists(file.target)) return std::nullopt;
  if (ModelHub::offlineMode()) {
    throw DownloadError::networkDisabled("fetch(" + file.description + ")");
  }
  if (file.createsFolder) FileManager::createDirectory(file.target.parent_path(), true);
  const auto url =
      ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(), file.remotePath, "main");
  if (file.logStart) file.logStart();
  const auto body = AssetDownloader::fetchData(url, file.description, ModelHub::session(),
                                               Downloader::logCategory);
  // Validation throws before the write, so a rejected body leaves the target absent and the next
  // call fetches again.
  if (file.validate) file.validate(body);
  FileManager::writeAtomically(file.target, asText(body));
  return body.size();
}

// Both bounds are inclusive, and the message names only the lower one. With bounds 4096 and 4099,
// a body of 4099 bytes passes, while 4100 throws with "expected 4096".
void requireSize(const Bytes& body, std::size_t lowest, std::size_t highest,
                 const std::string& what) {
  if (body.size() < lowest || body.size() > highest) {
    throw PocketTTSError::downloadFailed(what + " holds " + std::to_string(body.size()) +
                                         " bytes, expected " + std::to_string(lowest));
  }
}

// Asks the hub client rather than testing the path alone, so a bundle that exists but is
// incomplete counts as missing.
bool isMissing(const std::string& name, const Path& folder) {
  return !ModelHub::missingModels({name}, folder).empty();
}

}  // namespace

Downloader::Path Downloader::repositoryFolder(const Directory& directory) {
  // A caller's directory replaces only the cache root; the two folder names are still appended, so
  // "/data" gives "/data/Models/pocket-tts".
  const Path root = directory ? *directory : ModelLocations::synthesisCacheRoot();
  return root / ModelLocations::modelsFolderName / repositoryFolderName;
}

// Returns true for pack files that the download should leave out. Take the path
// "de/x.mlmodelc/data.bin": it is kept if the set holds "x.mlmodelc" and skipped otherwise. The
// set is matched against single path components, so its entries must be bare bundle names without
// folders.
bool Downloader::shouldSkipPackFile(const std::string& path, const NameSet& required) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == ".DS_Store" || last == "verify.wav") return true;
  if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // Only the outermost compiled bundle is looked up. The break leaves just this loop, and the
  // constants test below still applies.
  for (const auto& piece : pieces) {
    if (piece.ends_with(".mlmodelc")) {
      if (required.count(piece) == 0) return true;
      break;
    }
  }
  for (const auto& piece : pieces) {
    // A whole component must match, so files under "constants_bin" are kept while those under
    // "constants" are skipped.
    if (piece == "constants") return true;
  }
  return false;
}

// Deletes the flow LM step bundle of the precision not in use. ensureModels calls it only once the
// required entries were found or the download returned.
void Downloader::removeOtherPrecisionBundle(const Path& languageRoot,
                                            PocketTtsPrecision precision) {
  // This names the bundle to delete, not the one to keep: int8 removes flowlmStepFile, and any
  // other precision removes flowlmStepV2File.
  const std::string entry = precision == PocketTtsPrecision::int8
                                ? ModelNames::PocketTTS::flowlmStepFile
                                : ModelNames::PocketTTS::flowlmStepV2File;
  const auto target = languageRoot / entry;
  if (!FileManager::itemExists(target)) return;
  try {
    FileManager::removeItem(target);
    log(HubLogLevel::info, "Removed unused PocketTTS variant on disk: " + entry);
  } catch (const std::exception& error) {
    log(HubLogLevel::warning,
        "Failed to remove unused PocketTTS variant " + entry + ": " + errorDescription(error));
  }
}

// Lets its failures out, and ensureModels decides which to tolerate. It is called for packs found
// in the cache, since a fresh download brings its own constants_bin files.
void Downloader::backfillBosBeforeVoice(PocketTtsLanguage language, const Path& languageRoot) {
  const auto name = raw(language);
  SingleFile file;
  file.target = languageRoot / "constants_bin" / "bos_before_voice.bin";
  file.remotePath =
      PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin";
  file.description = "bos_before_voice.bin (" + name + ")";
  file.logStart = [&] {
    log(HubLogLevel::info, "Backfilling bos_before_voice.bin for cached " + name + " pack...");
  };
  // 1024 values; up to three trailing bytes are ignored by the reader.
  file.validate = [&](const Bytes& body) { requireSize(body, 4096, 4099, file.description); };
  if (const auto bytes = fetchSingleFile(file)) {
    log(HubLogLevel::info, "Wrote bos_before_voice.bin (" + std::to_string(*bytes) + " bytes)");
  }
}

// Unlike the begin-of-voice backfill, this handles its own errors: a pack without the file is an
// expected case and is logged at debug level. Only cancellation is rethrown.
void Downloader::backfillSpeakerProjection(PocketTtsLanguage language, const Path& languageRoot) {
  const auto name = raw(language);
  SingleFile file;
  file.target = languageRoot / "constants_bin" / "speaker_proj_weight.bin";
  file.remotePath =
      PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/speaker_proj_weight.bin";
  file.description = "speaker_proj_weight.bin (" + name + ")";
  file.validate = [&](const Bytes& body) {
    // Both bounds are equal, so the size must match exactly: 131072 bytes, which is 32768
    // four-byte floats.
    requireSize(body, projectionBytes, projectionBytes, file.description);
  };
  try {
    if (const auto bytes = fetchSingleFile(file)) {
      log(HubLogLevel::info, "Backfilled speaker_proj_weight.bin for " + name + " (" +
                                 std::to_string(*bytes) + " bytes)");
    }
  } catch (const std::exception& error) {
    // A bare throw passes the cancellation on unchanged. Swallowing it here would let ensureModels
    // carry on with the next fetch after the task was cancelled.
    if (platform::isCancellation(error)) throw;
    log(HubLogLevel::debug, "No speaker_proj_weight.bin for " + name + " (" +
                                errorDescription(error) +
                                "); voice cloning there is unaffected or unsupported.");
  }
}

// Throws on failure; ensureEncoderRecoverPinv is the tolerant wrapper that ensureModels uses.
void Downloader::fetchEncoderRecoverPinv(const Path& repositoryFolder) {
  SingleFile file;
  file.target = repositoryFolder / reprojectionName;
  file.remotePath = reprojectionName;
  file.description = reprojectionName;
  file.logStart = [] {
    log(HubLogLevel::info, "Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
  };
  file.validate = [&](const Bytes& body) {
    requireSize(body, projectionBytes, projectionBytes, file.description);
  };
  if (const auto bytes = fetchSingleFile(file)) {
    log(HubLogLevel::info, "Wrote encoder_recover_pinv.bin (" + std::to_string(*bytes) + " bytes)");
  }
}

void Downloader::ensureEncoderRecoverPinv(const Path& repositoryFolder) {
  try {
    fetchEncoderRecoverPinv(repositoryFolder);
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    log(HubLogLevel::warning,
        "Failed to fetch encoder_recover_pinv.bin: " + errorDescription(error) +
            ". Non-English live voice cloning will not re-project correctly until it is "
            "available; other paths are unaffected.");
  }
}

Downloader::Path Downloader::ensureModels(PocketTtsLanguage language, const Directory& directory,
                                          PocketTtsPrecision precision,
                                          PocketTtsModelPlacement placement,
                                          const DownloadProgressHandler& progressHandler) {
  const auto repository = repositoryFolder(directory);
  const auto subfolder = PocketTtsLanguages::repoSubdirectory(language);
  const auto languageRoot = repository / subfolder;
  const auto required = ModelNames::PocketTTS::requiredModels(precision, placement);
  const auto name = raw(language);
  const std::string precisionName(caseName(precision));
  // Gates the speaker projection and the reprojection matrix only; a cached pack gets its
  // begin-of-voice backfill whatever this says.
  const bool backfills = !PocketTtsLanguages::skipsCloningBackfills(language);

  // Complete bundles only: a bundle an interrupted download left behind is fetched again.
  if (ModelHub::missingModels(required, languageRoot).empty()) {
    log(HubLogLevel::info, "PocketTTS " + name + " (" + precisionName + ") models found in cache");
    removeOtherPrecisionBundle(languageRoot, precision);
    try {
      backfillBosBeforeVoice(language, languageRoot);
    } catch (const std::exception& error) {
      if (platform::isCancellation(error)) throw;
      log(HubLogLevel::warning, "Failed to backfill bos_before_voice.bin for " + name + ": " +
                                    errorDescription(error) +
                                    ". Cloned-voice v1 prefill will fail until this file is "
                                    "available; shipped snapshot voices are unaffected.");
    }
    if (backfills) {
      backfillSpeakerProjection(language, languageRoot);
      ensureEncoderRecoverPinv(repository);
    }
    return languageRoot;
  }

  log(HubLogLevel::info, "Downloading PocketTTS " + name + " (" + precisionName +
                             ") language pack from HuggingFace (" + subfolder + ")...");
  ModelHub::download(
      Repo::pocketTts, subfolder, repository, DownloadConfig::defaultConfig(), progressHandler,
      [required](const std::string& path) { return shouldSkipPackFile(path, required); });
  removeOtherPrecisionBundle(languageRoot, precision);
  // A finished download does not prove that this bundle arrived, so its presence is tested here.
  // Without the test the caller would get a root that lacks a model the placement needs.
  if (placement == PocketTtsModelPlacement::aneState &&
      !FileManager::itemExists(languageRoot / ModelNames::PocketTTS::pocketStateFile)) {
    throw PocketTTSError::modelNotFound(
        "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
        "upstream. Install the Trial 23 multifunction artifact (convert_pocket_state.py, "
        "pocket_flowlm_mf_state.mlmodelc) at " +
        languageRoot.string() + ".");
  }
  // The matrix needs its own fetch because it lies outside the pack's subfolder. The other two
  // backfills wait for a later call that finds the pack in the cache.
  if (backfills) ensureEncoderRecoverPinv(repository);
  return languageRoot;
}

PocketTtsVoiceData Downloader::ensureVoice(const std::string& name, PocketTtsLanguage language,
                                           const Path& languageRoot) {
  const auto sanitized = PocketTtsConstantsLoader::sanitizeVoiceName(name);
  if (sanitized.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + name);
  const auto fileName = sanitized + ".safetensors";
  const auto target = languageRoot / "constants_bin" / fileName;
  if (!FileManager::itemExists(target)) {
    const auto pack = raw(language);
    SingleFile file;
    file.target = target;
    file.remotePath = PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/" + fileName;
    file.description = sanitized + " voice prompt (" + pack + ")";
    // No folder is created here, so the constants_bin folder under languageRoot is expected to
    // exist from ensureModels.
    file.createsFolder = false;
    file.logStart = [&] {
      log(HubLogLevel::info, "Downloading voice '" + sanitized + "' for " + pack +
                                 " from HuggingFace (" + fileName + ")...");
    };
    // A body that is no voice snapshot (an error page, a cut transfer) is never kept.
    file.validate = [&](const Bytes& body) {
      PocketTtsConstantsLoader::parseVoiceSnapshot(asText(body), sanitized);
    };
    if (const auto bytes = fetchSingleFile(file)) {
      log(HubLogLevel::info,
          "Downloaded voice '" + sanitized + "' (" + std::to_string(*bytes / 1024) + " KB)");
    }
  }
  return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

// There is no further fallback behind the shared encoder, so a failure here throws, unlike in
// ensurePackMimiEncoder. A bundle that is present but incomplete goes back through the download.
Downloader::Path Downloader::ensureMimiEncoder(const Directory& directory) {
  const auto repository = repositoryFolder(directory);
  const auto encoder = repository / sharedEncoderName;
  if (!isMissing(sharedEncoderName, repository)) {
    log(HubLogLevel::info, "Mimi encoder found in cache");
    return encoder;
  }
  FileManager::createDirectory(repository, true);
  log(HubLogLevel::info, "Downloading Mimi encoder for voice cloning...");
  ModelHub::download(Repo::pocketTts, std::string(sharedEncoderName), repository);
  if (!FileManager::itemExists(encoder)) {
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  }
  return encoder;
}

// Reports failures other than cancellation as an empty result, which tells the caller to use the
// shared encoder.
std::optional<Downloader::Path> Downloader::ensurePackMimiEncoder(PocketTtsLanguage language,
                                                                  const Directory& directory) {
  const auto name = raw(language);
  try {
    const auto repository = repositoryFolder(directory);
    const auto relative = PocketTtsLanguages::repoSubdirectory(language) + "/" + packEncoderName;
    const auto encoder = repository / relative;
    if (!isMissing(relative, repository)) return encoder;
    FileManager::createDirectory(repository, true);
    log(HubLogLevel::info,
        "Downloading per-language Mimi encoder for " + name + " voice cloning...");
    ModelHub::download(Repo::pocketTts, relative, repository);
    // Checked again because a resumed download may return with the bundle still incomplete.
    // Resuming once more could keep the same bad files, so the folder is removed first and fetched
    // from nothing. One retry is the limit, which keeps a broken bundle from looping.
    if (isMissing(relative, repository)) {
      log(HubLogLevel::warning,
          "Per-language Mimi encoder bundle for " + name +
              " is corrupt after resume; clearing and re-downloading once...");
      FileManager::removeItemIfExists(encoder);
      ModelHub::download(Repo::pocketTts, relative, repository);
      if (isMissing(relative, repository)) {
        log(HubLogLevel::warning, "Per-language Mimi encoder unavailable or incomplete for " +
                                      name +
                                      "; falling back to the shared encoder + reprojection.");
        return std::nullopt;
      }
    }
    return encoder;
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    log(HubLogLevel::warning, "Failed to fetch per-language Mimi encoder for " + name + ": " +
                                  errorDescription(error) +
                                  ". Falling back to the shared encoder + reprojection.");
    return std::nullopt;
  }
}

}  // namespace drovan
