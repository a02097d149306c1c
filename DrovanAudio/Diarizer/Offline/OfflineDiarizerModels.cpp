/*
 * Gathers what offline diarization needs before it can run: Core ML models fetched through the
 * hub, and a numeric vector kept as Base64 text inside a JSON file. Loading makes two hub calls,
 * because the compute units are chosen per call and one model is pinned to the CPU, and then reads
 * the vector from the same folder. The result is a local value returned only when complete, so an
 * error at any step leaves the caller with an exception and no half-filled set.
 */
#include "Diarizer/Offline/OfflineDiarizerModels.h"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

// Standard Base64 with characters outside the alphabet (padding included) ignored; nothing
// when the remaining characters cannot form whole bytes.
std::optional<std::string> decodeBase64(const std::string& text) {
  // Only the low count bits of bits are still waiting to be written; older ones drift upwards and
  // fall off the unsigned value, which is harmless because output is masked to one byte. For
  // example "AACAPw==" gives the bytes 00 00 80 3F, with four spare bits left over and dropped.
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) continue;
    ++symbols;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // A single symbol left after the groups of four carries 6 bits, too few for a byte. Two or three
  // left over are fine and give one or two bytes.
  if (symbols % 4 == 1) return std::nullopt;
  return out;
}

// Used for the log line in load only; a value outside the listed cases ends as ".unknown".
std::string unitsName(coreml::MLComputeUnits units) {
  switch (units) {
    case coreml::MLComputeUnits::cpuOnly:
      return ".cpuOnly";
    case coreml::MLComputeUnits::cpuAndGPU:
      return ".cpuAndGPU";
    case coreml::MLComputeUnits::all:
      return ".all";
    case coreml::MLComputeUnits::cpuAndNeuralEngine:
      return ".cpuAndNeuralEngine";
  }
  return ".unknown";
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<fs::path>& from,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  namespace Names = ModelNames::OfflineDiarizer;
  const fs::path folder = from.value_or(defaultModelsDirectory());
  const AppLogger logger("OfflineDiarizerModels");
  logger.info("Loading offline diarization models from " + folder.string());
  const auto start = std::chrono::steady_clock::now();
  // The compute units are the only setting taken from the configuration; its other settings have
  // no effect here. Without a configuration the units are .all.
  const auto units = configuration ? configuration->computeUnits : coreml::MLComputeUnits::all;

  auto models = ModelHub::loadModels(
      Repo::diarizer, {Names::segmentationFile, Names::embeddingFile, Names::pldaRhoFile}, folder,
      units, std::string("offline"), DownloadConfig::defaultConfig(), progressHandler);
  // Treats an entry holding a null model like an absent one, so the fields of a returned result
  // are never null. The error carries the model's name, not its file name.
  auto take = [&](std::map<std::string, std::shared_ptr<coreml::MLModel>>& from,
                  const std::string& file, const std::string& name) {
    const auto it = from.find(file);
    if (it == from.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
  };
  OfflineDiarizerModels result;
  result.segmentationModel = take(models, Names::segmentationFile, Names::segmentation);
  result.embeddingModel = take(models, Names::embeddingFile, Names::embedding);
  result.pldaRhoModel = take(models, Names::pldaRhoFile, Names::pldaRho);
  // A separate call, since the units passed to loadModels cover all the files in it and this model
  // must stay on the CPU whatever the caller asked for.
  auto frontEnd = ModelHub::loadModels(Repo::diarizer, {Names::fbankFile}, folder,
                                       coreml::MLComputeUnits::cpuOnly, std::string("offline"),
                                       DownloadConfig::defaultConfig(), progressHandler);
  result.fbankModel = take(frontEnd, Names::fbankFile, Names::fbank);
  result.pldaPsi = loadPldaPsi(folder);
  // Measured from before the first hub call to after the psi file is read, so it covers more than
  // compilation.
  result.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.info("Offline diarization models ready (compile: " +
              foundation::stringFormat("%.2f", result.compilationDuration) +
              "s, computeUnits: segmentation/embedding/plda=" + unitsName(units) +
              ", fbank=.cpuOnly)");
  return result;
}

// Candidates are tried in order and the first that exists is used, so a file directly in the
// folder wins over one in a subfolder. If that file turns out to be unusable, the later candidates
// are not tried.
std::vector<double> OfflineDiarizerModels::loadPldaPsi(const fs::path& folder) {
  const char* candidates[] = {"plda-parameters.json", "speaker-diarization/plda-parameters.json",
                              "speaker-diarization-coreml/plda-parameters.json",
                              "speaker-diarization-offline/plda-parameters.json"};
  std::optional<fs::path> file;
  for (const char* candidate : candidates) {
    // With an error code, a path that cannot be examined counts as not found instead of throwing,
    // and the search goes on.
    std::error_code ec;
    if (fs::exists(folder / candidate, ec)) {
      file = folder / candidate;
      break;
    }
  }
  if (!file) {
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                    folder.string());
  }
  const std::string text = foundation::FileManager::readFile(*file);
  const foundation::Json document = foundation::parseJson(text);
  std::optional<std::string> bytes;
  // Each level is checked before it is indexed, because the document is const and a missing key
  // cannot be created on access. A failed check leaves bytes unset and ends in the same error as
  // undecodable Base64.
  if (document.is_object() && document.contains("tensors") && document["tensors"].is_object() &&
      document["tensors"].contains("psi") && document["tensors"]["psi"].is_object() &&
      document["tensors"]["psi"].contains("data_base64") &&
      document["tensors"]["psi"]["data_base64"].is_string()) {
    bytes = decodeBase64(document["tensors"]["psi"]["data_base64"].get<std::string>());
  }
  if (!bytes)
    throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
  if (bytes->size() < 4)
    throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  std::vector<double> psi;
  // Steps through whole 4-byte values; one to three trailing bytes are ignored, so 10 bytes give
  // two values.
  for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + i);
    // Builds the word from little-endian bytes by shifting, which works the same on any host byte
    // order. Bytes 00 00 80 3F become 0x3F800000, which is 1.0 as a float.
    const std::uint32_t word =
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    float value;
    std::memcpy(&value, &word, sizeof value);
    psi.push_back(value);
  }
  return psi;
}

}  // namespace drovan
