/*
 * Runs the Paraformer pipeline on tiny programs written to a temporary folder, so that the audio
 * itself scripts the result. writeBundle writes the four models and the vocabulary, and
 * audioWithWeights builds samples in which the first value of each block of 560 becomes that
 * frame's firing weight. The decoder returns fixed ids whatever it is fed. A test thus sets how
 * many tokens fire through the audio and what they say through the id list.
 */
#include <gtest/gtest.h>

#include "ASR/Paraformer/ParaformerManager.h"
#include "ASR/Types/ASRError.h"
#include "RecognizerTestModels.h"

using namespace drovan;
using namespace recognizer_test;

namespace {

// The position in the array is the token id: 3 is the piece with the word mark and the trailing
// @@, 4 is lo, 5 is 好. The size below must equal the entry count, because it is the row width of
// the logits.
const char* kParaformerVocab = R"(["<blank>","<s>","</s>","\u2581hel@@","lo","好",""])";
constexpr int kParaformerVocabSize = 7;

// Encoder: the first 512 feature values of each frame; CIF weights: value 0 of each row.
// So sample t*560 of the audio, scaled, is the weight of frame t.
void writeBundle(const fs::path& dir, DataType type, const std::vector<int>& decodedIds) {
  writePreprocessor(dir / "ParaformerPreprocessor.mlmodelc");
  {
    MilWriter w;
    auto s =
        w.input("speech", DataType::float32, {1, 128, 560},
                mlmodel::Flexible::enumeratedShapes({{1, 128, 560}, {1, 256, 560}, {1, 512, 560}}));
    w.input("speech_lengths", DataType::int32, {1});
    auto rows = w.op(
        "slice_by_size",
        {{"x", s}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", MilWriter::ints({1, -1, 512})}});
    // In the float16 run the encoder's rows leave as fp16 while the decoder still declares enc as
    // float32, so the manager has to bridge the two types.
    if (type == DataType::float16)
      rows = w.op("cast", {{"x", rows}, {"dtype", MilWriter::s("fp16")}});
    w.output("enc_out", rows);
    w.write(dir / "ParaformerEncoder.mlmodelc");
  }
  {
    MilWriter w;
    auto e = w.input("enc_out", type, {1, 128, 512},
                     mlmodel::Flexible::range({{1, 1}, {1, 1800}, {512, 512}}));
    auto first = w.op(
        "slice_by_size",
        {{"x", e}, {"begin", MilWriter::ints({0, 0, 0})}, {"size", MilWriter::ints({1, -1, 1})}});
    w.output("alphas", w.op("reshape", {{"x", first}, {"shape", MilWriter::ints({1, -1})}}));
    w.write(dir / "ParaformerCifAlphas.mlmodelc");
  }
  {
    MilWriter w;
    w.input("enc", DataType::float32, {1, 512, 512});
    w.input("elen", DataType::int32, {1});
    w.input("ac", DataType::float32, {1, 128, 512});
    auto tn = w.input("tn", DataType::int32, {1});
    std::vector<int> ids = decodedIds;
    // The logits have exactly 128 rows, so a shorter script is padded with id 0 and a longer one
    // is cut.
    ids.resize(128, 0);
    w.output("logits", constantLogits(w, tn, oneHotLogits(ids, kParaformerVocabSize), 128,
                                      kParaformerVocabSize, type));
    w.write(dir / "ParaformerDecoder.mlmodelc");
  }
  writeText(dir / "vocab.json", kParaformerVocab);
}

std::vector<float> audioWithWeights(const std::vector<float>& weights) {
  std::vector<float> audio(weights.size() * 560, 0.0f);
  // The division cancels the recognizer's scaling of the samples: a weight of 0.6 is stored as
  // about 0.0000183 and reaches the models as 0.6 again.
  for (std::size_t t = 0; t < weights.size(); ++t) audio[t * 560] = weights[t] / 32768.0f;
  return audio;
}

}  // namespace

TEST(ParaformerManagerTest, DecodesTheTokensThatFireInBothPrecisions) {
  for (DataType type : {DataType::float32, DataType::float16}) {
    SCOPED_TRACE(mlmodel::milTypeName(type));
    TempDir dir;
    writeBundle(dir.path(), type, {1, 5, 5, 2, 4, 4});
    ParaformerManager manager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
    // Four whole weights fire four tokens: ids 1, 5, 5, 2 read «好好»; rows 4 and 5 are unread.
    EXPECT_EQ(manager.transcribe(audioWithWeights({1, 1, 1, 1})), "好好");
    // Weights 0.6, 0: only the tail fires, and its id 1 (start of sentence) is no text.
    EXPECT_EQ(manager.transcribe(audioWithWeights({0.6f, 0})), "");
    // The two weights and the tail's 0.45 add up to 0.95, just short of the 1 that a fire takes.
    EXPECT_EQ(manager.transcribe(audioWithWeights({0.25f, 0.25f})), "");  // nothing fires
    EXPECT_TRUE(manager.transcribeWithTimestamps(audioWithWeights({0.25f, 0.25f})).empty());
  }
}

TEST(ParaformerManagerTest, TimestampsMergeSubwords) {
  TempDir dir;
  writeBundle(dir.path(), DataType::float32, {3, 4, 5});
  ParaformerManager manager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
  // Plain text loses the word mark but keeps @@, because subwords are joined only on the timestamp
  // path.
  EXPECT_EQ(manager.transcribe(audioWithWeights({1, 1, 1})), "hel@@lo好");
  auto segments = manager.transcribeWithTimestamps(audioWithWeights({1, 1, 1}));
  ASSERT_FALSE(segments.empty());
  // Both pieces need a time before the merge; with the first alone this would read hel.
  EXPECT_EQ(segments[0].text, "hello");
  EXPECT_GE(segments[0].startTime, 0.0);
  EXPECT_GE(segments[0].endTime, segments[0].startTime);
}

TEST(ParaformerManagerTest, LongInputIsCutToTheDecoderLimits) {
  TempDir dir;
  writeBundle(dir.path(), DataType::float32, std::vector<int>(128, 5));
  ParaformerManager manager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
  // 600 frames of weight 1: 512 frames are kept, 512 tokens fire, 128 are decoded.
  std::string text = manager.transcribe(audioWithWeights(std::vector<float>(600, 1.0f)));
  std::string expected;
  // Repeated ids are not collapsed here, unlike in SenseVoice's decoding, so each decoded row adds
  // one character.
  for (int i = 0; i < 128; ++i) expected += "好";
  EXPECT_EQ(text, expected);
}
