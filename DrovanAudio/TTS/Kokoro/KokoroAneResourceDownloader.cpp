/*
 * Makes sure the model, voice and pronunciation files are on disk and returns where they are,
 * downloading what is absent. Presence on disk is mostly what counts as cached, so files fetched
 * here directly are written atomically, and only once their whole body has arrived. Required
 * assets fail by throwing, while the optional Mandarin ones log the reason and return nothing so
 * that the caller can go on without them. Cancellation during a fetch is rethrown in both cases,
 * so it is never mistaken for a missing file.
 */
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "TTS/G2P/EnglishFrontEndAssets.h"
#include "TTS/G2P/EnglishFrontEndDownloads.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.h"
#include "TTS/Kokoro/KokoroAneVoicePack.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Path = std::filesystem::path;
using foundation::FileManager;

constexpr const char* kCategory = KokoroAneResourceDownloader::logCategory;
// The hub account that publishes the Kokoro models, named in the cache log lines.
constexpr const char* kHubAccount = "DrovanInference";
constexpr const char* kRevision = "main";

void log(HubLogLevel level, const std::string& message) { hubLog(level, kCategory, message); }

// Whole kilobytes, rounded down, so a body under 1024 bytes is logged as 0.
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

std::string describe(const std::exception& error) { return errorDescription(error); }

// Can throw ModelRegistry::Error; ensureVoicePack catches it to move on to its next source, other
// callers let it pass.
urlsession::URL resolveURL(const std::string& repoId, const std::string& path) {
  return ModelRegistry::resolveModel(repoId, path, kRevision);
}

void createFolder(const Path& folder) {
  if (!FileManager::itemExists(folder)) FileManager::createDirectory(folder, true);
}

// The view carries an explicit length, so zero bytes in the body are kept. The atomic write
// matters because a half-written file would pass the existence checks on the next call.
void writeBytes(const Path& destination, const std::vector<std::uint8_t>& bytes) {
  FileManager::writeAtomically(
      destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One GET, no authorization, no range, no retry; the body replaces `destination` atomically.
// Returns the body's size.
std::size_t directFetch(const std::string& description, const urlsession::URL& url,
                        const Path& destination) {
  // Checked before the session is touched, so offline mode fails at once with the asset's
  // description in the error.
  if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("fetch(" + description + ")");
  const auto body = AssetDownloader::fetchData(url, description, ModelHub::session(), kCategory);
  writeBytes(destination, body);
  return body.size();
}

// AssetDownloader with skipIfExists; offline, only a file already present is acceptable.
Path descriptorDownload(const AssetDownloader::Descriptor& descriptor) {
  if (FileManager::itemExists(descriptor.destinationURL)) return descriptor.destinationURL;
  if (ModelHub::offlineMode()) {
    throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");
  }
  return AssetDownloader::ensure(descriptor, ModelHub::session(), kCategory);
}

// Both names are views that do not own their text, so they must point at storage that outlives the
// static lists below.
struct RemoteAsset {
  std::string_view local;
  std::string_view remote;
};

// Fetches each asset of `list` that `folder` lacks from `remoteFolder`, in order.
// `beforeFetch` logs the operation's own line (or nothing). Any failure is thrown.
void fetchMissing(const Path& folder, const std::string& remoteFolder,
                  const std::vector<RemoteAsset>& list, const std::string& descriptionPrefix,
                  const std::function<void(const std::string& remote)>& beforeFetch,
                  const std::function<void(const std::string& remote)>& onFailure = {}) {
  for (const auto& asset : list) {
    const auto destination = folder / std::string(asset.local);
    // Only existence is tested, not content. Files fetched before a failure stay, so the next call
    // resumes with those still absent.
    if (FileManager::itemExists(destination)) continue;
    const std::string remote(asset.remote);
    try {
      // Called inside the try, so an exception from it is also reported through onFailure.
      if (beforeFetch) beforeFetch(remote);
      const auto url =
          resolveURL(std::string(KokoroAneConstants::g2pRemoteRepo), remoteFolder + "/" + remote);
      const auto bytes = directFetch(descriptionPrefix + remote, url, destination);
      log(HubLogLevel::info,
          "Cached " + std::string(asset.local) + " (" + kilobytes(bytes) + " KB)");
    } catch (...) {
      // Tells the caller which asset failed, which the exception need not say. The bare rethrow
      // keeps the exception's type, which callers need to recognize cancellation.
      if (onFailure) onFailure(remote);
      throw;
    }
  }
}

// Each pair is the name on disk and then the name on the hub; the two may differ. The list is
// built on the first call and shared afterwards.
const std::vector<RemoteAsset>& pinyinTables() {
  using namespace KokoroAneConstants;
  static const std::vector<RemoteAsset> list = {{g2pPinyinPhrasesFile, g2pPinyinPhrasesRemoteFile},
                                                {g2pPinyinSingleFile, g2pPinyinSingleRemoteFile}};
  return list;
}

const std::vector<RemoteAsset>& jiebaTables() {
  using namespace KokoroAneConstants;
  static const std::vector<RemoteAsset> list = {{jiebaHmmStartFile, jiebaHmmStartRemoteFile},
                                                {jiebaHmmTransFile, jiebaHmmTransRemoteFile},
                                                {jiebaHmmEmitFile, jiebaHmmEmitRemoteFile}};
  return list;
}

// Only the plain files are listed here. The model bundle is not, and ensureMandarinG2pw merely
// checks that it is there.
const std::vector<RemoteAsset>& g2pwFiles() {
  using namespace KokoroAneConstants;
  static const std::vector<RemoteAsset> list = {
      {g2pwVocabFile, g2pwVocabRemoteFile},
      {g2pwPolyphonicCharsFile, g2pwPolyphonicCharsRemoteFile}};
  return list;
}

// The folder of Repo::kokoro itself, whichever variant the caller works with.
Path kokoroFolder(const KokoroAneResourceDownloader::Directory& directory) {
  return KokoroAneResourceDownloader::modelsDirectory(directory) / Repo(Repo::kokoro).folderName();
}

// A compiled Core ML model is a directory, which can exist while a download is only partly done,
// so its key entries are tested one by one. Sizes and contents are not examined.
bool isCompleteBundle(const Path& bundle) {
  static const std::array<const char*, 5> entries = {"coremldata.bin", "model.mil", "metadata.json",
                                                     "weights/weight.bin",
                                                     "analytics/coremldata.bin"};
  for (const char* entry : entries) {
    if (!FileManager::itemExists(bundle / entry)) return false;
  }
  return true;
}

// Keeps letters, numbers and underscores of any script, so the result is a single path component
// usable in both file names and URLs: "af_1" stays as it is, "../af-1" becomes "af1". Different
// inputs can therefore share one file. A name with nothing left is refused.
std::string sanitizedVoice(const std::string& voice) {
  std::u32string kept;
  for (char32_t c : foundation::unicodeScalars(voice)) {
    if (c == U'_' || foundation::isLetter(c) || foundation::isNumber(c)) kept += c;
  }
  if (kept.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
  return foundation::utf8String(kept);
}

// One GET through the hub session; none on any failure but cancellation (and none at all
// offline, where nothing is sent).
std::optional<std::vector<std::uint8_t>> tryGet(const urlsession::URL& url) {
  if (ModelHub::offlineMode()) return std::nullopt;
  try {
    // The current task's token goes with the request, so that cancelling the task can end the
    // transfer.
    auto [body, response] =
        ModelHub::session().data(urlsession::URLRequest(url), dispatch::Task::currentToken());
    if (response.statusCode < 200 || response.statusCode > 299) return std::nullopt;
    // A structured binding is not moved implicitly on return; without the move the whole body
    // would be copied.
    return std::move(body);
  } catch (const std::exception& error) {
    // Returning none here would send ensureVoicePack on to its fallback or make it report an
    // unknown voice after a cancel.
    if (platform::isCancellation(error)) throw;
    return std::nullopt;
  }
}

}  // namespace

// Delegates to the English front end so that both resolve the same root folder for a given
// argument.
Path KokoroAneResourceDownloader::modelsDirectory(const Directory& directory) {
  return EnglishFrontEndDownloads::modelsDirectory(directory);
}

Path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const Directory& directory,
                                               const DownloadProgressHandler& progressHandler) {
  const auto models = modelsDirectory(directory);
  const Repo repo = KokoroAneVariants::repo(variant);
  const auto repoDirectory = models / repo.folderName();
  const auto required = ModelNames::requiredModelNames(repo);
  // Must come before the existence check, so that whatever the migration puts into repoDirectory
  // counts as cached and is not downloaded again.
  KokoroAneModelCacheMigrationCoordinator::shared().migrateIfNeeded(repo, models, repoDirectory,
                                                                    progressHandler);
  const std::string raw(KokoroAneVariants::rawValue(variant));
  bool complete = true;
  for (const auto& name : required) {
    // One absent name is enough to start the repository download, so the loop stops at the first.
    if (!FileManager::itemExists(repoDirectory / name)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    log(HubLogLevel::info, std::string(kHubAccount) + " Kokoro models (" + raw +
                               ") found in cache at " + repoDirectory.string());
    return repoDirectory;
  }
  log(HubLogLevel::info, "Downloading " + std::string(kHubAccount) + " Kokoro models (" + raw +
                             ") from HuggingFace...");
  // The download is given the parent folder, while the caller gets repoDirectory beneath it. The
  // two agree only as long as both use the repository's folderName.
  ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(),
                     progressHandler);
  return repoDirectory;
}

// Tries the cached file, then the binary pack, then, for variants without a voices subfolder, a
// JSON pack converted to binary. When no source delivers, the result is voiceNotFound with the
// variant's known voices. That also holds offline, because tryGet then returns none instead of
// throwing.
Path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice,
                                                  const Path& repoDirectory,
                                                  KokoroAneVariant variant) {
  // The cleaned name is used for paths, URLs and logs; the voiceNotFound error quotes the voice as
  // the caller wrote it.
  const auto name = sanitizedVoice(voice);
  const bool voicesSubdir = KokoroAneVariants::useVoicesSubdir(variant);
  // The same relative path serves on disk and on the hub: "voices/af_1.bin" or "af_1.bin",
  // depending on the variant.
  const std::string file = (voicesSubdir ? "voices/" : "") + name + ".bin";
  const auto destination = repoDirectory / file;
  if (FileManager::itemExists(destination)) return destination;
  // Uses the file's parent because the voices subfolder may not exist yet.
  createFolder(destination.parent_path());
  const std::string raw(KokoroAneVariants::rawValue(variant));
  log(HubLogLevel::info, "Downloading voice pack '" + name + "' (" + raw + ") from HuggingFace...");

  const Repo repo = KokoroAneVariants::repo(variant);
  const auto subPath = repo.subPath();
  std::optional<urlsession::URL> binaryURL;
  try {
    // The repository's subPath, if it has one, goes in front on the hub only. A registry error
    // leaves binaryURL empty, so the JSON source still gets its turn.
    binaryURL = resolveURL(repo.remotePath(), subPath ? *subPath + "/" + file : file);
  } catch (const ModelRegistry::Error&) {
  }
  if (binaryURL) {
    log(HubLogLevel::debug, "Fetching " + name + " voice pack from " + binaryURL->absoluteString());
    // The exact size is required because a successful status can still bring a truncated body or
    // some other content. Such a body is dropped unwritten and the next source is tried.
    if (auto body = tryGet(*binaryURL); body && body->size() == voicePackBytes) {
      writeBytes(destination, *body);
      log(HubLogLevel::info,
          "Downloaded voice pack '" + name + "' (" + kilobytes(body->size()) + " KB)");
      return destination;
    }
  }

  const auto notFound = [&] {
    return KokoroAneError::voiceNotFound(voice, variant, KokoroAneVariants::knownVoices(variant));
  };
  // Variants with a voices subfolder have no JSON source here, so the search ends.
  if (voicesSubdir) throw notFound();
  std::optional<urlsession::URL> jsonURL;
  try {
    // The JSON files are looked up under "voices/" from the repository root, without the subPath
    // used for the binary.
    jsonURL = resolveURL(repo.remotePath(), "voices/" + name + ".json");
  } catch (const ModelRegistry::Error&) {
    throw notFound();
  }
  log(HubLogLevel::debug,
      "Fetching " + name + " voice pack (json) from " + jsonURL->absoluteString());
  const auto body = tryGet(*jsonURL);
  if (!body) throw notFound();
  std::vector<std::uint8_t> binary;
  try {
    // The JSON is parsed into a voice pack and written back as binary, so later calls find the
    // .bin file and need no conversion. A body that cannot be parsed is reported like an absent
    // voice.
    binary = KokoroAneVoicePack::loadFromJSON(
                 std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
                 .binaryData();
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    throw notFound();
  }
  writeBytes(destination, binary);
  // The first size is that of the JSON body, not of the file written.
  log(HubLogLevel::info, "Converted voice pack '" + name + "' from voices/" + name + ".json (" +
                             kilobytes(body->size()) + " KB \u2192 510 KB)");
  return destination;
}

// Both pinyin tables are required: any failure reaches the caller, unlike in the two optional
// Mandarin steps below. The folder is returned once both files are present.
Path KokoroAneResourceDownloader::ensureMandarinG2P(const Path& repoDirectory,
                                                    const DownloadProgressHandler&) {
  const auto folder = repoDirectory / std::string(KokoroAneConstants::g2pSubdir);
  createFolder(folder);
  fetchMissing(folder, std::string(KokoroAneConstants::g2pRemoteSubdir), pinyinTables(),
               "Mandarin G2P asset ", [](const std::string& remote) {
                 log(HubLogLevel::info, "Downloading Mandarin G2P asset '" + remote + "' from " +
                                            std::string(KokoroAneConstants::g2pRemoteRepo) + "/" +
                                            std::string(KokoroAneConstants::g2pRemoteSubdir) +
                                            "/...");
               });
  return folder;
}

// Shares its folder with the pinyin tables, so the file names of the two lists must not clash. An
// empty result tells the caller to do without the HMM tables; even one of the three missing gives
// that result.
std::optional<Path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const Path& repoDirectory) {
  const auto folder = repoDirectory / std::string(KokoroAneConstants::g2pSubdir);
  try {
    createFolder(folder);
  } catch (const std::exception& error) {
    log(HubLogLevel::warning, "Could not create jieba HMM cache dir: " + describe(error));
    return std::nullopt;
  }
  // Filled by the failure callback before the exception reaches the catch below, which names the
  // asset in the log.
  std::string failed;
  try {
    fetchMissing(
        folder, std::string(KokoroAneConstants::g2pRemoteSubdir), jiebaTables(), "jieba HMM asset ",
        [](const std::string& remote) {
          log(HubLogLevel::info, "Downloading jieba HMM asset '" + remote + "' from " +
                                     std::string(KokoroAneConstants::g2pRemoteRepo) + "/" +
                                     std::string(KokoroAneConstants::g2pRemoteSubdir) + "/...");
        },
        [&](const std::string& remote) { failed = remote; });
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    log(HubLogLevel::warning, "Jieba HMM asset '" + failed + "' unavailable (" + describe(error) +
                                  "); HMM segmentation disabled.");
    return std::nullopt;
  }
  return folder;
}

// Here an empty result means dictionary-only pronunciation, and failures are logged at info level,
// not as warnings. No line is logged before each fetch.
std::optional<Path> KokoroAneResourceDownloader::ensureMandarinG2pw(const Path& repoDirectory) {
  const auto folder = repoDirectory / std::string(KokoroAneConstants::g2pwSubdir);
  try {
    createFolder(folder);
  } catch (const std::exception& error) {
    log(HubLogLevel::info,
        "g2pW assets unavailable (could not create cache dir: " + describe(error) + ")");
    return std::nullopt;
  }
  std::string failed;
  try {
    fetchMissing(folder, std::string(KokoroAneConstants::g2pwRemoteSubdir), g2pwFiles(),
                 "Mandarin g2pW asset ", {}, [&](const std::string& remote) { failed = remote; });
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    log(HubLogLevel::info, "g2pW asset '" + failed + "' unavailable (" + describe(error) +
                               ") \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  const auto bundle = folder / std::string(KokoroAneConstants::g2pwModelBundle);
  // The fetched files are of no use without the model. This function never downloads the bundle,
  // so it has to be in the folder already.
  if (!FileManager::itemExists(bundle)) {
    log(HubLogLevel::info, "g2pW CoreML bundle missing at " + bundle.string() +
                               " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

// Unlike the other steps, this one also checks the content of cached files through the caller's
// validator, which rejects a file by throwing. It is applied only to files found on disk, so a
// file downloaded now is first validated by the next call.
Path KokoroAneResourceDownloader::ensureJapaneseG2P(const Path& repoDirectory,
                                                    const JapaneseAssetValidator& validate) {
  const auto folder = repoDirectory / std::string(KokoroAneConstants::g2pSubdir);
  createFolder(folder);
  const std::string remoteFolder(KokoroAneConstants::japaneseG2PRemoteSubdir);
  for (const auto nameView : KokoroAneConstants::japaneseG2PFiles) {
    const std::string name(nameView);
    const auto destination = folder / name;
    if (FileManager::itemExists(destination)) {
      try {
        validate(destination, name);
        // Reached only when validate returns normally; the file is then kept and no request is
        // made.
        continue;
      } catch (const std::exception& error) {
        // A cancelled validation says nothing about the file. Without this line a good file would
        // be deleted.
        if (platform::isCancellation(error)) throw;
        log(HubLogLevel::warning, "Cached Japanese G2P asset '" + name + "' rejected (" +
                                      describe(error) + "); re-downloading");
        try {
          // The rejected file has to go first, because descriptorDownload returns at once when the
          // destination exists.
          FileManager::removeItemIfExists(destination);
        } catch (const std::exception&) {
          // Left in place: the download below then finds it present, and the next call
          // rejects it again.
        }
      }
    }
    log(HubLogLevel::info, "Downloading Japanese G2P asset '" + name + "' from " +
                               std::string(KokoroAneConstants::g2pRemoteRepo) + "/" + remoteFolder +
                               "/...");
    const auto url =
        resolveURL(std::string(KokoroAneConstants::g2pRemoteRepo), remoteFolder + "/" + name);
    descriptorDownload({"Japanese G2P asset " + name, url, destination, true,
                        AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)});
  }
  return folder;
}

// Passes the shared models root and this class's log category, so the front end's messages appear
// among the Kokoro ones.
Path KokoroAneResourceDownloader::ensureLexiconCache(const std::string& fileName,
                                                     const Directory& directory) {
  return EnglishFrontEndAssets::fetchLexiconCache(modelsDirectory(directory), fileName, kCategory);
}

std::optional<Path> KokoroAneResourceDownloader::ensureEnglishLexicon(const Directory& directory,
                                                                      bool british) {
  return EnglishFrontEndDownloads::ensureEnglishLexicon(directory, british, kCategory);
}

void KokoroAneResourceDownloader::ensureMultilingualG2PAssets(
    const Directory& directory, const DownloadProgressHandler& progressHandler) {
  // Downloads go into the same folder that is checked, so a completed bundle is found on the next
  // call.
  const auto target = kokoroFolder(directory);
  for (const auto& name : ModelNames::MultilingualG2P::requiredModels()) {  // sorted
    // Decided bundle by bundle: after an interrupted run, finished ones are skipped and incomplete
    // ones are requested again.
    if (isCompleteBundle(target / name)) continue;
    log(HubLogLevel::info, "Downloading " + name + " from HuggingFace...");
    ModelHub::download(Repo::kokoro, name, target, DownloadConfig::defaultConfig(),
                       progressHandler);
  }
}

void KokoroAneResourceDownloader::downloadG2PAssets(
    const Directory& directory, const DownloadProgressHandler& progressHandler) {
  EnglishFrontEndDownloads::ensureG2PAssets(directory, kCategory, progressHandler);
}

// Forwards to downloadG2PAssets, so both names do the same work and a change there affects both.
void KokoroAneResourceDownloader::ensureG2PAssets(const Directory& directory,
                                                  const DownloadProgressHandler& progressHandler) {
  downloadG2PAssets(directory, progressHandler);
}

}  // namespace drovan
