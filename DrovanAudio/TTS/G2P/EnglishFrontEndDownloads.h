#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"

// The English front end's files as the synthesizers that speak the Kokoro alphabet (Kokoro,
// Orvessa) make sure of them: the shared neural G2P bundles and the American or British
// lexicon cache, in the "kokoro" folder of a models folder (the caller's, or the synthesis
// cache's "Models"). The log lines go under the caller's category.
//
//   EnglishFrontEndDownloads::ensureG2PAssets(directory, logCategory);
//   auto kokoro = EnglishFrontEndDownloads::ensureEnglishLexicon(directory, false, logCategory);
//
// Blocking, safe from any thread; files are written atomically. Offline (ModelHub::offlineMode)
// nothing is sent and a missing file is DownloadError networkDisabled.
namespace drovan::EnglishFrontEndDownloads {

using Path = std::filesystem::path;
using Directory = std::optional<Path>;

// The category these fetches have always been logged under, Kokoro's downloader's: Orvessa,
// which fetches the same files the same way, logs them there too.
inline constexpr const char* kokoroLogCategory = "KokoroAneResourceDownloader";

// The given folder, or ModelLocations::synthesisModelsRoot() (its error is thrown).
Path modelsDirectory(const Directory& directory);

// Every name of ModelNames::G2P::requiredModels in the "kokoro" folder: when one is missing,
// logs "Downloading shared kokoro G2P assets from HuggingFace..." and downloads the Kokoro
// repository's "g2p-only" variant. The cache root's and the hub client's errors pass
// through unchanged.
void ensureG2PAssets(const Directory& directory, const std::string& logCategory,
                     const DownloadProgressHandler& progressHandler = {});

// The "kokoro" folder holding "gb_lexicon_cache.json" (british) or "us_lexicon_cache.json",
// fetched from the Kokoro repository at "main" when missing. Optional: any failure but a
// cancellation is the warning "English lexicon cache unavailable (<reason>) — falling back to
// BART G2P only" and none.
std::optional<Path> ensureEnglishLexicon(const Directory& directory, bool british,
                                         const std::string& logCategory);

}  // namespace drovan::EnglishFrontEndDownloads
