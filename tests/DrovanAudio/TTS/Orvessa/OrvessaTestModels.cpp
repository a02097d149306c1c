#include "OrvessaTestModels.h"

#include "Shared/Catalogue/ModelNames.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace drovan::orvessa_test {

namespace {

using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

// Adds one operation with a float32 result and leaves its shape unstated, which suits the flexible
// lengths used here.
Var f32(MilWriter& w, const std::string& op, const mlmodel::Args& args) {
  return w.op(op, args, Out{DataType::float32, std::nullopt});
}

Var voiceValue(MilWriter& w, const Var& voice) {
  return w.op("cast", {{"x", voice}, {"dtype", MilWriter::s("fp32")}},
              Out{DataType::float32, std::vector<std::int64_t>{1}});
}

void writeText(const std::filesystem::path& folder, const Script& script) {
  MilWriter w;
  // One row of tokens whose length may be anything from 1 upwards; the 3 is just the default.
  auto ids = w.input("input_ids", DataType::int32, {1, 3}, Flexible::range({{1, 1}, {1, -1}}));
  auto values = f32(w, "cast", {{"x", ids}, {"dtype", MilWriter::s("fp32")}});
  // The duration is id * durationScale + durationBias, plus voice * voiceDuration when there is a
  // voice. With a scale of 0.5 and no bias, id 4 gives 2.
  auto duration = f32(w, "mul", {{"x", values}, {"y", MilWriter::f(script.durationScale)}});
  duration = f32(w, "add", {{"x", duration}, {"y", MilWriter::f(script.durationBias)}});
  if (script.voice) {
    auto voice = voiceValue(w, w.input("voice", DataType::int32, {1}));
    auto extra = f32(w, "mul", {{"x", voice}, {"y", MilWriter::f(script.voiceDuration)}});
    duration = f32(w, "add", {{"x", duration}, {"y", extra}});
  }
  // The ids become shape [1, 1, tokens] and are repeated down 224 and 512 rows, so every column
  // holds its token's id.
  auto row = f32(w, "expand_dims", {{"x", values}, {"axes", MilWriter::ints({1})}});
  w.output("duration", duration);
  w.output("d", f32(w, "tile", {{"x", row}, {"reps", MilWriter::ints({1, 224, 1})}}));
  w.output("asr_tok", f32(w, "tile", {{"x", row}, {"reps", MilWriter::ints({1, 512, 1})}}));
  w.write(folder);
}

void writeAcoustic(const std::filesystem::path& folder, const Script& script) {
  MilWriter w;
  auto en =
      w.input("en", DataType::float32, {1, 224, 1}, Flexible::range({{1, 1}, {224, 224}, {1, -1}}));
  auto asr = w.input("asr", DataType::float32, {1, 512, 1},
                     Flexible::range({{1, 1}, {512, 512}, {1, -1}}));
  auto noise =
      w.input("noise", DataType::float32, {1, 1, 600}, Flexible::range({{1, 1}, {1, 1}, {1, -1}}));
  // All 224 rows of a column hold the same id, so their mean is that id again.
  auto frames = f32(w, "reduce_mean",
                    {{"x", en}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}});
  // The extra last axis keeps the 600 copies of a frame together. After the reshape, frames 4 and
  // 5 read as 600 fours followed by 600 fives; tiling along the frame axis would alternate them.
  frames = f32(w, "expand_dims", {{"x", frames}, {"axes", MilWriter::ints({3})}});
  frames = f32(w, "tile", {{"x", frames}, {"reps", MilWriter::ints({1, 1, 1, 600})}});
  frames = f32(w, "reshape", {{"x", frames}, {"shape", MilWriter::ints({1, -1})}});
  // Multiplied by zero and added to the audio, this makes asr a working input of the model without
  // changing the samples.
  auto unused = f32(w, "reduce_sum", {{"x", asr}, {"keep_dims", MilWriter::b(false)}});
  unused = f32(w, "mul", {{"x", unused}, {"y", MilWriter::f(0.0)}});
  auto audio = f32(w, "reshape", {{"x", noise}, {"shape", MilWriter::ints({1, -1})}});
  audio = f32(w, "add", {{"x", audio}, {"y", frames}});
  audio = f32(w, "add", {{"x", audio}, {"y", unused}});
  if (script.voice) {
    auto voice = voiceValue(w, w.input("voice", DataType::int32, {1}));
    // A shift of 1000 per speaker id stands far outside the noise and the small token ids, so a
    // sample shows which speaker arrived.
    auto shift = f32(w, "mul", {{"x", voice}, {"y", MilWriter::f(1000.0)}});
    audio = f32(w, "add", {{"x", audio}, {"y", shift}});
  }
  w.output("audio", audio);
  w.write(folder);
}

}  // namespace

// Passes the same script to both writers, so the voice input is present in both models or in
// neither. An empty vocab leaves the vocabulary file out of the folder.
void writeModelFolder(const std::filesystem::path& folder, const Script& script,
                      const std::string& vocab) {
  writeText(folder / ModelNames::Orvessa::textFile, script);
  writeAcoustic(folder / ModelNames::Orvessa::acousticFile, script);
  if (!vocab.empty())
    foundation::FileManager::writeFile(folder / ModelNames::Orvessa::vocabFile, vocab);
}

}  // namespace drovan::orvessa_test
