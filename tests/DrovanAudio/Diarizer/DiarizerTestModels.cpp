/*
 * Writes small Core ML models whose outputs can be worked out by hand, standing in for trained
 * diarization networks. The band models cut audio into frames, measure the energy of the two
 * speaker tones in each frame, and map those two numbers to class scores or an embedding through
 * constant matrices. Other writers just reshape, scale or sum their input, so a test can trace
 * values through a pipeline. The fault options change an output's type, shape or classes so that
 * callers can test their refusals.
 */
#include "DiarizerTestModels.h"

#include <cmath>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace diarizertest {

using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::slice;
using mlmodel::Var;

namespace {

// One frame is 270 / 16 000 = 0.016875 s. The last 970 of a window's 160 000 samples take no part
// in any output.
constexpr int kHop = 270;
constexpr int kUsed = kFrames * kHop;  // 159 030 samples of each window

// [270, 4]: cosine and sine of both tones, scaled so that a frame's squared projections add
// up to the tone's squared amplitude.
std::vector<float> bandBasis(int hop = kHop) {
  // Row n holds cos A, sin A, cos B, sin B. A sine of amplitude a projects to about a·cos φ and
  // a·sin φ, whose squares sum to a² whatever its phase φ at the frame's start. Amplitude 0.5 thus
  // gives about 0.25 in its own band and little in the other.
  std::vector<float> basis(static_cast<std::size_t>(hop) * 4);
  const double tones[] = {kToneA, kToneB};
  for (int n = 0; n < hop; ++n) {
    for (int t = 0; t < 2; ++t) {
      const double phase = 2 * M_PI * tones[t] * n / 16000.0;
      basis[static_cast<std::size_t>(n * 4 + 2 * t)] =
          static_cast<float>(2.0 / hop * std::cos(phase));
      basis[static_cast<std::size_t>(n * 4 + 2 * t + 1)] =
          static_cast<float>(2.0 / hop * std::sin(phase));
    }
  }
  return basis;
}

// Frames [..., frames, 270] → band energies [..., frames, 2].
Var bandEnergies(MilWriter& w, const Var& frames, int hop = kHop) {
  auto projections = w.op("matmul", {{"x", frames}, {"y", w.constant(bandBasis(hop), {hop, 4})}});
  auto squares = w.op("square", {{"x", projections}});
  // Row by row, the 4 × 2 matrix adds the first two squares into band A and the last two into band
  // B.
  return w.op("matmul", {{"x", squares}, {"y", w.constant({1, 0, 1, 0, 0, 1, 0, 1}, {4, 2})}});
}

Var toFloat16(MilWriter& w, const Var& x) {
  return w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, {}});
}

}  // namespace

void writeSegmentation(const std::filesystem::path& folder, OutputFault fault) {
  MilWriter w;
  auto audio = w.input("audio", DataType::float32, {1, 1, 160000});
  auto used = slice(w, audio, {0, 0, 0}, {1, 1, kUsed});
  auto frames = w.op("reshape", {{"x", used}, {"shape", MilWriter::ints({kFrames, kHop})}});
  auto energies = bandEnergies(w, frames);
  const int classes = fault == OutputFault::unknownClass ? 8 : 7;
  // Columns: silence, A, B, (C), A+B, (A+C), (B+C) and, with the fault, an eighth class.
  std::vector<float> weights(2 * classes, 0.0f), bias(classes, -100.0f);
  // With energy 0.25, A alone scores 40 × 0.25 = 10 for class 1, against 30 × 0.25 − 4 = 3.5 for
  // A+B and 0.5 for silence. With both tones A+B gets 15 − 4 = 11 and beats the 10 of either
  // single class. In silence the bias of 0.5 wins. The remaining classes stay at −100.
  weights[1] = 40;            // A → class 1
  weights[classes + 2] = 40;  // B → class 2
  weights[4] = weights[classes + 4] = 30;
  bias[0] = 0.5f;
  bias[1] = bias[2] = 0;
  bias[4] = -4;
  // Outscores everything in every frame, so the highest class is always 7, one past the valid 0 to
  // 6.
  if (classes == 8) bias[7] = 1000;
  // The linear layer takes [out, in] weights: transpose the table.
  std::vector<float> transposed(2 * classes);
  for (int c = 0; c < classes; ++c) {
    transposed[static_cast<std::size_t>(c * 2)] = weights[static_cast<std::size_t>(c)];
    transposed[static_cast<std::size_t>(c * 2 + 1)] =
        weights[static_cast<std::size_t>(classes + c)];
  }
  auto scores = w.op("linear", {{"x", energies},
                                {"weight", w.constant(transposed, {classes, 2})},
                                {"bias", w.constant(bias, {classes})}});
  // The scores are still [589, classes] here; this fault leaves out the batch dimension that the
  // other branch adds.
  if (fault == OutputFault::wrongRank) {
    w.output("segments", scores, std::vector<std::int64_t>{kFrames, classes});
  } else {
    auto batched =
        w.op("reshape", {{"x", scores}, {"shape", MilWriter::ints({1, kFrames, classes})}});
    if (fault == OutputFault::float16) batched = toFloat16(w, batched);
    w.output("segments", batched, std::vector<std::int64_t>{1, kFrames, classes});
  }
  w.write(folder);
}

void writeEmbedding(const std::filesystem::path& folder, OutputFault fault) {
  MilWriter w;
  auto waveform = w.input("waveform", DataType::float32, {3, 160000});
  auto mask = w.input("mask", DataType::float32, {3, kFrames});
  auto used = slice(w, waveform, {0, 0}, {3, kUsed});
  auto frames = w.op("reshape", {{"x", used}, {"shape", MilWriter::ints({3, kFrames, kHop})}});
  auto energies = bandEnergies(w, frames);  // [3, 589, 2]
  auto weights = w.op("reshape", {{"x", mask}, {"shape", MilWriter::ints({3, 1, kFrames})}});
  // Multiplying by the mask sums the energies of the active frames for each of the three rows. It
  // is a sum and not a mean, so embeddings grow with speaking time.
  auto masked = w.op("matmul", {{"x", weights}, {"y", energies}});  // [3, 1, 2]
  auto totals = w.op("reshape", {{"x", masked}, {"shape", MilWriter::ints({3, 2})}});
  std::vector<float> spread(2 * 256, 0.0f);
  // Row 0 (A) fills entries 0 to 127 and row 1 (B) entries 128 to 255, which makes the two
  // speakers orthogonal. A over all 589 frames gives 589 × 0.25 × 0.01 = 1.47 per entry.
  for (int i = 0; i < 128; ++i) {
    spread[static_cast<std::size_t>(i)] = 0.01f;
    spread[static_cast<std::size_t>(256 + 128 + i)] = 0.01f;
  }
  auto embedding = w.op("matmul", {{"x", totals}, {"y", w.constant(spread, {2, 256})}});
  if (fault == OutputFault::tooShort) {
    w.output("embedding", slice(w, embedding, {0, 0}, {3, 100}), std::vector<std::int64_t>{3, 100});
  } else {
    if (fault == OutputFault::float16) embedding = toFloat16(w, embedding);
    w.output("embedding", embedding, std::vector<std::int64_t>{3, 256});
  }
  w.write(folder);
}

void writeCampPreprocessor(const std::filesystem::path& folder, OutputFault fault) {
  MilWriter w;
  auto waveform =
      w.input("waveform", DataType::float32, {1, 80}, Flexible::range({{1, 1}, {80, -1}}));
  if (fault == OutputFault::wrongRank) {
    w.output("features", w.op("identity", {{"x", waveform}}));
  } else {
    // The features are the samples themselves in rows of 80: 160 samples become [1, 2, 80]. The
    // sample count must be a multiple of 80, or the reshape cannot work.
    auto features = w.op("reshape", {{"x", waveform}, {"shape", MilWriter::ints({1, -1, 80})}});
    if (fault == OutputFault::float16) features = toFloat16(w, features);
    w.output("features", features);
  }
  w.write(folder);
}

void writeCampNetwork(const std::filesystem::path& folder, bool flatten) {
  MilWriter w;
  auto feats =
      w.input("feats", DataType::float32, {1, 1, 80}, Flexible::range({{1, 1}, {1, -1}, {80, 80}}));
  if (flatten) {
    // Hands back the features in order, so the embedding's length shows how many frames came in:
    // 80 values for each.
    w.output("embedding", w.op("reshape", {{"x", feats}, {"shape", MilWriter::ints({1, -1})}}));
  } else {
    auto power = w.op("reduce_mean", {{"x", w.op("square", {{"x", feats}})},
                                      {"axes", MilWriter::ints({1, 2})},
                                      {"keep_dims", MilWriter::b(false)}});  // [1]
    // Multiplying by 0 and adding 1 gives a constant 1 that keeps the [1] shape of power, as
    // concat needs. Features of 0.5 throughout yield {0.25, 1}.
    auto one = w.op("add", {{"x", w.op("mul", {{"x", power}, {"y", MilWriter::f(0.0)}})},
                            {"y", MilWriter::f(1.0)}});
    w.output("embedding", w.op("concat", {{"values", MilWriter::list({power, one})},
                                          {"axis", MilWriter::i(0)}}));
  }
  w.write(folder);
}

void writePldaRho(const std::filesystem::path& folder, OutputFault fault) {
  MilWriter w;
  auto embeddings =
      w.input("embeddings", DataType::float32, {1, 256}, Flexible::range({{1, 32}, {256, 256}}));
  // The true in end_mask ignores the end for the first axis, so every row of the batch passes
  // whatever its size. The second axis stops at 128, dropping the upper half of each embedding.
  auto head = w.op("slice_by_index",
                   {{"x", embeddings},
                    {"begin", MilWriter::ints({0, 0})},
                    {"end", MilWriter::ints({0, 128})},
                    {"end_mask", mlmodel::Value(std::string("tensor<bool, [2]>([true, false])"))}});
  auto rho = w.op("mul", {{"x", head}, {"y", MilWriter::f(2.0)}});
  if (fault == OutputFault::float16) rho = toFloat16(w, rho);
  w.output("rho", rho);
  w.write(folder);
}

void writeOfflineSegmentation(const std::filesystem::path& folder, int window, int frames,
                              OfflineFault fault) {
  // window must be a multiple of frames, because the division drops the remainder: 160 000 / 589
  // gives 271 and leaves 381 samples that fit no frame.
  const int hop = window / frames;
  MilWriter w;
  auto audio = w.input("audio", DataType::float32, {1, 1, window},
                       Flexible::range({{1, 32}, {1, 1}, {window, window}}));
  auto framed = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({-1, frames, hop})}});
  auto energies = bandEnergies(w, framed, hop);  // [B, frames, 2]
  const int classes = fault == OfflineFault::nineClasses ? 9 : 7;
  std::vector<float> weights(static_cast<std::size_t>(classes) * 2, 0.0f);
  std::vector<float> bias(static_cast<std::size_t>(classes), -100.0f);
  // Laid out as [classes, 2] from the start, so no transposing is needed: index = class × 2 +
  // band. The numbers are those of writeSegmentation.
  weights[1 * 2 + 0] = 40;  // A → class 1
  weights[2 * 2 + 1] = 40;  // B → class 2
  weights[4 * 2 + 0] = weights[4 * 2 + 1] = 30;
  bias[0] = 0.5f;
  bias[1] = bias[2] = 0;
  bias[4] = -4;
  if (classes == 9) bias[8] = 1000;
  auto scores = w.op("linear", {{"x", energies},
                                {"weight", w.constant(weights, {classes, 2})},
                                {"bias", w.constant(bias, {classes})}});
  switch (fault) {
    case OfflineFault::float16:
      scores = toFloat16(w, scores);
      break;
    case OfflineFault::rank4:
      scores = w.op("expand_dims", {{"x", scores}, {"axes", MilWriter::ints({3})}});
      break;
    // Returns one window whatever the batch size, so the fault shows only when a caller passes two
    // or more.
    case OfflineFault::firstWindowOnly:
      scores = w.op("slice_by_index", {{"x", scores},
                                       {"begin", MilWriter::ints({0, 0, 0})},
                                       {"end", MilWriter::ints({1, frames, classes})}});
      break;
    // nineClasses needs nothing here, as it already changed the weights and bias above.
    default:
      break;
  }
  w.output("segments", scores);
  w.write(folder);
}

void writeOfflineFbank(const std::filesystem::path& folder, int samples) {
  MilWriter w;
  auto audio = w.input("audio", DataType::float32, {1, samples});
  // Only regroups the samples in fives, so samples must be divisible by 5 and the sum of the
  // features equals the sum of the audio.
  w.output("fbank_features",
           w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 1, samples / 5, 5})}}));
  w.write(folder);
}

void writeOfflineEmbedding(const std::filesystem::path& folder, int bins, int frames,
                           bool withWeights, float featureScale) {
  MilWriter w;
  auto features = w.input("fbank_features", DataType::float32, {1, 1, bins, 5});
  // Every one of the 256 entries becomes featureScale × the feature sum, plus the weight sum if
  // that input exists. Ten weights of 1, a feature sum of 3 and a scale of 2 give 16, so a test
  // can read from any entry which inputs arrived.
  auto featureTerm = w.op("mul", {{"x", w.op("reduce_sum", {{"x", features},
                                                            {"axes", MilWriter::ints({2, 3})},
                                                            {"keep_dims", MilWriter::b(false)}})},
                                  {"y", MilWriter::f(featureScale)}});  // [1, 1]
  Var total = featureTerm;
  if (withWeights) {
    auto weights = w.input("weights", DataType::float32, {1, frames});
    auto sum = w.op("reduce_sum", {{"x", weights},
                                   {"axes", MilWriter::ints({1})},
                                   {"keep_dims", MilWriter::b(true)}});  // [1, 1]
    total = w.op("add", {{"x", sum}, {"y", featureTerm}});
  }
  w.output(
      "embedding",
      w.op("matmul", {{"x", total}, {"y", w.constant(std::vector<float>(256, 1.0f), {1, 256})}}));
  w.write(folder);
}

void writeOfflineBandFbank(const std::filesystem::path& folder, int window, int frames) {
  const int hop = window / frames;
  MilWriter w;
  auto audio = w.input("audio", DataType::float32, {1, window},
                       Flexible::range({{1, 32}, {window, window}}));
  auto framed = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({-1, frames, hop})}});
  // The features are already the band energies, [B, frames, 2], the shape
  // writeOfflineBandEmbedding takes as input.
  w.output("fbank_features", bandEnergies(w, framed, hop));
  w.write(folder);
}

void writeOfflineBandEmbedding(const std::filesystem::path& folder, int frames, float scale) {
  MilWriter w;
  auto features = w.input("fbank_features", DataType::float32, {1, frames, 2},
                          Flexible::range({{1, 32}, {frames, frames}, {2, 2}}));
  auto weights = w.input("weights", DataType::float32, {1, frames},
                         Flexible::range({{1, 32}, {frames, frames}}));
  auto rows = w.op("reshape", {{"x", weights}, {"shape", MilWriter::ints({-1, 1, frames})}});
  auto masked = w.op("reshape", {{"x", w.op("matmul", {{"x", rows}, {"y", features}})},
                                 {"shape", MilWriter::ints({-1, 2})}});  // [B, 2]
  auto count = w.op("reduce_sum", {{"x", weights},
                                   {"axes", MilWriter::ints({1})},
                                   {"keep_dims", MilWriter::b(true)}});  // [B, 1]
  // Dividing by the weight sum makes this a mean, independent of speaking time, unlike
  // writeEmbedding. The 1e-6 keeps all-zero weights from dividing by zero; they give a zero
  // embedding.
  auto mean = w.op("real_div",
                   {{"x", masked}, {"y", w.op("add", {{"x", count}, {"y", MilWriter::f(1e-6)}})}});
  std::vector<float> spread(2 * 256, 0.0f);
  // Even entries carry A and odd ones B, all within the first 128, because writePldaRho keeps only
  // that half. With energy 0.25 and a scale of 4, A alone gives about 1 at the even entries and 0
  // elsewhere.
  for (int i = 0; i < 128; ++i) spread[static_cast<std::size_t>((i % 2) * 256 + i)] = scale;
  w.output("embedding", w.op("matmul", {{"x", mean}, {"y", w.constant(spread, {2, 256})}}));
  w.write(folder);
}

}  // namespace diarizertest
