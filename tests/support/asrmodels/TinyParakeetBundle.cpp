/*
 * Writes and loads a tiny speech model bundle whose answers are dictated by sample magnitude, so a
 * test scripts a recognition by writing audio. Hops of audio become a mean and a peak, eight hops
 * become one encoder frame, and that frame carries its token, duration index, probability and
 * blank id in its first four channels. The joint reads those channels back and compares the token
 * with the one the decoder echoes. speak() is the inverse of this path and shares levelStep with
 * it, so the two must change together. Loading needs the options the folder was written with.
 */
#include "asrmodels/TinyParakeetBundle.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mil/CompiledFunction.h"
#include "mlmodel/MilWriter.h"

namespace test_support::asrmodels {

namespace {
// Every prediction of the tests that write these models also runs with rewrites off, and
// fails when the two disagree.
const bool rewritesChecked = (coreml::mil::setRewritesChecked(true), true);
}  // namespace

using drovan::AsrModelVersion;
using drovan::AsrModelVersions;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::slice;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

namespace {

// Eight hops make one encoder frame, and 8 × 160 must stay equal to samplesPerFrame (1 280), the
// grid speak() places tokens on.
constexpr int hopSamples = 160;
constexpr int melBins = 2;  // mean and largest magnitude of each hop
constexpr int durationBinOutOfRange = 99;

Var f32(MilWriter& w, const std::string& op, const mlmodel::Args& args, Shape shape) {
  return w.op(op, args, Out{DataType::float32, std::move(shape)});
}

Var filled(MilWriter& w, float value, Shape shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return w.constant(std::vector<float>(static_cast<std::size_t>(n), value), shape);
}

// [1, 240000] audio → [1, 2, 1501] per-hop mean and largest magnitude.
Var melOf(MilWriter& w, const Var& audio) {
  // The window is 1 500 whole hops, one short of melFrames, so 1 501 × 160 − 240 000 = 160 zeros
  // go on the end and the last hop is silent whatever the audio holds.
  auto padded =
      f32(w, "pad",
          {{"x", audio}, {"pad", MilWriter::ints({0, melFrames * hopSamples - windowSamples})}},
          {1, melFrames * hopSamples});
  auto hops =
      f32(w, "reshape", {{"x", padded}, {"shape", MilWriter::ints({1, melFrames, hopSamples})}},
          {1, melFrames, hopSamples});
  // Magnitudes come before the mean because speak() alternates the sign: the plain mean of a
  // token's samples would be about zero.
  auto magnitude = f32(w, "abs", {{"x", hops}}, {1, melFrames, hopSamples});
  auto mean =
      f32(w, "reduce_mean",
          {{"x", magnitude}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}},
          {1, melFrames});
  auto largest =
      f32(w, "reduce_max",
          {{"x", magnitude}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}},
          {1, melFrames});
  return f32(w, "stack", {{"values", MilWriter::list({mean, largest})}, {"axis", MilWriter::i(1)}},
             {1, melBins, melFrames});
}

// mel_length = audio_length / 160 + 1
Var melLengthOf(MilWriter& w, const Var& audioLength) {
  auto hops = w.op("floor_div", {{"x", audioLength}, {"y", w.constantInts({hopSamples}, {})}},
                   Out{DataType::int32, Shape{1}});
  return w.op("add", {{"x", hops}, {"y", w.constantInts({1}, {})}}, Out{DataType::int32, Shape{1}});
}

// [1, 2, 1501] mel → [1, hidden, 188] scripted encoder frames: [token, duration index,
// probability, blank, 0…].
Var encoderOf(MilWriter& w, const Var& mel, const Var& melLength, int hidden,
              const BundleOptions& options, int melWidth = melFrames,
              std::optional<float> probability = std::nullopt) {
  const int blank = AsrModelVersions::blankId(options.version);
  // Rounds up to whole groups of eight: width 1 501 gives 188 frames, and the pad below adds 188 ×
  // 8 − 1 501 = 3 silent columns. The full window's last frame thus has just four hops of audio,
  // so a token sounding through it looks mixed and comes out blank.
  const int encoderFrames = (melWidth + 7) / 8;
  const Shape frameShape{1, 1, encoderFrames};
  auto padded =
      f32(w, "pad", {{"x", mel}, {"pad", MilWriter::ints({0, encoderFrames * 8 - melWidth})}},
          {1, melBins, encoderFrames * 8});
  auto grouped =
      f32(w, "reshape", {{"x", padded}, {"shape", MilWriter::ints({1, melBins, encoderFrames, 8})}},
          {1, melBins, encoderFrames, 8});
  auto means = slice(w, grouped, {0, 0, 0, 0}, {1, 1, encoderFrames, 8}, DataType::float32);
  auto maxima = slice(w, grouped, {0, 1, 0, 0}, {1, 2, encoderFrames, 8}, DataType::float32);
  auto frameMean =
      f32(w, "reduce_mean",
          {{"x", means}, {"axes", MilWriter::ints({3})}, {"keep_dims", MilWriter::b(false)}},
          frameShape);
  auto frameMax =
      f32(w, "reduce_max",
          {{"x", maxima}, {"axes", MilWriter::ints({3})}, {"keep_dims", MilWriter::b(false)}},
          frameShape);
  // Undoes level(): a steady ±0.05 has the mean 0.05, and 0.05 / 0.01 rounds to token 5.
  auto scaled = f32(w, "real_div", {{"x", frameMean}, {"y", MilWriter::f(levelStep)}}, frameShape);
  auto tokenValue = f32(w, "round", {{"x", scaled}}, frameShape);
  auto spread = f32(w, "sub", {{"x", frameMax}, {"y", frameMean}}, frameShape);
  auto boolean = [&](const std::string& op, const Var& x, double y) {
    return w.op(op, {{"x", x}, {"y", MilWriter::f(y)}}, Out{DataType::boolean, frameShape});
  };
  auto both = [&](const Var& a, const Var& b) {
    return w.op("logical_and", {{"x", a}, {"y", b}}, Out{DataType::boolean, frameShape});
  };
  // A frame with more than about 5 % of its samples at another level is mixed.
  auto uniform = boolean("less", spread, levelStep / 20);
  // Silence is uniform too and rounds to token 0, so the lower bound is what makes it blank; the
  // upper bound blanks steady sound above maxToken.
  auto speaks = both(both(uniform, boolean("greater_equal", tokenValue, 1.0)),
                     boolean("less_equal", tokenValue, maxToken));
  // The length is compared with this function's own mel width: 80 000 samples give 501, which is
  // full for a ladder function of width 501 and partial for the main encoder.
  if (options.emptyUnlessFullMelLength) {
    auto full = w.op("greater_equal", {{"x", melLength}, {"y", w.constantInts({melWidth}, {})}},
                     Out{DataType::boolean, Shape{1}});
    auto fullFrames = w.op("reshape", {{"x", full}, {"shape", MilWriter::ints({1, 1, 1})}},
                           Out{DataType::boolean, Shape{1, 1, 1}});
    speaks = both(speaks, fullFrames);
  }
  auto tokenChannel =
      f32(w, "select", {{"cond", speaks}, {"a", tokenValue}, {"b", filled(w, blank, frameShape)}},
          frameShape);
  Var durationChannel = filled(w, 1, frameShape);
  if (options.failingToken) {
    auto failing = w.op("equal", {{"x", tokenChannel}, {"y", MilWriter::f(*options.failingToken)}},
                        Out{DataType::boolean, frameShape});
    durationChannel = f32(w, "select",
                          {{"cond", failing},
                           {"a", filled(w, durationBinOutOfRange, frameShape)},
                           {"b", durationChannel}},
                          frameShape);
  }
  // This channel order is a contract with writeJoint(), which slices by position. Carrying the
  // blank id in the frame lets the joint serve versions with different blank ids.
  auto scripted = f32(
      w, "concat",
      {{"values", MilWriter::list({tokenChannel, durationChannel,
                                   filled(w, probability.value_or(options.probability), frameShape),
                                   filled(w, blank, frameShape)})},
       {"axis", MilWriter::i(1)}},
      {1, 4, encoderFrames});
  // The pairs cover the last two dimensions, so zeros follow on the channel axis and hidden must
  // be at least 4.
  return f32(w, "pad", {{"x", scripted}, {"pad", MilWriter::ints({0, hidden - 4, 0, 0})}},
             {1, hidden, encoderFrames});
}

// encoder_length = (mel_length + 7) / 8
Var encoderLengthOf(MilWriter& w, const Var& melLength) {
  auto rounded = w.op("add", {{"x", melLength}, {"y", w.constantInts({7}, {})}},
                      Out{DataType::int32, Shape{1}});
  return w.op("floor_div", {{"x", rounded}, {"y", w.constantInts({8}, {})}},
              Out{DataType::int32, Shape{1}});
}

void writeDecoder(const std::filesystem::path& folder, int layers) {
  MilWriter w;
  auto targets = w.input("targets", DataType::int32, {1, 1});
  w.input("target_length", DataType::int32, {1});
  auto h = w.input("h_in", DataType::float32, {layers, 1, 640});
  auto c = w.input("c_in", DataType::float32, {layers, 1, 640});
  auto asFloat = f32(w, "cast", {{"x", targets}, {"dtype", MilWriter::s("fp32")}}, {1, 1});
  auto column =
      f32(w, "reshape", {{"x", asFloat}, {"shape", MilWriter::ints({1, 1, 1})}}, {1, 1, 1});
  // The projection is the fed token id in every element, so the joint can tell what was fed.
  auto projection =
      f32(w, "tile", {{"x", column}, {"reps", MilWriter::ints({1, 640, 1})}}, {1, 640, 1});
  w.output("decoder", projection);
  // A hidden state that starts at zero counts the steps it went through, while the cell state
  // comes back with its values unchanged.
  w.output("h_out", f32(w, "add", {{"x", h}, {"y", MilWriter::f(1.0)}}, {layers, 1, 640}));
  w.output("c_out", f32(w, "mul", {{"x", c}, {"y", MilWriter::f(1.0)}}, {layers, 1, 640}));
  w.write(folder);
}

// A frame's token is given until it has been fed, then blank. For two frames of token 5, the first
// gives 5, and once 5 is fed both frames give blank, so the run says it once. The float comparison
// is exact because both sides are whole numbers.
void writeJoint(const std::filesystem::path& folder, int hidden) {
  MilWriter w;
  auto enc = w.input("encoder_step", DataType::float32, {1, hidden, 1});
  auto dec = w.input("decoder_step", DataType::float32, {1, 640, 1});
  auto said = slice(w, enc, {0, 0, 0}, {1, 1, 1}, DataType::float32);
  auto blank = slice(w, enc, {0, 3, 0}, {1, 4, 1}, DataType::float32);
  auto fed = slice(w, dec, {0, 0, 0}, {1, 1, 1}, DataType::float32);
  auto justFed = w.op("equal", {{"x", fed}, {"y", said}}, Out{DataType::boolean, Shape{1, 1, 1}});
  auto chosen = f32(w, "select", {{"cond", justFed}, {"a", blank}, {"b", said}}, {1, 1, 1});
  w.output("token_id", w.op("cast", {{"x", chosen}, {"dtype", MilWriter::s("int32")}},
                            Out{DataType::int32, Shape{1, 1, 1}}));
  // Probability and duration come from the frame even when blank replaces its token, so a failing
  // token's frame still answers index 99 after that token was fed.
  w.output("token_prob", slice(w, enc, {0, 2, 0}, {1, 3, 1}, DataType::float32));
  w.output("duration", w.op("cast",
                            {{"x", slice(w, enc, {0, 1, 0}, {1, 2, 1}, DataType::float32)},
                             {"dtype", MilWriter::s("int32")}},
                            Out{DataType::int32, Shape{1, 1, 1}}));
  w.write(folder);
}

}  // namespace

// Built once on first use and shared by all callers. The literal sets ids 0 to 30 by position, so
// an inserted piece would shift those after it.
const std::vector<std::string>& vocabularyPieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p{"<pad>",  "▁the",  "▁quick", "▁brown", "▁fox",   "▁jump", "s",
                               "▁over",  "▁lazy", "▁dog",   ".",      ",",      "?",     "▁hello",
                               "▁world", "<unk>", "ing",    "▁a",     "▁cat",   "'",     "t",
                               "▁don",   "▁she",  "▁sell",  "▁sea",   "▁shell", "▁by",   "▁shore",
                               "▁Hello", "!",     "-"};
    for (int id = static_cast<int>(p.size()); id <= maxToken; ++id)
      p.push_back("▁w" + std::to_string(id));
    return p;
  }();
  return pieces;
}

// The result holds exactly ids 0 to blank − 1; the blank id itself has no piece.
std::vector<std::string> vocabulary(AsrModelVersion version) {
  const int blank = AsrModelVersions::blankId(version);
  std::vector<std::string> v(vocabularyPieces().begin(), vocabularyPieces().end());
  for (int id = static_cast<int>(v.size()); id < blank; ++id)
    v.push_back("▁x" + std::to_string(id));
  v.resize(static_cast<std::size_t>(blank));
  return v;
}

// The match is exact, word mark and case included: "▁hello" is 13, "▁Hello" is 28, and "<pad>"
// throws because the search starts at 1.
int token(const std::string& piece) {
  const auto& pieces = vocabularyPieces();
  for (std::size_t id = 1; id < pieces.size(); ++id)
    if (pieces[id] == piece) return static_cast<int>(id);
  throw std::invalid_argument("no sayable token for piece " + piece);
}

// Token 5 gives 0.05 and token 99 gives 0.99; other ids throw here instead of becoming audio the
// encoder reads as blank.
float level(int token) {
  if (token < 1 || token > maxToken)
    throw std::invalid_argument("token cannot be said: " + std::to_string(token));
  return static_cast<float>(token * levelStep);
}

// The version's file names decide the layout: with an encoder file the preprocessor stops at the
// mel, without one it runs the same encoder graph itself.
void writeParakeetBundle(const std::filesystem::path& folder, const BundleOptions& options) {
  std::filesystem::create_directories(folder);
  const AsrModelVersion version = options.version;
  const int hidden = AsrModelVersions::encoderHiddenSize(version);
  const auto names = drovan::AsrModels::fileNames(version, drovan::ParakeetEncoderPrecision::int8);
  {
    MilWriter w;
    auto audio = w.input("audio_signal", DataType::float32, {1, windowSamples});
    auto audioLength = w.input("audio_length", DataType::int32, {1});
    auto mel = melOf(w, audio);
    auto melLength = melLengthOf(w, audioLength);
    if (names.encoder) {
      w.output("mel", mel);
      w.output("mel_length", melLength);
    } else {
      w.output("encoder", encoderOf(w, mel, melLength, hidden, options));
      w.output("encoder_length", encoderLengthOf(w, melLength));
    }
    w.write(folder / "Preprocessor.mlmodelc");
  }
  if (names.encoder) {
    MilWriter w;
    auto mel = w.input("mel", DataType::float32, {1, melBins, melFrames});
    auto melLength = w.input("mel_length", DataType::int32, {1});
    w.output("encoder", encoderOf(w, mel, melLength, hidden, options));
    w.output("encoder_length", encoderLengthOf(w, melLength));
    // Inputs and outputs declared after function() belong to that function, so the main encoder's
    // come first. A length of 5 seconds gives "enc_5000ms" with mel width 501 and 63 encoder
    // frames.
    for (double seconds : options.ladderSeconds) {
      const int width = static_cast<int>(seconds * 100) + 1;
      w.function("enc_" + std::to_string(static_cast<int>(seconds * 1000)) + "ms");
      auto shortMel = w.input("mel", DataType::float32, {1, melBins, width});
      auto shortLength = w.input("mel_length", DataType::int32, {1});
      w.output("encoder", encoderOf(w, shortMel, shortLength, hidden, options, width,
                                    options.ladderProbability));
      w.output("encoder_length", encoderLengthOf(w, shortLength));
    }
    w.write(folder / *names.encoder);
  }
  writeDecoder(folder / names.decoder, AsrModelVersions::decoderLayers(version));
  writeJoint(folder / names.joint, hidden);
  std::ofstream(folder / names.vocabulary) << nlohmann::json(vocabulary(version)).dump();
}

drovan::AsrModels makeParakeetBundle(const std::filesystem::path& folder,
                                     const BundleOptions& options) {
  writeParakeetBundle(folder, options);
  return loadParakeetBundle(folder, options);
}

// The ladder functions live in the main encoder's file, so ladderSeconds may be set just for
// versions that have one: its name is dereferenced here.
drovan::AsrModels loadParakeetBundle(const std::filesystem::path& folder,
                                     const BundleOptions& options) {
  auto models = drovan::AsrModels::loadLocal(folder, options.version);
  if (!options.ladderSeconds.empty()) {
    const auto names =
        drovan::AsrModels::fileNames(options.version, drovan::ParakeetEncoderPrecision::int8);
    models.encoderLadder = drovan::AsrModels::loadEncoderLadder(
        models.encoder, folder / *names.encoder, coreml::MLComputeUnits::cpuOnly);
  }
  return models;
}

// Token 5 at frame 1 for 2 frames fills samples 1 280 to 3 839 with ±0.05. Parts outside the
// signal are cut off, and where tokens overlap the later entry wins. An unsayable token throws
// even when it lies outside the signal.
std::vector<float> speak(const std::vector<SpokenToken>& tokens, std::size_t totalSamples) {
  std::vector<float> samples(totalSamples, 0.0f);
  for (const auto& t : tokens) {
    const float a = level(t.token);
    const std::int64_t begin = t.startFrame * samplesPerFrame;
    const std::int64_t end = begin + static_cast<std::int64_t>(t.frames) * samplesPerFrame;
    for (std::int64_t i = std::max<std::int64_t>(begin, 0);
         i < end && i < static_cast<std::int64_t>(totalSamples); ++i)
      samples[static_cast<std::size_t>(i)] = (i % 2 == 0) ? a : -a;
  }
  return samples;
}

// With 2 frames per token and a gap of 1, tokens from frame 0 start at 0, 3 and 6.
std::vector<SpokenToken> sayInOrder(const std::vector<int>& tokens, std::int64_t startFrame,
                                    int framesPerToken, int gapFrames) {
  std::vector<SpokenToken> out;
  std::int64_t frame = startFrame;
  for (int t : tokens) {
    out.push_back({t, frame, framesPerToken});
    frame += framesPerToken + gapFrames;
  }
  return out;
}

// Tokens 1, 2 and 6 join to "▁the▁quicks" and give "the quicks". An id above maxToken makes at()
// throw.
std::string textOf(const std::vector<int>& tokens) {
  std::string text;
  for (int t : tokens) {
    const std::string& piece = vocabularyPieces().at(static_cast<std::size_t>(t));
    if (piece == "<unk>") continue;
    text += piece;
  }
  std::string out;
  const std::string mark = "▁";
  // Works on bytes: the mark takes three in UTF-8 and is skipped whole, while other bytes are
  // copied one by one.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, mark.size(), mark) == 0) {
      out += ' ';
      i += mark.size();
    } else {
      out += text[i++];
    }
  }
  auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

}  // namespace test_support::asrmodels
