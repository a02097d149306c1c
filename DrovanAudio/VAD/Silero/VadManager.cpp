/*
 * Runs the Silero model over audio, chunk by chunk, and returns a speech probability, a voice
 * decision and the follow-on state for each chunk. The constructors check the configuration first
 * and then load a model or take the one given. Each process overload locks mutex_, brings its
 * input to float samples and passes them to processSamples, which walks the chunks and hands each
 * result's state to the next. processChunk times runModel and applies the threshold. runModel
 * writes into input arrays that are shared by all calls, so it must run with mutex_ held.
 */
#include "VAD/Silero/VadManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/PrintableText.h"

namespace drovan {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string formatSeconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The output of exactly a candidate's name first; then the first feature, in the result's
// order, whose name contains a candidate (case-insensitively).
std::shared_ptr<coreml::MLMultiArray> findOutput(const coreml::MLFeatureProvider& result,
                                                 const std::vector<std::string>& candidates) {
  // A feature with the exact name but no array value does not end the search; the looser match
  // below still gets its turn.
  for (const auto& name : candidates) {
    if (auto value = result.featureValue(name)) {
      if (auto array = value->multiArrayValue()) return array;
    }
  }
  // Lets "vad_output" find a feature called "VAD_Output_1", for example.
  const auto names = result.featureNames();
  for (const auto& candidate : candidates) {
    const auto needle = lowercased(candidate);
    for (const auto& name : names) {
      if (lowercased(name).find(needle) == std::string::npos) continue;
      auto value = result.featureValue(name);
      if (value && value->multiArrayValue()) return value->multiArrayValue();
      // Only the first name containing the candidate is tried; if it holds no array, the search
      // moves on to the next candidate.
      break;
    }
  }
  return nullptr;
}

// The first `count` values of an output as floats. A float32 dense array is copied as a
// block; any other element type is converted value by value, so an fp16 or int output is
// never reinterpreted as float32 bytes.
std::vector<float> leadingFloats(const coreml::MLMultiArray& array, std::int64_t count) {
  // The array must hold at least count values, as neither branch checks it; runModel compares the
  // counts before calling.
  std::vector<float> values(static_cast<std::size_t>(count));
  if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.number(i));
  }
  return values;
}

// Element types accepted from the model. runModel tests this before leadingFloats converts
// anything.
bool isNumeric(coreml::MLMultiArrayDataType type) {
  return type == coreml::MLMultiArrayDataType::float32 ||
         type == coreml::MLMultiArrayDataType::float16 ||
         type == coreml::MLMultiArrayDataType::float64 ||
         type == coreml::MLMultiArrayDataType::int32;
}

// Copies values to the given offset and cuts them at the end of the array. Elements outside the
// copied part keep their contents, which is why runModel clears the array first.
void fill(coreml::MLMultiArray& array, std::span<const float> values, std::int64_t offset) {
  // The pooled inputs are float32 arrays of this manager's own making.
  auto* data = static_cast<float*>(array.dataPointer());
  const std::int64_t room = std::max<std::int64_t>(0, array.count() - offset);
  const std::int64_t n = std::min<std::int64_t>(room, static_cast<std::int64_t>(values.size()));
  if (n > 0) std::memcpy(data + offset, values.data(), static_cast<std::size_t>(n) * sizeof(float));
}

// Sizes the block by float, so it suits only float32 arrays such as the pooled inputs.
void clear(coreml::MLMultiArray& array) {
  std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * sizeof(float));
}

}  // namespace

VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler)
    : config_(config) {
  // Comes before loading, so a bad threshold throws before any download starts.
  checkConfig();
  const auto start = Clock::now();
  loadModel(defaultBaseDirectory() / ModelLocations::modelsFolderName, progressHandler);
  logger_.info("VAD system initialized in " + formatSeconds(secondsSince(start)) + "s");
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
  checkConfig();
  const auto start = Clock::now();
  loadModel(modelDirectory / ModelLocations::modelsFolderName, progressHandler);
  logger_.info("VAD system initialized in " + formatSeconds(secondsSince(start)) + "s");
}

VadManager::VadManager(VadConfig config, const ModelsFolder& modelsFolder,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
  checkConfig();
  const auto start = Clock::now();
  // The path is used as it stands, whereas the other loading constructors append the models folder
  // name to a base folder.
  loadModel(modelsFolder.path, progressHandler);
  logger_.info("VAD system initialized in " + formatSeconds(secondsSince(start)) + "s");
}

// A null model is accepted here: isAvailable then returns false, and processing a chunk throws
// notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  checkConfig();
  logger_.info("VAD initialized with provided model");
}

void VadManager::checkConfig() const {
  config_.validate();
  logger_.info("VAD settings: " + config_.description());
}

bool VadManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return vadModel_ != nullptr;
}

std::filesystem::path VadManager::defaultBaseDirectory() { return ModelLocations::toolkitFolder(); }

// Runs only from constructors, before another thread can reach the object, so vadModel_ is set
// without the mutex.
void VadManager::loadModel(const std::filesystem::path& modelsDirectory,
                           const DownloadProgressHandler& progressHandler) {
  const auto& names = ModelNames::VAD::requiredModels();
  auto models = ModelHub::loadModels(
      Repo::vad, std::vector<std::string>(names.begin(), names.end()), modelsDirectory,
      config_.computeUnits, std::nullopt, DownloadConfig::defaultConfig(), progressHandler);
  auto found = models.find(ModelNames::VAD::sileroVadFile);
  // The file may be absent from the returned map or present with a null model; both end as a
  // loading failure, leaving vadModel_ unset.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

// Carries one chunk from the given state to the next one. The caller's state is only read, and the
// new one comes back in the result.
VadResult VadManager::processChunk(std::span<const float> chunk, const VadState& state) {
  // Stands outside runModel's try block, so this error reaches the caller as notInitialized and is
  // not turned into a processing failure.
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = Clock::now();
  auto output = runModel(chunk, state);
  const double elapsed = secondsSince(start);
  // A probability equal to the threshold counts as voice: with the default 0.85, 0.85 is voice and
  // 0.84 is not. The time covers filling the inputs, the prediction and reading the outputs.
  return VadResult{output.probability, output.probability >= config_.defaultThreshold, elapsed,
                   VadState(std::move(output.hiddenState), std::move(output.cellState),
                            std::move(output.context))};
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) {
  try {
    using coreml::MLMultiArrayDataType;
    // Built on the first chunk and reused afterwards, so later chunks only rewrite the arrays'
    // contents. modelInput_ is assigned last; if a buffer request throws, the next call goes
    // through the whole setup again. The audio array of 4160 floats leaves 64 in front of a
    // 4096-sample chunk.
    if (!modelInput_) {
      audioInput_ = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, 4160},
                                                     MLMultiArrayDataType::float32);
      hiddenInput_ = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, 128},
                                                      MLMultiArrayDataType::float32);
      cellInput_ = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, 128},
                                                    MLMultiArrayDataType::float32);
      modelInput_ = std::make_shared<coreml::MLDictionaryFeatureProvider>(
          std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
              {"audio_input", audioInput_},
              {"hidden_state", hiddenInput_},
              {"cell_state", cellInput_}});
    }
    // The context, then the chunk brought to chunkSize samples by repeating its last one.
    clear(*audioInput_);
    fill(*audioInput_,
         std::span<const float>(state.context)
             .first(std::min<std::size_t>(state.context.size(), VadState::contextLength)),
         0);
    // Samples past chunkSize are ignored. processSamples passes at most chunkSize, so nothing is
    // lost on that path.
    const std::size_t kept = std::min<std::size_t>(chunk.size(), chunkSize);
    fill(*audioInput_, chunk.first(kept), VadState::contextLength);
    auto* audio = static_cast<float*>(audioInput_->dataPointer());
    // A chunk of 1000 samples has its last value repeated 3096 times. An empty chunk has no last
    // value to repeat, and its part of the array stays at the zeros written by clear.
    if (kept > 0) {
      std::fill(audio + VadState::contextLength + kept, audio + VadState::contextLength + chunkSize,
                chunk[kept - 1]);
    }
    // Context and chunk together span contextLength + chunkSize floats, so starting at chunkSize
    // takes the last contextLength of them. This is the tail after padding, and it is copied out
    // because the next chunk overwrites the array.
    std::vector<float> nextContext(audio + chunkSize, audio + chunkSize + VadState::contextLength);
    // Clearing first means that a state vector shorter than the array is followed by zeros, not by
    // values left from an earlier chunk, which may belong to another stream.
    clear(*hiddenInput_);
    fill(*hiddenInput_, state.hiddenState, 0);
    clear(*cellInput_);
    fill(*cellInput_, state.cellState, 0);

    const auto& input = *modelInput_;
    auto result = vadModel_->prediction(input);

    auto probability = findOutput(*result, {"vad_output"});
    if (!probability) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    auto hidden = findOutput(*result, {"new_hidden_state"});
    if (!hidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    auto cell = findOutput(*result, {"new_cell_state"});
    if (!cell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    // The sizes and types of all three outputs are checked before any is read, because
    // leadingFloats trusts the count it is given.
    if (!isNumeric(probability->dataType()) || probability->count() < 1) {
      throw VadError::modelProcessingFailed("VAD output is empty or not numeric");
    }
    if (!isNumeric(hidden->dataType()) || hidden->count() < VadState::stateSize) {
      throw VadError::modelProcessingFailed("New hidden state output holds fewer than 128 numbers");
    }
    if (!isNumeric(cell->dataType()) || cell->count() < VadState::stateSize) {
      throw VadError::modelProcessingFailed("New cell state output holds fewer than 128 numbers");
    }
    return ModelOutput{leadingFloats(*probability, 1)[0],
                       leadingFloats(*hidden, VadState::stateSize),
                       leadingFloats(*cell, VadState::stateSize), std::move(nextContext)};
  } catch (const platform::Error& error) {
    // This handler comes before the std::exception one so that the platform's own description,
    // rather than what(), goes into the log and the thrown error.
    logger_.error(foundation::printableText("Model processing failed: " + error.description()));
    throw VadError::modelProcessingFailed(error.description());
  } catch (const std::exception& error) {
    logger_.error(
        foundation::printableText(std::string("Model processing failed: ") + error.what()));
    throw VadError::modelProcessingFailed(error.what());
  }
}

std::vector<VadResult> VadManager::processSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  // Rounds up to count a short last chunk: 10000 samples give (10000 + 4095) / 4096 = 3 results,
  // for chunks of 4096, 4096 and 1808 samples.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  // Every batch starts from the initial state, so two successive process calls do not continue
  // each other; a signal split between them is treated as two.
  const VadState initial = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
    const std::size_t n = std::min<std::size_t>(chunkSize, samples.size() - offset);
    // The previous result is complete before the next one is added (room is reserved).
    const VadState& state = results.empty() ? initial : results.back().outputState;
    results.push_back(processChunk(samples.subspan(offset, n), state));
  }
  return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  // Held for the whole batch, so a second caller waits until all chunks are done and cannot
  // overwrite the shared input arrays between filling and prediction.
  std::lock_guard lock(mutex_);
  return processSamples(samples);
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
  // Locked before the conversion as well, since audioConverter_ is shared by all calls on this
  // manager.
  std::lock_guard lock(mutex_);
  const auto samples = audioConverter_.resampleAudioFile(audioFile);
  return processSamples(samples);
}

std::vector<VadResult> VadManager::process(const avf::AVAudioPCMBuffer& buffer) {
  std::lock_guard lock(mutex_);
  // A buffer already in the converter's target format has its samples taken out directly; any
  // other is converted to that format first.
  const auto samples = audioConverter_.isTargetFormat(buffer.format())
                           ? AudioConverter::extractFloatSamples(buffer)
                           : audioConverter_.convertBuffer(buffer, audioConverter_.targetFormat());
  return processSamples(samples);
}

}  // namespace drovan
