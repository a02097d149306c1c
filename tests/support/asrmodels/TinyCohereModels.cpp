/*
 * Writes a folder of two models in which the decoder checks how its caller runs the step loop.
 * Each decoder run looks up the scripted successor of the input token and separately compares two
 * cache elements with the position. Since a run returns its caches raised by one, caches that
 * start at zero and are handed on hold 0, 1, 2 and so on at those positions, and the scripted
 * token comes out; otherwise the wrong token does. writeCohereFolder creates the folder, writes
 * both models and adds the vocabulary.
 */
#include "asrmodels/TinyCohereModels.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "mil/CompiledFunction.h"
#include "mlmodel/MilWriter.h"

namespace test_support::asrmodels {

namespace {
// Every prediction of the tests that write these models also runs with rewrites off, and
// fails when the two disagree.
const bool rewritesChecked = (coreml::mil::setRewritesChecked(true), true);
}  // namespace
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kHidden = 4;

Var typed(MilWriter& w, const std::string& op, const mlmodel::Args& args, Shape shape,
          DataType type = DataType::float32) {
  return w.op(op, args, Out{type, std::move(shape)});
}

// A cast declared with the shape of what it casts.
Var castKeepingShape(MilWriter& w, const Var& x, DataType type) {
  return mlmodel::cast(w, x, type, x.shape);
}

// The first element of a rank-4 array as float32 [1].
Var firstElement(MilWriter& w, const Var& x, DataType type) {
  // Slicing comes first so that the cast handles one element and not the whole cache. The type
  // must be that of x, since it is declared for the slice as well.
  auto one = typed(
      w, "slice_by_size",
      {{"x", x}, {"begin", MilWriter::ints({0, 0, 0, 0})}, {"size", MilWriter::ints({1, 1, 1, 1})}},
      {1, 1, 1, 1}, type);
  auto flat = typed(w, "reshape", {{"x", one}, {"shape", MilWriter::ints({1})}}, {1}, type);
  return type == DataType::float32 ? flat : castKeepingShape(w, flat, DataType::float32);
}

void writeEncoder(const std::filesystem::path& path, const CohereModelOptions& options) {
  MilWriter w;
  auto features = w.input("input_features", DataType::float32, {1, 128, 3500});
  w.input("feature_length", DataType::int32, {1});
  auto mean =
      typed(w, "reduce_mean",
            {{"x", features}, {"axes", MilWriter::ints({1, 2})}, {"keep_dims", MilWriter::b(true)}},
            {1, 1, 1});
  w.output("hidden_states",
           typed(w, "tile",
                 {{"x", mean}, {"reps", MilWriter::ints({1, options.encoderFrames, kHidden})}},
                 {1, options.encoderFrames, kHidden}));
  w.write(path);
}

void writeDecoder(const std::filesystem::path& path, const CohereModelOptions& options) {
  const DataType type = options.float16 ? DataType::float16 : DataType::float32;
  const std::int64_t c = options.cacheLength;
  MilWriter w;
  auto inputId = w.input("input_id", DataType::int32, {1, 1});
  auto position = w.input("position_id", DataType::int32, {1, 1});
  // Stays float32 even with float16 caches, and no operation reads it.
  w.input("encoder_hidden_states", DataType::float32, {1, options.encoderFrames, kHidden});
  w.input("cross_attention_mask", type, {1, 1, 1, options.encoderFrames});
  if (options.decoderExport == CohereDecoderExport::v1) {
    // A v1 mask may be 1 to c long in its last dimension; the options that drop, resize or
    // enumerate the mask have no effect here.
    w.input("attention_mask", type, {1, 1, 1, 1},
            mlmodel::Flexible::range({{1, 1}, {1, 1}, {1, 1}, {1, c}}));
  } else if (!options.withoutAttentionMask) {
    // This length counts only when no cache lengths are enumerated; otherwise the mask takes the
    // same list of lengths as the caches.
    const std::int64_t length = options.attentionMaskLength.value_or(c);
    if (options.enumeratedCacheLengths.empty()) {
      w.input("attention_mask", type, {1, 1, 1, length});
    } else {
      std::vector<Shape> shapes;
      for (auto n : options.enumeratedCacheLengths) shapes.push_back({1, 1, 1, n});
      w.input("attention_mask", type, shapes.front(), mlmodel::Flexible::enumeratedShapes(shapes));
    }
  }
  // Filled in layer order, so keys[0] is k_cache_0 and values[7] is v_cache_7, the two that are
  // checked further down.
  std::vector<Var> keys, values;
  for (int layer = 0; layer < 8; ++layer) {
    for (const char* kind : {"k", "v"}) {
      const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
      Var cache;
      if (options.enumeratedCacheLengths.empty()) {
        cache = w.input(name, type, {1, 8, c, 128});
      } else {
        std::vector<Shape> shapes;
        for (auto n : options.enumeratedCacheLengths) shapes.push_back({1, 8, n, 128});
        cache = w.input(name, type, shapes.front(), mlmodel::Flexible::enumeratedShapes(shapes));
      }
      (kind[0] == 'k' ? keys : values).push_back(cache);
    }
  }
  for (int layer = 0; layer < 8; ++layer) {
    for (auto* list : {&keys, &values}) {
      const Var& cache = (*list)[static_cast<std::size_t>(layer)];
      // The addition is done in float32 and cast back for the output, so a float16 cache comes out
      // with its own type.
      auto wide = type == DataType::float32 ? cache : castKeepingShape(w, cache, DataType::float32);
      auto plus = typed(w, "add", {{"x", wide}, {"y", MilWriter::f(1.0)}}, cache.shape);
      // Only the first key cache is cut, at the end of its slot axis: 108 slots become 107. Its
      // first element, the one the position is compared with, is kept.
      if (options.shortKeyCacheOut && layer == 0 && list == &keys) {
        Shape shorter = cache.shape;
        shorter[2] -= 1;
        plus = typed(w, "slice_by_size",
                     {{"x", plus},
                      {"begin", MilWriter::ints({0, 0, 0, 0})},
                      {"size", MilWriter::ints(shorter)}},
                     shorter, DataType::float32);
      }
      w.output(cache.name + "_out",
               type == DataType::float32 ? plus : castKeepingShape(w, plus, type));
    }
  }

  // The scripted token, or the wrong one when the caches were not handed on.
  std::vector<std::int32_t> table(1024, 0);
  // Keys must lie in 0 to 1023, as they index the table directly; an id without an entry keeps 0.
  for (const auto& [from, to] : options.next) table[static_cast<std::size_t>(from)] = to;
  auto id =
      typed(w, "reshape", {{"x", inputId}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32);
  auto clipped = typed(w, "minimum", {{"x", id}, {"y", MilWriter::i(1023)}}, {1}, DataType::int32);
  auto said =
      typed(w, "gather",
            {{"x", w.constantInts(table, {1024})}, {"indices", clipped}, {"axis", MilWriter::i(0)}},
            {1}, DataType::int32);
  auto step = castKeepingShape(
      w,
      typed(w, "reshape", {{"x", position}, {"shape", MilWriter::ints({1})}}, {1}, DataType::int32),
      DataType::float32);
  auto keyCount = firstElement(w, keys[0], type);
  auto valueCount = firstElement(w, values[7], type);
  // Exact equality works because both sides are small whole numbers, which float16 holds without
  // rounding up to 2048.
  auto keyOk = typed(w, "equal", {{"x", keyCount}, {"y", step}}, {1}, DataType::boolean);
  auto valueOk = typed(w, "equal", {{"x", valueCount}, {"y", step}}, {1}, DataType::boolean);
  auto ok = typed(w, "logical_and", {{"x", keyOk}, {"y", valueOk}}, {1}, DataType::boolean);
  // At position 2, fresh zero caches give 0 against 2 and so the wrong token; caches passed
  // through two runs give 2 and the scripted one.
  auto token = typed(w, "select",
                     {{"cond", ok}, {"a", said}, {"b", w.constantInts({options.wrongToken}, {1})}},
                     {1}, DataType::int32);
  // The vocabulary must exceed both the scripted tokens and wrongToken, or the chosen token has no
  // column; the defaults are 64 and 40.
  auto logits = typed(w, "one_hot",
                      {{"indices", token},
                       {"one_hot_vector_size", MilWriter::i(options.vocabulary)},
                       {"axis", MilWriter::i(-1)},
                       {"on_value", MilWriter::f(1.0)},
                       {"off_value", MilWriter::f(0.0)}},
                      {1, options.vocabulary});
  auto shaped =
      typed(w, "reshape", {{"x", logits}, {"shape", MilWriter::ints({1, 1, options.vocabulary})}},
            {1, 1, options.vocabulary});
  w.output("logits", type == DataType::float32 ? shaped : castKeepingShape(w, shaped, type));
  w.write(path);
}

std::string decoderFile(CohereDecoderExport e) {
  switch (e) {
    case CohereDecoderExport::v1:
      return "cohere_decoder_cache_external.mlmodelc";
    case CohereDecoderExport::v2:
      return "cohere_decoder_cache_external_v2.mlmodelc";
    case CohereDecoderExport::v3:
      break;
  }
  return "cohere_decoder_cache_external_v3.mlmodelc";
}

}  // namespace

void writeCohereFolder(const std::filesystem::path& folder, const CohereModelOptions& options) {
  std::filesystem::create_directories(folder);
  writeEncoder(folder / "cohere_encoder.mlmodelc", options);
  writeDecoder(folder / decoderFile(options.decoderExport), options);
  std::string vocab = options.vocabJson.value_or("");
  // The check is on whether a text was given, so a given one is written as it stands, even if it
  // is not valid JSON.
  if (!options.vocabJson) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, piece] : options.pieces) json[std::to_string(id)] = piece;
    vocab = json.dump();
  }
  std::ofstream(folder / "vocab.json", std::ios::binary) << vocab;
}

}  // namespace test_support::asrmodels
