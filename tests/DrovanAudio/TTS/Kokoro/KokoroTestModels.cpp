/*
 * Builds tiny Core ML programs, plus the vocabulary and voice files around them, so that a chain
 * of Kokoro stages yields numbers that can be worked out by hand. Each model is made with its own
 * MilWriter: declare inputs, add operations, name outputs, write the bundle. Lengths drive the
 * chain: n ids give n durations, their sum gives T frames, the prosody gives 2T values and the
 * vocoder 600T samples. Declared inputs that a model does not compute with go through zeroOf.
 */
#include "KokoroTestModels.h"

#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace kokorotest {

using drovan::KokoroAneStage;
using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

namespace {

// The first axis is fixed at 1 and the second starts at 1, with -1 for no upper limit. The {1, 3}
// passed beside it at the inputs is a default, not a limit.
const auto row = Flexible::range({{1, 1}, {1, -1}});
const Out f32{DataType::float32, std::nullopt};

// MIL arithmetic wants both operands in one element type, while stage inputs come as int32,
// float16 or float32.
Var toFloat(MilWriter& w, const Var& x) {
  return w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}}, f32);
}

// A zero that depends on every given input, so that each declared input takes part.
Var zeroOf(MilWriter& w, const std::vector<Var>& inputs) {
  // Unset at first, as the first term becomes the total. The list must hold at least one input, or
  // the final dereference has nothing to read.
  std::optional<Var> total;
  for (const auto& x : inputs) {
    // Without axes the whole tensor is summed, and keep_dims false leaves a scalar, so inputs of
    // different ranks can be added up and the result broadcasts onto the output.
    auto sum = w.op("reduce_sum", {{"x", toFloat(w, x)}, {"keep_dims", MilWriter::b(false)}}, f32);
    // Zero only for a finite sum: a NaN or infinite input makes this NaN, which spreads to the
    // outputs that add it.
    auto zero = w.op("mul", {{"x", sum}, {"y", MilWriter::f(0.0)}}, f32);
    total = total ? w.op("add", {{"x", *total}, {"y", zero}}, f32) : zero;
  }
  return *total;
}

Var add(MilWriter& w, const Var& x, const Var& y) { return w.op("add", {{"x", x}, {"y", y}}, f32); }
Var scale(MilWriter& w, const Var& x, double factor) {
  return w.op("mul", {{"x", x}, {"y", MilWriter::f(factor)}}, f32);
}
// Repeats the row end to end: {a, b} with 2 repetitions becomes {a, b, a, b}, not {a, a, b, b}.
// The order makes no difference while all frames hold one value, as the alignment produces them.
Var tile(MilWriter& w, const Var& x, std::int64_t reps) {
  return w.op("tile", {{"x", toFloat(w, x)}, {"reps", MilWriter::ints({1, reps})}}, f32);
}

std::filesystem::path bundle(const std::filesystem::path& folder, KokoroAneStage stage) {
  return folder / std::string(drovan::KokoroAneStages::bundleName(stage));
}

}  // namespace

// The blocks share no state, so omitting a stage leaves the others as they were. Three ids under
// the default table trace as 3 × 2 = 6 frames, en 1 and asr 0.5 per frame, 12 values of F0, 3,600
// samples of 0.5 and, after the scale of 0.25, audio at 0.125.
void writeStageModels(const std::filesystem::path& folder, const StageScript& script) {
  auto wanted = [&](KokoroAneStage stage) { return !script.omitted.contains(stage); };
  if (wanted(KokoroAneStage::albert)) {
    MilWriter w;
    auto ids = w.input("input_ids", DataType::int32, {1, 3}, row);
    auto mask = w.input("attention_mask", DataType::int32, {1, 3}, row);
    w.output("bert_dur", add(w, toFloat(w, ids), zeroOf(w, {mask})));
    w.write(bundle(folder, KokoroAneStage::albert));
  }
  if (wanted(KokoroAneStage::postAlbert)) {
    MilWriter w;
    auto bert = w.input("bert_dur", DataType::float16, {1, 3}, row);
    auto ids = w.input("input_ids", DataType::int32, {1, 3}, row);
    auto style = w.input("style_s", DataType::float16, {1, 128});
    auto speed = w.input("speed", DataType::float16, {1});
    auto mask = w.input("attention_mask", DataType::int32, {1, 3}, row);
    // ids is left out because the gather below consumes it. speed changes nothing: the durations
    // come from the table alone.
    auto zero = zeroOf(w, {bert, style, speed, mask});
    // The ids index this table directly, so they must stay below tableSize, and durationTable
    // needs exactly that many entries to fit the declared shape. The ids of vocabJson end at 41.
    auto table = w.blobConstant(script.durationTable, {StageScript::tableSize});
    auto duration =
        w.op("gather", {{"x", table}, {"indices", ids}, {"axis", MilWriter::i(0)}}, f32);
    w.output("duration", add(w, duration, zero));
    w.output("d", add(w, toFloat(w, bert), zero));
    w.output("t_en", scale(w, toFloat(w, bert), 2.0));
    w.write(bundle(folder, KokoroAneStage::postAlbert));
  }
  if (wanted(KokoroAneStage::alignment)) {
    MilWriter w;
    auto predDur = w.input("pred_dur", DataType::int32, {1, 3}, row);
    auto d = w.input("d", DataType::float16, {1, 3}, row);
    auto tEn = w.input("t_en", DataType::float16, {1, 3}, row);
    auto total =
        w.op("reduce_sum", {{"x", toFloat(w, predDur)}, {"keep_dims", MilWriter::b(false)}}, f32);
    // The frame count is known only when the model runs, so the row grows from a range: a total of
    // 6 gives 0 … 5, which the next step turns into six ones.
    auto frames =
        w.op("range_1d",
             {{"start", MilWriter::f(0.0)}, {"end", total}, {"step", MilWriter::f(1.0)}}, f32);
    auto ones = w.op("add", {{"x", scale(w, frames, 0.0)}, {"y", MilWriter::f(1.0)}}, f32);
    auto perFrame = w.op("expand_dims", {{"x", ones}, {"axes", MilWriter::ints({0})}}, f32);
    auto en = add(w, perFrame, zeroOf(w, {d, tEn}));
    w.output("en", en);
    w.output("asr", scale(w, en, 0.5));
    w.write(bundle(folder, KokoroAneStage::alignment));
  }
  if (wanted(KokoroAneStage::prosody)) {
    MilWriter w;
    auto en = w.input("en", DataType::float16, {1, 3}, row);
    auto style = w.input("style_s", DataType::float16, {1, 128});
    auto twice = add(w, tile(w, en, 2), zeroOf(w, {style}));
    // The later stages read F0 as F0_curve and N as N_pred, so whoever links the models has to map
    // the names.
    w.output("F0", scale(w, twice, 100.0));
    w.output("N", scale(w, twice, 0.5));
    w.write(bundle(folder, KokoroAneStage::prosody));
  }
  if (wanted(KokoroAneStage::noise)) {
    MilWriter w;
    auto f0 = w.input("F0_curve", DataType::float32, {1, 6}, row);
    auto timbre = w.input("style_timbre", DataType::float32, {1, 128});
    auto zero = zeroOf(w, {timbre});
    w.output("x_source_0", add(w, scale(w, f0, 0.01), zero));
    w.output("x_source_1", add(w, scale(w, f0, 0.02), zero));
    w.write(bundle(folder, KokoroAneStage::noise));
  }
  if (wanted(KokoroAneStage::vocoder)) {
    MilWriter w;
    auto asr = w.input("asr", DataType::float16, {1, 3}, row);
    auto f0 = w.input("F0_curve", DataType::float16, {1, 6}, row);
    auto n = w.input("N_pred", DataType::float16, {1, 6}, row);
    auto s0 = w.input("x_source_0", DataType::float16, {1, 6}, row);
    auto s1 = w.input("x_source_1", DataType::float16, {1, 6}, row);
    auto timbre = w.input("style_timbre", DataType::float16, {1, 128});
    // Only asr sets length and level: 3 frames become 1,800 samples, the default length of the
    // tail's input.
    auto samples = add(w, tile(w, asr, 600), zeroOf(w, {f0, n, s0, s1, timbre}));
    w.output(script.vocoderOutput, samples);
    w.write(bundle(folder, KokoroAneStage::vocoder));
  }
  if (wanted(KokoroAneStage::tail)) {
    MilWriter w;
    auto xPre = w.input("x_pre", DataType::float32, {1, 1800}, row);
    auto factor = w.blobConstant({script.audioScale}, {1});
    w.output("audio", w.op("mul", {{"x", xPre}, {"y", factor}}, f32));
    w.write(bundle(folder, KokoroAneStage::tail));
  }
}

std::string vocabJson() {
  std::string json = "{";
  for (char c = 'a'; c <= 'z'; ++c) {
    // The trailing comma is valid JSON only because the fixed entries below follow it and close
    // the object.
    json += "\"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 1) + ", ";
  }
  json += R"(" ": 30, ",": 31, ".": 32, "!": 33, "?": 34, "T": 40, "'": 41})";
  return json;
}

void writeRepository(const std::filesystem::path& folder, const StageScript& script,
                     const std::vector<std::string>& voices, bool voicesSubdir) {
  foundation::FileManager::createDirectory(folder);
  writeStageModels(folder, script);
  foundation::FileManager::writeFile(folder / "vocab.json", vocabJson());
  const std::vector<float> values(130560, 0.1f);
  const std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  for (const auto& voice : voices) {
    const auto parent = voicesSubdir ? folder / "voices" : folder;
    // Runs once per voice, and on the repository folder itself without voicesSubdir, so it has to
    // accept a directory that already exists.
    foundation::FileManager::createDirectory(parent);
    foundation::FileManager::writeFile(parent / (voice + ".bin"), bytes);
  }
}

// The input keeps the fixed shape {1, 4} either way; only the mark tells the two kinds apart, and
// it has to be set before the bundle is written.
void writeMarkedBundle(const std::filesystem::path& bundle, bool flexibleShapes) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 4});
  w.output("y", w.op("identity", {{"x", x}}, f32));
  if (flexibleShapes) w.markFlexibleShapes();
  w.write(bundle);
}

void writeHubRepository(const std::filesystem::path& root, bool flexibleShapes) {
  const auto folder = root / "ANE";
  foundation::FileManager::createDirectory(folder);
  for (auto stage : drovan::KokoroAneStages::allCases) {
    // These bundles carry the stage names but not the stage features, so they cannot be chained
    // like those of writeStageModels.
    writeMarkedBundle(folder / std::string(drovan::KokoroAneStages::bundleName(stage)),
                      flexibleShapes);
  }
  foundation::FileManager::writeFile(folder / "vocab.json", vocabJson());
  foundation::FileManager::writeFile(folder / "af_heart.bin", voiceBytes());
}

std::string voiceBytes(float value) {
  const std::vector<float> values(130560, value);
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

}  // namespace kokorotest

namespace kokorotest {
namespace {

const Out f16{DataType::float16, std::nullopt};
const auto hidden = Flexible::range({{1, 1}, {1, -1}, {768, 768}});
const auto har = Flexible::range({{1, 1}, {22, 22}, {1, -1}});
const auto lastAxis = Flexible::range({{1, 1}, {1, 1}, {1, -1}});

// Goes from {1, n} to {1, n, 1}, then repeats the last axis, so token id 5 becomes a row of 768
// fives.
Var hiddenRows(MilWriter& w, const Var& ids) {
  auto column = w.op("expand_dims", {{"x", toFloat(w, ids)}, {"axes", MilWriter::ints({2})}}, f32);
  return w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, 1, 768})}}, f32);
}

// With a size the inputs are fixed at that length; without one they take a range. shortOutput
// returns one value per token instead of 768. The mask's scalar zero broadcasts onto either rank.
void writeAlbert(const std::filesystem::path& bundle, std::optional<int> size, bool shortOutput) {
  MilWriter w;
  std::optional<Flexible> flexible = size ? std::nullopt : std::optional<Flexible>(row);
  const std::int64_t n = size.value_or(3);
  auto ids = w.input("input_ids", DataType::int32, {1, n}, flexible);
  auto mask = w.input("attention_mask", DataType::int32, {1, n}, flexible);
  auto values = shortOutput ? toFloat(w, ids) : hiddenRows(w, ids);
  w.output("bert_dur", add(w, values, zeroOf(w, {mask})));
  w.write(bundle);
}

// std::to_string prints six decimals, so 0.1 is written as 0.100000 and much smaller values would
// become zero.
std::string nativeSourceJson() {
  auto list = [](int count, float value) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(value);
    return text + "]";
  };
  return "{\"linear_weights\":" + list(9, 0.1f) +
         ",\"linear_bias\":0.0,\"real_basis\":" + list(220, 0.01f) +
         ",\"imag_basis\":" + list(220, 0.02f) + "}";
}

}  // namespace

// The base folder gets the whole static chain; fast and decoder get the models fixed to bucket
// sizes, the native source and the generator. All three directories are created even if the script
// leaves one empty.
void writeV3Models(const std::filesystem::path& root, const V3Script& script) {
  const auto base = root / "base";
  const auto fast = root / "fast";
  const auto decoder = root / "decoder";
  for (const auto& folder : {base, fast, decoder}) foundation::FileManager::createDirectory(folder);

  writeAlbert(base / "KokoroAlbert.mlmodelc", std::nullopt, false);
  for (int n : script.albertBuckets) {
    writeAlbert(fast / ("KokoroAlbert_" + std::to_string(n) + ".mlmodelc"), n, script.shortBertDur);
  }
  {
    MilWriter w;
    auto bert = w.input("bert_dur", DataType::float16, {1, 3, 768}, hidden);
    auto ids = w.input("input_ids", DataType::int32, {1, 3}, row);
    auto mask = w.input("attention_mask", DataType::int32, {1, 3}, row);
    auto style = w.input("style_s", DataType::float16, {1, 128});
    auto speed = w.input("speed", DataType::float16, {1});
    auto zero = zeroOf(w, {bert, style, speed, mask});
    auto table = w.blobConstant(script.durationTable, {StageScript::tableSize});
    auto duration =
        w.op("gather", {{"x", table}, {"indices", ids}, {"axis", MilWriter::i(0)}}, f32);
    // Sums the durations into a {1, 1} tensor: three tokens of 2 give a single 6, so the total
    // survives but the count no longer matches the tokens.
    if (script.shortDuration) {
      duration =
          w.op("reduce_sum",
               {{"x", duration}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}},
               f32);
    }
    w.output("duration", add(w, duration, zero));
    // Taken from the ids, not from bert, which has three axes here, while the alignment declares
    // these features as {1, n} rows.
    w.output("d", add(w, toFloat(w, ids), zero));
    w.output("t_en", scale(w, toFloat(w, ids), 2.0));
    w.write(base / "KokoroPostAlbert.mlmodelc");
  }
  {
    MilWriter w;
    auto predDur = w.input("pred_dur", DataType::int32, {1, 3}, row);
    auto d = w.input("d", DataType::float16, {1, 3}, row);
    auto tEn = w.input("t_en", DataType::float16, {1, 3}, row);
    auto total =
        w.op("reduce_sum", {{"x", toFloat(w, predDur)}, {"keep_dims", MilWriter::b(false)}}, f32);
    auto frames =
        w.op("range_1d",
             {{"start", MilWriter::f(0.0)}, {"end", total}, {"step", MilWriter::f(1.0)}}, f32);
    auto ones = w.op("add", {{"x", scale(w, frames, 0.0)}, {"y", MilWriter::f(1.0)}}, f32);
    auto perFrame = w.op("expand_dims", {{"x", ones}, {"axes", MilWriter::ints({0})}}, f32);
    auto en = add(w, perFrame, zeroOf(w, {d, tEn}));
    w.output("en", en);
    w.output("asr", scale(w, en, 0.5));
    w.write(base / "KokoroAlignment.mlmodelc");
  }
  {
    MilWriter w;
    auto en = w.input("en", DataType::float16, {1, 3}, row);
    auto style = w.input("style_s", DataType::float16, {1, 128});
    // shortF0 leaves one value per frame instead of two. N is tiled separately below and keeps its
    // full length.
    auto curve = script.shortF0 ? toFloat(w, en) : tile(w, en, 2);
    auto values = add(w, curve, zeroOf(w, {style}));
    w.output("F0", scale(w, values, 100.0));
    w.output("N", scale(w, add(w, tile(w, en, 2), zeroOf(w, {style})), 0.5));
    w.write(base / "KokoroProsody_v2.mlmodelc");
  }
  {
    MilWriter w;
    auto f0 = w.input("F0_curve", DataType::float32, {1, 6}, row);
    auto timbre = w.input("style_timbre", DataType::float32, {1, 128});
    auto zero = zeroOf(w, {timbre});
    w.output("x_source_0", add(w, scale(w, f0, 0.01), zero));
    w.output("x_source_1", add(w, scale(w, f0, 0.02), zero));
    w.write(base / "KokoroNoise_v2.mlmodelc");
  }
  {
    MilWriter w;
    auto asr = w.input("asr", DataType::float16, {1, 3}, row);
    auto f0 = w.input("F0_curve", DataType::float16, {1, 6}, row);
    auto n = w.input("N_pred", DataType::float16, {1, 6}, row);
    auto s0 = w.input("x_source_0", DataType::float16, {1, 6}, row);
    auto s1 = w.input("x_source_1", DataType::float16, {1, 6}, row);
    auto timbre = w.input("style_timbre", DataType::float16, {1, 128});
    w.output("x_pre", add(w, tile(w, asr, 600), zeroOf(w, {f0, n, s0, s1, timbre})));
    w.write(base / "KokoroVocoder.mlmodelc");
  }
  {
    MilWriter w;
    auto xPre = w.input("x_pre", DataType::float32, {1, 1800}, row);
    w.output("audio", scale(w, xPre, 0.25));
    w.write(base / "KokoroTail_v2.mlmodelc");
  }
  // The bucketed first-stage models are already written here, so turning fastPath off still leaves
  // them in the fast folder.
  if (!script.fastPath) return;

  foundation::FileManager::writeFile(fast / "native-source.json", nativeSourceJson());
  for (int size : script.decoderBuckets) {
    const std::int64_t n = size;
    MilWriter w;
    auto asr = w.input("asr", DataType::float16, {1, n});
    // Two values per frame, so the 16-frame bucket declares 32. The shapes have no range, so
    // shorter input has to be padded to the bucket.
    auto f0 = w.input("F0_curve", DataType::float16, {1, 2 * n});
    auto noise = w.input("N_pred", DataType::float16, {1, 2 * n});
    auto timbre = w.input("style_timbre", DataType::float16, {1, 128});
    auto mask = w.input("mask", DataType::float16, {1, 1, n});
    // 100 × 0.001 gives features of 0.1, two per frame; the generator's 300 repetitions then bring
    // back 600 samples per frame, as in the static path.
    auto values = add(w, scale(w, toFloat(w, f0), 0.001), zeroOf(w, {asr, noise, timbre, mask}));
    w.output("features", w.op("cast", {{"x", values}, {"dtype", MilWriter::s("fp16")}}, f16));
    w.write(decoder / ("KokoroDecoderPre_" + std::to_string(size) + ".mlmodelc"));
  }
  {
    MilWriter w;
    const auto featureType = script.generatorTakesFloat32 ? DataType::float32 : DataType::float16;
    // har takes the opposite type of the features, so the two inputs differ in both settings.
    const auto harType = script.generatorTakesFloat32 ? DataType::float16 : DataType::float32;
    std::vector<Var> others;
    Var features;
    others.push_back(w.input("har", harType, {1, 22, 7}, har));
    if (script.layout == V3Script::Layout::refS) {
      features = w.input("x_pre", featureType, {1, 3}, row);
      others.push_back(w.input("ref_s", DataType::float32, {1, 256}));
      others.push_back(w.input("mask", DataType::float32, {1, 1, 2}, lastAxis));
      others.push_back(w.input("mask_x10", DataType::float32, {1, 1, 20}, lastAxis));
      others.push_back(w.input("mask_x60", DataType::float32, {1, 1, 121}, lastAxis));
    } else {
      features = w.input("features", featureType, {1, 3}, row);
      others.push_back(w.input("style_timbre", DataType::float16, {1, 128}));
    }
    using Weights = V3Script::Weights;
    // The same two inputs come in three shapes. zeroOf sums whole tensors, so the audio does not
    // change with them. The middleAxis range starts at 40, the other two at 1.
    if (script.weights != Weights::none) {
      for (const char* name : {"weights_x10", "weights_x60"}) {
        if (script.weights == Weights::lastAxis) {
          others.push_back(w.input(name, DataType::float16, {1, 1, 40}, lastAxis));
        } else if (script.weights == Weights::middleAxis) {
          others.push_back(w.input(name, DataType::float16, {1, 40, 1},
                                   Flexible::range({{1, 1}, {40, -1}, {1, 1}})));
        } else {
          others.push_back(w.input(name, DataType::float16, {40}, Flexible::range({{1, -1}})));
        }
      }
    }
    w.output(script.generatorOutput, add(w, tile(w, features, 300), zeroOf(w, others)));
    w.write(fast / "KokoroSourceGenerator.mlmodelc");
  }
}

}  // namespace kokorotest
