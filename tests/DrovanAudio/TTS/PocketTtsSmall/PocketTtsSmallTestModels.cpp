/*
 * Builds the Core ML bundles of the test pack operation by operation with MilWriter, using
 * arithmetic so simple that the outputs reveal the inputs and states they came from. The state
 * model has three functions that declare the same states: prefill changes the first layer's
 * caches, generate returns a latent and an end-of-speech logit, and generate_decode adds audio and
 * advances the Mimi buffer. The separate Mimi decoder keeps no state, so its progress from frame
 * to frame lies in the inputs passed back to it.
 */
#include "PocketTtsSmallTestModels.h"

#include <string>

#include "PocketTtsSmallTestPack.h"
#include "mlmodel/MilWriter.h"

namespace smalltest {
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

// Casts an output to float16 on request; otherwise v itself is returned and no operation is added.
// shape has to be that of v, as a cast does not reshape.
Var asType(MilWriter& w, const Var& v, bool float16, const Shape& shape) {
  if (!float16) return v;
  return w.op("cast", {{"x", v}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, shape});
}

// Cuts [1, n] down to its first element as [1, 1], so that it can join a concat along axis 1. The
// end index is exclusive. The result is declared float32, so v must be float32 too.
Var firstColumn(MilWriter& w, const Var& v) {
  return w.op("slice_by_index",
              {{"x", v}, {"begin", MilWriter::ints({0, 0})}, {"end", MilWriter::ints({1, 1})}},
              Out{DataType::float32, Shape{1, 1}});
}

struct States {
  std::vector<Var> caches;  // k0, v0, k1, v1, …
  Var mimi;
};

// Called once in each function with the same options, since the functions share a buffer through
// matching name, type and shape. mimi_kv is float16 whatever float16Cache says.
States declareStates(MilWriter& w, const StateModelOptions& options) {
  States states;
  const auto type = options.float16Cache ? DataType::float16 : DataType::float32;
  for (int i = 0; i < options.layers; ++i) {
    states.caches.push_back(
        w.state("k_cache" + std::to_string(i), type, {1, options.cachePositions, 1, 2}));
    states.caches.push_back(
        w.state("v_cache" + std::to_string(i), type, {1, options.cachePositions, 1, 2}));
  }
  states.mimi = w.state("mimi_kv", DataType::float16, {1, 4});
  return states;
}

// latent_final and is_eos; returns the noise input for further use.
void generateOutputs(MilWriter& w, const StateModelOptions& options) {
  auto sequence = w.input("sequence", DataType::float32, {1, 1, 3});
  auto noise = w.input("latent_init", DataType::float32, {1, 3});
  auto position = w.input("position", DataType::float32, {1});
  auto flat = w.op("reshape", {{"x", sequence}, {"shape", MilWriter::ints({1, 3})}},
                   Out{DataType::float32, Shape{1, 3}});
  auto latent = w.op("add", {{"x", flat}, {"y", noise}}, Out{DataType::float32, Shape{1, 3}});
  auto eos = w.op("sub", {{"x", position}, {"y", MilWriter::f(options.eosAtPosition)}},
                  Out{DataType::float32, Shape{1}});
  if (options.eosFromSequence) {
    latent =
        w.op("add", {{"x", latent}, {"y", MilWriter::f(1.0)}}, Out{DataType::float32, Shape{1, 3}});
    // Taken from the incoming sequence, not from the latent raised above. With a first element of
    // 0.5 and latent_final fed back as the next sequence, the logits run 0.5, 1.5, 2.5; from the
    // raised latent they would start at 1.5.
    eos = w.op("reshape", {{"x", firstColumn(w, flat)}, {"shape", MilWriter::ints({1})}},
               Out{DataType::float32, Shape{1}});
  }
  w.output("latent_final", asType(w, latent, options.float16Outputs, {1, 3}), Shape{1, 3});
  w.output("is_eos", asType(w, eos, options.float16Outputs, {1}), Shape{1});
}

}  // namespace

void writeStateModel(const std::filesystem::path& bundle, const StateModelOptions& options) {
  MilWriter w;
  const Shape cache{1, options.cachePositions, 1, 2};
  const auto cacheType = options.float16Cache ? DataType::float16 : DataType::float32;
  const std::string cacheName = options.float16Cache ? "fp16" : "fp32";
  w.function("prefill");
  {
    auto states = declareStates(w, options);
    auto conditioning = w.input("conditioning", DataType::float32, {1, 4, 4});
    auto valid = w.input("valid_len", DataType::float32, {1});
    auto position = w.input("position", DataType::float32, {1});
    // Doubling before adding makes the result depend on the order of calls: from zero, valid
    // lengths 4 then 1 give 2 · 4 + 1 = 9, but 1 then 4 give 6. Only layer 0 is written; the other
    // layers' caches stay unchanged.
    auto keys = w.op("read_state", {{"input", states.caches[0]}}, Out{cacheType, cache});
    auto doubled = w.op("add", {{"x", keys}, {"y", keys}}, Out{cacheType, cache});
    auto validCast =
        w.op("cast", {{"x", valid}, {"dtype", MilWriter::s(cacheName)}}, Out{cacheType, Shape{1}});
    w.op("coreml_update_state",
         {{"state", states.caches[0]},
          {"value", w.op("add", {{"x", doubled}, {"y", validCast}}, Out{cacheType, cache})}},
         Out{cacheType, cache});
    auto values = w.op("read_state", {{"input", states.caches[1]}}, Out{cacheType, cache});
    auto total = w.op("reduce_sum", {{"x", conditioning}, {"keep_dims", MilWriter::b(false)}},
                      Out{DataType::float32, Shape{}});
    auto totalCast =
        w.op("cast", {{"x", total}, {"dtype", MilWriter::s(cacheName)}}, Out{cacheType, Shape{}});
    w.op("coreml_update_state",
         {{"state", states.caches[1]},
          {"value", w.op("add", {{"x", values}, {"y", totalCast}}, Out{cacheType, cache})}},
         Out{cacheType, cache});
    if (options.newPosition) {
      // The extra 1000 tells the model's answer from a position counted by the caller: position 3
      // with 2 valid rows gives 1005, not 5.
      auto moved = w.op("add", {{"x", position}, {"y", valid}});
      w.output("new_position", w.op("add", {{"x", moved}, {"y", MilWriter::f(1000.0)}}), Shape{1});
    } else {
      w.output("seen", valid, Shape{1});
    }
  }
  w.function("generate");
  {
    // The states are declared though no operation here touches them, so that this function has the
    // same set as the other two.
    declareStates(w, options);
    generateOutputs(w, options);
  }
  w.function("generate_decode");
  {
    auto states = declareStates(w, options);
    generateOutputs(w, options);
    auto phase = w.input("phase", DataType::float32, {1, 4});
    auto convA = w.input("conv_a", DataType::float32, {1, 3});
    auto convB = w.input("conv_b", DataType::float32, {1, 2});
    auto mimi = w.op("read_state", {{"input", states.mimi}}, Out{DataType::float16, Shape{1, 4}});
    auto mimiFloat = w.op("cast", {{"x", mimi}, {"dtype", MilWriter::s("fp32")}},
                          Out{DataType::float32, Shape{1, 4}});
    // The audio uses the value read before this update, so the first call on a zeroed buffer shows
    // 0 and the second shows 1.
    w.op("coreml_update_state",
         {{"state", states.mimi},
          {"value", w.op("add", {{"x", mimi}, {"y", MilWriter::f(1.0)}},
                         Out{DataType::float16, Shape{1, 4}})}},
         Out{DataType::float16, Shape{1, 4}});
    // These make 4 + 2 + 1 + 1 = 8 samples. Longer frames are padded with zeros up to
    // audioSamples, and shorter ones keep the front: 6 samples would be the phase and conv_b.
    std::vector<Var> parts{phase, convB, firstColumn(w, convA), firstColumn(w, mimiFloat)};
    const auto samples = options.audioSamples;
    if (samples > 8)
      parts.push_back(w.constant(std::vector<float>(samples - 8, 0.0f), {1, samples - 8}));
    const auto kept = std::min<std::int64_t>(samples, 8);
    auto audio = w.op("concat", {{"values", MilWriter::list(parts)}, {"axis", MilWriter::i(1)}},
                      Out{DataType::float32, Shape{1, std::max<std::int64_t>(samples, 8)}});
    if (samples < 8) {
      audio = w.op(
          "slice_by_index",
          {{"x", audio}, {"begin", MilWriter::ints({0, 0})}, {"end", MilWriter::ints({1, kept})}},
          Out{DataType::float32, Shape{1, kept}});
    }
    auto shaped = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 1, samples})}},
                       Out{DataType::float32, Shape{1, 1, samples}});
    w.output("audio", asType(w, shaped, options.float16Outputs, {1, 1, samples}),
             Shape{1, 1, samples});
    // conv_a grows by 1 and conv_b by 2 per call, so buffers that are mixed up or not passed on
    // show in the audio.
    w.output("conv_a_out",
             asType(w, w.op("add", {{"x", convA}, {"y", MilWriter::f(1.0)}}),
                    options.float16Outputs, {1, 3}),
             Shape{1, 3});
    w.output("conv_b_out",
             asType(w, w.op("add", {{"x", convB}, {"y", MilWriter::f(2.0)}}),
                    options.float16Outputs, {1, 2}),
             Shape{1, 2});
  }
  w.write(bundle);
}

void writeMimiDecoder(const std::filesystem::path& bundle, const DecoderOptions& options) {
  MilWriter w;
  auto latent = w.input("latent", DataType::float32, {1, options.latentWidth});
  auto phase = w.input("phase", DataType::float32, {1, 4});
  auto convA = w.input("conv_a", DataType::float32, {1, 3});
  // Four phase values, the latent and one conv_a element make 5 + latentWidth samples, which is 8
  // at the default width and matches frame_size in arch.json.
  auto audio = w.op("concat",
                    {{"values", MilWriter::list({phase, latent, firstColumn(w, convA)})},
                     {"axis", MilWriter::i(1)}},
                    Out{DataType::float32, Shape{1, 5 + options.latentWidth}});
  auto shaped =
      w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 1, 5 + options.latentWidth})}},
           Out{DataType::float32, Shape{1, 1, 5 + options.latentWidth}});
  w.output("audio", asType(w, shaped, options.float16Outputs, {1, 1, 5 + options.latentWidth}),
           Shape{1, 1, 5 + options.latentWidth});
  if (options.withConvOutput) {
    w.output("conv_a_out",
             asType(w, w.op("add", {{"x", convA}, {"y", MilWriter::f(1.0)}}),
                    options.float16Outputs, {1, 3}),
             Shape{1, 3});
  }
  w.write(bundle);
}

// options reaches the state model only. The constants and the Mimi decoder keep their defaults, so
// a size changed in options has no counterpart there.
void writePack(const std::filesystem::path& pack, const StateModelOptions& options) {
  writeConstants(pack);
  writeStateModel(pack / "pocket_state.mlmodelc", options);
  writeMimiDecoder(pack / "mimi_decoder.mlmodelc");
}

}  // namespace smalltest
