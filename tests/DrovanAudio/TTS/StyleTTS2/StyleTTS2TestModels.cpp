/*
 * Builds small Core ML programs whose results can be worked out by hand, so the chain around them
 * can be checked number by number. Each stage gets its own MilWriter: inputs are declared,
 * operations are appended, outputs are named, and write puts the bundle on disk. writeChain is the
 * entry point; it builds most stages inline and calls writeBert and writeSampler once for the
 * default length and once more per bucket. Fields of Chain bend single shapes, counts or names so
 * that a caller can provoke a mismatch.
 */
#include "StyleTTS2TestModels.h"

#include <optional>
#include <string>

#include "mlmodel/MilWriter.h"

namespace styletts2test {

namespace fs = std::filesystem;
using mlmodel::concat;
using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::reshape;
using mlmodel::Var;

namespace {

const Out f32{DataType::float32, std::nullopt};

Var op(MilWriter& w, const std::string& type, const mlmodel::Args& args) {
  return w.op(type, args, f32);
}
Var toFloat(MilWriter& w, const Var& x) {
  return op(w, "cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}});
}
// No axes are passed, so every axis is reduced and, without kept dimensions, a scalar remains that
// broadcasts against any shape.
Var sum(MilWriter& w, const Var& x) {
  return op(w, "reduce_sum", {{"x", x}, {"keep_dims", MilWriter::b(false)}});
}
Var add(MilWriter& w, const Var& x, const Var& y) { return op(w, "add", {{"x", x}, {"y", y}}); }
Var scale(MilWriter& w, const Var& x, double by) {
  return op(w, "mul", {{"x", x}, {"y", MilWriter::f(by)}});
}
// Turns an input into a scalar 0 that still depends on it. Stages add this to a result so that a
// declared input takes part in the graph without changing the numbers; the cast lets it accept
// integer inputs such as input_lengths.
Var zeroOf(MilWriter& w, const Var& x) { return scale(w, sum(w, toFloat(w, x)), 0.0); }

const auto row = Flexible::range({{1, 1}, {1, -1}});
const auto threeD = [](std::int64_t middle) {
  return Flexible::range({{1, 1}, {middle, middle}, {1, -1}});
};

void writeBert(const fs::path& folder, std::int64_t t, std::int64_t extra) {
  MilWriter w;
  auto tokens = toFloat(w, w.input("tokens", DataType::int32, {1, t}));
  auto mask = toFloat(w, w.input("attention_mask", DataType::int32, {1, t}));
  w.output("a_hidden", reshape(w, add(w, tokens, mask), {1, t, 1}, f32));
  auto dEn = reshape(w, tokens, {1, 1, t}, f32);
  // Widens d_en alone: t = 57 and extra = 1 give [1, 1, 58] while a_hidden keeps 57 positions. The
  // guard avoids a constant with an empty axis.
  if (extra > 0)
    dEn = concat(w, {dEn, w.constant(std::vector<float>(extra, 0.0f), {1, 1, extra})}, 2, f32);
  w.output("b_d_en", dEn);
  w.write(folder);
}

void writeSampler(const fs::path& folder, std::int64_t t) {
  MilWriter w;
  auto noise = w.input("noise_init", DataType::float32, {1, 1, 256});
  auto aux = w.input("noises_aux", DataType::float32, {4, 1, 1, 256});
  auto embedding = w.input("embedding", DataType::float32, {1, t, 1});
  auto features = w.input("features", DataType::float32, {1, 256});
  auto sampled = add(w, add(w, reshape(w, noise, {1, 256}, f32), features),
                     add(w, sum(w, embedding), zeroOf(w, aux)));
  w.output("s_pred", sampled);
  w.write(folder);
}

}  // namespace

void writeChain(const fs::path& engine, const Chain& chain, const std::vector<int>& buckets) {
  {
    MilWriter w;
    auto tokens = toFloat(w, w.input(chain.textEncoderInput, DataType::int32, {1, 1}, row));
    auto lengths = w.input("input_lengths", DataType::int32, {1});
    auto mask = w.input("text_mask", DataType::float32, {1, 1}, row);
    // Axis 1 is inserted to turn [1, N] into [1, 1, N], which gives the concat below a row axis to
    // stack on: ids 5, 0, 7 become rows 5, 0, 7 and 50, 0, 70.
    auto ids = add(w, op(w, "expand_dims", {{"x", tokens}, {"axes", MilWriter::ints({1})}}),
                   add(w, zeroOf(w, lengths), zeroOf(w, mask)));
    auto features = concat(w, {ids, scale(w, ids, 10.0)}, 1, f32);
    if (chain.featuresExtraColumn)
      features = concat(w, {features, w.constant({0, 0}, {1, 2, 1})}, 2, f32);
    w.output("features", features);
    w.write(engine / "text_encoder_fp16.mlmodelc");
  }
  writeBert(engine / "bert_fp16.mlmodelc", 57, chain.dEnExtra);
  writeSampler(engine / "fused_diffusion_sampler_fp16.mlmodelc", 57);
  for (int t : buckets) {
    writeBert(engine / ("bert_fp16_t" + std::to_string(t) + ".mlmodelc"), t, chain.dEnExtra);
    writeSampler(engine / ("fused_diffusion_sampler_fp16_t" + std::to_string(t) + ".mlmodelc"), t);
  }
  {
    MilWriter w;
    auto mel = w.input("mel", DataType::float32, {1, 1, 80, 1},
                       Flexible::range({{1, 1}, {1, 1}, {80, 80}, {1, -1}}));
    auto mean = op(w, "reduce_mean", {{"x", mel}, {"keep_dims", MilWriter::b(false)}});
    std::vector<float> ramp(static_cast<std::size_t>(chain.styleValues));
    // The slope makes each position distinguishable: value 128 is 0.5 above the mean, so a slice
    // taken at the wrong offset shows up in the numbers.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 256.0f;
    w.output("style", add(w, w.constant(ramp, {1, chain.styleValues}), mean));
    w.write(engine / "ref_encoder_fp16.mlmodelc");
  }
  {
    MilWriter w;
    auto dEn = w.input("d_en", DataType::float32, {1, 1, 1}, threeD(1));
    auto s = w.input("s", DataType::float32, {1, 128});
    auto mask = w.input("text_mask", DataType::float32, {1, 1}, row);
    auto prosody = add(w, op(w, "transpose", {{"x", dEn}, {"perm", MilWriter::ints({0, 2, 1})}}),
                       add(w, zeroOf(w, s), zeroOf(w, mask)));
    auto logit = add(w, scale(w, prosody, 100.0), w.constant({-50.0f}, {1}));
    auto logits = concat(w, {logit, logit}, 2, f32);
    if (chain.logitsExtraRow) logits = concat(w, {logits, w.constant({0, 0}, {1, 1, 2})}, 1, f32);
    w.output("a_prosody", chain.prosodyExtraRow
                              ? concat(w, {prosody, w.constant({0}, {1, 1, 1})}, 1, f32)
                              : prosody);
    w.output("b_logits", logits);
    if (chain.durationOutputs > 2) w.output("c_extra", scale(w, logits, 1.0));
    w.write(engine / "duration_predictor_fp16.mlmodelc");
  }
  {
    MilWriter w;
    auto en = w.input("en", DataType::float32, {1, 1, 1}, threeD(1));
    auto s = w.input("s", DataType::float32, {1, 128});
    auto f0 = reshape(w, en, {1, -1}, f32);
    w.output("a_f0", f0);
    w.output("b_n", scale(w, f0, 0.5));
    w.output("c_har", add(w, en, sum(w, s)));
    w.write(engine / "fused_f0n_har_source.mlmodelc");
  }
  {
    MilWriter w;
    auto asr = w.input("asr", DataType::float32, {1, 2, 1}, threeD(2));
    auto f0 = w.input("f0_pred", DataType::float32, {1, 1}, row);
    auto n = w.input("n_pred", DataType::float32, {1, 1}, row);
    auto ref = w.input("ref", DataType::float32, {1, 128});
    // A size of -1 runs to the end of the axis, so row 0 is kept at full length and row 1 is
    // dropped.
    auto first = op(
        w, "slice_by_size",
        {{"x", asr}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", MilWriter::ints({1, 1, -1})}});
    auto twice = concat(w, {first, first}, 2, f32);
    auto zero = add(w, zeroOf(w, f0), add(w, zeroOf(w, n), zeroOf(w, ref)));
    // The repeats are doubled: 256 gives 512 channels, the fixed middle size that x_pre is
    // declared with in the upsampling stage.
    auto tiled =
        op(w, "tile", {{"x", twice}, {"reps", MilWriter::ints({1, chain.decoderRepeats * 2, 1})}});
    w.output("x_pre", add(w, tiled, zero));
    w.write(engine / "decoder_pre_fp16.mlmodelc");
  }
  {
    MilWriter w;
    auto x = w.input("x_pre", DataType::float32, {1, 512, 1}, threeD(512));
    auto ref = w.input("ref", DataType::float32, {1, 128});
    auto har = w.input("har_source", DataType::float32, {1, 1, 1}, threeD(1));
    auto source = add(w, reshape(w, har, {1, -1}, f32), sum(w, ref));
    // With 3 harmonic values and an x_pre of 6 time steps the result has 3 + 512 · 6 = 3075
    // samples. The harmonic part comes first, so it is what a short waveformValues keeps.
    auto waveform = concat(w, {source, reshape(w, x, {1, -1}, f32)}, 1, f32);
    if (chain.waveformValues > 0) {
      waveform = op(w, "slice_by_size",
                    {{"x", waveform},
                     {"begin", MilWriter::ints({0, 0})},
                     {"size", MilWriter::ints({1, chain.waveformValues})}});
    }
    w.output("waveform", waveform);
    w.write(engine / "decoder_upsample_fp16.mlmodelc");
  }
}

}  // namespace styletts2test
