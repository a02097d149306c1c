/*
 * Decides which files of a cached repository folder can be kept, and deletes or reports the rest.
 * A pinned revision is recorded in a marker file, while "main" is recorded by having none, and the
 * folder functions rely on that convention. An unmarked folder can be adopted by checking its
 * files against the published listing. That has to happen before prepareRevisionDirectory, which
 * wipes a folder whose marker does not match. Compiled model bundles are kept or removed whole,
 * plain files one by one. The functions share no state beyond the disk.
 */
#include "Shared/ModelHub/ModelCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "cryptokit/Hasher.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/RelativePath.h"
#include "foundation/StringTrimming.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCategory = "DownloadUtils";

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// With subPath "fp16", "fp16/a.bin" becomes "a.bin", while "fp16x/a.bin" stays as it is because
// the slash is part of the match.
std::string stripSubPath(const std::string& p, const std::optional<std::string>& subPath) {
  if (subPath && startsWith(p, *subPath + "/")) return p.substr(subPath->size() + 1);
  return p;
}

// Looks at the entry itself, so a link whose target is gone still counts as present. A failed
// lookup counts as absent.
bool existsNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Checks the byte pattern: the lead byte gives the length and the following bytes must start with
// bits 10. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, so the pair passes. A sequence
// cut off by the end of the text fails.
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// Removes an item; "not there" is no error.
void removeIfPresent(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw foundation::FileError::fromErrno(ec.value(), "remove", p, false);
  }
}

void writeMarker(const fs::path& folder, const std::string& revision) {
  foundation::FileManager::writeAtomically(folder / ModelCache::revisionMarkerName,
                                           revision + "\n");
}

}  // namespace

// ---- Missing-or-incomplete tests ----

bool ModelCache::isModelMissing(const std::string& name, const path& folder) {
  // A name that could lead out of the folder is reported missing without looking at the disk.
  if (!foundation::isSafeRelativePath(name)) return true;
  const path url = folder / name;
  if (endsWith(name, ".mlmodelc")) {
    try {
      validateCompiledModel(url, name);
    } catch (const platform::Error&) {
      return true;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(url, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // An unfinished "w.bin.partial" anywhere in the bundle makes it missing. A leftover
      // "w.bin.partial.etag" does not, since its extension is ".etag".
      if (it->path().extension() == ".partial") return true;
    }
    return false;
  }
  // A dangling link counts as present here, whereas missingFiles follows links and reports it
  // missing.
  return !existsNoFollow(url) && !fs::exists(url);
}

std::vector<std::string> ModelCache::missingModels(const NameSet& names, const path& folder) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (isModelMissing(name, folder)) missing.push_back(name);
  }
  return missing;  // a std::set iterates in ascending order
}

std::vector<std::string> ModelCache::missingFiles(const NameSet& names, const path& folder) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    std::error_code ec;
    if (!foundation::isSafeRelativePath(name) || !fs::exists(folder / name, ec)) {
      missing.push_back(name);
    }
  }
  return missing;
}

// Throws noSuchFile when nothing is there and fileReadCorruptFile when the path is no directory or
// lacks coremldata.bin. The contents of that file are not read.
void ModelCache::validateCompiledModel(const path& bundle, const std::string& name) {
  using foundation::FileError;
  std::error_code ec;
  const auto status = fs::status(bundle, ec);
  if (status.type() == fs::file_type::not_found || (ec && !fs::exists(bundle))) {
    throw FileError(FileError::Code::noSuchFile, "Model file not found: " + name);
  }
  if (status.type() != fs::file_type::directory) {
    throw FileError(FileError::Code::fileReadCorruptFile, "Model path is not a directory: " + name);
  }
  if (!existsNoFollow(bundle / "coremldata.bin")) {
    hubLog(HubLogLevel::error, kCategory, "Missing coremldata.bin in " + name);
    throw FileError(FileError::Code::fileReadCorruptFile,
                    "Missing coremldata.bin in model: " + name);
  }
}

// ---- Verification ----

bool ModelCache::containsNonHexDigit(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')); });
}

// True only for a regular file whose size and digest both match. Without a content ID nothing can
// be proved, so the answer is false, and adoptUnmarkedCache then discards the file.
bool ModelCache::verifyCachedFile(const path& file, std::int64_t size,
                                  const std::optional<RemoteFile::ContentID>& contentID) {
  if (!contentID) return false;
  // The entry's own attributes: a link in the cache is not a cached file, whatever it names.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw foundation::FileError::fromErrno(errno, "read attributes of", file, true);
  }
  if (!S_ISREG(info.st_mode)) return false;
  const std::int64_t localSize = info.st_size;
  // A negative published size means no size check. Comparing sizes first avoids hashing a file
  // that cannot match.
  if (size >= 0 && size != localSize) return false;
  std::string expected = contentID->value;
  for (char& c : expected) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool sha256 = contentID->kind == RemoteFile::ContentID::Kind::lfsSHA256;
  // A hex digest has two characters per byte: 64 for SHA-256's 32 bytes, 40 for SHA-1's 20.
  if (expected.size() != (sha256 ? 64u : 40u) || containsNonHexDigit(expected)) return false;
  cryptokit::Hasher hasher(sha256 ? cryptokit::Hasher::Algorithm::sha256
                                  : cryptokit::Hasher::Algorithm::sha1);
  // A Git blob ID covers a header as well as the content. For a 12-byte file the header is "blob
  // 12" plus a zero byte, 8 bytes in all, and the + 1 takes in the string's own terminator.
  if (!sha256) {
    const std::string header = "blob " + std::to_string(localSize);
    hasher.update(std::string_view(header.c_str(), header.size() + 1));  // with the zero byte
  }
  try {
    cryptokit::updateWithFile(hasher, file);
  } catch (const platform::Error&) {
    // A file that vanished after lstat is simply not cached; other read failures reach the caller.
    if (!fs::exists(file)) return false;
    throw;
  }
  return hasher.finalizeHex() == expected;
}

// ---- Unmarked caches ----

std::optional<ModelCache::CacheInventory> ModelCache::unmarkedCacheInventory(
    const path& folder, const std::string& revision) {
  // "main" is never marked by prepareRevisionDirectory, so a missing marker tells nothing there
  // and no inventory is made.
  if (revision == "main") return std::nullopt;
  if (existsNoFollow(folder / revisionMarkerName)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  const path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  CacheInventory inventory;
  // The empty name stands for the folder itself being a bundle; adoptUnmarkedCache uses the same
  // convention.
  if (root.extension() == ".mlmodelc") inventory.bundles.insert("");
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return inventory;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Paths relative to the resolved root; links inside are not followed out of it.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->path().extension() == ".mlmodelc") {
      inventory.bundles.insert(rel);
      // A bundle is judged as a whole, so its inner files are not inventoried.
      it.disable_recursion_pending();
      continue;
    }
    // Partial files get no entry of their own; adoptUnmarkedCache builds their names from the file
    // they belong to.
    if (endsWith(rel, ".partial") || endsWith(rel, ".partial.etag")) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) inventory.files.insert(rel);
  }
  return inventory;
}

// Collects everything to delete first, then deletes, then marks the folder. It does nothing when
// unmarkedCacheInventory returns none, so a repeated call on a marked folder has no effect.
void ModelCache::adoptUnmarkedCache(const path& folder, const std::string& revision,
                                    const std::vector<RemoteFile>& files,
                                    const std::optional<std::string>& subPath) {
  const auto inventory = unmarkedCacheInventory(folder, revision);
  if (!inventory) return;
  const bool folderIsBundle = folder.extension() == ".mlmodelc";
  NameSet listedBundles, listedPaths, failedBundles;
  std::vector<path> failedFiles;
  std::vector<std::pair<path, std::optional<std::string>>> verified;
  for (const auto& file : files) {
    const std::string rel = stripSubPath(file.path, subPath);
    // A listed path that would leave the folder names nothing of ours: it is neither
    // verified nor deleted.
    if (!foundation::isSafeRelativePath(rel)) continue;
    std::optional<std::string> bundle;
    if (folderIsBundle) {
      bundle = "";
    } else {
      std::string joined;
      std::size_t start = 0;
      // Finds the outermost bundle holding the file: "a/b.mlmodelc/weights/w.bin" gives
      // "a/b.mlmodelc". A path with no such component is a plain file.
      while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const std::string part =
            rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
          joined += (joined.empty() ? "" : "/") + part;
          if (endsWith(part, ".mlmodelc")) {
            bundle = joined;
            break;
          }
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    if (bundle) listedBundles.insert(*bundle);
    listedPaths.insert(rel);
    const path local = folder / rel;
    if (verifyCachedFile(local, file.size, file.contentID)) {
      verified.emplace_back(local, bundle);
    } else if (bundle) {
      // One missing or mismatched file condemns its whole bundle, so no bundle survives with a mix
      // of good and bad listed files.
      failedBundles.insert(*bundle);
    } else {
      failedFiles.push_back(local);
    }
  }
  // Bundles and files on disk that the listing does not name are removed too, as they do not
  // belong to this revision.
  for (const auto& b : inventory->bundles) {
    if (!listedBundles.count(b)) failedBundles.insert(b);
  }
  for (const auto& f : inventory->files) {
    if (!listedPaths.count(f)) failedFiles.push_back(folder / f);
  }
  std::vector<path> doomed;
  // An empty bundle name means the folder itself goes, which is why it is created again below.
  for (const auto& b : failedBundles) doomed.push_back(b.empty() ? folder : folder / b);
  for (const auto& f : failedFiles) doomed.push_back(f);
  for (const auto& f : failedFiles) {
    doomed.emplace_back(f.string() + ".partial");
    doomed.emplace_back(f.string() + ".partial.etag");
  }
  // A verified file needs no resume data. If its bundle is doomed, the partials go with the
  // bundle.
  for (const auto& [file, bundle] : verified) {
    if (!bundle || !failedBundles.count(*bundle)) {
      doomed.emplace_back(file.string() + ".partial");
      doomed.emplace_back(file.string() + ".partial.etag");
    }
  }
  for (const auto& item : doomed) removeIfPresent(item);
  foundation::FileManager::createDirectory(folder, true);
  // The marker comes last: a removal that throws leaves the folder unmarked, so the next call
  // checks it again.
  writeMarker(folder, revision);
}

// The flag separates an unreadable text from a missing marker. Without it,
// prepareRevisionDirectory could not tell a damaged marker from an empty one.
std::optional<std::string> ModelCache::readRevisionMarker(const path& folder, bool* invalidText) {
  if (invalidText) *invalidText = false;
  std::ifstream in(folder / revisionMarkerName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!validUtf8(text)) {
    if (invalidText) *invalidText = true;
    return std::string();
  }
  return foundation::trimmedAsciiWhitespace(text);
}

void ModelCache::prepareRevisionDirectory(const path& folder, const std::string& revision) {
  bool invalid = false;
  const auto marker = readRevisionMarker(folder, &invalid);
  // The folder is kept if the marker matches, or if there is none and "main" is wanted. Going from
  // "v1" to "main", or from no marker to "v1", wipes it, as does a marker that is not UTF-8.
  if ((marker && !invalid && *marker == revision) || (!marker && revision == "main")) {
    foundation::FileManager::createDirectory(folder, true);
    return;
  }
  if (existsNoFollow(folder)) removeIfPresent(folder);
  foundation::FileManager::createDirectory(folder, true);
  if (revision != "main") writeMarker(folder, revision);
}

// Walks the path from the top and replaces a file standing in the way. For "a/b/c" with a file at
// "a/b", that file becomes a directory, then "a/b/c" is found missing and created.
void ModelCache::ensureDirectory(const path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;  // follows links: a linked prefix is kept
  path prefix;
  for (const auto& component : folder) {
    prefix /= component;
    if (component == "/" || component.empty()) continue;
    const auto status = fs::status(prefix, ec);  // follows symlinks
    // Nothing can block the path below a missing prefix, so one recursive creation finishes the
    // job.
    if (status.type() == fs::file_type::not_found) {
      foundation::FileManager::createDirectory(folder, true);
      return;
    }
    if (status.type() == fs::file_type::directory) continue;
    hubLog(HubLogLevel::warning, kCategory,
           "Removing file blocking directory creation: " + prefix.string());
    foundation::FileManager::removeItem(prefix);
    foundation::FileManager::createDirectory(prefix, false);
  }
}

// Failures are logged and not thrown, so one stubborn entry does not stop the others. The partial
// and its validator go too, or a later download could resume from them.
void ModelCache::deleteCorruptedCacheEntries(const std::vector<std::string>& names,
                                             const path& folder) {
  for (const auto& name : names) {
    if (!foundation::isSafeRelativePath(name)) continue;
    for (const path& item : {folder / name, path((folder / name).string() + ".partial"),
                             path((folder / name).string() + ".partial.etag")}) {
      std::error_code ec;
      const auto removed = fs::remove_all(item, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
          hubLog(HubLogLevel::warning, kCategory,
                 "Failed to delete " + item.string() + ": " + ec.message());
        }
      } else if (removed > 0) {
        hubLog(HubLogLevel::info, kCategory, "Deleted corrupted cache entry at " + item.string());
      }
    }
  }
}

// Does not throw on a failed removal: loadWithRecovery goes on to fetch again either way. The
// revision marker is deleted along with the folder.
void ModelCache::deleteCorruptedCache(const path& folder) {
  if (!existsNoFollow(folder)) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec) {
    hubLog(HubLogLevel::info, kCategory,
           "Successfully deleted corrupted cache at " + folder.string());
    return;
  }
  hubLog(HubLogLevel::warning, kCategory, "Failed to delete cache: " + ec.message());
  hubLog(HubLogLevel::info, kCategory, "Will attempt to overwrite during re-download");
}

std::vector<std::string> ModelCache::filesSmallerThanPublished(
    const std::vector<RemoteFile>& files, const path& folder,
    const std::optional<std::string>& subPath) {
  std::vector<std::string> shortfalls;
  for (const auto& file : files) {
    // Unknown and empty sizes are skipped, since no local file can fall short of them.
    if (file.size <= 0) continue;
    const std::string rel = stripSubPath(file.path, subPath);
    std::int64_t local = 0;
    struct stat info {};
    // A missing file or unsafe path keeps the size 0 and is reported, for example as "a.bin (0/10
    // bytes)". Unlike verifyCachedFile, stat follows links and measures the target.
    if (foundation::isSafeRelativePath(rel) && ::stat((folder / rel).c_str(), &info) == 0) {
      local = info.st_size;
    }
    if (local < file.size) {
      shortfalls.push_back(rel + " (" + std::to_string(local) + "/" + std::to_string(file.size) +
                           " bytes)");
    }
  }
  std::sort(shortfalls.begin(), shortfalls.end());
  return shortfalls;
}

}  // namespace drovan
