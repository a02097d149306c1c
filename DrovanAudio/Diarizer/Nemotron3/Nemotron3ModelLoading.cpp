// Finding, fetching and opening the Nemotron 3 model files.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/StringTrimming.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

// Exact size of the projection file: 1024 × 512 values of 4 bytes, or 2097152 bytes.
constexpr std::uintmax_t kProjectionBytes = 1024 * 512 * sizeof(float);

const AppLogger& logger() {
  static const AppLogger shared("Nemotron3Models");
  return shared;
}

// An empty file gives an empty string; nullopt means that it could not be opened or that reading
// broke off.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Copies the bytes as they are, so the file must hold floats in the machine's own byte order.
// Bytes after the last whole float are dropped: 10 bytes give 2 values.
std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Removes a folder left by another release (or without a marker at all).
void removeStaleRelease(const fs::path& folder) {
  if (!fs::exists(folder)) return;
  // The marker is trimmed because writeReleaseMarker ends it with a newline, which would otherwise
  // make every comparison fail.
  const auto marker = readFile(folder / ModelNames::Nemotron3::weightsVersionFile);
  const std::string release = marker ? foundation::trimmedAsciiWhitespace(*marker) : "";
  if (marker && release == ModelNames::Nemotron3::weightsVersion) return;
  logger().info("Cached Nemotron 3 models are from " +
                (marker ? release : std::string("an earlier release")) + "; replacing with " +
                ModelNames::Nemotron3::weightsVersion + ".");
  // The throwing overload is used: if the old folder cannot be removed, loading stops here instead
  // of mixing two releases.
  fs::remove_all(folder);
}

// Written beside, then renamed over: a reader never sees half a marker. Failures are
// harmless (the next load fetches again) and ignored.
void writeReleaseMarker(const fs::path& folder) {
  const fs::path target = folder / ModelNames::Nemotron3::weightsVersionFile;
  // The random suffix keeps two concurrent writers off the same temporary file, and staying in the
  // same folder keeps the rename within one file system.
  const fs::path temporary = folder / (ModelNames::Nemotron3::weightsVersionFile + ".tmp" +
                                       std::to_string(std::random_device{}()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << ModelNames::Nemotron3::weightsVersion << '\n';
    // Flushing brings a write error, such as a full disk, to light before the rename can put an
    // incomplete marker in place.
    if (!out.flush()) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return;
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) fs::remove(temporary, error);
}

// `location` is the model itself and `directory` holds the side files; they are separate because a
// downloaded model sits in a subfolder while its side files sit at the repository root.
Nemotron3Models loadFiles(const Nemotron3Config& config, const fs::path& location,
                          const fs::path& directory, coreml::MLComputeUnits computeUnits) {
  const auto start = std::chrono::steady_clock::now();
  // The compiled model at `location`, else its package compiled; a package's compiled copy is
  // private to this load, removed once the model is in memory.
  auto model = ModelLoading::loadCompiledOrPackageIfPresent(
      location, ModelLoading::configuration(computeUnits), ModelLoading::CompiledCopy::remove);
  if (!model) {
    throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName +
                                          " nor its .mlpackage found at " +
                                          location.parent_path().string());
  }

  const auto silence = readFile(directory / ModelNames::Nemotron3::silenceEmbeddingFile);
  if (!silence) {
    throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + directory.string());
  }
  // The model works with embeddings of preEncoderDims values, so a silence embedding of another
  // length is refused here and not at the first inference.
  const auto floats = std::int64_t(silence->size() / sizeof(float));
  if (floats != Nemotron3Config::preEncoderDims) {
    throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(floats) +
                                          " floats, expected " +
                                          std::to_string(Nemotron3Config::preEncoderDims));
  }

  std::optional<std::vector<float>> projection;
  // Without the split graph the projection stays empty and its file is not even looked for;
  // runSplit relies on that to recognise a configuration it cannot serve.
  if (config.splitGraph) {
    const auto bytes = readFile(directory / ModelNames::Nemotron3::preEncodeProjectionFile);
    if (!bytes || bytes->size() != kProjectionBytes) {
      throw Nemotron3Error::modelLoadFailed(
          "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
          directory.string());
    }
    projection = floatsOf(*bytes);
  }

  // The span covers opening the model and reading the side files. The log rounds it to two
  // decimals, while compilationDuration() returns it in full.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  logger().info(std::string("Loaded Nemotron 3 diarization model in ") + text + "s");
  return Nemotron3Models(config, std::move(model), floatsOf(*silence), std::move(projection),
                         seconds);
}

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      coreml::MLComputeUnits computeUnits) {
  return loadFiles(config, directory / config.modelFileName, directory, computeUnits);
}

fs::path Nemotron3Models::repositoryFolder(const std::optional<fs::path>& cacheDirectory) {
  // value_or evaluates its argument first, so defaultModelsDirectory() is called even when a cache
  // folder is given.
  const fs::path base =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  return base / Repo(Repo::nemotron3Diarization).folderName();
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(
    const Nemotron3Config& config, const std::optional<fs::path>& cacheDirectory,
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  const fs::path folder = repositoryFolder(cacheDirectory);
  const std::string relative = config.hubSubdirectory() + "/" + config.modelFileName;
  const fs::path location = folder / relative;
  const Repo repo = Repo::nemotron3Diarization;

  // This must come before the existence checks below, or files of an older release would count as
  // already downloaded.
  removeStaleRelease(folder);
  // The test looks for a file inside the compiled model, so a model folder that exists without it
  // is downloaded again.
  if (!fs::exists(location / "coremldata.bin")) {
    logger().info("Downloading " + relative + " from " + repo.remotePath() + "...");
    ModelHub::download(repo, relative, folder, DownloadConfig::defaultConfig(), progressHandler);
  }

  std::set<std::string> missing;
  for (const std::string& name : {ModelNames::Nemotron3::silenceEmbeddingFile,
                                  ModelNames::Nemotron3::preEncodeProjectionFile}) {
    // The silence embedding is needed by both graphs, the projection by the split graph alone.
    const bool needed = name == ModelNames::Nemotron3::silenceEmbeddingFile || config.splitGraph;
    if (needed && !fs::exists(folder / name)) missing.insert(name);
  }
  if (!missing.empty()) {
    // Only the missing side files, from the repository's root, without progress reports.
    ModelHub::download(repo, "", folder, DownloadConfig::defaultConfig(), {},
                       [&missing](const std::string& path) { return !missing.contains(path); });
  }

  // Written only once the downloads have returned: if one throws in a fresh folder, the folder
  // stays unmarked and the next call clears it. It precedes loadFiles, so the files stay cached
  // even when opening them fails.
  writeReleaseMarker(folder);
  return loadFiles(config, location, folder, computeUnits);
}

}  // namespace drovan
