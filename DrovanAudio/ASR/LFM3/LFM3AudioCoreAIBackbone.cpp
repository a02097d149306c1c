/*
 * Steps a language model forward over a feed of half-float embedding rows, using three functions
 * that share one set of key, value and convolution states. The constructor checks the bundle's
 * description first, then loads the functions and allocates the states. Each forward call sends
 * all rows but the last through the prefill function and the last one through either the logits or
 * the hidden function, so every position enters the states exactly once. offset_ counts the
 * positions run since the last reset and must move in step with the states, which is why runSpan
 * advances it and reset clears both under the lock.
 */
#include "ASR/LFM3/LFM3AudioCoreAIBackbone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "coreai/Runtime.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreai::NDArray;
using coreai::NDArrayDescriptor;
using coreai::ScalarType;

// Looks the name up before loading so that the error can list what the bundle does offer, for
// example ["main", "hidden"] when "prefill" is absent.
std::shared_ptr<coreai::InferenceFunction> requireFunction(coreai::AIModel& model,
                                                           const std::string& name) {
  const auto names = model.functionNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    std::string list = "[";
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", \"" : "\"") + names[i] + "\"";
    throw LFM3AudioError::invalidModel("Core AI bundle has no `" + name + "` function (" + list +
                                       "])");
  }
  return model.loadFunction(name);
}

void requireScalar(const std::string& name, const NDArrayDescriptor& descriptor, ScalarType type) {
  if (descriptor.scalarType != type) {
    throw LFM3AudioError::invalidModel("Core AI tensor " + name + " has an unexpected scalar type");
  }
}

// The fallback covers only a descriptor without dimensions. A dynamic last dimension comes back as
// its negative value, which for the embeddings then fails the comparison with the table's width in
// the constructor.
std::int64_t lastDimension(const NDArrayDescriptor& descriptor, std::int64_t fallback) {
  return descriptor.shape.empty() ? fallback : descriptor.shape.back();
}

}  // namespace

LFM3AudioCoreAIBackbone::~LFM3AudioCoreAIBackbone() = default;

// The chunk is raised to at least 1 because the prefill loop in forward advances by it and would
// never end with 0.
LFM3AudioCoreAIBackbone::LFM3AudioCoreAIBackbone(const std::filesystem::path& bundle,
                                                 LFM3AudioEmbeddingTable embedding, int cacheLength,
                                                 int chunk)
    : embedding_(std::move(embedding)), chunk_(std::max(chunk, 1)), cacheLength_(cacheLength) {
  const auto runtime = coreai::currentRuntime();
  if (!runtime) throw LFM3AudioError::unsupportedPlatform(LFM3AudioModels::coreAIRequired);
  const coreai::SpecializationOptions options{coreai::ComputeUnitKind::gpu, true};
  // The same bundle is loaded three times, and each instance supplies one function: 0 gives
  // "main", 1 gives "prefill" and 2 gives "hidden". The descriptors are read from instance 0.
  for (int i = 0; i < 3; ++i) models_.push_back(runtime->loadModel(bundle, options));

  const auto contract = [] {
    return LFM3AudioError::invalidModel("unexpected Core AI LM bundle contract");
  };
  // Only the first input's name is fixed. The second is taken to be the positions whatever it is
  // called, and its name is kept in positionsName_ for the run calls.
  const auto main = models_[0]->functionDescriptor("main");
  if (!main || main->inputNames.size() < 2 || main->inputNames[0] != "inputs_embeds") {
    throw contract();
  }
  const auto embeds = main->inputDescriptor(main->inputNames[0]);
  const auto positions = main->inputDescriptor(main->inputNames[1]);
  const auto logits = main->outputDescriptor("logits");
  const auto hiddenFunction = models_[0]->functionDescriptor("hidden");
  const auto hidden = hiddenFunction ? hiddenFunction->outputDescriptor("hidden") : std::nullopt;
  // Comparing as sets ignores the order in which the bundle lists its states but still refuses a
  // missing or an additional one, since runSpan binds exactly these three.
  const std::set<std::string> states(main->stateNames.begin(), main->stateNames.end());
  if (!embeds || !positions || !logits || !hidden ||
      states != std::set<std::string>{"keyCache", "valueCache", "convStates"}) {
    throw contract();
  }
  requireScalar("inputs_embeds", *embeds, ScalarType::float16);
  requireScalar(main->inputNames[1], *positions, ScalarType::int32);
  requireScalar("logits", *logits, ScalarType::float16);
  requireScalar("hidden", *hidden, ScalarType::float16);

  prefill_ = requireFunction(*models_[1], "prefill");
  main_ = requireFunction(*models_[0], "main");
  hiddenFunction_ = requireFunction(*models_[2], "hidden");

  // Every dynamic dimension of a state becomes the cache length: a shape of {1, 8, -1, 64} with a
  // cache length of 4096 is allocated as {1, 8, 4096, 64}. The arrays live as long as the backbone
  // and are handed to each run.
  const auto makeState = [&](const std::string& name) {
    const auto descriptor = main->stateDescriptor(name);
    if (!descriptor) throw LFM3AudioError::invalidModel("Core AI state " + name);
    auto shape = descriptor->shape;
    for (auto& dimension : shape) {
      if (dimension < 0) dimension = cacheLength_;
    }
    return std::make_unique<NDArray>(descriptor->resolvingDynamicDimensions(shape));
  };
  keyCache_ = makeState("keyCache");
  valueCache_ = makeState("valueCache");
  convStates_ = makeState("convStates");

  // These descriptors keep their dynamic dimensions, because runSpan resolves them anew for each
  // span length.
  embeddingsInput_ = *embeds;
  positionsInput_ = *positions;
  positionsName_ = main->inputNames[1];
  logitsOutput_ = *logits;
  hiddenOutput_ = *hidden;
  hiddenSize_ = lastDimension(embeddingsInput_, 2048);
  vocab_ = lastDimension(logitsOutput_, embedding_.vocab);
  logits_.assign(static_cast<std::size_t>(std::max<std::int64_t>(vocab_, 0)), 0.0f);
  // forward packs the table's rows with a stride of hiddenSize_, so both widths must agree before
  // any row is copied.
  if (hiddenSize_ != embedding_.hidden) {
    throw LFM3AudioError::invalidModel("Core AI hidden size " + std::to_string(hiddenSize_) +
                                       " != embedding " + std::to_string(embedding_.hidden));
  }
}

std::int64_t LFM3AudioCoreAIBackbone::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

void LFM3AudioCoreAIBackbone::reset() {
  std::lock_guard lock(mutex_);
  for (auto* state : {keyCache_.get(), valueCache_.get(), convStates_.get()}) {
    std::memset(state->data(), 0, state->byteCount());
  }
  offset_ = 0;
}

// Runs rows [begin, end) through one function on top of the current states. The caller must hold
// the mutex, because offset_ and the states are read and changed here without locking.
std::unique_ptr<NDArray> LFM3AudioCoreAIBackbone::runSpan(coreai::InferenceFunction& function,
                                                          const std::vector<std::uint16_t>& rows,
                                                          std::int64_t begin, std::int64_t end,
                                                          const std::optional<Output>& output) {
  const std::int64_t n = end - begin;
  NDArray embeddings(embeddingsInput_.resolvingDynamicDimensions({1, n, hiddenSize_}));
  std::memcpy(embeddings.data(), rows.data() + begin * hiddenSize_,
              static_cast<std::size_t>(n * hiddenSize_) * sizeof(std::uint16_t));
  // The positions cover the whole sequence so far, not just the new rows: with offset_ 10 and n 4
  // the function gets 4 embedding rows but the 14 positions 0 to 13.
  NDArray positions(positionsInput_.resolvingDynamicDimensions({1, offset_ + n}));
  auto* position = static_cast<std::int32_t*>(positions.data());
  for (std::int64_t p = 0; p < offset_ + n; ++p) position[p] = static_cast<std::int32_t>(p);

  std::unique_ptr<NDArray> result;
  std::map<std::string, NDArray*> views;
  if (output) {
    const auto width = lastDimension(output->descriptor, hiddenSize_);
    result =
        std::make_unique<NDArray>(output->descriptor.resolvingDynamicDimensions({1, n, width}));
    views[output->name] = result.get();
  }
  function.run({{"inputs_embeds", &embeddings}, {positionsName_, &positions}},
               {{"keyCache", keyCache_.get()},
                {"valueCache", valueCache_.get()},
                {"convStates", convStates_.get()}},
               views);
  // Advanced only once the run has returned, so that the next span of the same feed numbers its
  // positions after this one.
  offset_ += n;
  return result;
}

LFM3AudioForwardResult LFM3AudioCoreAIBackbone::forward(
    const LFM3AudioFeed& feed, const std::optional<LFM3AudioTokenSet>& suppressing) {
  std::lock_guard lock(mutex_);
  const std::int64_t hidden = hiddenSize_;
  const auto count = static_cast<std::int64_t>(feed.positions(static_cast<std::size_t>(hidden)));
  if (count < 1) throw LFM3AudioError::processingFailed("empty feed");
  // Tested for the whole feed before the first span runs, so a feed that does not fit leaves
  // states and offset_ as they were. With a cache length of 4096 and offset_ 4000, 96 positions
  // still fit and 97 throw.
  if (offset_ + count > cacheLength_) {
    throw LFM3AudioError::contextFull(static_cast<long>(offset_ + count),
                                      static_cast<long>(cacheLength_));
  }
  std::vector<std::uint16_t> rows(static_cast<std::size_t>(count * hidden));
  std::size_t audioCursor = 0;
  embedding_.copyFeedRows(feed, 0, count, audioCursor, rows.data());

  // Stops before the last row, which is left for the function that has an output. With 10 rows and
  // a chunk of 4 the spans are 0-4, 4-8 and 8-9, then row 9 runs below; a single row skips the
  // loop.
  for (std::int64_t begin = 0; begin < count - 1; begin += chunk_) {
    runSpan(*prefill_, rows, begin, std::min(count - 1, begin + chunk_), std::nullopt);
  }
  // The presence of the set picks the branch, not its contents: an empty set still asks for a
  // token, and no set at all asks for the hidden row.
  if (suppressing) {
    const auto out = runSpan(*main_, rows, count - 1, count, Output{"logits", logitsOutput_});
    if (!out || out->count() < vocab_) {
      throw LFM3AudioError::processingFailed("Core AI logits output");
    }
    coreml::halfToFloat(static_cast<const std::uint16_t*>(out->data()), logits_.data(),
                        logits_.size());
    // Negative infinity can never win the strict comparison below, and ids outside the vocabulary
    // are skipped. If every id is suppressed, the result stays 0.
    for (const auto id : *suppressing) {
      if (id >= 0 && id < vocab_) logits_[id] = -std::numeric_limits<float>::infinity();
    }
    // The first maximum, as the platform's arg-max reports it.
    std::int32_t best = 0;
    // The strict comparison keeps the lowest id on a tie: logits of 1, 3, 3 give id 1.
    for (std::size_t v = 1; v < logits_.size(); ++v) {
      if (logits_[v] > logits_[best]) best = static_cast<std::int32_t>(v);
    }
    return {best, {}};
  }
  const auto out =
      runSpan(*hiddenFunction_, rows, count - 1, count, Output{"hidden", hiddenOutput_});
  if (!out || out->count() < hidden)
    throw LFM3AudioError::processingFailed("Core AI hidden output");
  const auto* values = static_cast<const std::uint16_t*>(out->data());
  // The token is -1 because none was chosen. The halves are copied out since the output array is
  // freed when this function returns.
  return {-1, std::vector<std::uint16_t>(values, values + hidden)};
}

}  // namespace drovan
