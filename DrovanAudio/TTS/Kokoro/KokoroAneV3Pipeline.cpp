/*
 * Loads a set of staged models and runs them to turn token ids and a style vector into audio
 * samples. The constructor fills the model table and, for one choice of tail units, the native
 * source and decoder buckets. run goes through text encoding, durations, alignment and prosody,
 * then takes the bucketed decoder with the source generator if a bucket fits, or else the noise
 * and vocoder models. Both routes meet at the tail model unless the generator already gave
 * samples. The replaceable compiler is process-wide state behind a mutex.
 */
#include "TTS/Kokoro/KokoroAneV3Pipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneMultiArray.h"
#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/UUID.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
namespace MA = KokoroAneMultiArray;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, Array>;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;
using FileManager = foundation::FileManager;

// Limits the acoustic frames of a whole run, and also a single predicted duration. At 600 samples
// per frame this allows 1,200,000 samples.
constexpr std::int64_t maxFrames = 2000;
constexpr std::int64_t hiddenSize = 768;
constexpr std::int64_t samplesPerFrame = 600;

// Guards the compiler slot, which a test may replace while other threads load models.
std::mutex compilerMutex;
// Hands out a reference to shared state, so callers must hold compilerMutex for as long as they
// use it.
KokoroAneV3Pipeline::Compiler& compilerSlot() {
  static KokoroAneV3Pipeline::Compiler compiler = ModelLoading::compile;
  return compiler;
}

// Returns a copy, so the lock is released before the slow compilation starts.
KokoroAneV3Pipeline::Compiler currentCompiler() {
  std::lock_guard hold(compilerMutex);
  return compilerSlot();
}

// Swallows failures so that cleanup inside a catch block cannot replace the exception about to be
// rethrown.
void removeQuietly(const fs::path& p) {
  try {
    FileManager::removeItemIfExists(p);
  } catch (...) {
  }
}

// Uses the steady clock, so a change of the system time cannot distort a difference between two
// readings.
double uptimeMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) /
         1'000'000.0;
}

// The array under `name`, or missingOutput when the model gave none (or not an array).
Array optionalOutput(const Outputs& outputs, const std::string& name) {
  return outputs ? ml::arrayFeature(*outputs, name) : nullptr;
}

// Turns the null of optionalOutput into an error that names the feature, so callers can
// dereference the result directly.
Array requireOutput(const Outputs& outputs, const std::string& name) {
  auto array = optionalOutput(outputs, name);
  if (!array) throw KokoroAneV3Error::missingOutput(name);
  return array;
}

Array toFloat16(const MLMultiArray& array) { return MA::float16Copy(array, array.shape()); }
Array toFloat32(const MLMultiArray& array) { return MA::float32Copy(array, array.shape()); }

// The product of the dimensions gives the element count: shape 1 × 1 × 200 needs 200 copies of
// value.
Array filled(const MA::Shape& shape, MLMultiArrayDataType type, float value) {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  const std::vector<float> values(static_cast<std::size_t>(count), value);
  return type == MLMultiArrayDataType::float16 ? MA::makeFloat16Array(shape, values)
                                               : MA::makeFloat32Array(shape, values);
}

// max(1, round(value)) with halves away from zero, for checked values in 0…2000.
std::vector<std::int32_t> framesFromDurations(const std::vector<float>& values) {
  std::vector<std::int32_t> durations;
  durations.reserve(values.size());
  for (float value : values) {
    // The check has to precede the cast, because converting a NaN or a float beyond the integer's
    // range is undefined.
    if (!std::isfinite(value) || value < 0.0f || value > static_cast<float>(maxFrames)) {
      throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
    }
    // 0.4 rounds to 0 and is raised to 1, while 2.5 becomes 3; thus each token keeps at least one
    // frame.
    durations.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(value))));
  }
  return durations;
}

// Null when the model declares no input of that name. Runner uses it to choose element types, and
// run uses it to tell generator variants apart.
const coreml::MLFeatureDescription* declaredInput(const coreml::MLModel& model,
                                                  const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find(name);
  return it == inputs.end() ? nullptr : &it->second;
}

// Serves a single run. It borrows the model table, the token and the timings map by reference, so
// it must not outlive them.
class Runner {
 public:
  Runner(const std::map<std::string, KokoroAneV3Pipeline::Model>& models,
         const platform::CancellationToken& token, std::map<std::string, double>& timings)
      : models_(models), token_(token), timings_(timings) {}

  const coreml::MLModel& model(const std::string& key) const {
    const auto it = models_.find(key);
    // An entry holding null counts as missing too, which makes the dereference below valid.
    if (it == models_.end() || !it->second) throw KokoroAneV3Error::missingModel(key);
    return *it->second;
  }

  // Converts inputs to the float type the model declares, then predicts. The map is taken by
  // value, so swapping in a converted array leaves the caller's own pointers as they were.
  Outputs predict(const std::string& key, Inputs inputs) {
    const auto& chosen = model(key);
    // The clock starts before the conversions, so their cost is part of the stage's time. The time
    // is stored only if the prediction succeeds.
    const double started = uptimeMs();
    for (auto& [name, array] : inputs) {
      const auto* declared = declaredInput(chosen, name);
      // Inputs the model does not declare, or declares without an array constraint, go through
      // unconverted.
      if (!declared || !declared->multiArrayConstraint) continue;
      const auto wanted = declared->multiArrayConstraint->dataType;
      if (wanted == MLMultiArrayDataType::float16 &&
          array->dataType() != MLMultiArrayDataType::float16) {
        array = toFloat16(*array);
      } else if (wanted == MLMultiArrayDataType::float32 &&
                 array->dataType() != MLMultiArrayDataType::float32) {
        array = toFloat32(*array);
      }
    }
    // Checked after the conversions, so a run cancelled by then does not start another prediction.
    token_.checkCancellation();
    auto outputs = chosen.prediction(coreml::MLDictionaryFeatureProvider(inputs),
                                     coreml::MLPredictionOptions{}, token_);
    timings_[key] = uptimeMs() - started;
    return outputs;
  }

 private:
  const std::map<std::string, KokoroAneV3Pipeline::Model>& models_;
  const platform::CancellationToken& token_;
  std::map<std::string, double>& timings_;
};

// Finds the smallest bucket that is large enough; buckets must be ascending, as bucketSizes
// returns them. With 32, 64 and 128, size 33 gives 64, size 64 gives 64, and size 129 gives
// nothing.
std::optional<std::int64_t> firstBucketHolding(const std::vector<std::int64_t>& buckets,
                                               std::int64_t size) {
  const auto it = std::lower_bound(buckets.begin(), buckets.end(), size);
  if (it == buckets.end()) return std::nullopt;
  return *it;
}

}  // namespace

// Returns the compiler that was in place so the caller can restore it. The slot is moved from and
// refilled under one lock, so no loader sees it empty in between.
KokoroAneV3Pipeline::Compiler KokoroAneV3Pipeline::setCompilerForTesting(Compiler compiler) {
  std::lock_guard hold(compilerMutex);
  auto previous = std::move(compilerSlot());
  compilerSlot() = std::move(compiler);
  return previous;
}

// Uses the compiled folder if it loads, and otherwise builds it from the package: compile to a
// temporary place, copy to a staging folder, move that to the final name, then load. The move
// comes last so that a half-copied folder never carries the final name.
KokoroAneV3Pipeline::Model KokoroAneV3Pipeline::loadModel(const std::string& name,
                                                          const Path& folder,
                                                          MLComputeUnits computeUnits,
                                                          bool allowLowPrecisionAccumulationOnGPU) {
  const auto compiled = folder / (name + ".mlmodelc");
  const auto package = folder / (name + ".mlpackage");
  const auto configuration = ModelLoading::configuration(
      computeUnits, allowLowPrecisionAccumulationOnGPU ? ModelLoading::GpuAccumulation::lowPrecision
                                                       : ModelLoading::GpuAccumulation::full);

  // A folder without coremldata.bin is not tried at all; the branch below removes it.
  if (FileManager::isDirectory(compiled) && FileManager::itemExists(compiled / "coremldata.bin")) {
    try {
      return ModelLoading::load(compiled, configuration);
    } catch (...) {
      // A compiled folder that fails to load is dropped and rebuilt. With no package to rebuild
      // from, the caller gets the original load error.
      removeQuietly(compiled);
      if (!FileManager::itemExists(package)) throw;
    }
  } else if (FileManager::itemExists(compiled) || FileManager::isSymbolicLink(compiled)) {
    // Clears whatever occupies the name, be it an incomplete folder, a plain file or a link,
    // because it would stand in the way of the move.
    removeQuietly(compiled);
  }
  if (!FileManager::itemExists(package)) throw KokoroAneV3Error::missingModel(name);

  // From here on the compiler's output has to be removed on each way out, whether by return or by
  // exception.
  const auto temporary = currentCompiler()(package);
  // Staging lies beside the target, so the move is a rename within one folder; the UUID keeps
  // concurrent loaders from sharing a staging folder.
  const auto staging = Path(compiled.string() + "." + foundation::UUID().uuidString());
  try {
    fs::copy(temporary, staging, fs::copy_options::recursive);
  } catch (...) {
    removeQuietly(staging);
    removeQuietly(temporary);
    throw;
  }
  try {
    FileManager::moveItem(staging, compiled);
  } catch (...) {
    // Another loader may have put its compiled folder in place first: use that one.
    if (!FileManager::itemExists(compiled)) {
      removeQuietly(staging);
      removeQuietly(temporary);
      throw;
    }
  }
  Model model;
  try {
    // Loads from the final path even if another loader's folder won the race, so both use the same
    // files.
    model = ModelLoading::load(compiled, configuration);
  } catch (...) {
    removeQuietly(staging);
    removeQuietly(temporary);
    throw;
  }
  // Staging still exists only if the move failed because the target was already there.
  removeQuietly(staging);
  removeQuietly(temporary);
  return model;
}

// Collects the whole numbers that follow prefix in model names. KokoroAlbert_64.mlmodelc and
// KokoroAlbert_64.mlpackage both yield 64, which is listed once. The ascending order is what
// firstBucketHolding relies on.
std::vector<std::int64_t> KokoroAneV3Pipeline::bucketSizes(const Path& folder,
                                                           std::string_view prefix) {
  std::vector<std::int64_t> sizes;
  for (const auto& entry : FileManager::contentsOfDirectory(folder)) {
    const auto extension = entry.extension().string();
    if (extension != ".mlmodelc" && extension != ".mlpackage") continue;
    const auto stem = entry.stem().string();
    if (!stem.starts_with(prefix)) continue;
    std::string_view rest(stem);
    rest.remove_prefix(prefix.size());
    if (rest.empty()) continue;
    std::string_view digits = rest;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // Rejects a lone sign and names with further text after the number, such as 64_old.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::int64_t value = 0;
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
    const char* first = rest.data() + (rest.front() == '+' ? 1 : 0);
    const auto parsed = std::from_chars(first, rest.data() + rest.size(), value);
    // A number too large for 64 bits is skipped here, since the digit check alone lets it through.
    if (parsed.ec != std::errc() || parsed.ptr != rest.data() + rest.size()) continue;
    sizes.push_back(value);
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// Loads all models up front, so a missing one throws here rather than in the middle of a run.
KokoroAneV3Pipeline::KokoroAneV3Pipeline(const Path& baseDirectory, const Path& fastDirectory,
                                         const Path& decoderDirectory,
                                         const KokoroAneComputeUnits& computeUnits) {
  albertBuckets_ = bucketSizes(fastDirectory, "KokoroAlbert_");
  if (albertBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");

  const std::pair<const char*, MLComputeUnits> stages[] = {
      {"Albert", computeUnits.albert},       {"PostAlbert", computeUnits.postAlbert},
      {"Alignment", computeUnits.alignment}, {"Prosody", computeUnits.prosody},
      {"Noise", computeUnits.noise},         {"Vocoder", computeUnits.vocoder},
      {"Tail", computeUnits.tail},
  };
  for (const auto& [key, units] : stages) {
    const std::string keyName(key);
    // These three have a suffix on disk but not in the table: KokoroTail_v2 is stored under Tail,
    // the key that run asks for.
    const bool renamed = keyName == "Prosody" || keyName == "Noise" || keyName == "Tail";
    models_[keyName] =
        loadModel("Kokoro" + keyName + (renamed ? "_v2" : ""), baseDirectory, units, true);
  }
  constexpr auto ane = MLComputeUnits::cpuAndNeuralEngine;
  // The plain Albert model loaded above stays in the table for inputs longer than the largest of
  // these buckets.
  for (auto n : albertBuckets_) {
    models_["Albert_" + std::to_string(n)] =
        loadModel("KokoroAlbert_" + std::to_string(n), fastDirectory, ane, false);
  }
  // With other tail units source_ stays empty, and run then always takes the Noise and Vocoder
  // route.
  if (computeUnits.tail != MLComputeUnits::cpuAndGPU) return;

  auto source = KokoroAneV3NativeSource::load(fastDirectory / "native-source.json");
  decoderBuckets_ = bucketSizes(decoderDirectory, "KokoroDecoderPre_");
  if (decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
  for (auto n : decoderBuckets_) {
    // The key drops part of the file name: KokoroDecoderPre_128 is found under Decoder_128.
    models_["Decoder_" + std::to_string(n)] =
        loadModel("KokoroDecoderPre_" + std::to_string(n), decoderDirectory, ane, false);
  }
  models_["SourceGenerator"] =
      loadModel("KokoroSourceGenerator", fastDirectory, MLComputeUnits::cpuAndGPU, false);
  // Set after the decoders and the generator have loaded, because run takes a filled source_ to
  // mean that they are available.
  source_ = std::move(source);
}

// Gives null for an unknown key, whereas the lookup in Runner throws.
KokoroAneV3Pipeline::Model KokoroAneV3Pipeline::model(const std::string& key) const {
  const auto it = models_.find(key);
  return it == models_.end() ? nullptr : it->second;
}

// Copies a float16 array with its last axis cut or extended to length. run extends prosody data to
// a decoder's bucket and later cuts the decoded features back. Accepts two or three axes with a
// first axis of 1.
std::shared_ptr<MLMultiArray> KokoroAneV3Pipeline::resizeLastAxis(const MLMultiArray& array,
                                                                  std::int64_t length) {
  const auto& shape = array.shape();
  if (array.dataType() != MLMultiArrayDataType::float16 || shape.size() < 2 || shape.size() > 3 ||
      shape[0] != 1 || length < 1) {
    throw KokoroAneV3Error::invalidInput("Invalid resize shape");
  }
  auto resizedShape = shape;
  resizedShape.back() = length;
  auto resized = MA::makeAlignedMultiArray(resizedShape, MLMultiArrayDataType::float16);
  // Two axes are treated as one row, so the row stride is never needed and is set to 0.
  const std::int64_t rows = shape.size() == 2 ? 1 : shape[1];
  const std::int64_t kept = std::min(length, shape.back());
  const auto& strides = array.strides();
  const auto rowStride = shape.size() == 2 ? 0 : strides[1];
  const auto columnStride = strides.back();
  // The half floats are moved as raw 16-bit words, so no value is converted or rounded.
  const auto* from = static_cast<const std::uint16_t*>(array.dataPointer());
  auto* to = static_cast<std::uint16_t*>(resized->dataPointer());
  for (std::int64_t row = 0; row < rows; ++row) {
    for (std::int64_t column = 0; column < kept; ++column) {
      // Reads through the source's strides, because the rows of a model's output may lie further
      // apart than their length.
      to[row * length + column] = from[row * rowStride + column * columnStride];
    }
  }
  return resized;
}

// style must hold at least 256 values, since subspan does not check its range. Every prediction
// goes through the runner, which may throw on cancellation, and a result is returned only after
// the final audio check.
KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::run(
    std::span<const std::int32_t> inputIds, std::span<const float> style,
    const std::vector<KokoroAnePauses::Span>& pauses, float speed,
    const platform::CancellationToken& token) const {
  Result result;
  Runner runner(models_, token, result.timings);
  const auto tokens = static_cast<std::int64_t>(inputIds.size());
  const MA::Shape idShape{1, tokens};
  const auto ids = MA::makeInt32Array(idShape, inputIds);
  const auto mask = MA::makeInt32Array(idShape, std::vector<std::int32_t>(inputIds.size(), 1));
  // The first 128 style values go to the decoding stages as timbre; the next 128 steer durations
  // and prosody as style_s.
  const auto timbreValues = style.subspan(0, 128);
  const auto styleS = MA::makeFloat16Array({1, 128}, style.subspan(128, 128));
  const auto styleTimbre = MA::makeFloat16Array({1, 128}, timbreValues);
  const std::vector<float> speedValue{speed};
  const auto speedArray = MA::makeFloat16Array({1}, speedValue);

  // Text encoder.
  Array bertDur;
  // Pads the ids with zeros up to the bucket and marks the real tokens in the mask: 40 tokens in a
  // bucket of 64 give 40 ones and 24 zeros.
  if (const auto bucket = firstBucketHolding(albertBuckets_, tokens)) {
    std::vector<std::int32_t> paddedIds(static_cast<std::size_t>(*bucket), 0);
    std::vector<std::int32_t> paddedMask(static_cast<std::size_t>(*bucket), 0);
    std::copy(inputIds.begin(), inputIds.end(), paddedIds.begin());
    std::fill_n(paddedMask.begin(), inputIds.size(), 1);
    const auto outputs =
        runner.predict("Albert_" + std::to_string(*bucket),
                       {{"input_ids", MA::makeInt32Array({1, *bucket}, paddedIds)},
                        {"attention_mask", MA::makeInt32Array({1, *bucket}, paddedMask)}});
    const auto raw = requireOutput(outputs, "bert_dur");
    if (raw->count() < tokens * hiddenSize) {
      throw KokoroAneV3Error::invalidInput("Invalid bert_dur output");
    }
    auto values = MA::floatValues(*raw);
    // Drops the rows of the padded positions. For 40 tokens the first 40 × 768 = 30,720 values
    // stay, which fits the unpadded shape the next stage expects.
    values.resize(static_cast<std::size_t>(tokens * hiddenSize));
    bertDur = MA::makeFloat16Array({1, tokens, hiddenSize}, values);
  } else {
    // No bucket is large enough, so the plain model gets the ids at their true length.
    const auto outputs = runner.predict("Albert", {{"input_ids", ids}, {"attention_mask", mask}});
    bertDur = toFloat16(*requireOutput(outputs, "bert_dur"));
  }

  // Durations.
  const auto post = runner.predict("PostAlbert", {{"bert_dur", bertDur},
                                                  {"input_ids", ids},
                                                  {"attention_mask", mask},
                                                  {"style_s", styleS},
                                                  {"speed", speedArray}});
  const auto durationArray = requireOutput(post, "duration");
  // One duration per token is required, because the array is passed on below in the shape of the
  // ids.
  if (durationArray->count() != tokens) {
    throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
  }
  auto durations = framesFromDurations(MA::floatValues(*durationArray));
  // Pauses are applied before the frames are summed, so the limits below hold for the durations
  // that alignment really receives.
  const auto silent = KokoroAnePauses::adjustDurations(durations, pauses);
  std::int64_t frames = 0;
  for (auto d : durations) frames += d;
  if (frames > maxFrames) throw KokoroAneError::acousticFramesExceedCap(frames, maxFrames);
  if (frames < 2) throw KokoroAneV3Error::invalidInput("Expected at least 2 acoustic frames");

  // Alignment and prosody.
  const auto d = toFloat16(*requireOutput(post, "d"));
  const auto tEn = toFloat16(*requireOutput(post, "t_en"));
  const auto aligned = runner.predict(
      "Alignment", {{"pred_dur", MA::makeInt32Array(idShape, durations)}, {"d", d}, {"t_en", tEn}});
  const auto asr = toFloat16(*requireOutput(aligned, "asr"));
  const auto en = toFloat16(*requireOutput(aligned, "en"));
  const auto prosody = runner.predict("Prosody", {{"en", en}, {"style_s", styleS}});
  auto f0 = requireOutput(prosody, "F0");
  auto n = requireOutput(prosody, "N");
  // Prosody gives two F0 values per acoustic frame, and harmonicSource makes 300 samples from
  // each, hence 600 samples per frame.
  if (f0->count() != 2 * frames) throw KokoroAneV3Error::invalidInput("Invalid F0 output");
  // Silencing happens before the float16 copies are made, so the native source, the decoder, and
  // the noise and vocoder models all see the same edited curves.
  if (!silent.empty()) {
    auto f0Values = MA::floatValues(*f0);
    auto nValues = MA::floatValues(*n);
    KokoroAnePauses::silenceProsody(f0Values, nValues, silent, durations);
    f0 = MA::makeFloat32Array(f0->shape(), f0Values);
    n = MA::makeFloat32Array(n->shape(), nValues);
  }
  const auto f0h = toFloat16(*f0);
  const auto nh = toFloat16(*n);

  Array xPre;
  // Without a source_, or with more frames than the largest bucket holds, this stays empty and the
  // Noise and Vocoder route is used.
  const auto decoderBucket =
      source_ ? firstBucketHolding(decoderBuckets_, frames) : std::optional<std::int64_t>();
  if (decoderBucket) {
    result.usedFastVocoder = true;
    const auto D = *decoderBucket;
    const double sourceStarted = uptimeMs();
    const auto signal = source_->harmonicSource(MA::floatValues(*f0));
    const auto harValues = source_->harmonicFeatures(signal);
    // 2 × frames F0 values × 300 samples / hop 5, plus 1. For 100 frames: 200 values, 60,000
    // samples and 12,001 columns.
    const auto har = MA::makeFloat32Array({1, 22, 120 * frames + 1}, harValues);
    result.timings["NativeSource"] = uptimeMs() - sourceStarted;

    // Marks the real frames within the bucket: 100 frames in a bucket of 128 give 100 ones and 28
    // zeros.
    std::vector<float> validMask(static_cast<std::size_t>(D), 0.0f);
    std::fill_n(validMask.begin(), frames, 1.0f);
    const auto decoded = runner.predict("Decoder_" + std::to_string(D),
                                        {{"asr", resizeLastAxis(*asr, D)},
                                         {"F0_curve", resizeLastAxis(*f0h, 2 * D)},
                                         {"N_pred", resizeLastAxis(*nh, 2 * D)},
                                         {"style_timbre", styleTimbre},
                                         {"mask", MA::makeFloat16Array({1, 1, D}, validMask)}});
    // Cuts the bucket's padding off again at two columns per frame, so 100 frames keep 200 columns
    // whatever the bucket was.
    const auto features = resizeLastAxis(*requireOutput(decoded, "features"), 2 * frames);

    const auto& generator = runner.model("SourceGenerator");
    Inputs inputs;
    // The generator may have either of two input sets, told apart by ref_s. That variant takes all
    // 256 style values and masks at three rates, which are all ones because the features already
    // have their true length.
    if (declaredInput(generator, "ref_s")) {
      inputs = {
          {"x_pre", features},
          {"har", har},
          {"ref_s", MA::makeFloat32Array({1, 256}, style.subspan(0, 256))},
          {"mask", filled({1, 1, 2 * frames}, MLMultiArrayDataType::float32, 1.0f)},
          {"mask_x10", filled({1, 1, 20 * frames}, MLMultiArrayDataType::float32, 1.0f)},
          {"mask_x60", filled({1, 1, 120 * frames + 1}, MLMultiArrayDataType::float32, 1.0f)}};
    } else {
      inputs = {{"features", features}, {"har", har}, {"style_timbre", styleTimbre}};
    }
    if (const auto* weights = declaredInput(generator, "weights_x10")) {
      const auto* constraint =
          weights->multiArrayConstraint ? &*weights->multiArrayConstraint : nullptr;
      if (!constraint || constraint->shape.size() < 2) {
        throw KokoroAneV3Error::invalidInput("Invalid weights_x10 input");
      }
      // The declared shape tells which axis carries the length. For 100 frames weights_x10 becomes
      // 1 × 1 × 2000 if the second axis is 1, and 1 × 2000 × 1 otherwise.
      const bool acrossLastAxis = constraint->shape[1] == 1;
      auto oriented = [&](std::int64_t length) {
        return acrossLastAxis ? MA::Shape{1, 1, length} : MA::Shape{1, length, 1};
      };
      // A power of two, so float16 holds it exactly.
      constexpr float weight = 1.0f / 1024.0f;
      inputs["weights_x10"] = filled(oriented(20 * frames), MLMultiArrayDataType::float16, weight);
      inputs["weights_x60"] =
          filled(oriented(120 * frames + 1), MLMultiArrayDataType::float16, weight);
    }
    const auto generated = runner.predict("SourceGenerator", std::move(inputs));
    // Finished samples may come under either of two names. If neither is there, x_pre is required
    // and the tail stage completes the audio.
    if (auto audio = optionalOutput(generated, "audio")) {
      result.samples = MA::floatValues(*audio);
    } else if (auto waveform = optionalOutput(generated, "waveform")) {
      result.samples = MA::floatValues(*waveform);
    } else {
      xPre = requireOutput(generated, "x_pre");
    }
  } else {
    const auto noise =
        runner.predict("Noise", {{"F0_curve", toFloat32(*f0)},
                                 {"style_timbre", MA::makeFloat32Array({1, 128}, timbreValues)}});
    const auto source0 = toFloat16(*requireOutput(noise, "x_source_0"));
    const auto source1 = toFloat16(*requireOutput(noise, "x_source_1"));
    const auto vocoded = runner.predict("Vocoder", {{"asr", asr},
                                                    {"F0_curve", f0h},
                                                    {"N_pred", nh},
                                                    {"style_timbre", styleTimbre},
                                                    {"x_source_0", source0},
                                                    {"x_source_1", source1}});
    xPre = requireOutput(vocoded, "x_pre");
  }
  // Empty only when the generator has already delivered samples, in which case the tail is
  // skipped.
  if (xPre) {
    const auto tail = runner.predict("Tail", {{"x_pre", toFloat32(*xPre)}});
    result.samples = MA::floatValues(*requireOutput(tail, "audio"));
  }

  // Checks the result of either route: 100 frames must give exactly 60,000 finite samples, or
  // nothing is returned.
  if (static_cast<std::int64_t>(result.samples.size()) != samplesPerFrame * frames ||
      !std::all_of(result.samples.begin(), result.samples.end(),
                   [](float v) { return std::isfinite(v); })) {
    throw KokoroAneV3Error::invalidInput("Invalid audio output");
  }
  result.acousticFrames = frames;
  result.predictedDurations = std::move(durations);
  return result;
}

}  // namespace drovan
