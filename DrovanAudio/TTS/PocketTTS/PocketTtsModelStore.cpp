/*
 * Fetches one language pack and keeps its Core ML models, constants, discovered keys and voices
 * for the synthesizer. loadIfNeeded() resolves the pack on disk and loads one of two pipelines:
 * separate models, or one state model opened for two functions. The getters then hand out what was
 * loaded, while voices and the Mimi encoder for cloning are fetched on demand. One mutex guards
 * the shared fields and stays held during downloads and loads, so a getter on another thread waits
 * for them. Helpers that run under that lock, such as requireEncoder() and
 * speakerProjectionLocked(), do not take it again.
 */
#include "TTS/PocketTTS/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ML/ModelLoading.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLComputeUnits;
using foundation::FileManager;
namespace Names = ModelNames::PocketTTS;

// Elapsed time with two decimals, so 1.234 s gives "1.23". The steady clock keeps it right when
// the system time is changed.
std::string seconds(Clock::time_point start) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f",
                std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

std::string unitsName(MLComputeUnits units) {
  return PocketTtsComputeUnits::computeUnitsName(units);
}

}  // namespace

// What one successful load leaves; moved into the store only when complete.
struct PocketTtsModelStore::Loaded {
  // Fills both the cond_step and the cond_prefill slot of the store. The state pipeline leaves
  // this, flowlmStep and flowDecoder null.
  Model conditioner;
  Model flowlmStep;
  Model flowDecoder;
  Model mimiDecoder;
  // Set only by the state pipeline; its presence is what marks that pipeline as loaded.
  std::optional<PocketTtsStateModels> stateModels;
  std::optional<PocketTtsLayerKeys> condKeys;
  std::optional<PocketTtsLayerKeys> flowlmKeys;
  std::optional<PocketTtsMimiKeys> mimiKeys;
};

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<Path> directory,
                                         PocketTtsPrecision precision,
                                         PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : logger_(logSubsystem, logCategory),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

bool PocketTtsModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  // Each pipeline sets just one of these two, so both must be tested.
  return condStepModel_ != nullptr || stateModelsStore_.has_value();
}

void PocketTtsModelStore::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  // The same test as isLoaded(), written out because the lock is already held. A thread that
  // waited here during another's load returns at once.
  if (condStepModel_ || stateModelsStore_) return;
  const auto root =
      PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
  // Recorded before the models load, so it remains set if a later step throws; voiceData() can
  // then work while isLoaded() is still false.
  languageRootDirectory_ = root;
  logger_.info("Loading PocketTTS CoreML models (language=" +
               std::string(PocketTtsLanguages::rawValue(language_)) +
               ", precision=" + std::string(caseName(precision_)) + ")...");
  Loaded loaded;
  if (placement_ == PocketTtsModelPlacement::aneState) {
    // The test covers this placement only and runs before any model is opened, so the caller gets
    // a clear message instead of a Core ML loading error.
    if (host::HostInfo::operatingSystemVersion().majorVersion < 15) {
      throw PocketTTSError::processingFailed(
          "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction "
          "CoreML models).");
    }
    loaded = loadStatePipeline(root);
  } else {
    loaded = loadSeparateModels(root);
  }
  // Loaded into a local, like the models, before any model field is assigned. If models or
  // constants fail to load, those fields stay empty and the next call tries again.
  auto constants =
      std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  logger_.info("PocketTTS constants loaded");

  // One conditioner model serves both roles, so condStep() and condPrefill() return the same
  // model.
  condStepModel_ = loaded.conditioner;
  condPrefillModel_ = loaded.conditioner;
  flowlmStepModel_ = std::move(loaded.flowlmStep);
  flowDecoderModel_ = std::move(loaded.flowDecoder);
  mimiDecoderModel_ = std::move(loaded.mimiDecoder);
  stateModelsStore_ = std::move(loaded.stateModels);
  // This copy has to come before the move on the next line, which empties the source keys.
  condLayerKeys_ = loaded.condKeys;
  condPrefillLayerKeys_ = std::move(loaded.condKeys);
  flowlmLayerKeys_ = std::move(loaded.flowlmKeys);
  mimiDecoderKeysCache_ = std::move(loaded.mimiKeys);
  constantsBundle_ = std::move(constants);
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadSeparateModels(const Path& root) const {
  const auto units = computeUnits_.resolvedMainUnits(placement_);
  const bool ane = placement_ == PocketTtsModelPlacement::ane;
  const auto start = Clock::now();
  const auto load = [&](const std::string& folder, MLComputeUnits unit) {
    auto model = ModelLoading::load(root / folder, unit);
    logger_.info("Loaded " + folder + " (computeUnits=" + unitsName(unit) + ")");
    return model;
  };
  Loaded loaded;
  loaded.conditioner =
      load(ane ? Names::condPrefillAneFile : Names::condPrefillFile, units.conditioner);
  // Precision selects a file only here, and only outside the ane placement, which has a step model
  // of its own.
  loaded.flowlmStep =
      load(ane ? Names::flowlmStepAneFile : Names::flowlmStepFileFor(precision_), units.flowLM);
  loaded.flowDecoder = load(Names::flowDecoderFusedFile, units.flowDecoder);
  loaded.mimiDecoder = load(Names::mimiDecoderFile, units.mimiDecoder);

  const auto layers = PocketTtsLanguages::transformerLayers(language_);
  // Split-cache keys follow from the layer count alone. For the other placements the names are
  // discovered from the loaded models, so this step has to come after loading.
  if (ane) {
    loaded.condKeys = PocketTtsLayerKeys::splitCache(layers, false);
    loaded.flowlmKeys = PocketTtsLayerKeys::splitCache(layers, true);
  } else {
    loaded.condKeys =
        PocketTtsLayerKeys::discover(*loaded.conditioner, false, layers, "cond_prefill");
    loaded.flowlmKeys =
        PocketTtsLayerKeys::discover(*loaded.flowlmStep, true, layers, "flowlm_step");
  }
  // Throws if the decoder has no recognisable audio output or a state input cannot be paired,
  // which makes the whole load fail.
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
  logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
  return loaded;
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const Path& root) const {
  const auto start = Clock::now();
  const auto folder = root / Names::pocketStateFile;
  const auto units = computeUnits_.resolvedStateUnits();
  Loaded loaded;
  // The same folder is loaded twice, once for each function, with the same compute units.
  PocketTtsStateModels state{
      ModelLoading::load(folder, ModelLoading::configuration(units, "prefill")),
      ModelLoading::load(folder, ModelLoading::configuration(units, "generate"))};
  logger_.info("Loaded " + std::string(Names::pocketStateFile) +
               " (functions: prefill, generate; computeUnits=" + unitsName(units) + ")");
  loaded.stateModels = std::move(state);
  // The decoder stays outside the state model and runs on the CPU unless the caller chose units
  // for it; resolvedStateUnits() has no say here.
  const auto mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
  loaded.mimiDecoder = ModelLoading::load(root / Names::mimiDecoderFile, mimiUnits);
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
  logger_.info("Loaded " + std::string(Names::mimiDecoderFile) +
               " (computeUnits=" + unitsName(mimiUnits) + ")");
  logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
  return loaded;
}

// ---- Getters ----

namespace {
// Returns by value, so the caller keeps its own reference once the getter has released the lock.
PocketTtsModelStore::Model require(const PocketTtsModelStore::Model& model, const char* message) {
  if (!model) throw PocketTTSError::modelNotFound(message);
  return model;
}
}  // namespace

// Also throws after a successful state-pipeline load, which has no separate conditioner; the same
// goes for condPrefill(), flowlmStep() and flowDecoder(). Callers of that pipeline use
// stateModels().
PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  return require(condStepModel_, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::condPrefill() const {
  std::lock_guard lock(mutex_);
  return require(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}
bool PocketTtsModelStore::hasCondPrefill() const {
  std::lock_guard lock(mutex_);
  return condPrefillModel_ != nullptr;
}
PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
// The bundle is shared and const, so callers can read it without the lock.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return constantsBundle_;
}
PocketTtsModelStore::Path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!languageRootDirectory_)
    throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *languageRootDirectory_;
}
// The key getters return an empty optional instead of throwing. Layer keys are empty before
// loading and also after a state-pipeline load, whereas mimiDecoderKeys() is filled by both
// pipelines.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condLayerKeys() const {
  std::lock_guard lock(mutex_);
  return condLayerKeys_;
}
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillLayerKeys() const {
  std::lock_guard lock(mutex_);
  return condPrefillLayerKeys_;
}
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::flowlmLayerKeys() const {
  std::lock_guard lock(mutex_);
  return flowlmLayerKeys_;
}
std::optional<PocketTtsMimiKeys> PocketTtsModelStore::mimiDecoderKeys() const {
  std::lock_guard lock(mutex_);
  return mimiDecoderKeysCache_;
}
std::optional<PocketTtsStateModels> PocketTtsModelStore::stateModels() const {
  std::lock_guard lock(mutex_);
  return stateModelsStore_;
}
std::optional<PocketTtsModelStore::Path> PocketTtsModelStore::languageRootDirectory() const {
  std::lock_guard lock(mutex_);
  return languageRootDirectory_;
}
// False until an encoder has been loaded, so it has meaning only after loadMimiEncoderIfNeeded().
bool PocketTtsModelStore::mimiEncoderIsPackLocal() const {
  std::lock_guard lock(mutex_);
  return mimiEncoderIsPackLocal_;
}

// ---- Voices ----

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& name) {
  std::lock_guard lock(mutex_);
  // The name alone is a sufficient key because a store serves one language.
  if (const auto cached = voiceCache_.find(name); cached != voiceCache_.end())
    return cached->second;
  if (!languageRootDirectory_)
    throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  // Needs the pack root, hence the check above. If this throws, nothing is cached and the next
  // request tries again.
  auto voice = PocketTtsResourceDownloader::ensureVoice(name, language_, *languageRootDirectory_);
  voiceCache_[name] = voice;
  return voice;
}

// ---- Cloning ----

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  std::lock_guard lock(mutex_);
  if (mimiEncoderModel_) return;
  const auto units = computeUnits_.resolvedMimiEncoderUnits();
  std::optional<Path> packLocal;
  // English goes straight to the shared encoder. Other languages ask for a pack-local one first
  // and fall back to the shared encoder when none is returned.
  if (!PocketTtsLanguages::isEnglish(language_)) {
    packLocal = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_);
  }
  const auto folder =
      packLocal ? *packLocal : PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  const auto start = Clock::now();
  if (packLocal) {
    logger_.info("Loading pack-local Mimi encoder (" +
                 std::string(PocketTtsLanguages::rawValue(language_)) + ")...");
  } else {
    logger_.info("Loading Mimi encoder for voice cloning...");
  }
  auto model = ModelLoading::load(folder, units);
  // Model and flag are set together, after loading has succeeded, because cloneVoice() uses the
  // flag to decide whether this encoder needs a projection.
  mimiEncoderModel_ = std::move(model);
  mimiEncoderIsPackLocal_ = packLocal.has_value();
  logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  return requireEncoder();
}

// The caller must hold the mutex.
PocketTtsModelStore::Model PocketTtsModelStore::requireEncoder() const {
  return require(mimiEncoderModel_,
                 "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  // Looks only on disk, first in the pack and then in the repository; without a known pack root
  // the answer is false.
  if (!languageRootDirectory_) return false;
  if (FileManager::itemExists(*languageRootDirectory_ /
                              PocketTtsResourceDownloader::packEncoderName)) {
    return true;
  }
  // The pack root lies two levels below the repository: "repo/a/b" gives "repo". A trailing
  // separator on the root would make this stop one level short.
  const auto repository = languageRootDirectory_->parent_path().parent_path();
  return FileManager::itemExists(repository / PocketTtsResourceDownloader::sharedEncoderName);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const Path& audioFile) {
  std::lock_guard lock(mutex_);
  const auto encoder = requireEncoder();
  // Output of a pack-local encoder is used without a projection. For the shared encoder one is
  // passed when its files are available, otherwise an empty optional. The encoder also runs under
  // the lock, so other calls on the store wait for the clone to finish.
  const auto projection =
      mimiEncoderIsPackLocal_ ? std::optional<SpeakerProjection>() : speakerProjectionLocked();
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  const auto encoder = requireEncoder();
  const auto projection =
      mimiEncoderIsPackLocal_ ? std::optional<SpeakerProjection>() : speakerProjectionLocked();
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

std::optional<PocketTtsModelStore::SpeakerProjection> PocketTtsModelStore::speakerProjection() {
  std::lock_guard lock(mutex_);
  return speakerProjectionLocked();
}

std::optional<PocketTtsModelStore::SpeakerProjection>
PocketTtsModelStore::speakerProjectionLocked() {
  // Only a complete pair is cached, so after a miss the files are looked for again and can be
  // picked up once they arrive.
  if (speakerProjectionCache_) return speakerProjectionCache_;
  if (!languageRootDirectory_) return std::nullopt;
  const auto repository = languageRootDirectory_->parent_path().parent_path();
  // This matrix belongs to the repository and is shared by its packs, while the target weights
  // come from the language's own folder. One without the other is not used.
  auto pinv = loadProjectionFloats(repository / PocketTtsResourceDownloader::reprojectionName,
                                   projectionValues);
  auto target = loadProjectionFloats(
      *languageRootDirectory_ / "constants_bin" / "speaker_proj_weight.bin", projectionValues);
  if (pinv && target) {
    speakerProjectionCache_ = SpeakerProjection{std::move(*pinv), std::move(*target)};
    return speakerProjectionCache_;
  }
  const std::string raw(PocketTtsLanguages::rawValue(language_));
  // This language goes without a projection silently; the check comes after the file lookup, so a
  // complete pair would still be used.
  if (language_ == PocketTtsLanguage::english2026Apr) return std::nullopt;
  if (PocketTtsLanguages::skipsCloningBackfills(language_)) {
    logger_.warning("PocketTTS live voice cloning for the " + raw +
                    " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is "
                    "unavailable \u2014 the shared-encoder fallback produces garbled/truncated "
                    "output for this pack. Retry once the encoder can be downloaded, or use the "
                    "24-layer variant (" +
                    raw + "_24l).");
  } else {
    logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                    " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in "
                    "constants_bin). Live voice cloning will not place the voice correctly until "
                    "they are available.");
  }
  return std::nullopt;
}

std::optional<std::vector<float>> PocketTtsModelStore::loadProjectionFloats(const Path& file,
                                                                            std::size_t count) {
  std::string bytes;
  try {
    bytes = FileManager::readFile(file);
  } catch (const std::exception&) {
    // A missing or unreadable file is an expected case and gives no warning here;
    // speakerProjectionLocked() decides whether to report it.
    return std::nullopt;
  }
  // The size must be exact: a count of 1024 needs 4096 bytes. A truncated or different file is
  // rejected rather than read in part.
  if (bytes.size() != count * 4) {
    AppLogger(logSubsystem, logCategory)
        .warning("PocketTTS projection file " + file.filename().string() + " has " +
                 std::to_string(bytes.size()) + " bytes, expected " + std::to_string(count * 4) +
                 "; ignoring.");
    return std::nullopt;
  }
  std::vector<float> values(count);
  // Copies raw bytes, so the file must hold 32-bit floats in the machine's own byte order.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace drovan
