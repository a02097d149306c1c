/*
 * Writes small MIL programs whose outputs are plain arithmetic on their inputs, so a test can work
 * out the expected values by hand. Each writer declares its inputs, chains float32 ops on one
 * MilWriter, casts only the outputs to the scripted type and then writes the folder. The folder
 * writer passes one channel count to the encoder and to each bucket model, which keeps their
 * latent shapes in step.
 */
#include "BrennicTestModels.h"

#include <string>

#include "Shared/Catalogue/ModelNames.h"

namespace drovan::brennic_test {

namespace {

using mlmodel::castTo;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

constexpr std::int64_t kTokens = 512;

Var f32(MilWriter& w, const std::string& op, const mlmodel::Args& args) {
  return w.op(op, args, Out{DataType::float32, std::nullopt});
}

}  // namespace

void writeEncoder(const std::filesystem::path& folder, std::int64_t channels,
                  const EncoderScript& script) {
  MilWriter w;
  auto tokens = w.input("tokens", DataType::int32, {1, kTokens});
  auto mask = w.input("x_mask", DataType::float32, {1, 1, kTokens});
  auto values = w.op("cast", {{"x", tokens}, {"dtype", MilWriter::s("fp32")}},
                     Out{DataType::float32, std::vector<std::int64_t>{1, kTokens}});
  // The extra axis lets the {1, channels, 1} offsets broadcast against the tokens, giving {1,
  // channels, 512}.
  auto row = f32(w, "reshape", {{"x", values}, {"shape", MilWriter::ints({1, 1, kTokens})}});

  std::vector<float> steps(static_cast<std::size_t>(channels));
  for (std::int64_t k = 0; k < channels; ++k)
    steps[static_cast<std::size_t>(k)] = static_cast<float>(k) * script.channelStep;
  auto scaled = f32(w, "mul", {{"x", row}, {"y", MilWriter::f(script.meanScale)}});
  auto mean = f32(w, "add", {{"x", scaled}, {"y", w.constant(steps, {1, channels, 1})}});
  // Masking comes after the channel offset is added, so a position with mask 0 is 0 in each
  // channel.
  mean = f32(w, "mul", {{"x", mean}, {"y", mask}});
  // Multiplying by zero keeps only the shape of the mean; the sum is then the same log deviation
  // at each position, masked ones included.
  auto deviation = f32(w, "add",
                       {{"x", f32(w, "mul", {{"x", mean}, {"y", MilWriter::f(0.0)}})},
                        {"y", MilWriter::f(script.logDeviation)}});
  if (script.priorPositions != kTokens) {
    const auto size = MilWriter::ints({1, channels, script.priorPositions});
    mean = f32(w, "slice_by_size",
               {{"x", mean}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", size}});
    deviation = f32(w, "slice_by_size",
                    {{"x", deviation}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", size}});
  }

  Var logw;
  if (script.fixedLogw) {
    // The length comes from the list, so a script can give a duration output that doesn't cover
    // 512 tokens.
    const auto count = static_cast<std::int64_t>(script.fixedLogw->size());
    logw = w.blobConstant(*script.fixedLogw, {1, count});
  } else {
    // The mask plays no part here: with the defaults, token 1 gives log(0.98), about -0.02, and
    // token 0 gives negative infinity.
    auto linear = f32(w, "mul", {{"x", values}, {"y", MilWriter::f(script.durationScale)}});
    linear = f32(w, "add", {{"x", linear}, {"y", MilWriter::f(script.durationBias)}});
    logw = f32(w, "log", {{"x", linear}});
  }
  w.output("m_p", castTo(w, mean, script.outputType));
  w.output("logs_p", castTo(w, deviation, script.outputType));
  w.output("logw", castTo(w, logw, script.outputType));
  w.write(folder);
}

void writeSynthesizer(const std::filesystem::path& folder, std::int64_t channels,
                      std::int64_t bucket, const SynthesizerScript& script) {
  MilWriter w;
  auto latent = w.input("z_p", DataType::float32, {1, channels, bucket});
  auto mask = w.input("y_mask", DataType::float32, {1, 1, bucket});
  auto scaled = f32(w, "mul", {{"x", latent}, {"y", MilWriter::f(script.gain)}});
  auto halfMask = f32(w, "mul", {{"x", mask}, {"y", MilWriter::f(0.5)}});
  auto sum = f32(w, "add", {{"x", scaled}, {"y", halfMask}});
  // Flattening runs channel after channel, so 2 channels, 4 frames and 3 repeats end as 24
  // samples.
  auto flat = f32(w, "reshape", {{"x", sum}, {"shape", MilWriter::ints({1, -1})}});
  auto audio = f32(w, "tile", {{"x", flat}, {"reps", MilWriter::ints({1, script.repeats})}});
  w.output("audio", castTo(w, audio, script.outputType));
  w.write(folder);
}

void writeVariantFolder(const std::filesystem::path& folder, std::int64_t channels,
                        const EncoderScript& encoder, const SynthesizerScript& synthesizer) {
  writeEncoder(folder / ModelNames::Brennic::encoderFile, channels, encoder);
  for (int bucket : ModelNames::Brennic::frameBuckets)
    writeSynthesizer(folder / ModelNames::Brennic::synthesizerFile(bucket), channels, bucket,
                     synthesizer);
}

}  // namespace drovan::brennic_test
