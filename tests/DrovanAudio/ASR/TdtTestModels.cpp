/*
 * Builds two small Core ML models for decoder tests, plus the encoder array that drives them. The
 * decoder model turns the fed token into a constant projection; the joint model compares that
 * projection with the current encoder frame and takes its answers straight from the frame's
 * channels. encoderOutput fills those same channels, so its indexes and the slices in make have to
 * change together. Both models are written to disk before either is loaded.
 */
#include "TdtTestModels.h"

#include "mlmodel/MilWriter.h"

namespace drovan::testing {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

namespace {

// Takes channels from (inclusive) up to to (exclusive) of a [1, N, 1] tensor, the shape that the
// encoder step and the decoder step share. Channels 4 to 7 give a [1, 3, 1] result.
mlmodel::Var slice(MilWriter& w, const mlmodel::Var& x, std::int64_t from, std::int64_t to,
                   DataType type = DataType::float32) {
  return mlmodel::slice(w, x, {0, from, 0}, {1, to, 1}, type);
}

}  // namespace

TdtTestModels TdtTestModels::make(const std::filesystem::path& folder, int decoderLayers,
                                  TopK topK) {
  std::filesystem::create_directories(folder);
  {
    MilWriter w;
    auto targets = w.input("targets", DataType::int32, {1, 1});
    // No operation reads this input, so its value has no effect on the outputs.
    w.input("target_length", DataType::int32, {1});
    auto h = w.input("h_in", DataType::float32, {decoderLayers, 1, 640});
    auto c = w.input("c_in", DataType::float32, {decoderLayers, 1, 640});
    // The id is cast to float and given a third axis so that tile can repeat it along the middle
    // one: token 7 becomes 640 channels of 7.0.
    auto asFloat = w.op("cast", {{"x", targets}, {"dtype", MilWriter::s("fp32")}},
                        Out{DataType::float32, std::vector<std::int64_t>{1, 1}});
    auto column = w.op("reshape", {{"x", asFloat}, {"shape", MilWriter::ints({1, 1, 1})}},
                       Out{DataType::float32, std::vector<std::int64_t>{1, 1, 1}});
    auto projection = w.op("tile", {{"x", column}, {"reps", MilWriter::ints({1, 640, 1})}},
                           Out{DataType::float32, std::vector<std::int64_t>{1, 640, 1}});
    auto hOut = w.op("add", {{"x", h}, {"y", MilWriter::f(1.0)}},
                     Out{DataType::float32, std::vector<std::int64_t>{decoderLayers, 1, 640}});
    // Multiplying by 1 returns c_in unchanged, so of the two states h_out alone shows how often
    // the model ran.
    auto cOut = w.op("mul", {{"x", c}, {"y", MilWriter::f(1.0)}},
                     Out{DataType::float32, std::vector<std::int64_t>{decoderLayers, 1, 640}});
    w.output("decoder", projection);
    w.output("h_out", hOut);
    w.output("c_out", cOut);
    w.write(folder / "Decoder.mlmodelc");
  }
  {
    // 4 channels without top-K, 10 with it. idsOnly also gets 10, although its logits are never
    // output.
    const int hidden = hiddenSize(topK);
    MilWriter w;
    auto enc = w.input("encoder_step", DataType::float32, {1, hidden, 1});
    auto dec = w.input("decoder_step", DataType::float32, {1, 640, 1});
    auto first = slice(w, enc, 0, 1);
    auto second = slice(w, enc, 3, 4);
    // The projection's channels all hold the same value, so the first is enough. The comparison is
    // exact, which holds for whole ids up to 2^24 in float32.
    auto fed = slice(w, dec, 0, 1);
    auto same = w.op("equal", {{"x", fed}, {"y", first}},
                     Out{DataType::boolean, std::vector<std::int64_t>{1, 1, 1}});
    // For a frame with token 7 and second token 9, a fed 7 yields 9 and any other fed id yields 7.
    auto chosen = w.op("select", {{"cond", same}, {"a", second}, {"b", first}},
                       Out{DataType::float32, std::vector<std::int64_t>{1, 1, 1}});
    auto tokenId = w.op("cast", {{"x", chosen}, {"dtype", MilWriter::s("int32")}},
                        Out{DataType::int32, std::vector<std::int64_t>{1, 1, 1}});
    auto duration = w.op("cast", {{"x", slice(w, enc, 1, 2)}, {"dtype", MilWriter::s("int32")}},
                         Out{DataType::int32, std::vector<std::int64_t>{1, 1, 1}});
    w.output("token_id", tokenId);
    w.output("token_prob", slice(w, enc, 2, 3));
    w.output("duration", duration);
    if (topK != TopK::none) {
      auto ids =
          w.op("cast", {{"x", slice(w, enc, 4, 4 + topKCount)}, {"dtype", MilWriter::s("int32")}},
               Out{DataType::int32, std::vector<std::int64_t>{1, topKCount, 1}});
      w.output("top_k_ids", ids);
      if (topK == TopK::pair)
        w.output("top_k_logits", slice(w, enc, 4 + topKCount, 4 + 2 * topKCount));
    }
    w.write(folder / "JointDecision.mlmodelc");
  }
  TdtTestModels models;
  models.decoder = coreml::MLModel::load(folder / "Decoder.mlmodelc");
  models.joint = coreml::MLModel::load(folder / "JointDecision.mlmodelc");
  return models;
}

// Channels are the second axis and frames the third. With blank id 8192, the frame {7} becomes the
// column [7, 1, 0.9, 8192]. Scripts with top-K values need a hiddenSize of 10, the width the joint
// model then expects.
std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<ScriptedFrame>& frames,
                                                    int blankId, int hiddenSize) {
  const auto count = static_cast<std::int64_t>(frames.size());
  auto array =
      coreml::MLMultiArray::make({1, hiddenSize, count}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t t = 0; t < count; ++t) {
    const auto& f = frames[static_cast<std::size_t>(t)];
    std::vector<double> values(static_cast<std::size_t>(hiddenSize), 0.0);
    values[0] = f.token;
    values[1] = f.durationIndex;
    values[2] = f.probability;
    values[3] = f.secondToken < 0 ? blankId : f.secondToken;
    for (std::size_t k = 0; k < f.topKIds.size(); ++k) values[4 + k] = f.topKIds[k];
    for (std::size_t k = 0; k < f.topKLogits.size(); ++k)
      values[4 + TdtTestModels::topKCount + k] = f.topKLogits[k];
    for (int hIdx = 0; hIdx < hiddenSize; ++hIdx)
      array->setNumber(std::vector<std::int64_t>{0, hIdx, t},
                       values[static_cast<std::size_t>(hIdx)]);
  }
  return array;
}

}  // namespace drovan::testing
