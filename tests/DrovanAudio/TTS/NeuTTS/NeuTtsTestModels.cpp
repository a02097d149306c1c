/*
 * Builds three small Core ML graphs whose outputs can be predicted by arithmetic, plus the
 * tokenizer and speaker files that go with them. The prefill turns its prompt into a first token
 * and fills both caches. The decode step counts on from the token it is fed, displaced by any
 * error in the cache copied to its state, and the codec spells each code out as samples. A slip in
 * the prompt, the cache copy or the feeding therefore shows up as wrong codes once
 * codesFromSamples reads the audio back. ModelSpec bends single outputs to provoke failures.
 */
#include "NeuTtsTestModels.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Shared/Catalogue/ModelNames.h"
#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/Shared/ByteLevelBpe.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace neuttstest {
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
namespace Names = drovan::ModelNames::NeuTts;
namespace C = drovan::NeuTtsConstants;

constexpr std::int64_t kLayer = C::kvLayerSize;
constexpr int kLayers = C::layerCount;
// Used for the positional decode only; a different `firstToken` in the spec does not move it.
constexpr std::int64_t kFirstCode = 5;
// Ids of the prompt for the text "t": start, "r", " ", "t", end, speech start, two codes.
constexpr std::int64_t kPromptSum = 300 + 'r' + ' ' + 't' + 301 + 302 + 1001 + 1002;

// `index` has shape [1], so the new last axis gives [1, kVocab], with `value` at that id and 0
// elsewhere.
Var oneHot(MilWriter& w, const Var& index, float value) {
  return w.op("one_hot",
              {{"indices", index},
               {"one_hot_vector_size", MilWriter::i(kVocab)},
               {"axis", MilWriter::i(-1)},
               {"on_value", MilWriter::f(value)},
               {"off_value", MilWriter::f(0)}},
              {DataType::float32, {{1, kVocab}}});
}

Var add(MilWriter& w, const Var& x, const Var& y, DataType type, std::vector<std::int64_t> shape) {
  return w.op("add", {{"x", x}, {"y", y}}, {type, shape});
}

// Rounds first because the cast alone drops the fraction: 0.9999 would become 0 instead of 1.
Var toInt(MilWriter& w, const Var& x) {
  auto rounded = w.op("round", {{"x", x}}, {DataType::float32, {{1}}});
  return w.op("cast", {{"x", rounded}, {"dtype", MilWriter::s("int32")}}, {DataType::int32, {{1}}});
}

// Scores [1, V]: 10 at `primary`, 9 at `primary` + 7, `endScore` at the end token.
Var logits(MilWriter& w, const Var& primary, const ModelSpec& spec) {
  // The runner-up, one point behind, gives a sampler with K above 1 a real choice, so different
  // seeds can part ways.
  auto fallback = add(w, primary, w.constantInts({7}, {1}), DataType::int32, {1});
  auto scores =
      add(w, oneHot(w, primary, 10), oneHot(w, fallback, 9), DataType::float32, {1, kVocab});
  // The three vectors are summed, so scores add up where ids coincide. With an `endScore` of 20
  // the end token beats the primary's 10 at each step; with 0 this vector changes nothing.
  auto end = oneHot(w, w.constantInts({static_cast<std::int32_t>(kEndToken)}, {1}), spec.endScore);
  scores = add(w, scores, end, DataType::float32, {1, kVocab});
  if (!spec.halfLogits) return scores;
  // The scores 10, 9 and 20 are exact in float16, so both precisions rank the tokens alike.
  return w.op("cast", {{"x", scores}, {"dtype", MilWriter::s("fp16")}},
              {DataType::float16, {{1, kVocab}}});
}

// Every layer i holds `base` + i, as [28, 1 048 576] (or flat and one value short).
Var cache(MilWriter& w, float base, bool half, bool shorten) {
  // One value per layer: base 1 gives 1 to 28, base 100 gives 100 to 127. Keys and values never
  // share a number, so a swapped or misplaced layer is visible, and these small integers survive
  // float16 unchanged.
  std::vector<float> pattern;
  for (int i = 0; i < kLayers; ++i) pattern.push_back(base + static_cast<float>(i));
  auto column = w.constant(pattern, {kLayers, 1});
  Var whole = w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, kLayer})}},
                   {DataType::float32, {{kLayers, kLayer}}});
  // One value less no longer fills 28 equal rows, so the array is flattened before its last
  // element is cut off.
  if (shorten) {
    const std::int64_t count = kLayers * kLayer;
    auto flat = w.op("reshape", {{"x", whole}, {"shape", MilWriter::ints({count})}},
                     {DataType::float32, {{count}}});
    whole =
        w.op("slice_by_size",
             {{"x", flat}, {"begin", MilWriter::ints({0})}, {"size", MilWriter::ints({count - 1})}},
             {DataType::float32, {{count - 1}}});
  }
  if (!half) return whole;
  // The shape is left open because `whole` may be the [28, kLayer] matrix or the flat, shortened
  // array.
  return w.op("cast", {{"x", whole}, {"dtype", MilWriter::s("fp16")}},
              Out{DataType::float16, std::nullopt});
}

void writePrefill(const std::filesystem::path& path, const ModelSpec& spec) {
  MilWriter w;
  auto ids = w.input("input_ids", DataType::int32, {1, C::prefillLength});
  auto length = w.input("input_len", DataType::int32, {1});
  // The sum runs over the whole padded window, so only zero padding leaves it at the prompt's own
  // total. Ids this small add up exactly in float32.
  auto idsF = w.op("cast", {{"x", ids}, {"dtype", MilWriter::s("fp32")}},
                   {DataType::float32, {{1, C::prefillLength}}});
  auto sum = w.op("reduce_sum",
                  {{"x", idsF}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(false)}},
                  {DataType::float32, {{1}}});
  auto sumOff = w.op("sub", {{"x", sum}, {"y", MilWriter::f(static_cast<double>(kPromptSum))}},
                     {DataType::float32, {{1}}});
  auto lengthOff =
      w.op("sub", {{"x", length}, {"y", MilWriter::i(kPromptLength)}}, {DataType::int32, {{1}}});
  // Primary token = firstToken + (id sum − kPromptSum) + (length − kPromptLength). The text "t"
  // gives 1005 + 0 + 0; the text "u" has an id sum one higher and gives 1006.
  auto primary = add(w, toInt(w, sumOff), lengthOff, DataType::int32, {1});
  primary = add(w, primary, w.constantInts({static_cast<std::int32_t>(spec.firstToken)}, {1}),
                DataType::int32, {1});
  auto scores = logits(w, primary, spec);
  if (spec.nanLogits) {
    // The square root of −1 is NaN, and adding this single element broadcasts it over all the
    // scores.
    auto nan = w.op("sqrt", {{"x", w.constant({-1}, {1})}}, {DataType::float32, {{1}}});
    if (spec.halfLogits) {
      // Both operands of the addition must have the same type, so NaN follows the scores to
      // float16.
      nan = w.op("cast", {{"x", nan}, {"dtype", MilWriter::s("fp16")}}, {DataType::float16, {{1}}});
    }
    scores = w.op("add", {{"x", scores}, {"y", nan}}, Out{scores.type, std::nullopt});
  }
  w.output("logits_last", scores);
  w.output("kv_k", cache(w, 1, false, spec.faults.shortKeys));
  if (!spec.faults.noCache) w.output("kv_v", cache(w, 100, spec.faults.halfValues, false));
  w.write(path);
}

// The last value of a state buffer, widened.
Var lastValue(MilWriter& w, const Var& state, DataType type, std::int64_t size) {
  // `size` must be the length the state was declared with, since the slice starts at size − 1.
  // Reading the last value shows whether a copy reached the end of the layer.
  auto whole = w.op("read_state", {{"input", state}}, {type, {{1, size}}});
  auto last = w.op(
      "slice_by_size",
      {{"x", whole}, {"begin", MilWriter::ints({0, size - 1})}, {"size", MilWriter::ints({1, 1})}},
      {type, {{1, 1}}});
  auto flat = w.op("reshape", {{"x", last}, {"shape", MilWriter::ints({1})}}, {type, {{1}}});
  if (type == DataType::float32) return flat;
  return w.op("cast", {{"x", flat}, {"dtype", MilWriter::s("fp32")}}, {DataType::float32, {{1}}});
}

// The states of all layers are declared even when none is read, because the cache copy looks each
// of them up by name.
void writeDecode(const std::filesystem::path& path, const ModelSpec& spec) {
  MilWriter w;
  auto token = w.input("input_ids", DataType::int32, {1, 1});
  auto position = w.input("cur_len", DataType::int32, {1});
  std::vector<Var> echoes;
  for (int i = 0; i < kLayers; ++i) {
    const bool shortKey = spec.faults.shortState && i == 27;
    const bool floatValue = spec.faults.floatState && i == 13;
    const std::int64_t keySize = kLayer - (shortKey ? 1 : 0);
    auto k = w.state("kv_k_" + std::to_string(i), DataType::float16, {1, keySize});
    auto v = w.state("kv_v_" + std::to_string(i),
                     floatValue ? DataType::float32 : DataType::float16, {1, kLayer});
    // An echo is the stored value minus what `cache` wrote, so 1.0 and 100.0 here must match the
    // bases used in writePrefill. A correct copy makes each echo 0.
    if (spec.readsState && (i == 0 || i == 27)) {
      echoes.push_back(w.op(
          "sub", {{"x", lastValue(w, k, DataType::float16, keySize)}, {"y", MilWriter::f(1.0 + i)}},
          {DataType::float32, {{1}}}));
      echoes.push_back(
          w.op("sub",
               {{"x", lastValue(w, v, floatValue ? DataType::float32 : DataType::float16, kLayer)},
                {"y", MilWriter::f(100.0 + i)}},
               {DataType::float32, {{1}}}));
    }
  }
  Var base;
  if (spec.positional) {
    // The fed token has no influence here: base = cur_len + 998. The first step, at position 8,
    // gives 1006, the token of code 6.
    base = add(w, position,
               w.constantInts(
                   {static_cast<std::int32_t>(kSpeechZero + kFirstCode + 1 - kPromptLength)}, {1}),
               DataType::int32, {1});
  } else {
    auto fed =
        w.op("reshape", {{"x", token}, {"shape", MilWriter::ints({1})}}, {DataType::int32, {{1}}});
    // Feeding 1005 yields 1006, so a token that is skipped or fed twice breaks the run of
    // consecutive codes.
    base = add(w, fed, w.constantInts({1}, {1}), DataType::int32, {1});
  }
  if (!echoes.empty()) {
    // Weighted so that errors in different buffers do not cancel.
    Var offset = echoes[0];
    // The order is key 0, value 0, key 27, value 27, with weights 1, 8, 64 and 512. If value layer
    // 0 were one too high, the token would move by 8.
    for (std::size_t e = 1; e < echoes.size(); ++e) {
      auto weighted =
          w.op("mul", {{"x", echoes[e]}, {"y", MilWriter::f(static_cast<double>(1 << (3 * e)))}},
               {DataType::float32, {{1}}});
      offset = add(w, offset, weighted, DataType::float32, {1});
    }
    base = add(w, base, toInt(w, offset), DataType::int32, {1});
  }
  // A renamed output keeps the graph complete while a lookup of "logits" finds nothing.
  w.output(spec.faults.noLogits ? "scores" : "logits", logits(w, base, spec));
  w.write(path);
}

void writeCodec(const std::filesystem::path& path, const ModelSpec& spec) {
  MilWriter w;
  // The second dimension is open upwards from 1, so the later shapes depend on the code count and
  // stay undeclared.
  auto codes =
      w.input("codes", DataType::int32, {1, 1}, mlmodel::Flexible::range({{1, 1}, {1, -1}}));
  auto values = w.op("cast", {{"x", codes}, {"dtype", MilWriter::s("fp32")}},
                     Out{DataType::float32, std::nullopt});
  // The codes must stand in a column before tiling. Codes 5, 6 then give 480 fives followed by 480
  // sixes; tiling the row directly would alternate 5, 6, 5, 6.
  auto column = w.op("reshape", {{"x", values}, {"shape", MilWriter::ints({-1, 1})}},
                     Out{DataType::float32, std::nullopt});
  auto spread = w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, C::hopLength})}},
                     Out{DataType::float32, std::nullopt});
  Var audio = w.op("reshape", {{"x", spread}, {"shape", MilWriter::ints({1, -1})}},
                   Out{DataType::float32, std::nullopt});
  if (spec.faults.intAudio) {
    audio = w.op("cast", {{"x", audio}, {"dtype", MilWriter::s("int32")}},
                 Out{DataType::int32, std::nullopt});
  }
  w.output(spec.faults.noAudio ? "wave" : "audio", audio);
  w.write(path);
}

}  // namespace

std::string tokenizerJson() {
  nlohmann::json vocab = nlohmann::json::object();
  // Byte-level BPE writes each byte as a printable character, so the vocabulary keys come from
  // that table and not from the raw bytes. With no merges, no two bytes join and "r" stays id 114.
  const auto& table = drovan::byte_level_bpe::byteCharacters();
  for (int byte = 0; byte < 256; ++byte) vocab[table[byte]] = byte;
  // kPromptSum contains 300, 301 and 302 and counts codes 1 and 2 as kSpeechZero plus the code, so
  // changing these ids means changing the sum too.
  const std::pair<std::string, std::int64_t> specials[] = {{"<|TEXT_PROMPT_START|>", 300},
                                                           {"<|TEXT_PROMPT_END|>", 301},
                                                           {"<|SPEECH_GENERATION_START|>", 302},
                                                           {"<|SPEECH_GENERATION_END|>", kEndToken},
                                                           {"<|ANGRY|>", 310},
                                                           {"<|HAPPY|>", 313},
                                                           {"<|speech_0|>", kSpeechZero}};
  nlohmann::json added = nlohmann::json::array();
  for (const auto& [content, id] : specials) added.push_back({{"content", content}, {"id", id}});
  return nlohmann::json{{"model", {{"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                        {"added_tokens", added}}
      .dump();
}

void writeModels(const std::filesystem::path& repoDir, const ModelSpec& spec) {
  writePrefill(repoDir / Names::prefillFile, spec);
  writeDecode(repoDir / Names::decodeFile, spec);
  writeCodec(repoDir / Names::codecFile, spec);
}

void writeRepository(const std::filesystem::path& repoDir, const ModelSpec& spec) {
  using foundation::FileManager;
  writeModels(repoDir, spec);
  // Must come before the speaker files, which are written into this folder.
  FileManager::createDirectory(repoDir / "samples", true);
  FileManager::writeFile(repoDir / Names::tokenizerFile, tokenizerJson());
  for (const auto speaker : C::speakers) {
    // The transcript and both codes are part of kPromptSum and kPromptLength; another reference
    // would shift the prefill's first token.
    FileManager::writeFile(repoDir / "samples" / (std::string(speaker) + ".json"),
                           R"({"codes": [1, 2], "text": "r"})");
  }
}

// Looks at the first sample of each group only, so the other 479 go unchecked. An incomplete last
// group still yields a code, and no samples yield an empty list.
std::vector<std::int64_t> codesFromSamples(const std::vector<float>& samples) {
  std::vector<std::int64_t> codes;
  for (std::size_t at = 0; at < samples.size(); at += C::hopLength) {
    codes.push_back(static_cast<std::int64_t>(std::lround(samples[at])));
  }
  return codes;
}

}  // namespace neuttstest
