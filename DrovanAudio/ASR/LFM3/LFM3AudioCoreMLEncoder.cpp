/*
 * Runs encoder calls through the Core ML function chosen by row count and appends the float16
 * embedding rows of each. Between calls, conv_, k_ and v_ point at the state outputs of the last
 * prediction, while flip_ selects the output set the next one writes, so a prediction does not
 * overwrite its own inputs. encode() begins from zero state, but run() continues from the previous
 * call, so unrelated streams need resetStates() between them.
 */
#include "ASR/LFM3/LFM3AudioCoreMLEncoder.h"

#include <cstring>

#include "ASR/LFM3/LFM3AudioError.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Each pair names a state input and the output that takes its place in the next call. The output
// array itself is bound as input, so shape and type must match.
constexpr const char* kStateNames[][2] = {{"conv", "conv_out"}, {"k", "k_out"}, {"v", "v_out"}};

}  // namespace

LFM3AudioCoreMLEncoder::Function::Function(std::shared_ptr<coreml::MLModel> loaded, int rows)
    : model(std::move(loaded)), inputs(zeroInputs(*model)) {
  for (int set = 0; set < 2; ++set) {
    outputs[set] = zeroOutputs(*model);
    options[set].outputBackings = outputs[set];
    // Both providers start from the same input arrays; run() rebinds only the three states, so one
    // write of "mel" or a mask serves either set.
    providers[set] = std::make_unique<LFM3AudioInputs>(inputs);
  }
  for (const char* name : {"mel", "m1", "m2", "mask"}) {
    requireDataType(name, *tensor(name, inputs), MLMultiArrayDataType::float16);
  }
  for (const auto& [in, out] : kStateNames) {
    const auto& state = *tensor(in, inputs);
    const auto& next = *tensor(out, outputs[0]);
    if (next.shape() != state.shape() || next.dataType() != state.dataType()) {
      throw LFM3AudioError::invalidModel(std::string(out) + " is shaped unlike " + in);
    }
  }
  const auto& emb = *tensor("emb", outputs[0]);
  requireDataType("emb", emb, MLMultiArrayDataType::float16);
  // run() copies rows straight from this array: 12 rows need 12 * 2048 = 24576 values.
  if (emb.count() < static_cast<std::int64_t>(rows) * embeddingWidth) {
    throw LFM3AudioError::invalidModel("emb holds " + std::to_string(emb.count()) +
                                       " values, expected at least " +
                                       std::to_string(rows * embeddingWidth));
  }
}

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(
    const std::map<int, std::shared_ptr<coreml::MLModel>>& functions) {
  if (functions.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
  for (const auto& [rows, model] : functions) {
    functions_[rows] = std::make_unique<Function>(model, rows);
  }
  // The map is ordered, so this is the function with the fewest rows. Its state shapes are used
  // for the zero state of every function.
  const auto& first = *functions_.begin()->second;
  zeroConv_ = makeFloat16Array(tensor("conv", first.inputs)->shape());
  zeroK_ = makeFloat16Array(tensor("k", first.inputs)->shape());
  zeroV_ = makeFloat16Array(tensor("v", first.inputs)->shape());
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

// flip_ can stay as it is: once the states point at the zero arrays, neither output set is in use
// as input.
void LFM3AudioCoreMLEncoder::resetStates() {
  for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
    std::memset(zero->dataPointer(), 0, zero->storageByteLength());
  }
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

void LFM3AudioCoreMLEncoder::writeHalf(std::span<const float> values, MLMultiArray& array) {
  if (static_cast<std::int64_t>(values.size()) != array.count()) {
    throw LFM3AudioError::processingFailed("encoder input size " + std::to_string(values.size()) +
                                           " != " + std::to_string(array.count()));
  }
  // The direct conversion fills consecutive elements, so it needs a contiguous float16 array;
  // anything else goes through the array's own copy.
  if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous()) {
    coreml::floatToHalf(values.data(), static_cast<std::uint16_t*>(array.dataPointer()),
                        values.size());
  } else {
    array.copyFromFloats(values.data());
  }
}

void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, int rows,
                                 std::vector<std::uint16_t>& into) {
  const auto found = functions_.find(rows);
  if (found == functions_.end()) {
    throw LFM3AudioError::modelNotFound("AudioEncoder function n" + std::to_string(rows));
  }
  auto& function = *found->second;
  for (const auto& call : calls) {
    writeHalf(call.mel, *tensor("mel", function.inputs));
    writeHalf(call.m1, *tensor("m1", function.inputs));
    writeHalf(call.m2, *tensor("m2", function.inputs));
    writeHalf(call.mask, *tensor("mask", function.inputs));
    auto& provider = *function.providers[flip_];
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    function.model->prediction(provider, function.options[flip_]);

    const auto& outputs = function.outputs[flip_];
    // The states move on only after the prediction has returned. With flip_ = 0 they now point
    // into set 0, and the next call reads set 0 while writing set 1.
    conv_ = tensor("conv_out", outputs);
    k_ = tensor("k_out", outputs);
    v_ = tensor("v_out", outputs);
    flip_ ^= 1;
    const auto* emb = static_cast<const std::uint16_t*>(tensor("emb", outputs)->dataPointer());
    // Copies the rows out because this set is written again two calls later. outputRows must not
    // exceed the row count the function was checked for.
    into.insert(into.end(), emb, emb + static_cast<std::size_t>(call.outputRows) * embeddingWidth);
  }
}

std::vector<std::uint16_t> LFM3AudioCoreMLEncoder::encode(std::span<const float> mel, int frames) {
  resetStates();
  // Eight frames make one row, rounded up: 100 frames need 107 / 8 = 13 rows.
  const int rowsNeeded = (frames + 7) / 8;
  std::vector<int> keys;
  for (const auto& [key, function] : functions_) {
    // The 12-row function is passed over here and used only if there is no other.
    if (key != 12) keys.push_back(key);
  }
  if (keys.empty()) {
    for (const auto& [key, function] : functions_) keys.push_back(key);
  }
  if (keys.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder");
  // Keys ascend, so the first one large enough is the smallest that fits. With 96 and 375, 13 rows
  // choose 96 and 200 choose 375; 400 keep the default, the largest.
  int rows = keys.back();
  for (const int key : keys) {
    if (key >= rowsNeeded) {
      rows = key;
      break;
    }
  }
  LFM3AudioEncoderPlanner planner(rows);
  std::vector<std::uint16_t> embeddings;
  embeddings.reserve(static_cast<std::size_t>(rowsNeeded) * embeddingWidth);
  run(planner.push(mel, frames, true), rows, embeddings);
  return embeddings;
}

}  // namespace drovan
