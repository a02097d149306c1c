/*
 * Builds the tiny encoder, decoder and vocoder as model programs, and computes in plain C++ what a
 * pass through them must give. writeRepository puts the models where the store looks for them, and
 * a ModelScript can rename or reshape their outputs to provoke failures. expectedSamples repeats
 * the models' formulas with constants of its own, so a change to a factor in a writer must be made
 * there too. It takes noise, time grid and Euler update from LuxTtsSolver, so errors in those have
 * to be caught by the solver's own tests.
 */
#include "LuxTtsTestModels.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Shared/Catalogue/ModelNames.h"
#include "TTS/LuxTTS/LuxTtsSolver.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace drovan::luxtts_test {

namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

// Declares the result as float32, which keeps the whole chain in the precision the expected
// samples are compared at.
Var f32(MilWriter& w, const std::string& op, const mlmodel::Args& args) {
  return w.op(op, args, Out{DataType::float32, std::nullopt});
}

Var total(MilWriter& w, const Var& x, double scale) {
  // No axes are given, so the sum runs over the whole tensor. Without kept dimensions it is a
  // scalar, which broadcasts onto any velocity shape.
  auto sum = f32(w, "reduce_sum", {{"x", x}, {"keep_dims", MilWriter::b(false)}});
  return f32(w, "mul", {{"x", sum}, {"y", MilWriter::f(scale)}});
}

void writeEncoder(const std::filesystem::path& folder, const ModelScript& script) {
  MilWriter w;
  auto tokens = w.input("tokens", DataType::int32, {1, 256});
  auto mask = w.input("padding_mask", DataType::float32, {1, 256});
  // Token ids arrive as integers and must be floats before they can be scaled by 0.1.
  auto values = f32(w, "cast", {{"x", tokens}, {"dtype", MilWriter::s("fp32")}});
  values = f32(w, "mul", {{"x", values}, {"y", MilWriter::f(0.1)}});
  // The mask is added after the scaling, so a padded slot gains a full 1.0: token 5 reads 0.5
  // unpadded and 1.5 padded.
  values = f32(w, "add", {{"x", values}, {"y", mask}});
  // Adds a third axis, [1, 256, 1], which the tile below repeats into 100 equal columns.
  values = f32(w, "expand_dims", {{"x", values}, {"axes", MilWriter::ints({2})}});
  w.output(script.embedsName,
           f32(w, "tile", {{"x", values}, {"reps", MilWriter::ints({1, 1, 100})}}));
  w.write(folder);
}

void writeDecoder(const std::filesystem::path& folder, const ModelScript& script) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 1024, 100});
  auto t = w.input("t", DataType::float32, {1});
  auto text = w.input("text_condition", DataType::float32, {1, 1024, 100});
  auto speech = w.input("speech_condition", DataType::float32, {1, 1024, 100});
  auto guidance = w.input("guidance_scale", DataType::float32, {1});
  auto mask = w.input("padding_mask", DataType::float32, {1, 1024});
  auto v = f32(w, "mul", {{"x", text}, {"y", guidance}});
  v = f32(w, "add", {{"x", v}, {"y", speech}});
  // The two sums make every element depend on the whole condition and on the number of padded
  // frames, so a wrong value anywhere in either input shifts all of the output.
  v = f32(w, "add", {{"x", v}, {"y", total(w, speech, 0.00001)}});
  v = f32(w, "add", {{"x", v}, {"y", total(w, mask, 0.001)}});
  v = f32(w, "add", {{"x", v}, {"y", t}});
  v = f32(w, "add", {{"x", v}, {"y", f32(w, "mul", {{"x", x}, {"y", MilWriter::f(0.5)}})}});
  // Cuts columns off the end, so the width can only be narrowed below 100, not raised.
  if (script.velocityWidth != 100) {
    v = f32(w, "slice_by_size",
            {{"x", v},
             {"begin", MilWriter::ints({0, 0, 0})},
             {"size", MilWriter::ints({1, 1024, script.velocityWidth})}});
  }
  w.output("v", v);
  w.write(folder);
}

void writeVocoder(const std::filesystem::path& folder, std::int64_t bucket,
                  const ModelScript& script) {
  MilWriter w;
  auto mel = w.input("mel", DataType::float32, {1, 100, bucket});
  // Frames go before bands so that the reshape below lays out all samples of one frame next to
  // each other. Six copies of the 100 bands give 600 columns, which is why samplesPerFrame may not
  // exceed 600.
  auto frames = f32(w, "transpose", {{"x", mel}, {"perm", MilWriter::ints({0, 2, 1})}});
  frames = f32(w, "tile", {{"x", frames}, {"reps", MilWriter::ints({1, 1, 6})}});
  frames = f32(w, "slice_by_size",
               {{"x", frames},
                {"begin", MilWriter::ints({0, 0, 0})},
                {"size", MilWriter::ints({1, bucket, script.samplesPerFrame})}});
  frames = f32(w, "reshape",
               {{"x", frames},
                {"shape", script.flatAudio ? MilWriter::ints({-1}) : MilWriter::ints({1, -1})}});
  w.output(script.audioName, f32(w, "mul", {{"x", frames}, {"y", MilWriter::f(0.02)}}));
  w.write(folder);
}

}  // namespace

void writeRepository(const std::filesystem::path& repo, const ModelScript& script,
                     const std::string& tokens) {
  // Must be the same variant the store is opened with, or it looks for other file names.
  const std::string variant = ModelNames::LuxTts::gpuVariant;
  writeEncoder(repo / ModelNames::LuxTts::textEncoderFile(variant), script);
  writeDecoder(repo / ModelNames::LuxTts::fmDecoderFile(variant), script);
  writeVocoder(repo / ModelNames::LuxTts::vocoder282File, 282, script);
  writeVocoder(repo / ModelNames::LuxTts::vocoder555File, 555, script);
  foundation::FileManager::writeFile(repo / ModelNames::LuxTts::tokensFile, tokens);
  foundation::FileManager::writeFile(repo / ModelNames::LuxTts::configFile, "{}");
}

std::vector<float> expectedSamples(const ExpectedPass& pass, std::size_t count) {
  const std::int64_t P = pass.promptFrames;
  const std::int64_t G = pass.generatedFrames;
  const std::int64_t F = P + G;
  const auto T = static_cast<std::int64_t>(pass.ids.size());
  // The draw covers prompt and generated frames together, so generated frame j reads its noise at
  // frame P + j and not at j.
  const auto noise = LuxTtsSolver::gaussianNoise(pass.seed, static_cast<std::size_t>(F * 100));
  // The prompt is conditioned on 0.1 × its log-mel, hence the extra 0.1. The mask is 1 on each
  // unused frame: with F = 282 it adds 0.001 × 742 = 0.742.
  const double shift = 0.00001 * 0.1 * pass.promptMelSum + 0.001 * static_cast<double>(1024 - F);
  const std::int64_t perToken = F / T;
  // The generated frames' state, integrated over the grid with the decoder's velocity.
  std::vector<double> state(static_cast<std::size_t>(G * 100)), drift(state.size());
  for (std::int64_t j = 0; j < G; ++j) {
    const std::int64_t f = P + j;
    // With 282 frames and 30 tokens perToken is 9, so frame 94 belongs to row 10, the first text
    // id after ten prompt ids. Frames 270 to 281 fall on the pad row, which reads 1.0.
    const std::int64_t row = f < perToken * T ? f / perToken : T;
    const double embedding =
        row < T ? 0.1 * static_cast<double>(pass.ids[static_cast<std::size_t>(row)]) : 1.0;
    for (std::int64_t m = 0; m < 100; ++m) {
      const auto at = static_cast<std::size_t>(j * 100 + m);
      state[at] = noise[static_cast<std::size_t>(f * 100 + m)];
      // 3.0 is the guidance scale on the text condition. The speech condition itself is zero on
      // generated frames and enters only through its sum in `shift`.
      drift[at] = 3.0 * embedding + shift;
    }
  }
  const auto grid = LuxTtsSolver::timeSteps(4, 0.5);
  for (std::size_t k = 0; k + 1 < grid.size(); ++k) {
    std::vector<double> velocity(state.size());
    // An element's velocity depends on no other element of the state, so the prompt frames need
    // not be followed.
    for (std::size_t i = 0; i < state.size(); ++i)
      velocity[i] = 0.5 * state[i] + drift[i] + grid[k];
    // The flag is set when k + 1 is the last grid point, k = 3 for five points.
    state = LuxTtsSolver::anchorEulerUpdate(state, velocity, grid[k], grid[k + 1],
                                            k + 2 == grid.size());
  }
  std::vector<float> out(count);
  const auto spf = static_cast<std::size_t>(pass.samplesPerFrame);
  for (std::size_t i = 0; i < count; ++i) {
    const auto j = static_cast<std::int64_t>(i / spf);
    const auto m = static_cast<std::int64_t>(i % spf % 100);
    // Frames past the generated ones render the vocoder's silent filler.
    const double value = j < G ? 0.2 * state[static_cast<std::size_t>(j * 100 + m)]
                               : 0.02 * static_cast<double>(-16.118095f);
    // Clamped here, before the caller applies any loudness factor.
    out[i] = static_cast<float>(std::clamp(value, -1.0, 1.0));
  }
  return out;
}

// Exceptions of other types pass through to the test. The returned notInitialized is a
// placeholder, so the added failure is what tells a missing throw from a real one.
LuxTtsError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const LuxTtsError& error) {
    return error;
  }
  ADD_FAILURE() << "no LuxTtsError";
  return LuxTtsError::notInitialized();
}

}  // namespace drovan::luxtts_test
