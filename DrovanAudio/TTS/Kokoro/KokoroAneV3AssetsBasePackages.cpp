// The base stage packages of the v3 assets: a paged listing of the repository tree at the
// base revision, cached as "base-index-v3.json", and byte-exact copies under "base/".
#include <set>

#include "Shared/ModelHub/HFTreeLister.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneV3Assets.h"
#include "cryptokit/SHA1.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using foundation::FileManager;
using TreeFile = KokoroAneV3Assets::TreeFile;

constexpr const char* kIndexFile = "base-index-v3.json";

// Tells which base packages are taken in compiled form. KokoroNoise_v2 depends on the directory:
// compiled under "ANE-zh", a source package under "ANE", which Japanese uses as well.
bool isCompiledPackage(const std::string& name, const std::string& directory) {
  return name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
         (directory == "ANE-zh" && name == "KokoroNoise_v2");
}

// The least a package must contain to count as complete. Further files under its prefix are still
// selected and installed.
const std::vector<std::string>& requiredFiles(bool compiled) {
  static const std::vector<std::string> compiledFiles = {"coremldata.bin", "model.mil",
                                                         "weights/weight.bin"};
  static const std::vector<std::string> sourceFiles = {"Manifest.json",
                                                       "Data/com.apple.CoreML/model.mlmodel",
                                                       "Data/com.apple.CoreML/weights/weight.bin"};
  return compiled ? compiledFiles : sourceFiles;
}

// The repository's listing address; the id is used literally, like every v3 fetch, so that
// a registry override cannot send the first page and the later ones to different places.
std::string listingBase() {
  return ModelRegistry::baseURL() + "/api/models/" + KokoroAneV3Assets::repoId + "/";
}

// Follows the hub's pagination until a response names no next page, and returns the entries of all
// pages in order. A failure on any page throws, so a partial listing is not returned.
std::vector<TreeFile> listBaseTree(const std::string& directory) {
  const auto firstText = listingBase() + "tree/" + KokoroAneV3Assets::pins().baseRevision + "/" +
                         directory + "?recursive=true&limit=1000";
  auto url = urlsession::URL::fromString(firstText);
  if (!url) throw ModelRegistry::Error(firstText);
  std::set<std::string> requested;
  std::vector<TreeFile> entries;
  while (true) {
    // A page address seen before would make the loop run forever, so the repetition is an error.
    if (!requested.insert(url->absoluteString()).second) {
      throw KokoroAneError::downloadFailed("Repeated asset listing page");
    }
    const auto [body, response] = ModelHub::fetchWithAuth(*url);
    if (response.statusCode != 200) {
      throw KokoroAneError::downloadFailed("Unable to list pinned base packages");
    }
    auto page = TreeFile::decodeList(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    entries.insert(entries.end(), page.begin(), page.end());
    auto next = HFTreeLister::nextPageURL(response);
    if (!next) return entries;
    // Later pages must stay under the same host and repository as the first; a link leading
    // elsewhere ends the listing with an error.
    if (!next->absoluteString().starts_with(listingBase())) {
      throw KokoroAneError::downloadFailed("Invalid pagination URL");
    }
    url = std::move(next);
  }
}

}  // namespace

// Maps a manifest model name to its folder on the hub: in "ANE", KokoroTail gives
// "ANE/KokoroTail_v2.mlmodelc/" and KokoroAlbert gives "ANE/KokoroAlbert.mlpackage/". The closing
// slash keeps the prefix from matching a longer sibling name.
std::string KokoroAneV3Assets::basePackagePrefix(const std::string& model,
                                                 const Manifest& manifest) {
  const auto name = (model == "KokoroProsody" || model == "KokoroTail") ? model + "_v2" : model;
  const auto& directory = manifest.base.directory;
  return directory + "/" + name +
         (isCompiledPackage(name, directory) ? ".mlmodelc/" : ".mlpackage/");
}

// Takes the listing from the cache or the hub and reduces it to the files of the manifest's base
// models. Both sources go through the same selection and checks.
std::vector<TreeFile> KokoroAneV3Assets::ensureBaseIndex(const Manifest& manifest,
                                                         const Path& directory) {
  const auto indexFile = directory / kIndexFile;
  std::optional<std::vector<TreeFile>> entries;
  try {
    entries = TreeFile::decodeList(FileManager::readFile(indexFile));
  } catch (const std::exception& error) {
    // A missing or undecodable cache just leads to a new listing, but cancellation must pass
    // through, or the call would go on to the network after being cancelled.
    if (platform::isCancellation(error)) throw;
  }
  if (!entries) entries = listBaseTree(manifest.base.directory);

  std::vector<std::string> prefixes;
  for (const auto& model : manifest.base.models) {
    prefixes.push_back(basePackagePrefix(model, manifest));
  }
  std::vector<TreeFile> selected;
  std::set<std::string> paths;
  for (const auto& entry : *entries) {
    // Folder entries have no content to fetch.
    if (entry.type != "file") continue;
    for (const auto& prefix : prefixes) {
      if (entry.path.starts_with(prefix)) {
        selected.push_back(entry);
        paths.insert(entry.path);
        break;
      }
    }
  }
  // These paths become local file names in ensure, so they are validated before being stored or
  // returned.
  for (const auto& entry : selected) validateAssetPath(entry.path);
  bool complete = !selected.empty();
  for (const auto& prefix : prefixes) {
    const bool compiled = prefix.ends_with(".mlmodelc/");
    for (const auto& file : requiredFiles(compiled))
      complete = complete && paths.contains(prefix + file);
  }
  if (!complete) throw KokoroAneError::downloadFailed("Pinned base packages are incomplete");
  // Stores only the selected entries, and only after the completeness check. Selecting from this
  // reduced list again gives the same result, so rewriting it on each call is harmless.
  FileManager::writeAtomically(indexFile, TreeFile::encodeList(selected));
  return selected;
}

// Installs one base file: entry.path is its address on the hub, localPath its place below the
// folder, and both the existing copy and the download must match the entry.
void KokoroAneV3Assets::ensureBaseFile(const std::string& localPath, const Path& directory,
                                       const TreeFile& entry) {
  dispatch::Task::checkCancellation();
  // Concerns source packages only. Files of packages downloaded as .mlmodelc do not contain
  // ".mlpackage/", so they are verified on each call.
  if (const auto at = localPath.find(".mlpackage/"); at != std::string::npos) {
    if (hasCompiledModel(directory / (localPath.substr(0, at) + ".mlmodelc"))) return;
  }
  const auto local = directory / localPath;
  try {
    if (matches(FileManager::readFile(local), entry)) return;
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
  }
  const auto fetched = fetch(entry.path, pins().baseRevision);
  const std::string_view bytes(reinterpret_cast<const char*>(fetched.data()), fetched.size());
  if (!matches(bytes, entry))
    throw KokoroAneError::downloadFailed("Checksum mismatch: " + localPath);
  FileManager::createDirectory(local.parent_path(), true);
  FileManager::writeAtomically(local, bytes);
}

// Without a size or any digest the entry matches nothing. The lfs digest is tried first because,
// for such files, git's own oid names the small pointer file and not the content.
bool KokoroAneV3Assets::matches(std::string_view bytes, const TreeFile& entry) {
  if (!entry.size || static_cast<std::int64_t>(bytes.size()) != *entry.size) return false;
  if (entry.lfs) return cryptokit::SHA256::hash(bytes) == entry.lfs->oid;
  if (!entry.oid) return false;
  cryptokit::SHA1 blob;
  // Git hashes a blob as a header, a zero byte and then the content: five bytes "hello" are hashed
  // as "blob 5", zero, "hello". The extra byte read below is the string's own terminator.
  const auto header = "blob " + std::to_string(bytes.size());
  blob.update(std::string_view(header.data(), header.size() + 1));  // with its zero byte
  blob.update(bytes);
  return blob.finalizeHex() == *entry.oid;
}

}  // namespace drovan
