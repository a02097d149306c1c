/*
 * Fills a local repository folder with the named files it lacks, one request after another. Files
 * written before a failure stay, so a repeated call skips them and goes on with the rest.
 */
#include "TTS/Shared/HubRepoFiles.h"

#include <string_view>

#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "foundation/FileManager.h"
#include "urlsession/URL.h"

namespace drovan::HubRepoFiles {

void fetchMissing(const std::filesystem::path& repoDir, Repo repo,
                  const std::vector<std::string>& names, const std::string& descriptionPrefix,
                  const std::string& logCategory) {
  using foundation::FileManager;
  for (const auto& name : names) {
    const auto destination = repoDir / name;
    // Existence alone counts, not content; a damaged file has to be deleted before it is fetched
    // again.
    if (FileManager::itemExists(destination)) continue;
    // A name may hold sub-folders, as in "a/b.json", which must exist before the write.
    FileManager::createDirectory(destination.parent_path(), true);
    // The revision is always "main": the auxiliary files are not pinned.
    const std::string text = ModelRegistry::baseURL() + "/" +
                             ModelRegistry::effectiveRepo(repo.remotePath()) + "/resolve/main/" +
                             name;
    const auto url = urlsession::URL::fromString(text);
    if (!url) throw ModelRegistry::Error(text);
    const auto body = AssetDownloader::fetchData(*url, descriptionPrefix + name,
                                                 ModelHub::session(), logCategory);
    // Writing atomically matters because a half-written file would pass the existence check next
    // time.
    FileManager::writeAtomically(
        destination, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
}

}  // namespace drovan::HubRepoFiles
