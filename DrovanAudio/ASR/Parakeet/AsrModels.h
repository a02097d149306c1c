#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/AsrModelsError.h"
#include "ASR/Parakeet/EncoderLadderFunction.h"
#include "Shared/Catalogue/ParakeetEncoderPrecision.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

// A loaded Parakeet bundle, and the operations that find, download and load one.
struct AsrModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> encoder;  // null for the fused version
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;
  std::shared_ptr<coreml::MLModel> ctcHead;  // null when absent
  std::vector<EncoderLadderFunction> encoderLadder;
  std::shared_ptr<coreml::MLModelConfiguration> configuration;
  std::unordered_map<int, std::string> vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // One model the hub load or the download fetches and loads, with the units it runs on.
  struct ModelSpec {
    std::string fileName;
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly;
  };
  using DownloadSpec = ModelSpec;

  struct FileNames {
    std::optional<std::string> encoder;
    std::string decoder;
    std::string joint;
    std::string vocabulary;
  };
  static FileNames fileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
  static std::set<std::string> requiredModels(AsrModelVersion version,
                                              ParakeetEncoderPrecision precision);
  static const std::set<std::string>& requiredModelNames();

  static path defaultCacheDirectory(AsrModelVersion version);
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
  static std::shared_ptr<coreml::MLModelConfiguration> optimizedConfiguration(
      bool enableFP16 = true);
  static coreml::MLPredictionOptions optimizedPredictionOptions() { return {}; }
  static std::optional<AsrModelVersion> detectVersion(const path& folder);

  // Loading rules shared by the load and download paths.
  static void checkPlatformSupport(AsrModelVersion version);
  static coreml::MLComputeUnits resolveEncoderComputeUnits(
      AsrModelVersion version, coreml::MLComputeUnits configured,
      std::optional<coreml::MLComputeUnits> requested);
  static std::unordered_map<int, std::string> parseVocabulary(const path& file);
  static std::unordered_map<int, std::string> loadVocabulary(const path& folder,
                                                             AsrModelVersion version);
  static std::shared_ptr<coreml::MLModel> loadModel(
      const std::string& name, coreml::MLComputeUnits computeUnits, const path& folder,
      const coreml::MLModelConfiguration& configuration);
  // Reads every file straight from `folder`; never touches the network.
  static AsrModels loadLocal(const path& folder, AsrModelVersion version,
                             std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                             ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                             std::optional<coreml::MLComputeUnits> encoderComputeUnits = {});

  // The function names of a compiled encoder; empty when it cannot be opened or listed.
  static std::vector<std::string> encoderFunctionNames(const path& url);
  // The fixed-length "enc_<ms>ms" functions of the encoder at `url`, sorted by length. A
  // function whose "mel" length equals the base encoder's reuses `encoder`; one that fails
  // to load is skipped with a warning. Never throws.
  static std::vector<EncoderLadderFunction> loadEncoderLadder(
      const std::shared_ptr<coreml::MLModel>& encoder, const path& url,
      coreml::MLComputeUnits computeUnits);

  // Loads every model through the hub (fetching a missing or damaged file, with one
  // recovery), the encoder ladder, the CTC head of the fused version, then the vocabulary.
  static AsrModels load(const path& folder,
                        std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                        AsrModelVersion version = AsrModelVersion::v3,
                        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                        std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
                        const DownloadProgressHandler& progressHandler = {});
  // The same load, the entry other toolkit components use.
  static AsrModels loadImpl(const path& folder,
                            std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                            AsrModelVersion version = AsrModelVersion::v3,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                            std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
                            const DownloadProgressHandler& progressHandler = {});
  // The load of the version's default cache folder with the int8 encoder.
  static AsrModels loadFromCache(
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      AsrModelVersion version = AsrModelVersion::v3,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
      const DownloadProgressHandler& progressHandler = {});
  // The load of v3 (int8 encoder) from `folder`, or from its default folder.
  static AsrModels loadWithAutoRecovery(
      const std::optional<path>& folder = {},
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
      const DownloadProgressHandler& progressHandler = {});
  static AsrModels downloadAndLoad(
      const std::optional<path>& folder = {},
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
      const DownloadProgressHandler& progressHandler = {});

  // The version's own folder for a folder a caller passes: the passed folder's parent
  // joined with the version's folder name.
  static path versionFolder(const path& folder, AsrModelVersion version);
  static bool modelsExist(const path& folder, AsrModelVersion version,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
  static bool modelsExist(const path& folder);
  // Fetches the version's files unless a complete copy of the expected revision is present,
  // and returns the version's folder (the one filled). `force` deletes only that folder.
  static path download(const std::optional<path>& folder, bool force, AsrModelVersion version,
                       ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                       std::optional<coreml::MLComputeUnits> encoderComputeUnits = {},
                       const DownloadProgressHandler& progressHandler = {});
  // Loads every model of the installed version on the CPU; any problem is false.
  static bool isModelValid(AsrModelVersion version,
                           ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
  static void ensureVocabulary(AsrModelVersion version, ParakeetEncoderPrecision precision,
                               const path& folder);
};

}  // namespace drovan
