/*
 * Turns a feed of prompt positions into the next token id or the last hidden row. forward() takes
 * the lock, plans the feed as chunks and hands them in order to run(), which writes the chunk's
 * inputs, passes them through the stages and advances slot_; pickToken() then puts the last row
 * through the head. The variants share the cache states in states_, so slot_ and nPad_ describe
 * those states and reset() renews all three together. Variants with deferred models stay pending
 * until materialize() builds them and checks their arrays, which has to come before run() touches
 * the arrays by raw pointer.
 */
#include "ASR/LFM3/LFM3AudioCoreMLBackbone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ASR/LFM3/LFM3AudioError.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Performs no type check: the pointer makes sense for float16 arrays, so requireHalves() has to
// pass first.
std::uint16_t* halves(const MLMultiArray& array) {
  return static_cast<std::uint16_t*>(array.dataPointer());
}

// Throws invalidModel unless the array is float16 with at least `count` elements.
void requireHalves(const std::string& name, const MLMultiArray& array, std::int64_t count) {
  requireDataType(name, array, MLMultiArrayDataType::float16);
  if (array.count() < count) {
    throw LFM3AudioError::invalidModel(name + " holds " + std::to_string(array.count()) +
                                       " values, expected at least " + std::to_string(count));
  }
}

// Null means that no model of the variant declares the name, which callers treat as an optional
// input to skip. The map keeps ownership of the array.
const MLMultiArray* find(const LFM3AudioArrayMap& arrays, const std::string& name) {
  const auto found = arrays.find(name);
  return found == arrays.end() ? nullptr : found->second.get();
}

}  // namespace

struct LFM3AudioCoreMLBackbone::Stage {
  std::shared_ptr<coreml::MLModel> model;
  std::unique_ptr<LFM3AudioInputs> inputs;
  coreml::MLPredictionOptions options;
  LFM3AudioArrayMap outputs;

  Stage(std::shared_ptr<coreml::MLModel> stageModel, const LFM3AudioArrayMap& shared)
      : model(std::move(stageModel)) {
    // Binds just the inputs this stage declares. Stages that declare the same name hold the same
    // array, so one write in run() reaches them all.
    LFM3AudioArrayMap bound;
    for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
      if (const auto found = shared.find(name); found != shared.end()) bound[name] = found->second;
    }
    inputs = std::make_unique<LFM3AudioInputs>(bound);
    outputs = zeroOutputs(*model);
    // run() ignores what the prediction returns and reads the results from these arrays.
    options.outputBackings = outputs;
  }
};

// While `pending` is set, `stages` and `shared` are empty; materialize() fills both and clears it.
// Code that uses the stages must test `pending` first.
struct LFM3AudioCoreMLBackbone::Function {
  int q;
  std::int64_t span;
  std::vector<Stage> stages;
  LFM3AudioArrayMap shared;
  std::optional<std::vector<LFM3AudioStageModel>> pending;
};

LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(
    LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
    const std::map<std::string, LFM3AudioStageModel>& stages, std::shared_ptr<coreml::MLModel> head)
    : config_(std::move(config)), embedding_(std::move(embedding)), head_(std::move(head)) {
  // Checked before the at() calls below, which would otherwise throw std::out_of_range instead of
  // an LFM3AudioError.
  if (!config_.rope.contains("full") || !config_.rope.contains("sliding")) {
    throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
  }
  const auto headDim = static_cast<int>(config_.headDim);
  ropeFull_ = LFM3AudioRope(config_.rope.at("full").pairs, headDim, config_.rope.at("full").theta);
  ropeSliding_ =
      LFM3AudioRope(config_.rope.at("sliding").pairs, headDim, config_.rope.at("sliding").theta);
  // run() steps through "x" by hiddenSize per position while the rows come from the embedding
  // table, so both widths must agree.
  if (config_.hiddenSize < 1 || config_.hiddenSize != embedding_.hidden) {
    throw LFM3AudioError::invalidModel("embedding rows of " + std::to_string(embedding_.hidden) +
                                       " values for a hidden size of " +
                                       std::to_string(config_.hiddenSize));
  }

  for (const auto& plan : config_.callPlans()) {
    auto function = std::make_unique<Function>();
    function->q = static_cast<int>(plan.q);
    function->span = plan.span;
    std::vector<LFM3AudioStageModel> models;
    for (std::size_t j = 0; j < plan.calls.size(); ++j) {
      // The key joins stage index and function name: a call "a" in stage 2 is looked up as "2:a".
      const auto found = stages.find(std::to_string(j) + ":" + plan.calls[j]);
      if (found == stages.end()) {
        throw LFM3AudioError::modelNotFound("backbone stage " + std::to_string(j) + " function " +
                                            plan.calls[j]);
      }
      models.push_back(found->second);
    }
    // One deferred stage keeps the whole variant pending, because materialize() resolves its
    // stages together.
    const bool deferred =
        std::any_of(models.begin(), models.end(), [](const auto& m) { return m.isDeferred(); });
    function->pending = std::move(models);
    if (!deferred) materialize(*function);
    functions_[function->q].push_back(std::move(function));
  }
  if (!functions_.contains(1)) throw LFM3AudioError::invalidModel("pack has no decode function");
  // Every variant runs on the decode variant's states, one per stage: a variant with another
  // number of stages would read past them.
  const auto stagesOf = [](const Function& function) {
    // A pending variant has no stages yet, so its count comes from the unresolved list.
    return function.pending ? function.pending->size() : function.stages.size();
  };
  const std::size_t stageCount = stagesOf(*functions_.at(1).front());
  for (const auto& [q, list] : functions_) {
    for (const auto& function : list) {
      const std::size_t count = stagesOf(*function);
      if (count != stageCount) {
        throw LFM3AudioError::invalidModel("variant of " + std::to_string(q) + " positions calls " +
                                           std::to_string(count) + " stages, the decode variant " +
                                           std::to_string(stageCount));
      }
    }
  }
  // Ascending spans let function() stop at the first variant that fits and let makeStates() take
  // the front one as the smallest.
  for (auto& [q, list] : functions_) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->span < b->span; });
  }
  buckets_ = config_.prefill.buckets;
  // Descending order puts duplicates side by side for unique() and the smallest bucket last, so
  // one test of back() covers the list: {16, 64, 16} becomes {64, 16}.
  std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
  if (!buckets_.empty() && buckets_.back() < 1) {
    throw LFM3AudioError::invalidModel("prefill bucket " + std::to_string(buckets_.back()));
  }

  auto inputs = zeroInputs(*head_);
  // The same array stays bound in headInputs_, so pickToken() only has to overwrite its contents.
  headHidden_ = tensor("h", inputs);
  requireHalves("h", *headHidden_, config_.hiddenSize);
  inputs["pp"] = makeFloat16Array({1, 1, config_.vocabSize});
  headInputs_ = std::make_unique<LFM3AudioInputs>(inputs);
  headOutputs_ = zeroOutputs(*head_);
  headOptions_.outputBackings = headOutputs_;
  const auto& values = *tensor("topk_v", headOutputs_);
  const auto& indices = *tensor("topk_i", headOutputs_);
  if (values.dataType() == MLMultiArrayDataType::int32) {
    throw LFM3AudioError::invalidModel("topk_v is int32, expected floating point");
  }
  // pickToken() reads the indices through an int32 pointer at the same positions as the values,
  // hence the exact type here and the count check below.
  requireDataType("topk_i", indices, MLMultiArrayDataType::int32);
  if (indices.count() < values.count()) {
    throw LFM3AudioError::invalidModel("topk_i holds fewer values than topk_v");
  }

  // Must follow the sort, since it uses the front decode variant. It also materializes that
  // variant if it is still pending.
  states_ = makeStates();
}

// Builds the stages of a pending variant and checks every array it touches by position.
void LFM3AudioCoreMLBackbone::materialize(Function& f) {
  // Everything is built in locals and moved into `f` at the end, so a failure leaves the variant
  // pending and a later call can try again.
  std::vector<std::shared_ptr<coreml::MLModel>> models;
  for (const auto& stage : *f.pending) models.push_back(stage.resolve());
  LFM3AudioArrayMap shared;
  for (const auto& model : models) {
    // emplace() keeps the first array made for a name; later stages with the same input share it.
    for (auto& [name, array] : zeroInputs(*model)) shared.emplace(name, std::move(array));
  }
  std::vector<Stage> stages;
  for (const auto& model : models) stages.emplace_back(model, shared);

  const std::int64_t hidden = config_.hiddenSize;
  const std::int64_t q = f.q;
  requireHalves("x", *tensor("x", shared), q * hidden);
  for (const auto& stage : stages) requireHalves("h", *tensor("h", stage.outputs), q * hidden);
  // Rotary tables are optional, but a declared one needs headDim values per position: with q = 4
  // and headDim = 64, that is 256.
  for (const auto& [names, rope] : {std::pair{std::pair{"cos_g", "sin_g"}, &ropeFull_},
                                    std::pair{std::pair{"cos_s", "sin_s"}, &ropeSliding_}}) {
    for (const char* name : {names.first, names.second}) {
      if (const auto* table = find(shared, name)) requireHalves(name, *table, q * rope->headDim);
    }
  }
  // run() passes shape()[3] to writeFullMask() as the row width, so the rank has to be known
  // before that index is used.
  if (const auto* mask = find(shared, "mask_g")) {
    if (mask->shape().size() != 4) {
      throw LFM3AudioError::invalidModel("mask_g has " + std::to_string(mask->shape().size()) +
                                         " dimensions, expected 4");
    }
    requireHalves("mask_g", *mask, q * mask->shape()[3]);
  }
  if (const auto* mask = find(shared, "mask_s")) {
    // Each of the q rows spans the FIFO plus the chunk itself: fifoLen 512 and q 16 need 16 * 528
    // = 8448 values.
    requireHalves("mask_s", *mask, q * (config_.fifoLen + q));
  }
  if (const auto* position = find(shared, "write_pos")) {
    requireDataType("write_pos", *position, MLMultiArrayDataType::int32);
  }
  // run() sets the element at slotStart. function() admits a variant only if slot_ + q fits its
  // span, so `span` elements cover that index.
  if (const auto* onehot = find(shared, "onehot")) requireHalves("onehot", *onehot, f.span);
  if (stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");

  f.stages = std::move(stages);
  f.shared = std::move(shared);
  f.pending.reset();
}

std::vector<std::shared_ptr<coreml::MLState>> LFM3AudioCoreMLBackbone::makeStates() {
  const auto decode = functions_.find(1);
  if (decode == functions_.end() || decode->second.empty()) {
    throw LFM3AudioError::invalidModel("no decode function");
  }
  // The states made from this variant's models serve the other variants too, matched by stage
  // index.
  auto& smallest = *decode->second.front();
  if (smallest.pending) materialize(smallest);
  std::vector<std::shared_ptr<coreml::MLState>> states;
  for (const auto& stage : smallest.stages) states.push_back(stage.model->makeState());
  return states;
}

void LFM3AudioCoreMLBackbone::reset() {
  std::lock_guard lock(mutex_);
  // Comes first so that a throw leaves the old states together with their matching slot_ and
  // nPad_.
  states_ = makeStates();
  slot_ = 0;
  nPad_ = 0;
}

// Builds the pending variants of chunk length q, of every span, ahead of the first forward() that
// needs them. A q without variants is ignored.
void LFM3AudioCoreMLBackbone::prepare(int q) {
  std::lock_guard lock(mutex_);
  const auto found = functions_.find(q);
  if (found == functions_.end()) return;
  for (auto& f : found->second) {
    if (f->pending) materialize(*f);
  }
}

std::int64_t LFM3AudioCoreMLBackbone::slot() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

std::int64_t LFM3AudioCoreMLBackbone::padding() const {
  std::lock_guard lock(mutex_);
  return nPad_;
}

// Expects the caller to hold the lock, and may materialize the variant it returns.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(int q) {
  const auto found = functions_.find(q);
  if (found != functions_.end()) {
    for (auto& f : found->second) {
      // The span must cover the slots already used plus this chunk: with spans 512 and 2048, slot_
      // = 500 and q = 16 need 516, so the second is chosen.
      if (f->span >= slot_ + q) {
        if (f->pending) materialize(*f);
        return *f;
      }
    }
  }
  // The list is sorted, so back() has the largest span; 0 reports that no variant has this q.
  const std::int64_t available =
      found == functions_.end() || found->second.empty() ? 0 : found->second.back()->span;
  throw LFM3AudioError::contextFull(static_cast<long>(slot_ + q), static_cast<long>(available));
}

// Runs one chunk with the lock held by the caller. The returned array belongs to the variant and
// is overwritten when that variant runs again, so it has to be read before then.
const MLMultiArray& LFM3AudioCoreMLBackbone::run(const LFM3AudioChunk& chunk,
                                                 const std::function<void(std::uint16_t*)>& fill) {
  Function& f = function(chunk.q);
  // A chunk without padding leaves nPad_ alone, because the positions of later chunks are still
  // shifted by the padding of the first.
  if (chunk.nPad >= 1) {
    if (chunk.slotStart != 0) throw LFM3AudioError::processingFailed("padding after slot 0");
    nPad_ = chunk.nPad;
  }
  const std::int64_t hidden = config_.hiddenSize;
  const auto& x = *tensor("x", f.shared);
  // The array is reused between calls, so the padding rows must be cleared of earlier embeddings;
  // `fill` then starts at the first real row.
  std::fill_n(halves(x), chunk.nPad * hidden, std::uint16_t{0});
  fill(halves(x) + chunk.nPad * hidden);

  // Rotary positions count real rows only. With nPad_ = 5 and q = 16, the first chunk starts at
  // -5, so its row 5 gets position 0; the next chunk, at slot 16, starts at 11.
  const std::int64_t p0 = chunk.slotStart - nPad_;
  const auto* cosG = find(f.shared, "cos_g");
  const auto* sinG = find(f.shared, "sin_g");
  if (cosG && sinG) writeRotaryTables(ropeFull_, p0, chunk.q, halves(*cosG), halves(*sinG));
  const auto* cosS = find(f.shared, "cos_s");
  const auto* sinS = find(f.shared, "sin_s");
  if (cosS && sinS) writeRotaryTables(ropeSliding_, p0, chunk.q, halves(*cosS), halves(*sinS));
  if (const auto* mask = find(f.shared, "mask_g")) {
    writeFullMask(halves(*mask), chunk.q, mask->shape()[3], chunk.slotStart, nPad_);
  }
  if (const auto* mask = find(f.shared, "mask_s")) {
    writeSlidingMask(halves(*mask), chunk.q, config_.fifoLen, config_.slidingWindow,
                     chunk.slotStart, nPad_);
  }
  if (const auto* position = find(f.shared, "write_pos")) {
    *static_cast<std::int32_t*>(position->dataPointer()) =
        static_cast<std::int32_t>(chunk.slotStart);
  }
  if (const auto* onehot = find(f.shared, "onehot")) {
    // Clears the mark left by the previous call, so that exactly one element is set.
    std::fill_n(halves(*onehot), onehot->count(), std::uint16_t{0});
    halves(*onehot)[chunk.slotStart] = 0x3C00;  // 1.0
  }

  for (std::size_t k = 0; k < f.stages.size(); ++k) {
    auto& stage = f.stages[k];
    // Stage 0 reads the "x" written above; each later stage has its "x" bound to the previous
    // stage's output array, so the stages must run in order.
    if (k > 0) stage.inputs->set(tensor("h", f.stages[k - 1].outputs), "x");
    stage.model->prediction(*stage.inputs, *states_[k], stage.options);
  }
  // Padding rows take up slots too, so the whole q is added. This is reached only when every stage
  // has returned.
  slot_ = chunk.slotStart + chunk.q;
  return *tensor("h", f.stages.back().outputs);
}

// Takes the best candidate over all chunks of the head's top-k output. `hidden` must point to
// hiddenSize float16 values, which are copied as raw bits.
std::int32_t LFM3AudioCoreMLBackbone::pickToken(const std::uint16_t* hidden,
                                                const LFM3AudioTokenSet& suppressing) {
  std::memcpy(headHidden_->dataPointer(), hidden,
              static_cast<std::size_t>(config_.hiddenSize) * sizeof(std::uint16_t));
  head_->prediction(*headInputs_, headOptions_);
  const auto& values = *tensor("topk_v", headOutputs_);
  const auto& indices = *tensor("topk_i", headOutputs_);
  // In a rank 3 output, dimension 1 counts the vocabulary chunks: shape (1, 4, 8) gives 4 chunks
  // of 8 candidates. Other ranks are read as a single chunk.
  const std::int64_t chunks = values.shape().size() == 3 ? values.shape()[1] : 1;
  const std::int64_t perChunk = values.count() / chunks;
  const std::int64_t chunkSize = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
  const auto* ids = static_cast<const std::int32_t*>(indices.dataPointer());
  float best = -std::numeric_limits<float>::infinity();
  std::int32_t result = -1;
  for (std::int64_t c = 0; c < chunks; ++c) {
    for (std::int64_t k = 0; k < perChunk; ++k) {
      const std::int64_t n = c * perChunk + k;
      // The head's ids are relative to their chunk: id 17 in chunk 2 with a chunkSize of 1000 is
      // token 2017.
      const std::int64_t id = c * chunkSize + ids[n];
      const auto v = static_cast<float>(values.number(n));
      // The strict comparison keeps the first of equal values and rejects NaN and negative
      // infinity.
      if (v > best && id >= 0 && id <= std::numeric_limits<std::int32_t>::max() &&
          !suppressing.contains(static_cast<std::int32_t>(id))) {
        best = v;
        result = static_cast<std::int32_t>(id);
      }
    }
  }
  // Reached when each candidate was suppressed, out of range, NaN or negative infinity.
  if (result < 0) throw LFM3AudioError::processingFailed("head returned no candidate");
  return result;
}

LFM3AudioForwardResult LFM3AudioCoreMLBackbone::forward(
    const LFM3AudioFeed& feed, const std::optional<LFM3AudioTokenSet>& suppressing) {
  std::lock_guard lock(mutex_);
  const std::int64_t hidden = config_.hiddenSize;
  const auto count = static_cast<std::int64_t>(feed.positions(static_cast<std::size_t>(hidden)));
  if (count < 1) throw LFM3AudioError::processingFailed("empty feed");
  // Padding is requested only at slot 0, because run() refuses it anywhere later.
  const auto chunks = planChunks(count, buckets_, config_.prefill.padFirst && slot_ == 0, slot_);
  if (chunks.empty()) throw LFM3AudioError::processingFailed("no backbone call");

  std::int64_t consumed = 0;
  std::size_t audioCursor = 0;
  const MLMultiArray* last = nullptr;
  int lastQ = 0;
  for (const auto& chunk : chunks) {
    // Padding uses no feed positions: q = 16 with nPad = 5 copies 11 rows and moves `consumed` by
    // 11.
    const std::int64_t real = chunk.q - chunk.nPad;
    last = &run(chunk, [&](std::uint16_t* rows) {
      embedding_.copyFeedRows(feed, consumed, real, audioCursor, rows);
    });
    lastQ = chunk.q;
    consumed += real;
  }
  // Padding sits on the left, so the chunk's final row belongs to the last real position.
  const std::uint16_t* lastRow = halves(*last) + (lastQ - 1) * hidden;
  // An empty set still asks for a token; only an absent one returns the hidden row, copied because
  // the next run reuses the array.
  if (suppressing) return {pickToken(lastRow, *suppressing), {}};
  return {-1, std::vector<std::uint16_t>(lastRow, lastRow + hidden)};
}

}  // namespace drovan
