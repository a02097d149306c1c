/*
 * Writes small Core ML programs to a folder through MilWriter, so that detector and enhancer tests
 * can run models whose answers can be worked out by hand or whose size is realistic. Each function
 * declares inputs, chains operations on the returned Var handles, names the outputs and ends with
 * one write to the folder. Recurrent state lives outside the models: a caller feeds each state
 * output back as the matching state input of the next call. The two networks with random weights
 * draw them from a generator with a fixed seed, so the order in which constants are created
 * decides their values.
 */
#include "VadTestModels.h"

#include <random>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace vadtest {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::slice;
using mlmodel::Var;

void writeSilero(const std::filesystem::path& folder, const SileroOptions& options) {
  MilWriter w;
  auto audio = w.input("audio_input", DataType::float32, {1, 4160});
  auto hidden = w.input("hidden_state", DataType::float32, {1, 128});
  auto cell = w.input("cell_state", DataType::float32, {1, 128});
  // Drops the 64 context samples, which leaves 4096, so the context can't influence the
  // probability.
  auto chunk = slice(w, audio, {0, 64}, {1, 4160});
  Var probability;
  if (options.kind == SileroKind::level) {
    // Averaging over axis 1 with the dimension kept gives shape [1, 1].
    auto mean =
        w.op("reduce_mean",
             {{"x", chunk}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}});
    // A chunk of constant 0.7 gives 0.7; one of constant -0.2 averages below zero and is raised to
    // 0.
    probability =
        w.op("clip", {{"x", mean}, {"alpha", MilWriter::f(0.0)}, {"beta", MilWriter::f(1.0)}});
  } else {
    // Squaring comes before averaging, so a tone whose samples average to zero still counts as
    // loud.
    auto energy = w.op("reduce_mean", {{"x", w.op("square", {{"x", chunk}})},
                                       {"axes", MilWriter::ints({1})},
                                       {"keep_dims", MilWriter::b(true)}});
    // The small term keeps silence from dividing zero by zero. A mean square of 0.01 gives 0.01 /
    // 0.0101, about 0.99.
    auto denominator = w.op("add", {{"x", energy}, {"y", MilWriter::f(1e-4)}});
    probability = w.op("real_div", {{"x", energy}, {"y", denominator}});
  }
  // With state fed back from zeros, the third call returns 3 in every element, which shows whether
  // a caller carried or reset the state.
  auto nextHidden = w.op("add", {{"x", hidden}, {"y", MilWriter::f(1.0)}});
  // The slice keeps the first hiddenLength elements, so the length can't exceed 128.
  if (options.hiddenLength != 128)
    nextHidden = slice(w, nextHidden, {0, 0}, {1, options.hiddenLength});
  if (options.hiddenAsFloat16) {
    // Only the element type changes. Half precision holds whole numbers exactly up to 2048, so the
    // chunk count survives the cast for that many calls.
    nextHidden = w.op("cast", {{"x", nextHidden}, {"dtype", MilWriter::s("fp16")}},
                      Out{DataType::float16, {}});
  }
  // Two runs of 64 samples fill the 128 elements of the cell state, so a test can read back which
  // context and which chunk end the model was given.
  auto nextCell =
      w.op("concat", {{"values", MilWriter::list({slice(w, audio, {0, 0}, {1, 64}),
                                                  slice(w, audio, {0, 4096}, {1, 4160})})},
                      {"axis", MilWriter::i(1)}});
  // The cell input takes part so that it is a real input of the program.
  nextCell =
      w.op("add", {{"x", nextCell}, {"y", w.op("mul", {{"x", cell}, {"y", MilWriter::f(0.0)}})}});
  // The probability and hidden-state names come from the options, while the cell-state name is
  // fixed.
  w.output(options.probabilityName, probability);
  w.output(options.hiddenName, nextHidden);
  w.output("new_cell_state", nextCell);
  w.write(folder);
}

void writeSileroSized(const std::filesystem::path& folder) {
  // The fixed seed gives the same engine sequence on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  // Captures the generator by reference, so each call continues the sequence. Adding or moving a
  // constant changes the weights of those drawn after it.
  auto random = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  MilWriter w;
  auto audio = w.input("audio_input", DataType::float32, {1, 4160});
  auto hidden = w.input("hidden_state", DataType::float32, {1, 128});
  auto cell = w.input("cell_state", DataType::float32, {1, 128});
  // Convolution wants batch, channel and time, so the samples become one channel of length 4160.
  auto x = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 1, 4160})}});
  // Front end: a learned filter bank of 128 filters of 256 samples every 128 samples, then
  // two strided convolutions, as the real detector's encoder does.
  auto fb = w.op("conv", {{"x", x},
                          {"weight", w.constant(random(128 * 256), {128, 1, 256})},
                          {"strides", MilWriter::ints({128})},
                          {"pad_type", MilWriter::s("valid")}});
  // Without padding the filter bank gives (4160 - 256) / 128 + 1 = 31 frames, rounding the
  // division down.
  fb = w.op("relu", {{"x", fb}});
  auto e1 = w.op("conv", {{"x", fb},
                          {"weight", w.constant(random(128 * 128 * 3), {128, 128, 3})},
                          {"bias", w.constant(random(128), {128})},
                          {"strides", MilWriter::ints({2})},
                          {"pad_type", MilWriter::s("same")}});
  e1 = w.op("relu", {{"x", e1}});
  // "same" padding with stride 2 halves the frame count rounding up: 31 becomes 16 in the first
  // convolution and 8 here.
  auto e2 = w.op("conv", {{"x", e1},
                          {"weight", w.constant(random(128 * 128 * 3), {128, 128, 3})},
                          {"bias", w.constant(random(128), {128})},
                          {"strides", MilWriter::ints({2})},
                          {"pad_type", MilWriter::s("same")}});
  e2 = w.op("relu", {{"x", e2}});
  // Averages away the 8 remaining frames, leaving [1, 128], so the LSTM runs a single step per
  // call.
  auto pooled =
      w.op("reduce_mean",
           {{"x", e2}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}});
  auto step = w.op("reshape", {{"x", pooled}, {"shape", MilWriter::ints({1, 1, 128})}});
  // The weight rows number 512 because the four LSTM gates of 128 units are stacked in one matrix.
  // The three results are the output, the hidden state and the cell state, in that order.
  auto outs = w.ops("lstm",
                    {{"x", step},
                     {"initial_h", hidden},
                     {"initial_c", cell},
                     {"weight_ih", w.constant(random(512 * 128), {512, 128})},
                     {"weight_hh", w.constant(random(512 * 128), {512, 128})},
                     {"bias", w.constant(random(512), {512})},
                     {"output_sequence", MilWriter::b(false)},
                     {"direction", MilWriter::s("forward")}},
                    3, Out{DataType::float32, std::nullopt});
  // Reads the new hidden state, [1, 128], down to one logit of shape [1, 1].
  auto logit = w.op("linear", {{"x", outs[1]},
                               {"weight", w.constant(random(128), {1, 128})},
                               {"bias", w.constant({0.0f}, {1})}});
  w.output("vad_output", w.op("sigmoid", {{"x", logit}}));
  w.output("new_hidden_state", outs[1]);
  w.output("new_cell_state", outs[2]);
  w.write(folder);
}

void writeSileroNetwork(const std::filesystem::path& folder) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  auto random = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  MilWriter w;
  auto audio = w.input("audio_input", DataType::float32, {1, 4160});
  auto h = w.input("hidden_state", DataType::float32, {1, 128});
  auto c = w.input("cell_state", DataType::float32, {1, 128});
  // Weights are created once, before the loop, so all eight windows share them instead of storing
  // eight copies.
  auto basis = w.constant(random(258 * 256), {258, 1, 256});
  struct Layer {
    Var weight, bias;
    std::int64_t stride;
  };
  std::vector<Layer> encoder;
  // Layer k maps channels[k] to channels[k + 1], so there is one more channel entry than strides.
  // The first layer needs 128 * 129 * 3 weights.
  const std::int64_t channels[] = {129, 128, 64, 64, 128}, strides[] = {1, 2, 2, 1};
  for (int k = 0; k < 4; ++k) {
    encoder.push_back(
        {w.constant(random(static_cast<std::size_t>(channels[k + 1] * channels[k] * 3)),
                    {channels[k + 1], channels[k], 3}),
         w.constant(random(static_cast<std::size_t>(channels[k + 1])), {channels[k + 1]}),
         strides[k]});
  }
  auto weightIh = w.constant(random(512 * 128), {512, 128});
  auto weightHh = w.constant(random(512 * 128), {512, 128});
  auto lstmBias = w.constant(random(512), {512});
  auto readout = w.constant(random(128), {1, 128, 1});
  auto readoutBias = w.constant({0.0f}, {1});
  std::vector<Var> probabilities;
  // Windows advance by 512 and overlap by 64. The last one covers 3584 to 4160, exactly the end of
  // the input.
  for (std::int64_t window = 0; window < 8; ++window) {
    auto x = slice(w, audio, {0, window * 512}, {1, window * 512 + 576});
    x = w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, 1, 576})}});
    // Padding only the right end makes 640 samples, so the transform yields (640 - 256) / 128 + 1
    // = 4 frames, the count the slices below rely on.
    x = w.op("pad",
             {{"x", x}, {"pad", MilWriter::ints({0, 64})}, {"mode", MilWriter::s("reflect")}});
    auto spectrum = w.op("conv", {{"x", x},
                                  {"weight", basis},
                                  {"strides", MilWriter::ints({128})},
                                  {"pad_type", MilWriter::s("valid")}});
    // The first 129 channels are taken as the real parts and the next 129 as the imaginary parts,
    // joined below into magnitudes.
    auto re = slice(w, spectrum, {0, 0, 0}, {1, 129, 4});
    auto im = slice(w, spectrum, {0, 129, 0}, {1, 258, 4});
    x = w.op("sqrt", {{"x", w.op("add", {{"x", w.op("mul", {{"x", re}, {"y", re}})},
                                         {"y", w.op("mul", {{"x", im}, {"y", im}})}})}});
    // With kernel 3 and padding 1, strides 1, 2, 2, 1 take the 4 frames to 4, 2, 1 and 1. The
    // reshape after the loop needs that single frame of 128 channels.
    for (const auto& layer : encoder) {
      x = w.op("conv", {{"x", x},
                        {"weight", layer.weight},
                        {"bias", layer.bias},
                        {"strides", MilWriter::ints({layer.stride})},
                        {"pad_type", MilWriter::s("custom")},
                        {"pad", MilWriter::ints({1, 1})}});
      x = w.op("relu", {{"x", x}});
    }
    auto step = w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, 1, 128})}});
    auto outs = w.ops("lstm",
                      {{"x", step},
                       {"initial_h", h},
                       {"initial_c", c},
                       {"weight_ih", weightIh},
                       {"weight_hh", weightHh},
                       {"bias", lstmBias},
                       {"output_sequence", MilWriter::b(false)},
                       {"direction", MilWriter::s("forward")}},
                      3, Out{DataType::float32, std::nullopt});
    // Rebinding h and c chains the windows: the next pass reads this state, and after the loop
    // they hold the state that is published.
    h = outs[1];
    c = outs[2];
    auto y =
        w.op("relu", {{"x", w.op("reshape", {{"x", h}, {"shape", MilWriter::ints({1, 128, 1})}})}});
    y = w.op("conv", {{"x", y}, {"weight", readout}, {"bias", readoutBias}});
    probabilities.push_back(w.op("sigmoid", {{"x", y}}));
  }
  // Each probability has shape [1, 1, 1], so joining on axis 2 gives [1, 1, 8] and the mean below
  // gives [1, 1].
  auto all =
      w.op("concat", {{"values", MilWriter::list(probabilities)}, {"axis", MilWriter::i(2)}});
  auto mean =
      w.op("reduce_mean",
           {{"x", all}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}});
  w.output("vad_output", mean);
  w.output("new_hidden_state", h);
  w.output("new_cell_state", c);
  w.write(folder);
}

void writeDelayEnhancer(const std::filesystem::path& folder, int samplesPerCall) {
  MilWriter w;
  const std::int64_t n = samplesPerCall;
  auto mic = w.input("mic", DataType::float32, {1, n});
  auto ref = w.input("ref", DataType::float32, {1, n});
  auto delay = w.input("in_delay", DataType::float32, {1, 256});
  // The old state goes in front of the new samples, n + 256 in all. The first n become the output
  // and the last 256 the next state.
  auto joined =
      w.op("concat", {{"values", MilWriter::list({delay, mic})}, {"axis", MilWriter::i(1)}});
  auto enhanced = slice(w, joined, {0, 0}, {1, n});
  // The reference takes part without changing the output.
  enhanced =
      w.op("add", {{"x", enhanced}, {"y", w.op("mul", {{"x", ref}, {"y", MilWriter::f(0.0)}})}});
  w.output("enhanced", enhanced);
  // This also holds for calls shorter than the delay: with n = 100 the new state is the last 156
  // old samples followed by the 100 new ones.
  w.output("out_delay", slice(w, joined, {0, n}, {1, n + 256}));
  w.write(folder);
}

void writeFsmnPreprocessor(const std::filesystem::path& folder, int hop,
                           const std::string& outputName) {
  MilWriter w;
  // The default length is 400, also the lower bound, since the filter below needs 400 samples for
  // its first frame.
  auto waveform = w.input("waveform", DataType::float32, {1, 400},
                          mlmodel::Flexible::range({{1, 1}, {400, -1}}));
  // Brings samples on the 16-bit integer scale to about [-1, 1]: 16384 becomes 0.5, whose square
  // is 0.25.
  auto scaled = w.op("mul", {{"x", waveform}, {"y", MilWriter::f(1.0 / 32768.0)}});
  auto x =
      w.op("expand_dims", {{"x", w.op("square", {{"x", scaled}})}, {"axes", MilWriter::ints({1})}});
  // One filter averages each 25 ms frame; the 400 features repeat it.
  auto frames =
      w.op("conv", {{"x", x},
                    {"weight", w.constant(std::vector<float>(400, 1.0f / 400.0f), {1, 1, 400})},
                    {"strides", MilWriter::ints({hop})},
                    {"pad_type", MilWriter::s("valid")}});
  // Copies the single channel 400 times; the transpose then puts frames before features. With hop
  // 160, 16000 samples give 98 frames, with hop 80 they give 196.
  frames = w.op("tile", {{"x", frames}, {"reps", MilWriter::ints({1, 400, 1})}});
  w.output(outputName, w.op("transpose", {{"x", frames}, {"perm", MilWriter::ints({0, 2, 1})}}));
  w.write(folder);
}

void writeFsmnScorer(const std::filesystem::path& folder, int bucket) {
  MilWriter w;
  auto feats = w.input("feats", DataType::float32, {1, bucket, 400},
                       mlmodel::Flexible::enumeratedShapes(
                           {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}));
  // A size of -1 runs to the end of its axis, so this keeps feature 0 of every frame. One is
  // enough because the preprocessor makes all 400 equal.
  auto first = w.op("slice_by_size", {{"x", feats},
                                      {"begin", MilWriter::ints({0, 0, 0})},
                                      {"size", MilWriter::ints({-1, -1, 1})}});
  // A mean square of 1e-5 scores about 0.90 and 1e-3 about 0.00005; the score crosses 0.2 near
  // 1.6e-4.
  auto silence = w.op("exp", {{"x", w.op("mul", {{"x", first}, {"y", MilWriter::f(-1e4)}})}});
  auto speech = w.op("sub", {{"x", MilWriter::f(1.0)}, {"y", silence}});
  // Silence must come first, as class 0. The two scores of a frame add up to 1.
  w.output("scores", w.op("concat", {{"values", MilWriter::list({silence, speech})},
                                     {"axis", MilWriter::i(2)}}));
  w.write(folder);
}

}  // namespace vadtest
