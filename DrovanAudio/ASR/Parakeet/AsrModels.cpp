/*
 * Finds, downloads and loads the Core ML models and the vocabulary of a Parakeet version and joins
 * them in one AsrModels value. The version and, for v3, the encoder precision decide file names,
 * and the version also decides the repository and the limits on compute units. downloadAndLoad
 * runs download, which fills the version's folder unless it is complete at the expected revision,
 * and then load, which gets the models through ModelHub and reads the vocabulary last. loadLocal
 * reads straight from the given folder without the hub. In load a missing required part throws,
 * while a CTC head or ladder function that fails to load is logged and left out.
 */
#include "ASR/Parakeet/AsrModels.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"
#include "foundation/PrintableText.h"
#include "urlsession/URL.h"

namespace drovan {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

// Built on first use, which avoids depending on the order in which globals of different source
// files are initialized.
const AppLogger& logger() {
  static const AppLogger value("AsrModels");
  return value;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Removes each occurrence, 7 being the length of the suffix text: "a-coreml-b" becomes "a-b".
std::string withoutCoreml(std::string name) {
  for (auto at = name.find("-coreml"); at != std::string::npos; at = name.find("-coreml"))
    name.erase(at, 7);
  return name;
}

// Accepts an optional sign followed by digits alone, within the range of a 32-bit integer. "+5"
// gives 5, "-3" gives -3 and "007" gives 7, while an empty key, a lone sign and "12a" give
// nothing. Vocabulary keys and the milliseconds in encoder function names both go through here.
std::optional<int> parseTokenId(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  if (start == key.size()) return std::nullopt;
  for (std::size_t i = start; i < key.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return std::nullopt;
  long long value = 0;
  // The sign was skipped by hand because from_chars does not accept a leading plus. Digits too
  // long for the wide type show up in ec.
  auto [end, ec] = std::from_chars(key.data() + start, key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  if (key[0] == '-') value = -value;
  // The value is still in the wider type here, so one outside the 32-bit range is rejected before
  // the cast could change it.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Only veltis25 takes its base revision from the repository entry; the others start from "main".
// effectiveRevision then has the last word. download compares the folder's marker with this value,
// and ensureVocabulary puts it into the address, so both must keep using this method.
std::string expectedRevision(AsrModelVersion version) {
  Repo repo = AsrModelVersions::repo(version);
  std::string base = version == AsrModelVersion::veltis25 ? repo.revision() : std::string("main");
  return ModelRegistry::effectiveRevision(repo.remotePath(), base);
}

// The precision reaches the hub for v3 alone; for the other versions it has no effect here.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  if (version == AsrModelVersion::v3) return ParakeetEncoderPrecisions::rawValue(precision);
  return std::nullopt;
}

// The last dimension of a model's "mel" input, when its description gives one.
std::optional<int> melFrames(const coreml::MLModel& model) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  auto it = inputs.find("mel");
  // The name and the constraint are tested before use, so a model described differently yields no
  // length and the callers fall back to their own value.
  if (it == inputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
  const auto& shape = it->second.multiArrayConstraint->shape;
  if (shape.empty()) return std::nullopt;
  return static_cast<int>(shape.back());
}

// A double written the way the ladder is logged: shortest form, "5.0" rather than "5".
std::string decimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A point, an exponent, "inf" or "nan" marks the text as finished: 15 is written as "15" and
  // becomes "15.0", while "2.5" stays as it is.
  if (text.find_first_of(".eninf") == std::string::npos) text += ".0";
  return text;
}

// A platform error carries its own description, which is preferred to what().
std::string describe(const std::exception& e) {
  auto* pe = dynamic_cast<const platform::Error*>(&e);
  return pe ? pe->description() : std::string(e.what());
}

}  // namespace

// tdtCtc110m has no encoder file, so callers must rule that version out or test the optional
// before dereferencing it. The precision changes the encoder name for v3 only.
AsrModels::FileNames AsrModels::fileNames(AsrModelVersion version,
                                          ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2:
      return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
              "parakeet_vocab.json"};
    case AsrModelVersion::v3:
      return {ParakeetEncoderPrecisions::encoderFileName(precision), "Decoder.mlmodelc",
              "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::tdtCtc110m:
      return {std::nullopt, "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::tdtJa:
      return {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
    default:
      return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
              "parakeet_vocab.json"};
  }
}

// Model files only: modelsExist adds the vocabulary name itself. The names must agree with
// fileNames, or a complete folder would be judged incomplete.
std::set<std::string> AsrModels::requiredModels(AsrModelVersion version,
                                                ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2:
      return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3:
      return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m:
      return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
      return ModelNames::TDTJa::requiredModels();
    default:
      return {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
              "JointDecisionv3.mlmodelc"};
  }
}

// A static local, so the returned reference stays valid after the call.
const std::set<std::string>& AsrModels::requiredModelNames() {
  static const std::set<std::string> names = ModelNames::ASR::requiredModels();
  return names;
}

AsrModels::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(
      std::optional<std::string>(AsrModelVersions::folderName(version)));
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::defaultConfiguration() {
  return ModelLoading::configuration(MLComputeUnits::cpuAndNeuralEngine,
                                     ModelLoading::GpuAccumulation::lowPrecision);
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::optimizedConfiguration(bool enableFP16) {
  return ModelLoading::configuration(
      std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine,
      enableFP16 ? ModelLoading::GpuAccumulation::lowPrecision
                 : ModelLoading::GpuAccumulation::full);
}

// Guesses the version from the path in two passes, ignoring case: first the last folder name must
// equal a candidate, then a candidate may occur anywhere in the path. The first candidate that
// fits wins, and no fit gives no version.
std::optional<AsrModelVersion> AsrModels::detectVersion(const path& folder) {
  using V = AsrModelVersion;
  auto repoName = [](V v) { return withoutCoreml(AsrModelVersions::repo(v).name()); };
  // The order matters for the second pass. "tolvek-3.0-clean" contains "tolvek-3.0", so the longer
  // name has to come first or a path containing it would be taken for tolvek3.
  const std::vector<std::pair<V, std::string>> candidates{{V::tdtCtc110m, "parakeet-tdt-ctc-110m"},
                                                          {V::v2, repoName(V::v2)},
                                                          {V::v3, repoName(V::v3)},
                                                          {V::covel, repoName(V::covel)},
                                                          {V::vantra, repoName(V::vantra)},
                                                          {V::veltis25, repoName(V::veltis25)},
                                                          {V::veltis2, repoName(V::veltis2)},
                                                          {V::tolvek3Clean, "tolvek-3.0-clean"},
                                                          {V::tolvek3, "tolvek-3.0"},
                                                          {V::tdtJa, "parakeet-ja"}};
  std::string last = lower(folder.filename().string());
  // A path ending in a separator has an empty file name: for "models/parakeet-ja/" the name comes
  // from the parent path, giving "parakeet-ja".
  if (last.empty()) last = lower(folder.parent_path().filename().string());
  std::string whole = lower(folder.string());
  for (const auto& [v, name] : candidates)
    if (lower(name) == last) return v;
  // Lets a folder below or beside the expected name still be recognized, as with
  // "parakeet-ja/copy", whose last part matches no candidate.
  for (const auto& [v, name] : candidates)
    if (whole.find(lower(name)) != std::string::npos) return v;
  return std::nullopt;
}

void AsrModels::checkPlatformSupport(AsrModelVersion) {
  // The compressed encoders need operations that this runtime always provides, so every
  // version may load here.
}

// For most versions an explicit request simply replaces the configured units. veltis25 accepts the
// CPU alone or CPU with GPU: without a request, a CPU-only configuration is kept and another
// becomes CPU with GPU. The default configuration, which names the Neural Engine, therefore turns
// into cpuAndGPU, whereas asking for the Neural Engine explicitly throws.
MLComputeUnits AsrModels::resolveEncoderComputeUnits(AsrModelVersion version,
                                                     MLComputeUnits configured,
                                                     std::optional<MLComputeUnits> requested) {
  if (version != AsrModelVersion::veltis25) return requested.value_or(configured);
  MLComputeUnits units = requested
                             ? *requested
                             : (configured == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                                      : MLComputeUnits::cpuAndGPU);
  // Only an explicit request can fail here, because the fallback above yields one of the two
  // accepted values.
  if (units != MLComputeUnits::cpuOnly && units != MLComputeUnits::cpuAndGPU)
    throw AsrModelsError::loadingFailed(
        "Veltis-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not "
        "validated. Use encoderComputeUnits: .cpuAndGPU.");
  return units;
}

// Reads two layouts: an array of strings, where the position is the id, and an object of strings,
// whose keys are the ids. ["a","b"] gives 0 and 1, and {"5":"x"} gives 5. Other failures than a
// missing file end as loadingFailed.
std::unordered_map<int, std::string> AsrModels::parseVocabulary(const path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(file.filename().string(), file);
  }
  try {
    auto json = foundation::JsonReader().readFile(file);
    // The reader takes only an array or an object at the top; a bare value is not a document.
    if (!json.is_array() && !json.is_object()) {
      throw std::runtime_error("the top-level value is neither an array nor an object");
    }
    std::unordered_map<int, std::string> vocabulary;
    // A list with an entry that is not a string fits neither branch and leaves the map empty, as
    // an empty array does. The check after the branches rejects both cases.
    if (json.is_array() &&
        std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); })) {
      for (std::size_t i = 0; i < json.size(); ++i)
        vocabulary[static_cast<int>(i)] = json[i].template get<std::string>();
    } else if (json.is_object() &&
               std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); })) {
      // Keys that are not integers are skipped rather than failing the file, as long as at least
      // one usable key remains.
      for (auto it = json.begin(); it != json.end(); ++it)
        if (auto id = parseTokenId(it.key()))
          vocabulary[*id] = it.value().template get<std::string>();
    }
    // An empty vocabulary would let every token through as "token_N" words.
    if (vocabulary.empty())
      throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  file.string());
    return vocabulary;
  } catch (const AsrModelsError&) {
    // The format error thrown above keeps its own message. The handler below logs the detail of
    // other failures and replaces them with one general message.
    throw;
  } catch (const std::exception& e) {
    auto* pe = dynamic_cast<const platform::Error*>(&e);
    logger().error(foundation::printableText("Failed to load or parse vocabulary file at " +
                                             file.string() + ": " +
                                             (pe ? pe->description() : std::string(e.what()))));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

std::unordered_map<int, std::string> AsrModels::loadVocabulary(const path& folder,
                                                               AsrModelVersion version) {
  // The vocabulary name does not depend on the precision, so int8 merely fills the parameter. The
  // file is sought in the version's own folder, which may be a sibling of the given one.
  return parseVocabulary(versionFolder(folder, version) /
                         fileNames(version, ParakeetEncoderPrecision::int8).vocabulary);
}

// A missing file is reported with its name and path before the model loader is asked. Only the GPU
// accumulation setting is taken from the given configuration; the units come from their own
// parameter, so that each model can run on different ones.
std::shared_ptr<coreml::MLModel> AsrModels::loadModel(
    const std::string& name, MLComputeUnits computeUnits, const path& folder,
    const coreml::MLModelConfiguration& configuration) {
  path url = folder / name;
  std::error_code ec;
  if (!fs::exists(url, ec)) throw AsrModelsError::modelNotFound(name, url);
  const auto accumulation = configuration.allowLowPrecisionAccumulationOnGPU
                                ? ModelLoading::GpuAccumulation::lowPrecision
                                : ModelLoading::GpuAccumulation::full;
  return ModelLoading::load(url, ModelLoading::configuration(computeUnits, accumulation));
}

// Uses the folder exactly as given, whereas load goes to the version's folder beside it. It leaves
// the encoder ladder unfilled.
AsrModels AsrModels::loadLocal(const path& folder, AsrModelVersion version,
                               std::shared_ptr<coreml::MLModelConfiguration> configuration,
                               ParakeetEncoderPrecision precision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
  checkPlatformSupport(version);
  if (!configuration) configuration = defaultConfiguration();
  MLComputeUnits encoderUnits =
      resolveEncoderComputeUnits(version, configuration->computeUnits, encoderComputeUnits);
  auto names = fileNames(version, precision);
  auto vocabulary = parseVocabulary(folder / names.vocabulary);
  // The ids from 0 up to the blank must be present without a gap: 0 to 3071 for tdtJa. Further
  // entries do no harm. The test comes before the models, so an unsuitable vocabulary fails
  // without the cost of loading them.
  for (int id = 0; id < AsrModelVersions::blankId(version); ++id)
    if (!vocabulary.count(id))
      throw AsrModelsError::loadingFailed(
          "Local vocabulary must contain every token before the blank ID");
  AsrModels models;
  if (version != AsrModelVersion::tdtCtc110m && names.encoder)
    models.encoder = loadModel(*names.encoder, encoderUnits, folder, *configuration);
  std::error_code ec;
  // The head is optional for every version here, but once the file exists a failure to load it is
  // passed on to the caller, unlike in load.
  if (fs::exists(folder / "CtcHead.mlmodelc", ec))
    models.ctcHead =
        loadModel("CtcHead.mlmodelc", configuration->computeUnits, folder, *configuration);
  // Without a separate encoder, the preprocessor of tdtCtc110m gets the configured units; for the
  // other versions it stays on the CPU.
  models.preprocessor =
      loadModel("Preprocessor.mlmodelc",
                version == AsrModelVersion::tdtCtc110m ? configuration->computeUnits
                                                       : MLComputeUnits::cpuOnly,
                folder, *configuration);
  models.decoder = loadModel(names.decoder, configuration->computeUnits, folder, *configuration);
  models.joint = loadModel(names.joint, configuration->computeUnits, folder, *configuration);
  models.configuration = configuration;
  models.vocabulary = std::move(vocabulary);
  models.version = version;
  return models;
}

std::vector<std::string> AsrModels::encoderFunctionNames(const path& url) {
  try {
    return coreml::MLModel::functionNames(url);
  } catch (const std::exception&) {
    // A file whose functions cannot be listed counts as having none, so the ladder stays empty and
    // the base encoder remains usable.
    return {};
  }
}

// Turns functions named like "enc_15000ms" into entries of length, mel frames and model, ordered
// from short to long. Names of another form are passed over.
std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(
    const std::shared_ptr<coreml::MLModel>& encoder, const path& url, MLComputeUnits computeUnits) {
  std::vector<EncoderLadderFunction> ladder;
  // -1: the base encoder's length is unknown, so no function can reuse it.
  const int baseFrames = encoder ? melFrames(*encoder).value_or(-1) : -1;
  static const std::string prefix = "enc_", suffix = "ms";
  for (const auto& name : encoderFunctionNames(url)) {
    // The length test must come first: it keeps the subtraction for the suffix from wrapping and
    // stops prefix and suffix from sharing characters. "enc_ms" passes, but its empty number is
    // refused by parseTokenId.
    if (name.size() < prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    auto milliseconds =
        parseTokenId(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!milliseconds) continue;
    const double seconds = *milliseconds / 1000.0;
    // A hundred frames per second and one more: 15000 ms is 15.0 s and gives 1501 frames.
    const int expectedFrames = static_cast<int>(seconds * 100) + 1;
    // The base encoder already has this length, so its loaded model is shared instead of loading
    // the same function a second time.
    if (baseFrames >= 0 && baseFrames == expectedFrames) {
      ladder.push_back({seconds, baseFrames, encoder});
      continue;
    }
    // The try surrounds one function, so a failure costs that entry alone and the loop goes on.
    try {
      // The name selects the function within the same model file. Low-precision accumulation is
      // used here whatever the caller's configuration says.
      auto c = ModelLoading::configuration(computeUnits,
                                           ModelLoading::GpuAccumulation::lowPrecision, name);
      const auto start = std::chrono::steady_clock::now();
      auto model = ModelLoading::load(url, c);
      const double elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      // The length stated by the loaded model is preferred; the one worked out from the name
      // stands in when the description gives none.
      ladder.push_back({seconds, melFrames(*model).value_or(expectedFrames), model});
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.0f", elapsed);
      logger().info("Loaded encoder function " + name + " in " + ms + " ms");
    } catch (const std::exception& e) {
      logger().warning(foundation::printableText("Encoder function " + name +
                                                 " failed to load: " + describe(e)));
    }
  }
  // The functions come in the order of the file's listing, so they are sorted by length here.
  std::stable_sort(ladder.begin(), ladder.end(),
                   [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  if (!ladder.empty()) {
    std::string line = "Encoder ladder: ";
    for (std::size_t i = 0; i < ladder.size(); ++i)
      line += (i ? ", " : "") + decimal(ladder[i].seconds) + " s";
    logger().info(line);
  }
  return ladder;
}

// Adds nothing to load but a different order of parameters in its name: the arguments pass through
// unchanged.
AsrModels AsrModels::loadImpl(const path& folder,
                              std::shared_ptr<coreml::MLModelConfiguration> configuration,
                              AsrModelVersion version, ParakeetEncoderPrecision precision,
                              std::optional<MLComputeUnits> encoderComputeUnits,
                              const DownloadProgressHandler& progressHandler) {
  return load(folder, std::move(configuration), version, precision, encoderComputeUnits,
              progressHandler);
}

AsrModels AsrModels::loadFromCache(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                   AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
  // The precision is fixed to int8, so a v3 cache holding another encoder precision must be loaded
  // through load itself.
  return load(defaultCacheDirectory(version), std::move(configuration), version,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

// Makes a single call to load with v3 and int8 fixed, so an error from load reaches the caller
// unchanged. Without a folder it uses the default place for v3.
AsrModels AsrModels::loadWithAutoRecovery(
    const std::optional<path>& folder, std::shared_ptr<coreml::MLModelConfiguration> configuration,
    std::optional<MLComputeUnits> encoderComputeUnits,
    const DownloadProgressHandler& progressHandler) {
  const path target = folder ? *folder
                             : MLModelConfigurationUtils::defaultModelsDirectory(
                                   std::optional<std::string>(Repo(Repo::parakeetV3).folderName()));
  return load(target, std::move(configuration), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
              encoderComputeUnits, progressHandler);
}

// The last part of folder is not used as the place to read from: its parent is taken as the models
// root, and the version's folder below that root is used. Required models are tested as they
// arrive, so the first missing one ends the load.
AsrModels AsrModels::load(const path& folder,
                          std::shared_ptr<coreml::MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  logger().info("Loading ASR models from: " + folder.string());
  if (!configuration) configuration = defaultConfiguration();
  // A trailing separator would otherwise cost one level: "/m/x" and "/m/x/" both give "/m".
  const path modelsDirectory =
      (folder.filename().empty() ? folder.parent_path() : folder).parent_path();
  const MLComputeUnits units = configuration->computeUnits;
  const MLComputeUnits encoderUnits =
      resolveEncoderComputeUnits(version, units, encoderComputeUnits);
  const Repo repo = AsrModelVersions::repo(version);
  const auto variant = hubVariant(version, precision);
  const auto names = fileNames(version, precision);
  // Asks for one model at a time because the units differ between them. A name absent from the
  // answer becomes null, which lets the caller raise an error that says which part is missing.
  auto request = [&](const std::string& name,
                     MLComputeUnits u) -> std::shared_ptr<coreml::MLModel> {
    auto loaded = ModelHub::loadModels(repo, {name}, modelsDirectory, u, variant,
                                       DownloadConfig::defaultConfig(), progressHandler);
    auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
  };

  AsrModels models;
  std::vector<std::pair<std::string, MLComputeUnits>> first;
  // The fused version has no encoder name to dereference, and its preprocessor gets the configured
  // units. The others keep the preprocessor on the CPU and give the encoder its resolved units.
  if (version == AsrModelVersion::tdtCtc110m)
    first = {{"Preprocessor.mlmodelc", units}};
  else
    first = {{"Preprocessor.mlmodelc", MLComputeUnits::cpuOnly}, {*names.encoder, encoderUnits}};
  for (const auto& [name, u] : first) {
    auto model = request(name, u);
    // Passed over here without an error; the two checks after the loop decide whether the gap
    // matters for this version.
    if (!model) continue;
    logger().info("Loaded " + name + " with compute units: " + coreml::computeUnitsName(u));
    if (name == "Preprocessor.mlmodelc")
      models.preprocessor = model;
    else
      models.encoder = model;
  }
  if (!models.preprocessor)
    throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (version != AsrModelVersion::tdtCtc110m && !models.encoder)
    throw AsrModelsError::loadingFailed(
        "Failed to load encoder model (required for split frontend)");
  if (models.encoder) {
    // The file the hub actually loaded, which lies in the version's own folder.
    const path encoderFile = models.encoder->url().empty()
                                 ? versionFolder(folder, version) / *names.encoder
                                 : models.encoder->url();
    // Passes the units already resolved for the encoder, so the ladder functions keep to the same
    // limits, such as those of veltis25.
    models.encoderLadder = loadEncoderLadder(models.encoder, encoderFile, encoderUnits);
  }
  models.decoder = request(names.decoder, units);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  models.joint = request(names.joint, units);
  if (!models.joint) {
    std::string message = "Failed to load joint model " + names.joint;
    // The versions of this family share one joint file name, so the advice in the message applies
    // to them alike.
    if (AsrModelVersions::isV3Family(version))
      message += " (required for v3; delete the models directory to force a fresh download)";
    throw AsrModelsError::loadingFailed(message);
  }
  logger().info("Loaded " + names.joint);
  // The head is an extra for tdtCtc110m: a local copy is tried first, then the hub, and the load
  // succeeds even when both fail.
  if (version == AsrModelVersion::tdtCtc110m) {
    const path local = modelsDirectory / "parakeet-tdt-ctc-110m" / "CtcHead.mlmodelc";
    std::error_code ec;
    if (fs::exists(local, ec)) {
      try {
        models.ctcHead = ModelLoading::load(local, units);
        logger().info("[Beta] Loaded CTC head model from local directory");
      } catch (const std::exception&) {
        logger().warning("CTC head model found but failed to load: " + local.string());
      }
    }
    // Also entered when a local head exists but could not be loaded.
    if (!models.ctcHead) {
      try {
        auto loaded = ModelHub::loadModels(Repo::parakeetCtc110m, {"CtcHead.mlmodelc"},
                                           modelsDirectory, units, std::nullopt,
                                           DownloadConfig::defaultConfig(), progressHandler);
        if (auto it = loaded.find("CtcHead.mlmodelc"); it != loaded.end()) {
          models.ctcHead = it->second;
          logger().info("[Beta] Loaded CTC head model from HF repo");
        }
      } catch (const std::exception& e) {
        auto* pe = dynamic_cast<const platform::Error*>(&e);
        logger().warning(
            foundation::printableText(std::string("CTC head model not available: ") +
                                      (pe ? pe->description() : std::string(e.what()))));
      }
    }
  }
  // This step reads from disk and fetches nothing itself, so a missing vocabulary throws even
  // after the models have loaded. download puts the file in place through ensureVocabulary.
  models.vocabulary = loadVocabulary(folder, version);
  models.configuration = configuration;
  models.version = version;
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<path>& folder,
                                     std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  auto units = (configuration ? configuration : defaultConfiguration())->computeUnits;
  // Resolved before the download, so units that the version does not support throw before anything
  // is fetched.
  auto encoderUnits = resolveEncoderComputeUnits(version, units, encoderComputeUnits);
  path target = download(folder, false, version, precision, encoderUnits, progressHandler);
  // The folder returned by download maps to itself in versionFolder, and the resolved units pass
  // through the resolver unchanged, so load works on what was just downloaded. A null
  // configuration is replaced by the default there.
  return load(target, configuration, version, precision, encoderUnits, progressHandler);
}

// Replaces the last part of the path with the version's folder name: "/m/x" and "/m/x/" both
// become that folder under "/m". Applying it again gives the same path, which lets download hand
// its result to methods that call this once more.
AsrModels::path AsrModels::versionFolder(const path& folder, AsrModelVersion version) {
  path clean = folder.filename().empty() ? folder.parent_path() : folder;
  return clean.parent_path() / AsrModelVersions::folderName(version);
}

bool AsrModels::modelsExist(const path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision) {
  // The vocabulary is added because a folder with models alone cannot be loaded. The test covers
  // presence, not content; isModelValid goes further and loads the files.
  auto names = requiredModels(version, precision);
  names.insert(fileNames(version, precision).vocabulary);
  return ModelHub::missingModels(names, versionFolder(folder, version)).empty();
}

bool AsrModels::modelsExist(const path& folder) {
  // An unrecognized path is checked as v3, so the answer then says whether the v3 files with an
  // int8 encoder are present.
  return modelsExist(folder, detectVersion(folder).value_or(AsrModelVersion::v3),
                     ParakeetEncoderPrecision::int8);
}

AsrModels::path AsrModels::download(const std::optional<path>& folder, bool force,
                                    AsrModelVersion version, ParakeetEncoderPrecision precision,
                                    std::optional<MLComputeUnits> encoderComputeUnits,
                                    const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  // Everything is read and written in the version's own folder; only that folder may be
  // deleted, whatever folder the caller named (a models root must never be emptied).
  const path target = versionFolder(folder.value_or(defaultCacheDirectory(version)), version);
  logger().info("Downloading ASR models to: " + target.string());
  const std::string expected = expectedRevision(version);
  bool invalidText = false;
  auto marker = ModelCache::readRevisionMarker(target, &invalidText);
  // An unreadable marker matches nothing. A folder without a marker is accepted only when "main"
  // is expected; for another revision its origin is unknown, so the download runs.
  bool matches = invalidText ? false : (marker ? *marker == expected : expected == "main");

  // Forcing removes the version's folder first, so old files cannot satisfy the hub, and skips the
  // test for an existing copy.
  if (force) {
    std::error_code ec;
    if (fs::exists(target, ec)) foundation::FileManager::removeItem(target);
  } else if (!invalidText && matches && modelsExist(target, version, precision)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }

  auto defaultUnits = defaultConfiguration()->computeUnits;
  auto names = fileNames(version, precision);
  // The model names repeat the choice made in load, including the missing encoder of tdtCtc110m.
  // The resolver is applied here as well, since download can be called on its own with units it
  // has to refuse.
  std::vector<std::pair<std::string, MLComputeUnits>> specs;
  if (version == AsrModelVersion::tdtCtc110m) {
    specs = {{"Preprocessor.mlmodelc", defaultUnits},
             {names.decoder, defaultUnits},
             {names.joint, defaultUnits}};
  } else {
    specs = {
        {"Preprocessor.mlmodelc", MLComputeUnits::cpuOnly},
        {*names.encoder, resolveEncoderComputeUnits(version, defaultUnits, encoderComputeUnits)},
        {names.decoder, defaultUnits},
        {names.joint, defaultUnits}};
  }
  const Repo repo = AsrModelVersions::repo(version);
  // The returned models are dropped; the calls are made for the files they leave on disk. The hub
  // gets the parent as its root, as it does in load.
  for (const auto& [name, units] : specs)
    ModelHub::loadModels(repo, {name}, target.parent_path(), units, hubVariant(version, precision),
                         DownloadConfig::defaultConfig(), progressHandler);
  // The list above names models only, so the vocabulary needs its own step before the folder is
  // complete.
  ensureVocabulary(version, precision, target);
  logger().info("Successfully downloaded ASR models");
  return target;
}

// Checks the default folder of the version, not one chosen by the caller. Missing files give false
// before the costly part, which loads the models one after another and stops at the first failure.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  const path folder = MLModelConfigurationUtils::defaultModelsDirectory(
      std::optional<std::string>(AsrModelVersions::folderName(version)));
  if (!modelsExist(folder, version, precision)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  auto names = fileNames(version, precision);
  std::vector<std::pair<std::string, std::string>> order{{"Preprocessor", "Preprocessor.mlmodelc"}};
  // Left out for tdtCtc110m, which has no encoder file.
  if (names.encoder) order.emplace_back("Encoder", *names.encoder);
  order.emplace_back("Decoder", names.decoder);
  order.emplace_back("Joint", names.joint);
  for (const auto& [label, file] : order) {
    try {
      // The loaded model is discarded at once. Using the CPU alone shows that the file can be
      // loaded, but not that it runs on the units used later.
      ModelLoading::load(folder / file, MLComputeUnits::cpuOnly);
    } catch (const std::exception& e) {
      auto* pe = dynamic_cast<const platform::Error*>(&e);
      logger().error(foundation::printableText("Model validation failed: " + label + " - " +
                                               (pe ? pe->description() : std::string(e.what()))));
      return false;
    }
  }
  return true;
}

void AsrModels::ensureVocabulary(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                 const path& folder) {
  const path local = versionFolder(folder, version);
  const std::string fileName = fileNames(version, precision).vocabulary;
  std::error_code ec;
  // A file that is already there is kept as it is, without a look at its content.
  if (fs::exists(local / fileName, ec)) return;
  logger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
  const Repo repo = AsrModelVersions::repo(version);
  // The address is put together as base, repository, "resolve", revision and file name. Taking
  // repository and revision through ModelRegistry keeps the vocabulary at the same revision that
  // download checks for.
  std::string address = ModelRegistry::baseURL() + "/" +
                        ModelRegistry::effectiveRepo(repo.remotePath()) + "/resolve/" +
                        expectedRevision(version) + "/" + fileName;
  auto url = urlsession::URL::fromString(address);
  // An address that cannot be parsed throws here, before a request is made.
  if (!url) throw ModelRegistry::Error(address);
  auto data = ModelHub::fetchFile(*url, fileName, 4, 1.0);
  // The folder may not exist yet, and the write needs it.
  foundation::FileManager::createDirectory(local, true);
  // Written atomically, so an interrupted write leaves no partial file that the existence test
  // above would later accept as complete.
  foundation::FileManager::writeAtomically(
      local / fileName, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  logger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(data.size() / 1024) +
                " KB)");
}

}  // namespace drovan
