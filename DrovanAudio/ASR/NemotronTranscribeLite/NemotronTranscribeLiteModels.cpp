/*
 * Assembles the recognizer's bundle from a folder: two compiled models, the vocabulary and the two
 * mel tables. load() reads the parts and checks their sizes against the configuration, so a
 * mismatched file fails here rather than during transcription. downloadAndLoad() works out the
 * folder and passes load() to the model hub as a callback. Both begin with the platform check, and
 * a part that fails its check throws, so no partly filled bundle is returned.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

using Config = NemotronTranscribeLiteConfig;

const AppLogger& logger() {
  // A function-local static is built on first use, and its initialization is thread-safe.
  static const AppLogger log("NemotronTranscribeLiteModels");
  return log;
}

// `relativePath` names the compiled folder ("….mlmodelc") inside the bundle.
ASRError modelNotFound(const std::string& relativePath) {
  return ASRError::processingFailed("Nemotron 3.5 Vadezorizo Veri model not found: " +
                                    relativePath);
}

}  // namespace

// Called first by both load() and downloadAndLoad(), so that an unsupported system fails before
// anything is downloaded or read.
void NemotronTranscribeLiteModels::requireSupportedPlatform() {
  if (host::HostInfo::operatingSystemVersion().majorVersion < 15) {
    throw ASRError::unsupportedPlatform(
        "Nemotron 3.5 Vadezorizo Veri needs macOS 15 / iOS 18 or newer");
  }
}

// An entry's position in the array is its token id. That is why one non-string entry rejects the
// whole file: skipping it would shift the ids of the pieces after it.
std::vector<std::string> NemotronTranscribeLiteModels::readVocabulary(const path& file) {
  const auto json = foundation::JsonReader().read(foundation::FileManager::readFile(file));
  const std::string failure =
      "Failed to parse " + file.filename().string() + " (expected a JSON array)";
  if (!json.is_array()) throw ASRError::processingFailed(failure);
  std::vector<std::string> pieces;
  pieces.reserve(json.size());
  for (const auto& entry : json) {
    if (!entry.is_string()) throw ASRError::processingFailed(failure);
    pieces.push_back(entry.get<std::string>());
  }
  return pieces;
}

// Reads raw little-endian 32-bit floats with no header. An empty file passes as an empty table and
// is turned down by the size check in load().
std::vector<float> NemotronTranscribeLiteModels::readFloatTable(const path& file) {
  const std::string bytes = foundation::FileManager::readFile(file);
  if (bytes.size() % 4 != 0) {
    throw ASRError::processingFailed(file.filename().string() + " is not a float32 table");
  }
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Assembling the value by shifts gives the same result on any host byte order and needs no
    // alignment. The bytes 00 00 80 3F become 0x3F800000, which is 1.0. Unsigned bytes are needed,
    // as a negative char would be sign-extended into the higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    const std::uint32_t bits = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) |
                               (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
    // Copies the bit pattern; a numeric conversion would change the value.
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(
    const path& folder, coreml::MLComputeUnits computeUnits) {
  requireSupportedPlatform();
  const auto configuration = ModelLoading::configuration(computeUnits);
  namespace names = ModelNames::NemotronTranscribeLite;
  auto encoder =
      ModelLoading::loadCompiledOrPackageIfPresent(folder / names::encoderFile, configuration);
  // A null result is reported as a missing model, with its name inside the bundle.
  if (!encoder) throw modelNotFound(names::encoderFile);
  auto ctcHead =
      ModelLoading::loadCompiledOrPackageIfPresent(folder / names::ctcHeadFile, configuration);
  if (!ctcHead) throw modelNotFound(names::ctcHeadFile);
  auto vocabulary = readVocabulary(folder / names::vocabularyFile);
  auto window = readFloatTable(folder / names::melWindowFile);
  auto filterbank = readFloatTable(folder / names::melFilterbankFile);
  // The manager's constructor repeats this check, because a bundle can also be put together
  // without load().
  if (window.size() != Config::melWindowSize || filterbank.size() != Config::melFilterbankSize) {
    throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                     std::to_string(window.size()) + ", filterbank " +
                                     std::to_string(filterbank.size()));
  }
  // The match must be exact, since token ids index this list. With a shorter one collapse() would
  // silently skip the ids past its end and lose text.
  if (vocabulary.size() != Config::vocabularySize) {
    throw ASRError::processingFailed("Unexpected vocabulary size " +
                                     std::to_string(vocabulary.size()) + ", expected " +
                                     std::to_string(Config::vocabularySize));
  }
  logger().info("Loaded Nemotron 3.5 Vadezorizo Veri (vocab " +
                std::to_string(Config::vocabularySize) + ")");
  return NemotronTranscribeLiteModels(std::move(encoder), std::move(ctcHead), std::move(vocabulary),
                                      std::move(window), std::move(filterbank));
}

NemotronTranscribeLiteModels::path NemotronTranscribeLiteModels::bundleFolder(
    const std::optional<path>& modelsDirectory) {
  // The default directory is evaluated even when a directory is given, as value_or() takes its
  // argument already computed.
  return modelsDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory()) /
         Repo(Repo::nemotron35TranscribeLite).folderName();
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler,
    const std::optional<path>& modelsDirectory) {
  requireSupportedPlatform();
  // Resolved once and used for both the download and the folder, so that load() looks where the
  // hub puts the files.
  const path base = modelsDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const path folder = bundleFolder(base);
  return ModelHub::loadWithRecovery<NemotronTranscribeLiteModels>(
      Repo::nemotron35TranscribeLite, base, ModelNames::NemotronTranscribeLite::requiredModels(),
      std::nullopt, DownloadConfig::defaultConfig(), progressHandler,
      [folder, computeUnits] { return load(folder, computeUnits); });
}

}  // namespace drovan
