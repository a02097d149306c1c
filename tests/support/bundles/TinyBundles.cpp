/*
 * Writes small Core ML bundles and their vocabulary files for tests. Except in the Silero bundle,
 * whose model comes from `vadtest`, the token scores or ids are constants built here, and the
 * inputs join them only through a term that is zero for ordinary values. The transcript is
 * therefore known in advance, while the lengths still follow the audio. Each writer creates its
 * folder first, then the models, then the vocabulary, whose ids must agree with the constant
 * patterns.
 */
#include "bundles/TinyBundles.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "Shared/Catalogue/ModelNames.h"
#include "VadTestModels.h"
#include "mlmodel/MilWriter.h"

namespace testsupport::bundles {

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

// Width of one feature row; it must equal the last dimension of the encoder's "speech" input,
// which is spelled out as 560 below.
constexpr int kFeatureWidth = 560;
// 60 ms of 16 kHz audio, the encoder's frame step.
constexpr int kFrameSamples = 960;
// Rows the encoder answers ahead of the audio frames; the frame pattern starts after them.
constexpr int kQueries = 4;
constexpr int kLargestBucket = 512;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// caller can open it.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

void writeSileroRepository(const fs::path& folder) {
  fs::create_directories(folder);
  vadtest::SileroOptions options;
  options.kind = vadtest::SileroKind::energy;
  vadtest::writeSilero(folder / drovan::ModelNames::VAD::sileroVadFile, options);
}

// The position in this list is the token id. Both the width of the logits and vocab.json are taken
// from it, and the encoder's frame pattern refers to ids 2 and 3, so reordering the list changes
// the transcript.
const std::vector<std::string>& senseVoiceTokens() {
  static const std::vector<std::string> tokens = {"<blank>", "<|en|>", "\u2581hello",
                                                  "\u2581world"};
  return tokens;
}

void writeSenseVoiceRepository(const fs::path& folder) {
  fs::create_directories(folder);
  {
    MilWriter w;
    // The second dimension ranges from 1 with no upper bound (-1), so a clip of any length is
    // accepted without padding.
    auto waveform = w.input("waveform", DataType::float32, {1, kFrameSamples},
                            mlmodel::Flexible::range({{1, 1}, {1, -1}}));
    auto x = w.op("expand_dims", {{"x", waveform}, {"axes", MilWriter::ints({1})}});
    // A kernel of 960 weights of 1/960 moved by 960 samples gives the mean of each frame. "valid"
    // adds no padding, so an incomplete last frame is dropped: 1920 samples give 2 frames, and so
    // do 2879.
    auto means =
        w.op("conv", {{"x", x},
                      {"weight", w.constant(std::vector<float>(kFrameSamples, 1.0f / kFrameSamples),
                                            {1, 1, kFrameSamples})},
                      {"strides", MilWriter::ints({kFrameSamples})},
                      {"pad_type", MilWriter::s("valid")},
                      {"pad", MilWriter::ints({0, 0})},
                      {"dilations", MilWriter::ints({1})},
                      {"groups", MilWriter::i(1)}});
    auto frames = w.op("transpose", {{"x", means}, {"perm", MilWriter::ints({0, 2, 1})}});
    // Adding a row of zeros broadcasts {1, frames, 1} to {1, frames, 560}: every column of a row
    // holds that frame's mean.
    auto features = w.op(
        "add", {{"x", frames},
                {"y", w.constant(std::vector<float>(kFeatureWidth, 0.0f), {1, 1, kFeatureWidth})}});
    w.output("features", features);
    w.write(folder / "SenseVoicePreprocessor.mlmodelc");
  }
  {
    const int vocab = static_cast<int>(senseVoiceTokens().size());
    // Enough rows for the largest bucket: 4 + 512 = 516. The constant has this size for the
    // smaller buckets too, so a reader has to limit itself to the rows its input length covers.
    const int rows = kQueries + kLargestBucket;
    std::vector<float> logits(static_cast<std::size_t>(rows) * vocab, 0.0f);
    const int pattern[] = {2, 0, 0, 3, 0, 0};
    for (int r = 0; r < rows; ++r) {
      // The query rows all choose id 1. Row 4 is the first audio frame and takes pattern[0] = 2,
      // row 7 takes pattern[3] = 3, and row 10 starts the pattern again.
      const int id = r < kQueries ? 1 : pattern[(r - kQueries) % 6];
      // One score of 5 against zeros makes this id the clear maximum of its row.
      logits[static_cast<std::size_t>(r) * vocab + id] = 5.0f;
    }
    MilWriter w;
    auto speech = w.input("speech", DataType::float32, {1, 64, 560},
                          mlmodel::Flexible::enumeratedShapes(
                              {{1, 64, 560}, {1, 256, 560}, {1, kLargestBucket, 560}}));
    auto lengths = w.input("speech_lengths", DataType::int32, {1});
    auto language = w.input("language", DataType::int32, {1});
    auto textnorm = w.input("textnorm", DataType::int32, {1});
    // Every input takes part (times zero) so that the program really reads them.
    auto zero = w.op("mul", {{"x", w.op("reduce_sum", {{"x", speech}})}, {"y", MilWriter::f(0.0)}});
    for (const auto& v : {lengths, language, textnorm}) {
      auto asFloat = w.op("cast", {{"x", v}, {"dtype", MilWriter::s("fp32")}});
      zero = w.op("add",
                  {{"x", zero}, {"y", w.op("mul", {{"x", asFloat}, {"y", MilWriter::f(0.0)}})}});
    }
    w.output("ctc_logits", w.op("add", {{"x", w.constant(logits, {1, rows, vocab})}, {"y", zero}}));
    w.write(folder / "SenseVoiceSmall.mlmodelc");
  }
  // An object keyed by the id in decimal, such as "2" for the third token, unlike the plain array
  // of the Mandarin folder.
  nlohmann::json vocabulary = nlohmann::json::object();
  for (std::size_t i = 0; i < senseVoiceTokens().size(); ++i) {
    vocabulary[std::to_string(i)] = senseVoiceTokens()[i];
  }
  writeText(folder / "vocab.json", vocabulary.dump());
}

// Three models form a chain: the preprocessor reshapes the audio, the encoder supplies the
// constant scores and the decoder hands them on unchanged. Names and shapes of the tensors passed
// along must match from one model to the next.
void writeMandarinCtcFolder(const fs::path& folder) {
  fs::create_directories(folder);
  constexpr int kWindow = 240000;
  constexpr int kRow = 128;
  // Integer division: 240000 / 1280 is 187.5, so a full window has 187 frames.
  constexpr int kFrames = kWindow / 1280;
  const std::vector<std::string> vocab = {"<unk>", "\u4f60", "\u597d"};
  // Three tokens plus the blank make 4 scores per frame, with the blank at id 3. The blank has no
  // entry in vocab.json.
  const int logitsPerFrame = static_cast<int>(vocab.size()) + 1;  // the blank is last
  const int blank = logitsPerFrame - 1;
  {
    MilWriter w;
    auto audio = w.input("audio_signal", DataType::float32, {1, kWindow});
    auto length = w.input("audio_length", DataType::int32, {1});
    // The samples are only regrouped, 240000 into 1875 rows of 128, so no value is computed from
    // them.
    w.output("mel", w.op("reshape",
                         {{"x", audio}, {"shape", MilWriter::ints({1, kWindow / kRow, kRow})}}));
    // This length already counts output frames, not rows: 240000 samples give 187, equal to
    // kFrames. The encoder can therefore return it as it is.
    w.output("mel_length", w.op("floor_div", {{"x", length}, {"y", w.constantInts({1280}, {1})}},
                                {DataType::int32, std::vector<std::int64_t>{1}}));
    w.write(folder / "Preprocessor.mlmodelc");
  }
  {
    std::vector<float> logits(static_cast<std::size_t>(kFrames) * logitsPerFrame, 0.0f);
    // The repeated 1 is one token held for two frames, which CTC decoding merges; the blanks at
    // the end keep one round apart from the next.
    const int pattern[] = {1, 1, blank, 2, blank, blank};
    for (int z = 0; z < kFrames; ++z)
      logits[static_cast<std::size_t>(z) * logitsPerFrame + pattern[z % 6]] = 5.0f;
    MilWriter w;
    auto mel = w.input("audio_signal", DataType::float32, {1, kWindow / kRow, kRow});
    auto length = w.input("length", DataType::int32, {1});
    auto zero = w.op("mul", {{"x", w.op("reduce_sum", {{"x", mel}})}, {"y", MilWriter::f(0.0)}});
    w.output("encoder_output",
             w.op("add", {{"x", w.constant(logits, {1, kFrames, logitsPerFrame})}, {"y", zero}}));
    w.output("encoded_length", w.op("identity", {{"x", length}}));
    w.write(folder / "Encoder-v2-int8.mlmodelc");
  }
  {
    MilWriter w;
    auto encoded = w.input("encoder_output", DataType::float32, {1, kFrames, logitsPerFrame});
    w.output("ctc_logits", w.op("identity", {{"x", encoded}}));
    w.write(folder / "Decoder.mlmodelc");
  }
  writeText(folder / "vocab.json", nlohmann::json(vocab).dump());
}

void writeGraniteFolder(const fs::path& folder) {
  fs::create_directories(folder);
  constexpr int kRows = 16384;
  constexpr int kRowsPerOutputFrame = 4;  // 1 280 samples: 8 hops of 160, two per row
  constexpr int kOutputFrames = kRows / kRowsPerOutputFrame;
  // The model answers token ids directly, one for each of 16384 / 4 = 4096 output frames, so no
  // scores are needed.
  std::vector<std::int32_t> ids(kOutputFrames);
  const std::int32_t pattern[] = {1, 1, 0, 2, 0, 0};
  for (int i = 0; i < kOutputFrames; ++i) ids[static_cast<std::size_t>(i)] = pattern[i % 6];
  MilWriter w;
  auto features = w.input("features", DataType::float16, {1, kRows, 320});
  auto valid = w.input("valid_frames", DataType::int32, {1});
  // The features take part so that the program really reads them: one value compared with a
  // bound no finite half-precision feature reaches gives 0 (a NaN compares false too).
  auto first = w.op("slice_by_size", {{"x", features},
                                      {"begin", MilWriter::ints({0, 0, 0})},
                                      {"size", MilWriter::ints({1, 1, 1})}});
  auto huge = w.op("greater", {{"x", first}, {"y", MilWriter::f(65000.0)}},
                   {DataType::boolean, std::vector<std::int64_t>{1, 1, 1}});
  auto zero = w.op("cast", {{"x", huge}, {"dtype", MilWriter::s("int32")}},
                   {DataType::int32, std::vector<std::int64_t>{1, 1, 1}});
  zero = w.op("reshape", {{"x", zero}, {"shape", MilWriter::ints({1, 1})}});
  w.output("frame_ids", w.op("add", {{"x", w.constantInts(ids, {1, kOutputFrames})}, {"y", zero}},
                             {DataType::int32, std::vector<std::int64_t>{1, kOutputFrames}}));
  // Rounds down: 10 valid rows give 2 output frames, and the 2 rows left over count for nothing.
  w.output("valid_output_frames",
           w.op("floor_div", {{"x", valid}, {"y", w.constantInts({kRowsPerOutputFrame}, {1})}},
                {DataType::int32, std::vector<std::int64_t>{1}}));
  w.write(folder / "GraniteSpeech.mlmodelc");
  writeText(folder / "tokenizer.json",
            R"({"model":{"vocab":{"<blank>":0,"\u2581hi":1,"\u2581there":2}}})");
}

}  // namespace testsupport::bundles
