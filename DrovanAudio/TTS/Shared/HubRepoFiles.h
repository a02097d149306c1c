#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Catalogue/Repo.h"

// Files of a model repository that live beside its Core ML bundles but are fetched one by one
// rather than through the hub's repository download (the Chatterbox tables, voice and
// tokenizer files, the NeuTTS speaker references).
namespace drovan::HubRepoFiles {

// For each of `names` (paths relative to `repoDir`, in order) that does not exist: creates
// its parent folder, logs "Fetching <prefix><name> from <url>" at debug level under
// `logCategory`, requests <base URL>/<repository id>/resolve/main/<name> once with a plain GET
// on the hub's session (no token, retry or resume) and writes the body atomically. Throws
// ModelRegistry::Error for an address that is no URL, AssetDownloader::Error described as
// "<prefix><name>" for a status outside 200…299, and transport and file-system errors as
// they are; the first failure ends the operation.
void fetchMissing(const std::filesystem::path& repoDir, Repo repo,
                  const std::vector<std::string>& names, const std::string& descriptionPrefix,
                  const std::string& logCategory);

}  // namespace drovan::HubRepoFiles
