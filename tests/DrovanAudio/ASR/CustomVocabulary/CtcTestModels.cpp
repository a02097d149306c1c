/*
 * Writes a small CTC bundle with predictable output, and audio to run through it.
 * writeCtcTestBundle passes the same options to both model writers, which matters because the
 * features of the first are the input of the second and melRank4 sets their shape on both sides.
 * The options vary names, ranks and number types while the arithmetic stays the same, so a reader
 * of the bundle should find the same tokens in each supported layout.
 */
#include "CtcTestModels.h"

#include <cmath>
#include <fstream>

#include "mlmodel/MilWriter.h"

namespace drovan::testing {
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

// Each frame's value is the mean of its squared samples. A frame filled with a tone of amplitude
// 0.5 gives about 0.125, and silence gives 0.
void writeMel(const std::filesystem::path& bundle, const CtcTestModelOptions& options) {
  MilWriter w;
  auto audio =
      w.input("audio", options.float16Audio ? DataType::float16 : DataType::float32, {1, 240000});
  auto length = w.input("audio_length", DataType::int32, {1});
  Var x = audio;
  if (options.float16Audio) {
    x = w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}}, Out{DataType::float32, {}});
  }
  // The pairs are before and after for each axis, so 640 zeros go behind the samples. 240000 + 640
  // = 240640 = 188 * 1280; without them the reshape below would not come out even.
  x = w.op("pad", {{"x", x},
                   {"pad", MilWriter::ints({0, 0, 0, 640})},
                   {"mode", MilWriter::s("constant")},
                   {"constant_val", MilWriter::f(0.0)}});
  x = w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, 188, 1280})}});
  auto energy = w.op("reduce_mean", {{"x", w.op("square", {{"x", x}})},
                                     {"axes", MilWriter::ints({2})},
                                     {"keep_dims", MilWriter::b(false)}});
  auto features =
      w.op("reshape",
           {{"x", energy},
            {"shape", MilWriter::ints(options.melRank4 ? std::vector<std::int64_t>{1, 1, 188, 1}
                                                       : std::vector<std::int64_t>{1, 1, 188})}});
  w.output(options.melFeatureName, features);
  if (options.melLengthOutput) {
    // 188 frames; a rank-4 front end claims 5 to show that its shape wins.
    auto frames = w.op("add", {{"x", w.op("mul", {{"x", length}, {"y", MilWriter::i(0)}})},
                               {"y", MilWriter::i(options.melRank4 ? 5 : 188)}});
    w.output("mel_length", frames);
  }
  w.write(bundle);
}

// Works in the layout [1, 188, 4], with classes on the last axis, and changes rank and type only
// at the end.
void writeEncoder(const std::filesystem::path& bundle, const CtcTestModelOptions& options) {
  MilWriter w;
  auto features = w.input("melspectrogram_features", DataType::float32,
                          options.melRank4 ? std::vector<std::int64_t>{1, 1, 188, 1}
                                           : std::vector<std::int64_t>{1, 1, 188});
  auto melLength = w.input("mel_length", DataType::int32, {1});
  w.input("input_1", DataType::float16, {1, 1, 1, 1});
  auto energy = w.op("reshape", {{"x", features}, {"shape", MilWriter::ints({1, 188, 1})}});
  // Multiplying by 0 gives a constant with the frame axis of the energy, as the concat below needs
  // parts of equal length.
  auto zero = w.op("mul", {{"x", energy}, {"y", MilWriter::f(0.0)}});
  // A frame count other than 188 pushes the token far down, so a wrong count shows.
  auto shift = w.op("cast",
                    {{"x", w.op("sub", {{"x", melLength}, {"y", MilWriter::i(188)}})},
                     {"dtype", MilWriter::s("fp32")}},
                    Out{DataType::float32, {}});
  // A full tone frame gives 0.125 * 80 = 10 and beats the blank's 2; about a fifth of a frame of
  // tone is enough to reach 2. With a "mel_length" of 5 the shift is 5 - 188 = -183, so the same
  // frame falls to -173 and reads as blank.
  auto token =
      w.op("add", {{"x", w.op("mul", {{"x", energy}, {"y", MilWriter::f(80.0)}})}, {"y", shift}});
  auto blank = w.op("add", {{"x", zero}, {"y", MilWriter::f(2.0)}});
  // The order of the list sets the ids: the token is class 1 and the blank class 3.
  auto logits = w.op("concat", {{"values", MilWriter::list({zero, token, zero, blank})},
                                {"axis", MilWriter::i(2)},
                                {"interleave", MilWriter::b(false)}});
  // Must come before the layout changes, since axis 2 holds the classes only up to here.
  if (options.softmaxOutput) {
    logits = w.op("softmax", {{"x", logits}, {"axis", MilWriter::i(2)}});
  }
  switch (options.ctcRank) {
    case 2:
      logits = w.op("reshape", {{"x", logits}, {"shape", MilWriter::ints({188, 4})}});
      break;
    case 4:
      // The axes are swapped first because a reshape keeps the order of the values; alone it would
      // mix frames and classes. The ranks 2 and 5 keep frames before classes and need no swap.
      logits = w.op("transpose", {{"x", logits}, {"perm", MilWriter::ints({0, 2, 1})}});
      logits = w.op("reshape", {{"x", logits}, {"shape", MilWriter::ints({1, 4, 1, 188})}});
      break;
    case 5:
      logits = w.op("reshape", {{"x", logits}, {"shape", MilWriter::ints({1, 1, 188, 4, 1})}});
      break;
    default:
      break;
  }
  if (options.float16Output) {
    logits =
        w.op("cast", {{"x", logits}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, {}});
  }
  // omitCtcOutput wins over softmaxOutput, so the name is then neither of the two CTC names.
  const std::string name = options.omitCtcOutput   ? "other_output"
                           : options.softmaxOutput ? "ctc_head_output"
                                                   : "ctc_head_raw_output";
  w.output(name, logits);
  w.write(bundle);
}

}  // namespace

// The encoder has four classes whatever vocabularySize is; only 3 makes the vocabulary's size
// equal to its blank id. A size of 0 writes an empty object.
void writeCtcTestBundle(const std::filesystem::path& folder, const CtcTestModelOptions& options,
                        int vocabularySize) {
  std::filesystem::create_directories(folder);
  writeMel(folder / "MelSpectrogram.mlmodelc", options);
  writeEncoder(folder / "AudioEncoder.mlmodelc", options);
  std::string vocabulary = "{";
  for (int id = 0; id < vocabularySize; ++id) {
    if (id > 0) vocabulary += ", ";
    vocabulary += "\"" + std::to_string(id) + "\": \"\u2581t" + std::to_string(id) + "\"";
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // the function returns.
  std::ofstream(folder / "vocab.json") << vocabulary << "}";
}

std::vector<float> toneBursts(std::int64_t samples,
                              const std::vector<std::pair<double, double>>& bursts) {
  std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
  for (const auto& [start, end] : bursts) {
    const auto first = static_cast<std::int64_t>(start * 16000);
    // A burst that runs past the end is cut: with 16000 samples, the burst 0.5 to 2.0 fills 8000
    // to 15999.
    const auto last = std::min<std::int64_t>(samples, static_cast<std::int64_t>(end * 16000));
    for (std::int64_t i = first; i < last; ++i) {
      // The phase follows the position in the whole audio, so overlapping bursts write the same
      // values and do not add up.
      audio[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
  }
  return audio;
}

}  // namespace drovan::testing
