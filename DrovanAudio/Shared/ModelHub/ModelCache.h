#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/ModelHub/RemoteFile.h"

namespace drovan {

// The local model cache as the hub client keeps it: what is missing or damaged in a
// repository folder, the revision marker, adopting a cache written before markers existed,
// and deleting what cannot be used. Touches only the file system, never the network.
//
// Every operation is static and works on the folders it is given; the hub serialises the
// loads and downloads of one folder (ModelHub), these do not.
class ModelCache {
 public:
  using path = std::filesystem::path;
  using NameSet = std::set<std::string>;

  static constexpr const char* revisionMarkerName = ".drovanaudio-revision";

  // ---- Missing-or-incomplete tests ----
  // Sorted names whose entry is unusable: a ".mlmodelc" bundle that fails validation or still
  // holds a partial download, any other name when nothing is at its path. Never throws.
  static std::vector<std::string> missingModels(const NameSet& names, const path& folder);
  static bool isModelMissing(const std::string& name, const path& folder);
  static std::vector<std::string> missingFiles(const NameSet& names, const path& folder);
  static void validateCompiledModel(const path& bundle, const std::string& name);
  static bool verifyCachedFile(const path& file, std::int64_t size,
                               const std::optional<RemoteFile::ContentID>& contentID);
  static bool containsNonHexDigit(const std::string& text);

  // ---- Unmarked caches ----
  struct CacheInventory {
    NameSet bundles;
    NameSet files;
  };
  static std::optional<CacheInventory> unmarkedCacheInventory(const path& folder,
                                                              const std::string& revision);
  static void adoptUnmarkedCache(const path& folder, const std::string& revision,
                                 const std::vector<RemoteFile>& files,
                                 const std::optional<std::string>& subPath);

  // ---- Folders and markers ----
  static void prepareRevisionDirectory(const path& folder, const std::string& revision);
  static void ensureDirectory(const path& folder);
  static void deleteCorruptedCacheEntries(const std::vector<std::string>& names,
                                          const path& folder);
  static void deleteCorruptedCache(const path& folder);
  static std::vector<std::string> filesSmallerThanPublished(
      const std::vector<RemoteFile>& files, const path& folder,
      const std::optional<std::string>& subPath);
  // The marker's trimmed text; none when it cannot be read, "" + flag when not UTF-8.
  static std::optional<std::string> readRevisionMarker(const path& folder,
                                                       bool* invalidText = nullptr);
};

}  // namespace drovan
