/*
 * Tests the step that turns one 2048-value hidden state into twelve codes, one per codebook of
 * 2017 entries, and the loading of the files around it. Sampling and selection are checked first
 * on bare vectors, then a whole decode runs on a tiny Core ML model whose zero-filled table gets a
 * few chosen values, so that expected codes can be worked out by hand. The Core AI variant runs
 * against fakes installed as the process-wide runtime, which record what they are fed and return
 * scripted codes. Fixtures write their files or install their runtime first, and decoders are
 * built after that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "ASR/LFM3/LFM3AudioCoreAIDepthDecoder.h"
#include "ASR/LFM3/LFM3AudioDepthDecoder.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "ASR/LFM3/LFM3AudioSpeechModels.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"
#include "coreai/Runtime.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::TempDir;
using Sampling = LFM3AudioSpeechSampling;

// Inputs for drawing one code of one codebook, all 2017 entries long, with setters that change
// single entries. The row and selection vectors are work space handed to the sampler, and row can
// be read back after a pick.
struct Row {
  // The background of -100 loses to the entries a case names, yet it is finite and still counts as
  // a candidate when the top-k cut is made.
  std::vector<std::uint16_t> logits = std::vector<std::uint16_t>(2017, coreml::floatToHalf(-100));
  std::vector<std::int32_t> counts = std::vector<std::int32_t>(2017, 0);
  std::vector<std::uint16_t> noise = std::vector<std::uint16_t>(2017, 0);
  std::vector<float> row = std::vector<float>(2017), selection = std::vector<float>(2017);

  // Returning a reference allows chaining on a temporary. The lambdas in the table have deduced
  // return type Row, so the result is copied out before that temporary dies.
  Row& logit(int j, float v) {
    logits[j] = coreml::floatToHalf(v);
    return *this;
  }
  Row& present(int j) {
    counts[j] = 1;
    return *this;
  }
  Row& gumbel(int j, float v) {
    noise[j] = coreml::floatToHalf(v);
    return *this;
  }
  std::int32_t pick(Sampling s) {
    // Row and selection are reused on each call, and the sampler leaves the penalized logits in
    // row on a greedy pick, which the checks after the table rely on.
    return LFM3AudioDepthDecoder::sample(logits, counts, noise, s, row, selection);
  }
};

// Runs one pick per case, each on a freshly made Row, and names the failing case through its text.
// The values are chosen so that breaking the rule under test would change the winner.
TEST(LFM3AudioDepthDecoderTest, SamplingTable) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Sampling sampling;
    std::function<Row()> make;
    std::int32_t expected;
  };
  // Temperature 0 means greedy. With the penalty of 1.1 a present logit of 2.2 becomes 2.0 and
  // loses to 2.1, while a present -2.0 becomes -2.2 and loses to -2.1, so dividing both signs
  // alike would fail the negative case.
  const Sampling greedy{0.0f, 128, 1.1f, 4096};
  // With k = 2, logits 5, 4, 3 and noise 0, 2, 10 give 5 against 6: index 2 would reach 13 but is
  // cut before noise counts. With k = 2017 the entry at -90 + 100 = 10 beats 5. At temperature 0.5
  // a logit of 2 becomes 4 and beats noise of 3.5, which would win if the logit were left
  // unscaled.
  const Case cases[] = {
      {"greedy ignores noise", greedy, [] { return Row().logit(4, 3).logit(9, 2).gumbel(9, 50); },
       4},
      {"greedy first of equals", greedy, [] { return Row().logit(4, 3).logit(2, 3); }, 2},
      {"penalty lowers a present positive logit", greedy,
       [] { return Row().logit(1, 2.2f).present(1).logit(2, 2.1f); }, 2},
      {"no penalty at 1",
       {0.0f, 128, 1.0f, 4096},
       [] { return Row().logit(1, 2.2f).present(1).logit(2, 2.1f); },
       1},
      {"penalty raises the magnitude of a present negative logit", greedy,
       [] {
         Row r;
         std::fill(r.logits.begin(), r.logits.end(), coreml::floatToHalf(-100));
         return r.logit(1, -2.0f).present(1).logit(2, -2.1f);
       },
       2},
      {"greedy skips NaN", greedy, [] { return Row().logit(0, nan).logit(3, -1); }, 3},
      {"noise picks within top k",
       {1.0f, 2, 1.0f, 4096},
       [] { return Row().logit(0, 5).logit(1, 4).logit(2, 3).gumbel(1, 2).gumbel(2, 10); },
       1},
      {"top 1 ignores noise",
       {1.0f, 1, 1.0f, 4096},
       [] { return Row().logit(0, 5).logit(1, 4).gumbel(1, 10); },
       0},
      {"top k 0 keeps every entry",
       {1.0f, 0, 1.0f, 4096},
       [] { return Row().logit(0, 5).logit(1, 4).gumbel(1, 10); },
       1},
      {"top k above 2016 keeps every entry",
       {1.0f, 2017, 1.0f, 4096},
       [] { return Row().logit(0, 5).logit(2016, -90).gumbel(2016, 100); },
       2016},
      {"top k 2016 cuts the lowest",
       {1.0f, 2016, 1.0f, 4096},
       [] {
         // Index 7 alone is at -200 and the other 2016 entries are at 1, so a cut to 2016 drops
         // exactly that one. Its noise of 1000 would win if it were kept; the remaining entries
         // tie and index 0 is taken.
         Row r;
         for (int j = 0; j < 2017; ++j) r.logit(j, j == 7 ? -200 : 1);
         return r.gumbel(7, 1000);
       },
       0},
      {"noisy ties go to the lowest index",
       {1.0f, 128, 1.0f, 4096},
       [] { return Row().logit(3, 1).logit(6, 2).gumbel(3, 1); },
       3},
      {"NaN never qualifies",
       {1.0f, 128, 1.0f, 4096},
       [] { return Row().logit(0, nan).gumbel(0, 1000).logit(5, 1); },
       5},
      {"temperature scales before noise",
       {0.5f, 0, 1.0f, 4096},
       [] { return Row().logit(0, 2).logit(1, 0).gumbel(1, 3.5f); },
       0},
  };
  for (const auto& c : cases) {
    Row row = c.make();
    EXPECT_EQ(row.pick(c.sampling), c.expected) << c.what;
  }
  // Reads the penalized values themselves: 2.2 / 1.1 = 2.0 and -2.0 x 1.1 = -2.2. The tolerance
  // covers the rounding of the inputs to half precision.
  Row penalized = Row().logit(1, 2.2f).present(1).logit(2, -2.0f).present(2);
  penalized.pick(greedy);
  EXPECT_NEAR(penalized.row[1], 2.0f, 1e-3f);
  EXPECT_NEAR(penalized.row[2], -2.2f, 1e-3f);

  // With no comparable logit there is no code to return, so both the greedy and the default
  // sampling must throw instead of handing back an arbitrary index.
  Row allNaN;
  std::fill(allNaN.logits.begin(), allNaN.logits.end(), coreml::floatToHalf(nan));
  for (const Sampling& s : {greedy, Sampling{}}) {
    const auto error = lfm3_test::lfm3ErrorOf([&] { allNaN.pick(s); });
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
  }
}

// Compares the selection with a full descending sort, where the k-th largest, counted from 1, sits
// at index k - 1. The fixed seed makes a failing trial repeatable.
TEST(LFM3AudioDepthDecoderTest, QuickselectAgreesWithASort) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coarse(-5, 5);
  std::normal_distribution<float> fine;
  for (int trial = 0; trial < 200; ++trial) {
    // Every third trial has the real row length of 2017; the others have 1 to 40 values, which
    // covers the single-element case.
    std::vector<float> values(trial % 3 == 0 ? 2017 : 1 + trial % 40);
    // Odd trials draw whole numbers from -5 to 5, so long rows are full of duplicates, the hard
    // case for partitioning. Even trials draw values that rarely repeat.
    for (auto& v : values) v = trial % 2 ? static_cast<float>(coarse(rng)) : fine(rng);
    if (trial % 5 == 0) values[0] = -std::numeric_limits<float>::infinity();
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Covers both ends, the middle rounded up, and 128 capped at the length, since k may not
    // exceed the number of values.
    for (const std::size_t k : {std::size_t{1}, values.size(), (values.size() + 1) / 2,
                                std::min<std::size_t>(128, values.size())}) {
      // Each k starts from an untouched copy, so an order left behind by one selection cannot help
      // or disturb the next.
      std::vector<float> work = values;
      ASSERT_EQ(LFM3AudioDepthDecoder::kthLargest(work, k), sorted[k - 1])
          << "trial " << trial << " k " << k;
    }
  }
}

// A depth model on disk plus a table file that is all zeros until a test sets elements, so each
// logit comes from values the test placed.
struct DepthFixture {
  TempDir dir;
  fs::path tables = dir / "depth_tables.f16.bin";

  explicit DepthFixture(int logitsShort = 0) {
    lfm3_test::writeDepth(dir.path(), logitsShort);
    std::ofstream(tables, std::ios::binary).close();
    // Growing the empty file fills it with zero bytes, which read as half-precision 0, and gives
    // it the exact size the decoder demands.
    fs::resize_file(tables, LFM3AudioDepthDecoder::tableBytes);
  }
  // Sets element `at` of table row `row`.
  void tableValue(std::size_t row, int at, float value) {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file. The stream closes on return, so the value is on disk before a later decoder maps
    // the table.
    std::fstream out(tables, std::ios::binary | std::ios::in | std::ios::out);
    // Rows are 1024 halves of 2 bytes each: row 5, element 9 starts at byte (5 x 1024 + 9) x 2 =
    // 10258.
    out.seekp(static_cast<std::streamoff>((row * 1024 + static_cast<std::size_t>(at)) * 2));
    const std::uint16_t half = coreml::floatToHalf(value);
    out.write(reinterpret_cast<const char*>(&half), 2);
  }
  // Loads two functions of the same package and maps the table file. Tests call tableValue before
  // this.
  LFM3AudioDepthDecoder decoder(Sampling sampling) {
    const auto load = [&](const char* function) {
      return LFM3AudioModels::loadModel("DepthDecoder-fp16", dir.path(), function,
                                        coreml::MLComputeUnits::cpuOnly);
    };
    return LFM3AudioDepthDecoder(load("depth_in"), load("depth_pass"),
                                 std::make_shared<const foundation::MappedFile>(tables), sampling);
  }
};

// Checks that the codes chosen in one pass of four codebooks shape the next pass, that counts and
// noise are read per codebook, and that malformed input is refused.
TEST(LFM3AudioDepthDecoderTest, DecidedCodesFeedTheNextPass) {
  DepthFixture fixture;
  for (int c = 0; c < 12; ++c) {
    // A chain of table rows: a codebook decided as code 5 pushes later passes towards 9, and one
    // decided as 9 pushes them towards 11. Row c x 2017 + code belongs to codebook c.
    fixture.tableValue(static_cast<std::size_t>(c * 2017 + 5), 9, 100);
    fixture.tableValue(static_cast<std::size_t>(c * 2017 + 9), 11, 1000);
  }
  // The undecided row adds to every slot of every pass.
  fixture.tableValue(24204, 20, 2);
  std::vector<std::uint16_t> hidden(2048, 0);
  hidden[5] = coreml::floatToHalf(3);
  // Lists codebooks in the order they are decided, four per pass: 3, 7, 0, 11 first, then 1, 2, 4,
  // 5, then 6, 8, 9, 10. The returned codes are indexed by codebook instead, so codebook 7 holds a
  // 5 from pass 1 and codebook 6 an 11 from pass 3.
  const LFM3AudioDepthDecoder::Order order = {3, 7, 0, 11, 1, 2, 4, 5, 6, 8, 9, 10};
  std::vector<std::uint16_t> noise(24204, 0);
  std::vector<std::int32_t> counts(24204, 0);

  auto greedy = fixture.decoder({0.0f, 128, 1.1f, 4096});
  // Pass 1: 12 x 3 at 5 against 12 x 2 at 20; pass 2: 4 x 100 at 9; pass 3: 4 x 1000 at 11.
  const LFM3AudioDepthDecoder::Codes expected = {5, 9, 9, 5, 9, 9, 11, 5, 11, 11, 11, 5};
  EXPECT_EQ(greedy.decode(hidden, order, noise, counts), expected);
  // Present codes lose to absent ones of nearly the same score: 36 / 1.1 < 32.9.
  hidden[7] = coreml::floatToHalf(2.74f);
  // Marks code 5 as present for codebook 3 alone, by its offset in the flat array of 12 x 2017
  // counts. The check therefore looks at that codebook's code.
  counts[3 * 2017 + 5] = 1;
  EXPECT_EQ(greedy.decode(hidden, order, noise, counts)[3], 7);

  // Noise is read at codebook x 2017 + code: only codebook 0 draws entry 700.
  auto sampled = fixture.decoder({1.0f, 0, 1.0f, 4096});
  // Clears the penalty mark and the rival at 7, so that the noise entry is the one remaining
  // difference from the first decode.
  counts.assign(24204, 0);
  hidden[7] = 0;
  noise[0 * 2017 + 700] = coreml::floatToHalf(1000);
  const auto codes = sampled.decode(hidden, order, noise, counts);
  EXPECT_EQ(codes[0], 700);
  EXPECT_EQ(codes[3], 5);
  // Codebook 0 now feeds back code 700, whose table row is zero, but the three other codes of pass
  // 1 still give 3 x 100 at 9.
  EXPECT_EQ(codes[1], 9);

  const auto error = lfm3_test::lfm3ErrorOf(
      [&] { sampled.decode(std::vector<std::uint16_t>(2047, 0), order, noise, counts); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(error.detail(), "depth decoder hidden size 2047");
  LFM3AudioDepthDecoder::Order repeated = order;
  // Replaces codebook 10 by a second 3. The order must name each codebook once, otherwise one
  // would be decided twice and another not at all.
  repeated[11] = 3;
  EXPECT_EQ(
      lfm3_test::lfm3ErrorOf([&] { sampled.decode(hidden, repeated, noise, counts); }).errorCase(),
      LFM3AudioError::Case::processingFailed);
  // Still usable after refused input.
  EXPECT_EQ(greedy.decode(hidden, order, std::vector<std::uint16_t>(24204, 0), counts), expected);
}

// Both mismatches must surface while the decoder is built, before any decode reads past a short
// output or a short table.
TEST(LFM3AudioDepthDecoderTest, RefusesShortLogitsAndTablesOfAnotherSize) {
  DepthFixture shortLogits(1);
  const auto error = lfm3_test::lfm3ErrorOf([&] { shortLogits.decoder({}); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::invalidModel);
  EXPECT_EQ(error.detail(), "unexpected depth decoder shapes");
  DepthFixture shortTables;
  // Short by a single half-precision value.
  fs::resize_file(shortTables.tables, LFM3AudioDepthDecoder::tableBytes - 2);
  EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] { shortTables.decoder({}); }).errorCase(),
            LFM3AudioError::Case::invalidModel);
}

// ---- Speech half of a pack ----

TEST(LFM3AudioSpeechModelsTest, LoadsCoreMLOrCoreAIDepthAndRefusesMissingOrShortFiles) {
  // Loads the same pack first with Core ML depth, then with a Core AI bundle path, removing and
  // shortening files in between to see which ones each route needs.
  TempDir dir;
  lfm3_test::writeCodec(dir.path(), {1, 4, 25});
  lfm3_test::writeDepth(dir.path());
  lfm3_test::writeSpeechAssets(dir.path());
  const auto units = LFM3AudioComputeUnits::defaultUnits();
  const auto models = LFM3AudioSpeechModels::load(dir.path(), std::nullopt, units);
  std::vector<int> keys;
  for (const auto& [key, model] : models.codec) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<int>{1, 4, 25}));
  ASSERT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreMLDepth>(models.depth));
  // The size is 24205 rows x 1024 values x 2 bytes: 12 x 2017 code rows and the undecided row at
  // index 24204.
  EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreMLDepth>(models.depth).tables->size(), 49571840u);
  ASSERT_TRUE(models.codecHead);
  EXPECT_EQ(models.codecHead->window, std::vector<float>(1280, 1.0f));
  EXPECT_FLOAT_EQ(models.codecHead->basis[3], 1.0f / 1280);

  // The table belongs to the Core ML route. With a bundle path the load succeeds without it;
  // without one it fails and names the file.
  fs::remove(dir / "assets" / "depth_tables.f16.bin");
  const fs::path bundle = dir / "coreai" / "DepthDecoder-fp16-gpu.aimodel";
  const auto coreAI = LFM3AudioSpeechModels::load(dir.path(), bundle, units);
  ASSERT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreAIDepth>(coreAI.depth));
  EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreAIDepth>(coreAI.depth).url, bundle);
  auto error =
      lfm3_test::lfm3ErrorOf([&] { LFM3AudioSpeechModels::load(dir.path(), std::nullopt, units); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::modelNotFound);
  EXPECT_EQ(error.detail(), "depth_tables.f16.bin");

  // One byte less than 12 x 2017 rows x 2048 values x 2 bytes = 99139584. The bundle path is
  // passed again because the depth table is already gone, and the message must give both sizes.
  fs::resize_file(dir / "assets" / "codebook_embedding.f16.bin", 99139583);
  error = lfm3_test::lfm3ErrorOf([&] { LFM3AudioSpeechModels::load(dir.path(), bundle, units); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::invalidModel);
  EXPECT_NE(error.detail().find("99139583"), std::string::npos) << error.detail();
  EXPECT_NE(error.detail().find("99139584"), std::string::npos) << error.detail();
}

TEST(LFM3AudioSpeechModelsTest, CodebookEmbeddingSumsOneRowPerCodebook) {
  TempDir dir;
  lfm3_test::writeSpeechAssets(dir.path(), false);
  const fs::path file = dir / "assets" / "codebook_embedding.f16.bin";
  {
    // The enclosing block closes this stream, so the values are flushed before the file is mapped
    // below.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    const auto put = [&](std::size_t row, int at, float value) {
      out.seekp(static_cast<std::streamoff>((row * 2048 + static_cast<std::size_t>(at)) * 2));
      const std::uint16_t half = coreml::floatToHalf(value);
      out.write(reinterpret_cast<const char*>(&half), 2);
    };
    for (int k = 0; k < 12; ++k) {
      // Code 0 of codebook k holds k + 1 at its own element k, which shows that each codebook
      // reads its own block, and 0.25 at the shared element 100, which shows that the rows are
      // summed.
      put(static_cast<std::size_t>(k * 2017), k, static_cast<float>(k + 1));
      put(static_cast<std::size_t>(k * 2017), 100, 0.25f);
      put(static_cast<std::size_t>(k * 2017 + 2016), 200, 1.0f);
    }
  }
  const LFM3AudioCodebookEmbedding embedding{std::make_shared<const foundation::MappedFile>(file)};
  // Thirteen codes are accepted but the last adds nothing: element 100 is 12 x 0.25 = 3.0, not
  // 3.25.
  const auto zeros = embedding.embed(std::vector<std::int32_t>(13, 0));
  for (int k = 0; k < 12; ++k) EXPECT_EQ(coreml::halfToFloat(zeros[k]), k + 1.0f);
  EXPECT_EQ(coreml::halfToFloat(zeros[100]), 3.0f);
  EXPECT_EQ(coreml::halfToFloat(zeros[200]), 0.0f);
  const auto end = embedding.embed(std::vector<std::int32_t>(12, 2016));
  EXPECT_EQ(coreml::halfToFloat(end[200]), 12.0f);
  EXPECT_EQ(coreml::halfToFloat(end[0]), 0.0f);
  // Too few codes, and codes on either side of 0 to 2016. Without the range check, 2017 in one
  // codebook would silently read the first row of the next.
  for (const auto& codes : {std::vector<std::int32_t>(11, 0), std::vector<std::int32_t>(12, 2017),
                            std::vector<std::int32_t>(12, -1)}) {
    EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] { embedding.embed(codes); }).errorCase(),
              LFM3AudioError::Case::processingFailed);
  }
}

// ---- Core AI depth decoder ----

// A "depth_frame" stand-in: records its inputs and returns the scripted codes.
struct FakeDepthFrame : coreai::InferenceFunction {
  std::vector<std::int32_t> codes;
  std::map<std::string, std::vector<float>> seen;
  void run(const std::map<std::string, const coreai::NDArray*>& inputs,
           const std::map<std::string, coreai::NDArray*>& states,
           const std::map<std::string, coreai::NDArray*>& outputs) override {
    EXPECT_TRUE(states.empty());
    for (const auto& [name, array] : inputs) {
      std::vector<float> values(static_cast<std::size_t>(array->count()));
      // Reads each input as half precision, which holds because the fake model declares all its
      // inputs as float16.
      coreml::halfToFloat(static_cast<const std::uint16_t*>(array->data()), values.data(),
                          values.size());
      seen[name] = values;
    }
    auto& out = *outputs.at("codes");
    // Copies no more than both sides hold, so a script may be shorter or longer than the output
    // array; slots beyond the script are left as they were.
    const auto n = std::min(codes.size(), static_cast<std::size_t>(out.count()));
    std::memcpy(out.data(), codes.data(), n * 4);
  }
};

// Declares a bundle that the decoder accepts. Tests edit its names or descriptor before building a
// decoder to produce one that does not fit.
struct FakeDepthModel : coreai::AIModel {
  std::vector<std::string> names = {"depth_frame"};
  coreai::InferenceFunctionDescriptor descriptor;
  std::shared_ptr<FakeDepthFrame> function = std::make_shared<FakeDepthFrame>();
  FakeDepthModel() {
    using coreai::ScalarType;
    descriptor.inputs["h"] = {{1, 2048}, ScalarType::float16};
    descriptor.inputs["sched"] = {{3, 12}, ScalarType::float16};
    descriptor.inputs["noise"] = {{24204}, ScalarType::float16};
    // The -1 is an open dimension, which the decoder has to fill with its 24204 values.
    descriptor.inputs["present"] = {{1, -1}, ScalarType::float16};
    descriptor.inputs["params"] = {{4}, ScalarType::float16};
    // Wider than the twelve codes needed; the decoder takes the first twelve.
    descriptor.outputs["codes"] = {{16}, ScalarType::int32};
  }
  std::vector<std::string> functionNames() const override { return names; }
  std::optional<coreai::InferenceFunctionDescriptor> functionDescriptor(
      const std::string& name) const override {
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return descriptor;
  }
  std::shared_ptr<coreai::InferenceFunction> loadFunction(const std::string&) override {
    // Hands out the one shared function whatever the name, so a test can script its codes and read
    // the recorded inputs after the decoder has loaded it.
    return function;
  }
};

// Returns the same model for any path, so the bundle paths in these tests need not exist, and
// checks that the decoder asks for the GPU.
struct FakeDepthRuntime : coreai::Runtime {
  std::shared_ptr<FakeDepthModel> model = std::make_shared<FakeDepthModel>();
  std::shared_ptr<coreai::AIModel> loadModel(const fs::path&,
                                             const coreai::SpecializationOptions& o) override {
    EXPECT_EQ(o.preferredComputeUnitKind, coreai::ComputeUnitKind::gpu);
    return model;
  }
  void deleteCacheEntries(const fs::path&) override {}
};

// Installs the fake for the life of the fixture and clears the runtime afterwards. The runtime is
// global, so two fixtures must not overlap: the first destroyed would take the runtime away from
// the other.
struct CoreAIDepthFixture {
  std::shared_ptr<FakeDepthRuntime> runtime = std::make_shared<FakeDepthRuntime>();
  CoreAIDepthFixture() { coreai::installRuntime(runtime); }
  ~CoreAIDepthFixture() { coreai::installRuntime(nullptr); }
};

TEST(LFM3AudioCoreAIDepthDecoderTest, FeedsThePlanAndChecksEveryCode) {
  CoreAIDepthFixture fixture;
  LFM3AudioCoreAIDepthDecoder decoder("depth.aimodel", {0.5f, 128, 1.1f, 4096});
  // The parameter is the inverse of the temperature, 1 / 0.5 = 2.
  EXPECT_EQ(coreml::halfToFloat(decoder.params()[0]), 2.0f);
  // At temperature 0 the bundle is handed 1 / 0 as it is, +infinity.
  EXPECT_EQ(coreml::halfToFloat(
                LFM3AudioCoreAIDepthDecoder("depth.aimodel", {0.0f, 128, 1.1f, 4096}).params()[0]),
            std::numeric_limits<float>::infinity());
  const LFM3AudioDepthDecoder::Order order = {3, 7, 0, 11, 1, 2, 4, 5, 6, 8, 9, 10};
  std::vector<std::uint16_t> hidden(2048, coreml::floatToHalf(0.5f));
  std::vector<std::uint16_t> noise(24204, 0), present(24204, 0);
  present[17] = coreml::floatToHalf(1);
  // Thirteen scripted values: 2016 is the highest legal code, and the out-of-range 99 after it
  // must be ignored because it lies beyond the twelve that are read.
  fixture.runtime->model->function->codes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2016, 99};
  EXPECT_EQ(decoder.decode(hidden, order, noise, present),
            (LFM3AudioDepthDecoder::Codes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2016}));
  const auto& seen = fixture.runtime->model->function->seen;
  std::vector<float> plan(36, 0.0f);
  // The schedule has one row per pass and one column per codebook. Step 5 decides codebook 2 in
  // pass 1, so it sets element 1 x 12 + 2 = 14.
  for (int s = 0; s < 12; ++s) plan[(s / 4) * 12 + order[s]] = 1;
  EXPECT_EQ(seen.at("sched"), plan);
  // 1.1 has no exact half-precision form, so the expected value takes the same round trip.
  EXPECT_EQ(seen.at("params"),
            (std::vector<float>{2.0f, coreml::halfToFloat(coreml::floatToHalf(1.1f)), 1, 1}));
  EXPECT_EQ(seen.at("present")[17], 1.0f);
  EXPECT_EQ(seen.at("h").size(), 2048u);

  struct Bad {
    std::vector<std::int32_t> codes;
    std::string detail;
  };
  // One step past each end of the legal range 0 to 2016; the error must name the offending code.
  for (const auto& bad : {Bad{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2017}, "depth decoder code 2017"},
                          Bad{{0, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "depth decoder code -1"}}) {
    fixture.runtime->model->function->codes = bad.codes;
    const auto error =
        lfm3_test::lfm3ErrorOf([&] { decoder.decode(hidden, order, noise, present); });
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
    EXPECT_EQ(error.detail(), bad.detail);
  }
  // A bundle whose codes hold 11 values.
  fixture.runtime->model->descriptor.outputs["codes"] = {{11}, coreai::ScalarType::int32};
  fixture.runtime->model->function->codes.assign(11, 0);
  // Construction accepts the output of 11 values; the shortage is reported by decode.
  LFM3AudioCoreAIDepthDecoder shortCodes("depth.aimodel", {});
  const auto error =
      lfm3_test::lfm3ErrorOf([&] { shortCodes.decode(hidden, order, noise, present); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(error.detail(), "depth_frame returned 11 codes");
}

// Separates what is refused while building the decoder, such as a missing function or input or a
// wrong element type, from shape and length mismatches that appear on decode.
TEST(LFM3AudioCoreAIDepthDecoderTest, RefusesBundlesAndInputsThatDoNotFit) {
  using coreai::ScalarType;
  struct Case {
    std::function<void(FakeDepthModel&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {[](FakeDepthModel& m) {
         m.names = {"main", "hidden"};
       },
       "Core AI depth bundle has no `depth_frame` ([\"main\", \"hidden\"])"},
      {[](FakeDepthModel& m) { m.descriptor.inputs.erase("present"); },
       "Core AI depth_frame input present"},
      {[](FakeDepthModel& m) {
         m.descriptor.outputs["codes"] = {{12}, ScalarType::float16};
       },
       "Core AI depth_frame output codes"},
  };
  for (const auto& c : cases) {
    // A new fixture per case gives each change an unmodified model, and it is gone before the one
    // after the loop is installed.
    CoreAIDepthFixture fixture;
    c.change(*fixture.runtime->model);
    const auto error =
        lfm3_test::lfm3ErrorOf([&] { LFM3AudioCoreAIDepthDecoder("d.aimodel", {}); });
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::invalidModel);
    EXPECT_EQ(error.detail(), c.detail);
  }
  CoreAIDepthFixture fixture;
  // The element count of 36 is right but the dimensions are not, so this shows that matching
  // totals are not enough.
  fixture.runtime->model->descriptor.inputs["sched"] = {{36, 1, 1}, ScalarType::float16};
  LFM3AudioCoreAIDepthDecoder decoder("d.aimodel", {});
  const LFM3AudioDepthDecoder::Order order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<std::uint16_t> noise(24204, 0);
  auto error = lfm3_test::lfm3ErrorOf(
      [&] { decoder.decode(std::vector<std::uint16_t>(2048, 0), order, noise, noise); });
  EXPECT_EQ(error.detail(), "depth_frame sched: 36 values for shape [36, 1, 1]");
  error = lfm3_test::lfm3ErrorOf(
      [&] { decoder.decode(std::vector<std::uint16_t>(2047, 0), order, noise, noise); });
  EXPECT_EQ(error.detail(), "depth_frame h: 2047 values for shape [1, 2048]");
  // With no runtime installed, building the decoder must report an unsupported platform. The
  // fixture's destructor later clears the runtime once more.
  coreai::installRuntime(nullptr);
  EXPECT_EQ(
      lfm3_test::lfm3ErrorOf([] { LFM3AudioCoreAIDepthDecoder("d.aimodel", {}); }).errorCase(),
      LFM3AudioError::Case::unsupportedPlatform);
}

}  // namespace
}  // namespace drovan
