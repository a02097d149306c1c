/*
 * Writes Core ML programs whose outputs follow a script, and loads them together with patterned
 * tables, voices and tiny tokenizers. Prefill emits the first scripted token and a cache of known
 * values; decode picks later tokens by the current length and shifts them when its state does not
 * hold those cache values. Flow and vocoder carry token ids through as mel and sample levels, so
 * tokensFromSamples can read them back from the audio. Fault flags in the spec make chosen outputs
 * or states one value short, or change a type or width. The models must be written to a folder
 * before a load function is called on it, with the same variant and capacity.
 */
#include "ChatterboxTestModels.h"

#include <cmath>
#include <string>

#include "ChatterboxTestFiles.h"
#include "Shared/Catalogue/ModelNames.h"
#include "mlmodel/MilWriter.h"

namespace chatterboxtest {
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;
namespace Names = drovan::ModelNames::Chatterbox;

// These are both the logits widths and the row counts of the speech tables built below, so any
// token the logits can name has an embedding row. Change them together.
constexpr int kVocab = 8194;
constexpr int kNanoVocab = 6563;

// round(x) as a [1] int32 value, for x of shape [1, 1].
Var roundedInt(MilWriter& w, const Var& x) {
  // The cast to int32 drops the fraction, so rounding has to come first: 6.999 would otherwise
  // become 6 instead of 7.
  auto r = w.op("round", {{"x", x}}, {DataType::float32, {{1, 1}}});
  auto i = w.op("cast", {{"x", r}, {"dtype", MilWriter::s("int32")}}, {DataType::int32, {{1, 1}}});
  return w.op("reshape", {{"x", i}, {"shape", MilWriter::ints({1})}}, {DataType::int32, {{1}}});
}

// Pattern values of the prefill cache: layer i holds 10 + i (keys) or 20 + 3i (values), plus
// j mod 4 at position j in small caches; a large cache holds one value per layer.
constexpr std::int64_t kSmallCache = 4096;
// In a small cache, layer 2 holds keys 12, 13, 14, 15 repeating and values 26, 27, 28, 29
// repeating. Above 4096 entries the position term is gone, and layer 2 is 12 or 26 throughout.
// Decode computes its expected sum with this same function, so the two models stay in step.
float cacheValue(bool values, int layer, std::int64_t j, std::int64_t size) {
  const float base = values ? 20.0f + 3 * layer : 10.0f + layer;
  return size <= kSmallCache ? base + static_cast<float>(j % 4) : base;
}

// `x` flattened to `count` values, minus one when `shorten`.
Var flatten(MilWriter& w, const Var& x, std::int64_t count, bool shorten, DataType type) {
  // The reshape needs `count` to equal the number of elements in x. Shortening drops the last
  // element and leaves the others in place.
  auto flat = w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({count})}}, {type, {{count}}});
  if (!shorten) return flat;
  return w.op(
      "slice_by_size",
      {{"x", flat}, {"begin", MilWriter::ints({0})}, {"size", MilWriter::ints({count - 1})}},
      {type, {{count - 1}}});
}

Var cache(MilWriter& w, int layers, std::int64_t size, bool values, bool half, bool shorten) {
  const auto type = half ? DataType::float16 : DataType::float32;
  // Tiled straight into the output's type: a cache of the published sizes (hundreds of
  // megabytes) is written once per prediction, with no copy or cast after it.
  const std::int64_t width = size <= kSmallCache ? 4 : 1;
  // Holds one short row per layer, in row-major order. Two key layers of size 8 give 10, 11, 12,
  // 13 and 11, 12, 13, 14, and the tile below repeats each row twice. A small size must be a
  // multiple of 4, or the division there would not reproduce the declared shape.
  std::vector<float> block;
  for (int i = 0; i < layers; ++i) {
    for (int r = 0; r < width; ++r) block.push_back(cacheValue(values, i, r, size));
  }
  auto pattern = w.constant(block, {layers, width}, type);
  auto whole = w.op("tile", {{"x", pattern}, {"reps", MilWriter::ints({1, size / width})}},
                    {type, {{layers, size}}});
  return flatten(w, whole, layers * size, shorten, type);
}

// Logits: 200 at `primary`, 50 at `fallback`. Multilingual [16388]: the conditional half,
// then the unconditional half, the conditional one times `unconditional`. Nano [6563], or
// [6567] with `longer`: four more values, the last 1 000.
Var scriptedLogits(MilWriter& w, const Var& primary, const Var& fallback, bool shorten,
                   float unconditional, bool nano = false, bool longer = false) {
  const int vocab = nano ? kNanoVocab : kVocab;
  // One-hot vectors place the peaks at indices known only when the model runs. With primary 7 and
  // fallback 9, the sum below has 200 at 7, 50 at 9 and 0 elsewhere; if both are the same token,
  // it gets 250.
  auto hot = w.op("one_hot",
                  {{"indices", primary},
                   {"one_hot_vector_size", MilWriter::i(vocab)},
                   {"axis", MilWriter::i(-1)},
                   {"on_value", MilWriter::f(200)},
                   {"off_value", MilWriter::f(0)}},
                  {DataType::float32, {{1, vocab}}});
  auto second = w.op("one_hot",
                     {{"indices", fallback},
                      {"one_hot_vector_size", MilWriter::i(vocab)},
                      {"axis", MilWriter::i(-1)},
                      {"on_value", MilWriter::f(50)},
                      {"off_value", MilWriter::f(0)}},
                     {DataType::float32, {{1, vocab}}});
  auto cond = w.op("add", {{"x", hot}, {"y", second}}, {DataType::float32, {{1, vocab}}});
  if (nano) {
    if (!longer) return flatten(w, cond, vocab, shorten, DataType::float32);
    // The largest value sits at index 6566, beyond the 6563 real tokens. A reader that searches
    // the whole output would pick it over the 200 at the primary token.
    auto tail = w.constant({0, 0, 0, 1000}, {1, 4});
    auto both =
        w.op("concat", {{"values", MilWriter::list({cond, tail})}, {"axis", MilWriter::i(1)}},
             {DataType::float32, {{1, vocab + 4}}});
    return flatten(w, both, vocab + 4, shorten, DataType::float32);
  }
  // The second half is the first one scaled: a factor of 0 makes it all zeros, and a factor of 1
  // makes the halves equal.
  auto zeros = w.op("mul", {{"x", cond}, {"y", MilWriter::f(unconditional)}},
                    {DataType::float32, {{1, vocab}}});
  auto both =
      w.op("concat", {{"values", MilWriter::list({cond, zeros})}, {"axis", MilWriter::i(1)}},
           {DataType::float32, {{1, 2 * vocab}}});
  return flatten(w, both, 2 * vocab, shorten, DataType::float32);
}

// Alignment [3, rows, M] (flattened when short) with 1 at key `position` in every row.
Var alignment(MilWriter& w, const Var& position, int rows, int M, bool shorten) {
  // Builds one row of M values and repeats it 3 * rows times, so all three leading slices agree.
  // The position has to lie below M for the 1 to appear.
  auto hot = w.op("one_hot",
                  {{"indices", position},
                   {"one_hot_vector_size", MilWriter::i(M)},
                   {"axis", MilWriter::i(-1)},
                   {"on_value", MilWriter::f(1)},
                   {"off_value", MilWriter::f(0)}},
                  {DataType::float32, {{1, M}}});
  auto tiled = w.op("tile", {{"x", hot}, {"reps", MilWriter::ints({3 * rows, 1})}},
                    {DataType::float32, {{3 * rows, M}}});
  if (shorten) return flatten(w, tiled, 3 * rows * M, true, DataType::float32);
  return w.op("reshape", {{"x", tiled}, {"shape", MilWriter::ints({3, rows, M})}},
              {DataType::float32, {{3, rows, M}}});
}

void writeNanoPrefill(const std::filesystem::path& path, const ModelSpec& spec) {
  const auto& g = spec.geometry;
  // The sequence length the script expects. The model subtracts it from the length it is given, so
  // a wrong length becomes visible in the logits: 2 too many turns scripted token 40 into 42. The
  // fallback token is not shifted.
  const int L = spec.condRows + spec.textTokens + 1;
  MilWriter w;
  w.input("inputs_embeds", DataType::float32, {1, g.prefillLength, g.hiddenSize});
  auto length = w.input("input_length", DataType::int32, {1});
  auto shift = w.op("sub", {{"x", length}, {"y", MilWriter::i(L)}}, {DataType::int32, {{1}}});
  auto primary =
      w.op("add", {{"x", w.constantInts({spec.script.primary.at(0)}, {1})}, {"y", shift}},
           {DataType::int32, {{1}}});
  auto fallback = w.constantInts({spec.script.fallback.at(0)}, {1});
  w.output("logits", scriptedLogits(w, primary, fallback, spec.faults.prefillLogits, 0, true,
                                    spec.faults.longLogits));
  w.output("kv_k", cache(w, g.layerCount, g.kvLayerSize, false, spec.halfCache, spec.faults.kvK));
  w.output("kv_v", cache(w, g.layerCount, g.kvLayerSize, true, spec.halfCache, spec.faults.kvV));
  w.write(path);
}

// Both variants use entry 0 of the script, which must therefore not be empty. Here the first token
// is a constant, whereas the nano model makes it depend on the input length.
void writePrefill(const std::filesystem::path& path, const ModelSpec& spec) {
  if (spec.nano) return writeNanoPrefill(path, spec);
  const auto& g = spec.geometry;
  MilWriter w;
  w.input("inputs_embeds", DataType::float32, {2, g.prefillLength, g.hiddenSize});
  w.input("input_len", DataType::int32, {1});
  auto primary = w.constantInts({spec.script.primary.at(0)}, {1});
  auto fallback = w.constantInts({spec.script.fallback.at(0)}, {1});
  w.output("logits",
           scriptedLogits(w, primary, fallback, spec.faults.prefillLogits, spec.unconditional));
  // The scripted alignment counts from the first text position, while attention keys also cover
  // the conditioning rows before it. With 34 conditioning rows, entry 2 marks key 36.
  auto position = w.constantInts({spec.condRows + spec.script.align.at(0)}, {1});
  w.output("align_attn", alignment(w, position, 2, g.maxContext, spec.faults.prefillAlign));
  w.output("kv_k", cache(w, g.layerCount, g.kvLayerSize, false, spec.halfCache, spec.faults.kvK));
  w.output("kv_v", cache(w, g.layerCount, g.kvLayerSize, true, spec.halfCache, spec.faults.kvV));
  w.write(path);
}

// Builds a single step that works out its place in the script from cur_len, so the model keeps no
// counter of its own. Two checks can move the primary token away from the script: the cache echo
// in both variants, and the fed embedding in nano. A mistake by the caller thus shows up as a
// wrong token.
void writeDecode(const std::filesystem::path& path, const ModelSpec& spec) {
  const auto& g = spec.geometry;
  const int steps = static_cast<int>(spec.script.primary.size());
  // The prefill length, which has one more position in the multilingual layout than in nano. The
  // nano value must equal the one in writeNanoPrefill.
  const int L = spec.condRows + spec.textTokens + (spec.nano ? 1 : 2);
  MilWriter w;
  auto embeds = w.input("inputs_embeds", DataType::float32, {spec.nano ? 1 : 2, 1, g.hiddenSize});
  auto curLen = w.input("cur_len", DataType::int32, {1});
  const auto stateType = spec.faults.stateFloat32 ? DataType::float32 : DataType::float16;
  Var lastKey, firstValue;
  for (int i = 0; i < g.layerCount; ++i) {
    // The fault makes the state one value smaller than a cache row from prefill, so the sizes no
    // longer match.
    const std::int64_t keySize = g.kvLayerSize - (spec.faults.stateK ? 1 : 0);
    const std::int64_t valueSize = g.kvLayerSize - (spec.faults.stateV ? 1 : 0);
    auto k = w.state("kv_k_" + std::to_string(i), stateType, {1, keySize});
    auto v = w.state("kv_v_" + std::to_string(i), stateType, {1, valueSize});
    // Keys are read from the last layer and values from the first, so the echo covers both ends of
    // the layer list and both kinds of state.
    if (i == g.layerCount - 1) {
      lastKey = w.op("read_state", {{"input", k}}, {stateType, {{1, keySize}}});
    }
    if (i == 0) firstValue = w.op("read_state", {{"input", v}}, {stateType, {{1, valueSize}}});
  }
  // The echo: last key of the last layer plus value 1 of the first layer, against what the
  // prefill cache put there.
  auto key = w.op("slice_by_size",
                  {{"x", lastKey},
                   {"begin", MilWriter::ints({0, g.kvLayerSize - 2})},
                   {"size", MilWriter::ints({1, 1})}},
                  {stateType, {{1, 1}}});
  auto value = w.op(
      "slice_by_size",
      {{"x", firstValue}, {"begin", MilWriter::ints({0, 1})}, {"size", MilWriter::ints({1, 1})}},
      {stateType, {{1, 1}}});
  // The states may be float16, so both samples are widened before the float32 arithmetic that
  // follows.
  auto keyF =
      w.op("cast", {{"x", key}, {"dtype", MilWriter::s("fp32")}}, {DataType::float32, {{1, 1}}});
  auto valueF =
      w.op("cast", {{"x", value}, {"dtype", MilWriter::s("fp32")}}, {DataType::float32, {{1, 1}}});
  // With 2 layers of size 8, the key is 11 + 6 % 4 = 13 and the value is 20 + 1 = 21, so 34 is
  // expected. If layer 0's keys had landed in the last layer, the echo would be 33 and the offset
  // -1.
  const float expected = cacheValue(false, g.layerCount - 1, g.kvLayerSize - 2, g.kvLayerSize) +
                         cacheValue(true, 0, 1, g.kvLayerSize);
  auto echo = w.op("add", {{"x", keyF}, {"y", valueF}}, {DataType::float32, {{1, 1}}});
  auto offsetF =
      w.op("sub", {{"x", echo}, {"y", MilWriter::f(expected)}}, {DataType::float32, {{1, 1}}});
  // Rounding removes small precision errors, so an intact cache gives an offset of exactly 0.
  auto offsetR = w.op("round", {{"x", offsetF}}, {DataType::float32, {{1, 1}}});
  auto offsetI =
      w.op("cast", {{"x", offsetR}, {"dtype", MilWriter::s("int32")}}, {DataType::int32, {{1, 1}}});
  auto offset =
      w.op("reshape", {{"x", offsetI}, {"shape", MilWriter::ints({1})}}, {DataType::int32, {{1}}});

  // Prefill has already produced entry 0, so a cur_len of L selects entry 1 and L + 1 selects
  // entry 2. The clamps below keep the index inside the table: past the end of the script its last
  // entry repeats, and lengths below L - 1 select entry 0.
  auto shifted = w.op("sub", {{"x", curLen}, {"y", MilWriter::i(L - 1)}}, {DataType::int32, {{1}}});
  auto low = w.op("maximum", {{"x", shifted}, {"y", MilWriter::i(0)}}, {DataType::int32, {{1}}});
  auto step =
      w.op("minimum", {{"x", low}, {"y", MilWriter::i(steps - 1)}}, {DataType::int32, {{1}}});
  // Stores a script as a constant and picks the entry for the current step. The list must have as
  // many entries as the primary script, because the declared shape uses that length.
  const auto table = [&](const std::vector<int>& values) {
    auto constant =
        w.constantInts(std::vector<std::int32_t>(values.begin(), values.end()), {steps});
    return w.op("gather", {{"x", constant}, {"indices", step}, {"axis", MilWriter::i(0)}},
                {DataType::int32, {{1}}});
  };
  // A non-zero echo moves the token by the same amount: with an offset of -1, scripted token 40
  // comes out as 39.
  auto primary =
      w.op("add", {{"x", table(spec.script.primary)}, {"y", offset}}, {DataType::int32, {{1}}});
  if (spec.nano) {
    // The row fed against the token scripted one step earlier.
    auto column = w.op("slice_by_size",
                       {{"x", embeds},
                        {"begin", MilWriter::ints({0, 0, 0})},
                        {"size", MilWriter::ints({1, 1, 1})}},
                       {DataType::float32, {{1, 1, 1}}});
    // Column 0 of the nano speech table holds the row number, as smallNanoTables sets it, so this
    // one value tells which token's row was fed.
    auto fed = roundedInt(w, w.op("reshape", {{"x", column}, {"shape", MilWriter::ints({1, 1})}},
                                  {DataType::float32, {{1, 1}}}));
    std::vector<int> before = {0};
    // Delays the script by one step at the same length: {5, 9, 7} becomes {0, 5, 9}. At step 1 the
    // row of token 5 is expected; if row 6 arrives, the drift of 1 turns the scripted 9 into 10.
    before.insert(before.end(), spec.script.primary.begin(), spec.script.primary.end() - 1);
    auto drift = w.op("sub", {{"x", fed}, {"y", table(before)}}, {DataType::int32, {{1}}});
    primary = w.op("add", {{"x", primary}, {"y", drift}}, {DataType::int32, {{1}}});
    w.output("logits", scriptedLogits(w, primary, table(spec.script.fallback),
                                      spec.faults.decodeLogits, 0, true, spec.faults.longLogits));
    w.write(path);
    return;
  }
  w.output("logits", scriptedLogits(w, primary, table(spec.script.fallback),
                                    spec.faults.decodeLogits, spec.unconditional));
  auto position = w.op("add", {{"x", table(spec.script.align)}, {"y", MilWriter::i(spec.condRows)}},
                       {DataType::int32, {{1}}});
  // Decode handles one position and so reports one row per slice, where prefill reports two.
  w.output("align_attn", alignment(w, position, 1, g.maxContext, spec.faults.decodeAlign));
  w.write(path);
}

// Makes a mel whose level is the token id. Of the inputs, only the tokens and z affect the result,
// and F must equal 2 * B for the declared shapes to agree.
void writeFlow(const std::filesystem::path& path, const ModelSpec& spec) {
  const int B = spec.geometry.flowTokenBucket, F = spec.geometry.melFrameBucket;
  MilWriter w;
  auto tokens = w.input("tokens", DataType::int32, {1, B});
  w.input("token_len", DataType::int32, {1});
  w.input("prompt_len", DataType::int32, {1});
  w.input("prompt_feat", DataType::float32, {1, F, 80});
  w.input("embedding", DataType::float32, {1, 192});
  auto z = w.input("z", DataType::float32, {1, 80, F});
  auto t =
      w.op("cast", {{"x", tokens}, {"dtype", MilWriter::s("fp32")}}, {DataType::float32, {{1, B}}});
  auto column = w.op("reshape", {{"x", t}, {"shape", MilWriter::ints({B, 1})}},
                     {DataType::float32, {{B, 1}}});
  // Repeats each token along its own row, so the reshape that follows puts the copies side by
  // side: tokens 5, 9 become frames 5, 5, 9, 9. Tiling the flat list would give 5, 9, 5, 9.
  auto pairs = w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, 2})}},
                    {DataType::float32, {{B, 2}}});
  auto frames = w.op("reshape", {{"x", pairs}, {"shape", MilWriter::ints({1, 2 * B})}},
                     {DataType::float32, {{1, 2 * B}}});
  auto bins = w.op("tile", {{"x", frames}, {"reps", MilWriter::ints({80, 1})}},
                   {DataType::float32, {{80, F}}});
  auto mel = w.op("reshape", {{"x", bins}, {"shape", MilWriter::ints({1, 80, F})}},
                  {DataType::float32, {{1, 80, F}}});
  // Lets the noise input reach the output while staying small enough for rounding to recover the
  // id: a z of 3 adds just 0.003.
  auto noise =
      w.op("mul", {{"x", z}, {"y", MilWriter::f(0.001)}}, {DataType::float32, {{1, 80, F}}});
  auto sum = w.op("add", {{"x", mel}, {"y", noise}}, {DataType::float32, {{1, 80, F}}});
  if (spec.faults.flowMel) {
    w.output("mel", flatten(w, sum, 80 * F, true, DataType::float32));
  } else {
    w.output("mel", sum);
  }
  w.write(path);
}

void writeVocoder(const std::filesystem::path& path, const ModelSpec& spec) {
  const int F = spec.geometry.melFrameBucket;
  // A mel frame becomes 480 samples, so a token, which spans two frames, covers 960.
  // tokensFromSamples relies on that stride.
  const std::int64_t S = std::int64_t{F} * 480;
  MilWriter w;
  auto mel = w.input("mel", DataType::float32, {1, 80, F});
  w.input("phase_vec", DataType::float32, {1, 9, 1});
  auto noise = w.input("noise", DataType::float32, {1, 9, S});
  // Bin 0 is enough, as the flow model writes the same token level to all 80 bins and only the
  // small noise differs.
  auto bin = w.op(
      "slice_by_size",
      {{"x", mel}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", MilWriter::ints({1, 1, F})}},
      {DataType::float32, {{1, 1, F}}});
  auto column = w.op("reshape", {{"x", bin}, {"shape", MilWriter::ints({F, 1})}},
                     {DataType::float32, {{F, 1}}});
  // Column then tile then reshape holds each frame's level for 480 samples in a row, so sample
  // 1000 comes from frame 2.
  auto spread = w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, 480})}},
                     {DataType::float32, {{F, 480}}});
  auto samples =
      w.op("reshape", {{"x", spread}, {"shape", MilWriter::ints({S})}}, {DataType::float32, {{S}}});
  auto row = w.op(
      "slice_by_size",
      {{"x", noise}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", MilWriter::ints({1, 1, S})}},
      {DataType::float32, {{1, 1, S}}});
  auto flat =
      w.op("reshape", {{"x", row}, {"shape", MilWriter::ints({S})}}, {DataType::float32, {{S}}});
  auto scaled = w.op("mul", {{"x", flat}, {"y", MilWriter::f(0.001)}}, {DataType::float32, {{S}}});
  w.output("audio", w.op("add", {{"x", samples}, {"y", scaled}}, {DataType::float32, {{S}}}));
  w.write(path);
}

drovan::ChatterboxTables::Table table(std::int64_t rows, std::int64_t cols, float scale) {
  drovan::ChatterboxTables::Table t{rows, cols,
                                    pattern(static_cast<std::size_t>(rows * cols), scale)};
  return t;
}

}  // namespace

// Capacity changes only the names of the flow and vocoder files; their sizes come from the
// geometry in the spec, so the caller must keep the two consistent. Prefill and decode use the
// same names for both capacities.
void writeModels(const std::filesystem::path& folder, const ModelSpec& spec) {
  if (spec.nano) {
    namespace Nano = drovan::ModelNames::ChatterboxNano;
    const bool extended = spec.capacity == drovan::ChatterboxNanoOutputCapacity::extended;
    writePrefill(folder / Nano::prefillFile, spec);
    writeDecode(folder / Nano::decodeFile, spec);
    writeFlow(folder / (extended ? Nano::flowFileExtended : Nano::flowFile), spec);
    writeVocoder(folder / (extended ? Nano::vocoderFileExtended : Nano::vocoderFile), spec);
    return;
  }
  writePrefill(folder / Names::prefillFile, spec);
  writeDecode(folder / Names::decodeFile, spec);
  writeFlow(folder / Names::flowFile, spec);
  writeVocoder(folder / Names::vocoderFile, spec);
}

// Gives each table a different scale, so a lookup in the wrong table generally yields other
// numbers. The position tables have one row per prefill or context position.
std::shared_ptr<const drovan::ChatterboxTables> smallTables(const drovan::ChatterboxGeometry& g) {
  auto tables = std::make_shared<drovan::ChatterboxTables>();
  tables->textEmb = table(256, g.hiddenSize, 1.0f / 8);
  tables->speechEmb = table(kVocab, g.hiddenSize, 1.0f / 16);
  tables->textPos = table(g.prefillLength, g.hiddenSize, 1.0f / 32);
  tables->speechPos = table(g.maxContext, g.hiddenSize, 1.0f / 64);
  return tables;
}

std::shared_ptr<const drovan::ChatterboxTables::Voice> smallVoice(
    const drovan::ChatterboxGeometry& g, int condRows, int promptTokens) {
  auto voice = std::make_shared<drovan::ChatterboxTables::Voice>();
  voice->condEmb = table(condRows, g.hiddenSize, 1.0f / 4);
  // The ids run upward from 3000, so their order can be checked. The feature table gets two rows
  // per token, the same ratio the flow model uses.
  for (int i = 0; i < promptTokens; ++i) voice->promptTokens.push_back(3000 + i);
  voice->promptFeat = table(2 * promptTokens, 80, 1.0f / 2);
  voice->embedding = pattern(192);
  return voice;
}

// Expects the multilingual files that writeModels puts in the folder when the spec is not nano.
// The tokenizer, tables and voice are shared with the caller, not copied.
drovan::ChatterboxModels loadModelSet(
    const std::filesystem::path& folder,
    std::shared_ptr<const drovan::ChatterboxTokenizer> tokenizer,
    std::shared_ptr<const drovan::ChatterboxTables> tables,
    std::shared_ptr<const drovan::ChatterboxTables::Voice> voice) {
  drovan::ChatterboxModels models;
  models.prefill = coreml::MLModel::load(folder / Names::prefillFile);
  models.decode = coreml::MLModel::load(folder / Names::decodeFile);
  models.flow = coreml::MLModel::load(folder / Names::flowFile);
  models.vocoder = coreml::MLModel::load(folder / Names::vocoderFile);
  models.tokenizer = std::move(tokenizer);
  models.tables = std::move(tables);
  models.voice = std::move(voice);
  models.repoDir = folder;
  return models;
}

std::shared_ptr<const drovan::ChatterboxTables::Nano> smallNanoTables(
    const drovan::ChatterboxGeometry& g, int textRows) {
  auto tables = std::make_shared<drovan::ChatterboxTables::Nano>();
  tables->textEmb = table(textRows, g.hiddenSize, 1.0f / 8);
  tables->speechEmb = table(kNanoVocab, g.hiddenSize, 1.0f / 16);
  // Replaces the first value of each row with the row number, which the nano decode model reads to
  // identify the token it was fed. These integers are exact in float32, so no rounding is lost
  // here.
  for (int r = 0; r < kNanoVocab; ++r) {
    tables->speechEmb.values[static_cast<std::size_t>(r) * g.hiddenSize] = static_cast<float>(r);
  }
  return tables;
}

drovan::ChatterboxNanoModels loadNanoModelSet(
    const std::filesystem::path& folder, drovan::ChatterboxNanoOutputCapacity capacity,
    std::shared_ptr<const drovan::ChatterboxNanoTokenizer> tokenizer,
    std::shared_ptr<const drovan::ChatterboxTables::Nano> tables,
    std::shared_ptr<const drovan::ChatterboxTables::Voice> voice) {
  namespace Nano = drovan::ModelNames::ChatterboxNano;
  // Must match the capacity the files were written with, since it selects the flow and vocoder
  // names.
  const bool extended = capacity == drovan::ChatterboxNanoOutputCapacity::extended;
  drovan::ChatterboxNanoModels models;
  models.prefill = coreml::MLModel::load(folder / Nano::prefillFile);
  models.decode = coreml::MLModel::load(folder / Nano::decodeFile);
  models.flow =
      coreml::MLModel::load(folder / (extended ? Nano::flowFileExtended : Nano::flowFile));
  models.vocoder =
      coreml::MLModel::load(folder / (extended ? Nano::vocoderFileExtended : Nano::vocoderFile));
  models.capacity = capacity;
  models.tokenizer = std::move(tokenizer);
  models.tables = std::move(tables);
  models.voice = std::move(voice);
  models.repoDir = folder;
  return models;
}

// Uses the byte value as the id, so "A" is 65. The space has its own entry under U+0120, the
// character that GPT-2 style byte-level vocabularies use for it. The quote and the backslash need
// a JSON escape to keep the text valid.
std::string byteVocabJson() {
  std::string json = "{\"\u0120\": 32";
  for (int c = 33; c < 127; ++c) {
    std::string key(1, static_cast<char>(c));
    if (c == '"' || c == '\\') key = "\\" + key;
    json += ", \"" + key + "\": " + std::to_string(c);
  }
  return json + "}";
}

std::shared_ptr<const drovan::ChatterboxNanoTokenizer> byteTokenizer() {
  // The merge list holds nothing but its version line, so no pair of characters can be joined and
  // token ids can be read off the text.
  return drovan::ChatterboxNanoTokenizer::fromContents(byteVocabJson(), "#version: 0.2\n", "{}");
}

std::shared_ptr<const drovan::ChatterboxTokenizer> letterTokenizer() {
  // Letters get ids 10 to 35, so "c" is 12, clear of the special ids 1 to 4. No merges are given,
  // which keeps letters as separate tokens.
  std::vector<std::pair<std::string, int>> vocab = {{"[UNK]", 1}, {".", 4}};
  for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), 10 + (c - 'a')});
  return drovan::ChatterboxTokenizer::fromJson(
      tokenizerJson(vocab, {}, {{"[en]", 2}, {"[SPACE]", 3}}));
}

std::vector<int> tokensFromSamples(const std::vector<float>& samples) {
  std::vector<int> tokens;
  // Skips the first token's 960 samples and then reads one sample, 700 into each following block,
  // which lies in that token's second frame. For 2880 samples it reads 1660 and 2620 and returns
  // two tokens; 1660 samples or fewer give an empty list. Rounding removes the scaled noise as
  // long as it stays below 0.5.
  for (std::size_t at = 960 + 700; at < samples.size(); at += 960) {
    tokens.push_back(static_cast<int>(std::lround(samples[at])));
  }
  return tokens;
}

}  // namespace chatterboxtest
