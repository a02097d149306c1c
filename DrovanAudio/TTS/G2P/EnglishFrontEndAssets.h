#pragma once

#include <filesystem>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"

// The files of the English front end that several synthesizers share, all in the "kokoro"
// folder of a models root: the neural G2P bundles ("g2p-only" variant of the Kokoro
// repository) and the lexicon caches (single files of that repository at "main"). Each
// synthesizer keeps its own entry points, log lines and errors over these fetches.
//
// Offline (ModelHub::offlineMode) nothing is sent: a missing file throws DownloadError
// networkDisabled. Other failures are the hub client's, AssetDownloader's or the file
// system's errors, unchanged.
namespace drovan::EnglishFrontEndAssets {

using Path = std::filesystem::path;

// models / "kokoro".
Path kokoroFolder(const Path& models);
// Whether every name of ModelNames::G2P::requiredModels exists in the "kokoro" folder.
bool g2pAssetsPresent(const Path& models);
// Downloads the G2P bundles into models / "kokoro".
void fetchG2PAssets(const Path& models, const DownloadProgressHandler& progressHandler);
// models / "kokoro" / fileName, fetched unless it exists. The folder is created with its
// parents first. `logCategory` names the caller's category for the transfer's log lines.
Path fetchLexiconCache(const Path& models, const std::string& fileName,
                       const std::string& logCategory);

}  // namespace drovan::EnglishFrontEndAssets
