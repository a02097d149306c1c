/*
 * Checks an option scorer that turns a context and 2 to 32 options into byte ids, runs a model and
 * picks the best option. Encoding and output checks are tested as plain functions; loading and
 * scoring run on small generated models whose logits can be worked out by hand. The file tests
 * point TMPDIR into their own folder, so they can tell whether a temporary package copy was left
 * behind. Refusals are compared by message text, which also fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "ASR/ZorinForms/ZorinFormsError.h"
#include "ASR/ZorinForms/ZorinFormsManager.h"
#include "ASR/ZorinForms/ZorinFormsPackage.h"
#include "Shared/Catalogue/Repo.h"
#include "audio/TestAudio.h"
#include "dispatch/Task.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using test_support::audio::TempDir;

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    // The prefix tells an error that is not a platform::Error apart from the scorer's own
    // messages. The failed-copy check further down relies on it.
    return std::string("other: ") + e.what();
  }
  return "(no error)";
}

struct TinyScorer {
  // Logits: given values, or (when empty) each option's byte-id sum / 100.
  std::vector<float> logits;
  // Probabilities: given values, or (when empty) 0.5 on every present option.
  std::vector<float> probabilities;
  // Each flag breaks or extends one part of the model's interface, and with all of them off the
  // model meets the contract.
  bool extraInput = false, extraOutput = false, float16Logits = false, flatLogits = false,
       floatMask = false;
};

void writeScorer(const fs::path& folder, const TinyScorer& s) {
  MilWriter w;
  // The shapes are the scorer's fixed limits: 224 context bytes and 32 options of 96 bytes each.
  // The logits never read the context, so it cannot affect which option wins.
  w.input("context_ids", DataType::int32, {1, 224});
  auto options = w.input("option_ids", DataType::int32, {1, 32, 96});
  auto mask = w.input("option_mask", s.floatMask ? DataType::float32 : DataType::int32, {1, 32});
  if (s.extraInput) w.input("temperature", DataType::float32, {1});
  auto maskValue = s.floatMask ? mask
                               : w.op("cast", {{"x", mask}, {"dtype", MilWriter::s("fp32")}},
                                      Out{DataType::float32, {}});
  mlmodel::Var logits;
  // Padding ids are 0 and add nothing, so an option's logit depends only on its own bytes. "a" is
  // fed as 98 and gives 0.98.
  if (s.logits.empty()) {
    auto sums =
        w.op("reduce_sum", {{"x", w.op("cast", {{"x", options}, {"dtype", MilWriter::s("fp32")}},
                                       Out{DataType::float32, {}})},
                            {"axes", MilWriter::ints({2})},
                            {"keep_dims", MilWriter::b(false)}});
    logits = w.op("mul", {{"x", sums}, {"y", MilWriter::f(0.01)}});
  } else {
    // Adding zero times the mask ties the constant to an input of the program without changing its
    // values.
    logits = w.op("add", {{"x", w.constant(s.logits, {1, 32})},
                          {"y", w.op("mul", {{"x", maskValue}, {"y", MilWriter::f(0.0)}})}});
  }
  mlmodel::Var probabilities =
      s.probabilities.empty()
          ? w.op("mul", {{"x", maskValue}, {"y", MilWriter::f(0.5)}})
          : w.op("add", {{"x", w.constant(s.probabilities, {1, 32})},
                         {"y", w.op("mul", {{"x", maskValue}, {"y", MilWriter::f(0.0)}})}});
  if (s.float16Logits) {
    logits =
        w.op("cast", {{"x", logits}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, {}});
  }
  // The values stay the same and only the rank changes, so a refusal of this model can come only
  // from the declared shape.
  if (s.flatLogits) logits = w.op("reshape", {{"x", logits}, {"shape", MilWriter::ints({32})}});
  w.output("logits", logits,
           s.flatLogits ? std::vector<std::int64_t>{32} : std::vector<std::int64_t>{1, 32});
  w.output("probabilities", probabilities, std::vector<std::int64_t>{1, 32});
  if (s.extraOutput) w.output("hidden", w.op("mul", {{"x", maskValue}, {"y", MilWriter::f(2.0)}}));
  w.write(folder);
}

// The rest value fills the slots after the real options, which lets a test put NaN or a tiny
// probability there. A head longer than 32 would be cut.
std::vector<float> padded(std::vector<float> head, float rest = 0.0f) {
  head.resize(32, rest);
  return head;
}

TEST(ZorinFormsErrors, DescribeThemselves) {
  EXPECT_EQ(ZorinFormsError::invalidOptionCount(1).description(),
            "ZORIN-FORMS requires 2\u201332 options; received 1.");
  EXPECT_EQ(ZorinFormsError::emptyOption(3).description(), "ZORIN-FORMS option 3 is empty.");
  EXPECT_EQ(ZorinFormsError::emptyContext().description(),
            "ZORIN-FORMS requires a nonempty context.");
  // Equality covers both the kind of error and its detail: the same text under another kind
  // differs, and so does another option index.
  EXPECT_EQ(ZorinFormsError::invalidModel("x"), ZorinFormsError::invalidModel("x"));
  EXPECT_FALSE(ZorinFormsError::invalidModel("x") == ZorinFormsError::invalidOutput("x"));
  EXPECT_FALSE(ZorinFormsError::emptyOption(1) == ZorinFormsError::emptyOption(2));
}

// A byte is fed as its value plus one, which leaves 0 free for padding. Option i starts at i * 96
// in the flat id array. Inputs over the limit are cut and reported, not refused, and an input of
// exactly 224 or 96 bytes does not count as cut.
TEST(ZorinFormsEncoding, BytesShiftedAndCut) {
  using M = ZorinFormsManager;
  const std::string long225(225, 'a'), exact224(224, 'a'), option97(97, 'b');
  auto e = M::encodeInputs(exact224, {"x", "y"});
  EXPECT_FALSE(e.contextTruncated);
  EXPECT_EQ(e.contextIds[223], 'a' + 1);
  // Only the middle option is too long, so the reported index 1 has to be its place in the list
  // and not a count of cuts.
  e = M::encodeInputs(long225, {"x", option97, std::string(96, 'c')});
  EXPECT_TRUE(e.contextTruncated);
  EXPECT_EQ(e.truncatedOptionIndices, std::vector<int>{1});
  EXPECT_EQ(e.optionIds[1 * 96 + 95], 'b' + 1);
  EXPECT_EQ(e.optionIds[0], 'x' + 1);
  // "x" has one byte, so its second slot is already padding.
  EXPECT_EQ(e.optionIds[1], 0);
  EXPECT_EQ(e.optionMask[2], 1);
  EXPECT_EQ(e.optionMask[3], 0);
  EXPECT_EQ(e.optionIds[3 * 96], 0);

  // A cut inside a character keeps the bytes before it; byte 0 is fed as 1 and 0xFF as 256.
  std::string context(223, 'a');
  context += "\u00e9";  // two bytes: the second is cut
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. The
  // byte 0xFF must be read as unsigned: as a signed char it would be -1, and adding one would give
  // 0, the padding id.
  e = M::encodeInputs(context, {std::string("\0z", 2), "\xff"});
  EXPECT_TRUE(e.contextTruncated);
  EXPECT_EQ(e.contextIds[223], 0xC3 + 1);
  EXPECT_EQ(e.optionIds[0], 1);
  EXPECT_EQ(e.optionIds[1], 'z' + 1);
  EXPECT_EQ(e.optionIds[96], 256);

  struct Case {
    std::string context;
    std::vector<std::string> options;
    std::string expected;
  };
  // The first case breaks two rules at once, and the context is reported before the option count.
  // In the last case the first of two empty options is named.
  const std::vector<Case> cases = {
      {"", {"a"}, "ZORIN-FORMS requires a nonempty context."},
      {"c", {"a"}, "ZORIN-FORMS requires 2\u201332 options; received 1."},
      {"c", std::vector<std::string>(33, "a"),
       "ZORIN-FORMS requires 2\u201332 options; received 33."},
      {"c", {"a", "", ""}, "ZORIN-FORMS option 1 is empty."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { M::encodeInputs(c.context, c.options); }), c.expected);
  }
}

TEST(ZorinFormsOutputs, AreCheckedAndSoftmaxRecomputed) {
  using M = ZorinFormsManager;
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> logits, probabilities;
    std::size_t count;
    std::string expected;
  };
  const std::string prefix = "Invalid ZORIN-FORMS output: ";
  // Finiteness is checked over all 32 slots, padding included, and before the range, so infinity
  // is not reported as a probability above one. Neither the range nor the padded mass has a
  // tolerance: 1.0000001f is the next float above 1 and is refused.
  const std::vector<Case> cases = {
      {"short", std::vector<float>(31), padded({}), 2, prefix + "Unexpected output size"},
      {"one option", padded({}), padded({}), 1, prefix + "Unexpected output size"},
      {"NaN in a padded logit", padded({1, 2}, nan), padded({0.5f, 0.5f}), 2,
       prefix + "Model outputs contain a nonfinite value"},
      {"infinite probability", padded({1, 2}), padded({INFINITY, 0}), 2,
       prefix + "Model outputs contain a nonfinite value"},
      {"1.0000001", padded({1, 2}), padded({1.0000001f, 0}), 2,
       prefix + "Probabilities must be between zero and one"},
      {"negative", padded({1, 2}), padded({-0.0001f, 0}), 2,
       prefix + "Probabilities must be between zero and one"},
      {"padded mass 1e-9", padded({1, 2}), padded({0.5f, 0.5f, 1e-9f}), 2,
       prefix + "Padded options received probability mass"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { M::interpretOutputs(c.logits, c.probabilities, c.count); }),
              c.expected)
        << c.name;
  }
  // The logit 99 is in a padded slot and must be ignored. Of the two logits of 3 the earlier one
  // wins, although index 2 has the highest raw probability, so the choice rests on the logits.
  const auto r = M::interpretOutputs(padded({1, 3, 3, 99}), padded({0.1f, 0.2f, 0.7f}), 3);
  EXPECT_EQ(r.selectedIndex, 1);
  EXPECT_EQ(r.logits, (std::vector<float>{1, 3, 3}));
  EXPECT_EQ(r.rawProbabilities, (std::vector<float>{0.1f, 0.2f, 0.7f}));
  // Subtracting the largest logit, 3, leaves exponents -2, 0 and 0, so the sum is e^-2 + 2, about
  // 2.135. The probabilities come to about 0.063, 0.468 and 0.468, independent of the raw ones
  // passed in.
  const double e = std::exp(-2.0), s = e + 2;
  EXPECT_FLOAT_EQ(r.probabilities[0], static_cast<float>(e / s));
  EXPECT_FLOAT_EQ(r.probabilities[1], static_cast<float>(1 / s));
}

class ZorinFormsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv changes the variable.
    if (old) previousTmp_ = old;
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    if (previousTmp_) {
      setenv("TMPDIR", previousTmp_->c_str(), 1);
    } else {
      // Without an earlier value the variable is removed. Setting it to an empty string would not
      // restore the former state.
      unsetenv("TMPDIR");
    }
  }
  fs::path tmp() const { return dir.path() / "tmp"; }
  // Folders left in the temporary folder other than compiler output.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp())) {
      // Searching backwards from position 0 can match only at the start, so this skips names that
      // begin with the prefix.
      if (e.path().filename().string().rfind("coreml-compiled-", 0) != 0) found.push_back(e.path());
    }
    return found;
  }
  TempDir dir;
  // Stays empty when TMPDIR was not set before the test.
  std::optional<std::string> previousTmp_;
};

TEST_F(ZorinFormsFiles, PackagesAreMaterializedOnlyWhenTheyHoldLinks) {
  const auto pkg = dir.path() / "real" / "model.mlpackage";
  fs::create_directories(pkg / "Data" / "inner");
  std::ofstream(pkg / "Data" / "inner" / "file.bin") << "inside";
  fs::create_directories(dir.path() / "outside" / "shared");
  std::ofstream(dir.path() / "outside" / "weights.bin") << "weights";
  std::ofstream(dir.path() / "outside" / "shared" / "a.txt") << "A";

  // No link inside; a link only in the parent path: used in place at the resolved path.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto plain = ZorinFormsPackage::preparing(dir.path() / "alias" / "model.mlpackage");
  // The alias resolves to the real folder, so the path returned no longer goes through the link.
  // With no temporary directory set, there is nothing to clean up.
  EXPECT_EQ(plain.url, fs::canonical(pkg));
  EXPECT_FALSE(plain.temporaryDirectory);
  EXPECT_TRUE(leftovers().empty());

  // A link to an outside file and two sibling links to one folder: copied, links followed.
  fs::create_symlink(dir.path() / "outside" / "weights.bin", pkg / "Data" / "weights.bin");
  fs::create_directory_symlink(dir.path() / "outside" / "shared", pkg / "Data" / "one");
  // Both links lead to the same folder, but neither lies inside the other's target. Cycle
  // detection must therefore look at the folders on the current path, not at every folder seen so
  // far.
  fs::create_directory_symlink(dir.path() / "outside" / "shared", pkg / "Data" / "inner" / "two");
  const auto copied = ZorinFormsPackage::preparing(pkg);
  ASSERT_TRUE(copied.temporaryDirectory);
  EXPECT_EQ(copied.temporaryDirectory->parent_path(), tmp());
  EXPECT_EQ(copied.url, *copied.temporaryDirectory / "model.mlpackage");
  // The copy must hold the file itself, so that it no longer depends on anything outside the
  // package.
  EXPECT_FALSE(fs::is_symlink(copied.url / "Data" / "weights.bin"));
  std::string text;
  std::ifstream(copied.url / "Data" / "weights.bin") >> text;
  EXPECT_EQ(text, "weights");
  EXPECT_TRUE(fs::is_regular_file(copied.url / "Data" / "one" / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(copied.url / "Data" / "inner" / "two" / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(copied.url / "Data" / "inner" / "file.bin"));
  copied.cleanup();
  // Cleanup deletes the folder but leaves the stored path set, so it can still be read here and
  // passed to the second cleanup.
  EXPECT_FALSE(fs::exists(*copied.temporaryDirectory));
  copied.cleanup();  // a second time is harmless

  // A link back to the package root: a cycle, and no temporary folder remains.
  fs::create_directory_symlink(pkg, pkg / "Data" / "loop");
  EXPECT_EQ(errorText([&] { ZorinFormsPackage::preparing(pkg); }),
            "Invalid ZORIN-FORMS model: Package contains a symbolic-link cycle");
  // The cycle is found while preparing, when the caller has no object to clean up yet, so
  // preparing itself has to remove any partial copy.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZorinFormsFiles, ModelContractIsChecked) {
  struct Case {
    const char* name;
    TinyScorer scorer;
    std::string expected;
  };
  const std::string prefix = "Invalid ZORIN-FORMS model: ";
  // Inputs have to match exactly, since the manager could not fill an unknown one, while
  // additional outputs are accepted.
  std::vector<Case> cases = {
      {"extra input", {}, prefix + "Unexpected input names"},
      {"float mask", {}, prefix + "Unexpected shape or type for option_mask"},
      {"float16 logits", {}, prefix + "Unexpected shape or type for logits"},
      {"flat logits", {}, prefix + "Unexpected shape or type for logits"},
      {"extra output", {}, "(no error)"},
  };
  // The indices follow the order of the list above, so a case inserted there shifts the flags away
  // from their expected messages.
  cases[0].scorer.extraInput = true;
  cases[1].scorer.floatMask = true;
  cases[2].scorer.float16Logits = true;
  cases[3].scorer.flatLogits = true;
  cases[4].scorer.extraOutput = true;
  for (const auto& c : cases) {
    const auto folder = dir.path() / (std::string(c.name) + ".mlmodelc");
    writeScorer(folder, c.scorer);
    EXPECT_EQ(errorText([&] { ZorinFormsManager::loadFrom(folder, MLComputeUnits::cpuOnly); }),
              c.expected)
        << c.name;
  }
}

TEST_F(ZorinFormsFiles, ScoresWithLocalAndPackagedModels) {
  const auto compiled = dir.path() / "scorer.mlmodelc";
  writeScorer(compiled, {});
  auto manager = ZorinFormsManager::loadFrom(compiled, MLComputeUnits::cpuOnly);
  // Byte sums decide: "zz" outweighs "a" and "b".
  const auto r = manager->score(std::string(230, 'q'), {"a", "zz", "b", std::string(100, '!')});
  // "!" is byte 33 and is fed as 34. Only 96 of its 100 bytes count, giving 32.64 against 2.46 for
  // "zz".
  EXPECT_EQ(r.selectedIndex, 3);  // 96 × 34 / 100 beats 2 × 123 / 100
  // The result returns the caller's whole option of 100 bytes, not the 96 that were scored.
  EXPECT_EQ(r.selectedOption, std::string(100, '!'));
  EXPECT_TRUE(r.contextWasTruncated);
  EXPECT_EQ(r.truncatedOptionIndices, std::vector<int>{3});
  EXPECT_FLOAT_EQ(r.logits[1], 2 * 123 * 0.01f);
  EXPECT_EQ(r.rawProbabilities, std::vector<float>(4, 0.5f));
  const auto two = manager->score("ctx", {"a", "zz"});
  EXPECT_EQ(two.selectedIndex, 1);
  // One option is also too few, but the empty context is reported first, as in encodeInputs.
  EXPECT_EQ(errorText([&] { manager->score("", {"a"}); }),
            "ZORIN-FORMS requires a nonempty context.");

  // Outputs the manager must not trust.
  TinyScorer bad;
  bad.logits = padded({1, 3, 3});
  // The three real options are valid on their own. Only the 1e-9 in the 29 unused slots makes the
  // output unacceptable.
  bad.probabilities = padded({0.3f, 0.3f, 0.4f}, 1e-9f);
  writeScorer(dir.path() / "bad.mlmodelc", bad);
  EXPECT_EQ(errorText([&] {
              ZorinFormsManager::loadFrom(dir.path() / "bad.mlmodelc", MLComputeUnits::cpuOnly)
                  ->score("c", {"a", "b", "c"});
            }),
            "Invalid ZORIN-FORMS output: Padded options received probability mass");
  bad.probabilities = padded({0.3f, 0.3f, 0.4f});
  writeScorer(dir.path() / "good.mlmodelc", bad);
  // With zeros in the padding the same scorer is accepted. Options 1 and 2 tie on the logits and
  // the first wins, even though option 2 has the larger raw probability.
  EXPECT_EQ(ZorinFormsManager::loadFrom(dir.path() / "good.mlmodelc", MLComputeUnits::cpuOnly)
                ->score("c", {"a", "b", "c"})
                .selectedIndex,
            1);

  // Extensions are compared exactly.
  fs::create_directories(dir.path() / "upper.MLMODELC");
  EXPECT_EQ(errorText([&] {
              ZorinFormsManager::loadFrom(dir.path() / "upper.MLMODELC", MLComputeUnits::all);
            }),
            "Invalid ZORIN-FORMS model: Expected a .mlpackage or .mlmodelc URL");
  EXPECT_EQ(errorText([&] {
              // The extension is a valid one, so this reaches the check for a local path.
              ZorinFormsManager::loadFrom(fs::path("https://127.0.0.1/m.mlmodelc"),
                                          MLComputeUnits::all);
            }),
            "Invalid ZORIN-FORMS model: A local file URL is required");

  // A package holding a link: materialized, compiled, and its temporary copy removed.
  const auto package = dir.path() / "pkg" / "scorer.mlpackage";
  fs::create_directories(package.parent_path());
  fs::copy(compiled, package, fs::copy_options::recursive);
  // The program is moved out and linked back, which makes the package one that has to be copied
  // before it is compiled.
  fs::rename(package / "model.mil", dir.path() / "model.mil");
  fs::create_symlink(dir.path() / "model.mil", package / "model.mil");
  auto packaged = ZorinFormsManager::loadFrom(package, MLComputeUnits::cpuOnly);
  EXPECT_EQ(packaged->score("ctx", {"a", "zz"}).selectedIndex, 1);
  EXPECT_TRUE(leftovers().empty());
  // The caller's package must keep its link: only the copy has it replaced by the file.
  EXPECT_TRUE(fs::is_symlink(package / "model.mil"));
  // And when the compiled program is broken, or the copy itself fails.
  std::ofstream(dir.path() / "model.mil") << "not a program";
  EXPECT_NE(errorText([&] { ZorinFormsManager::loadFrom(package, MLComputeUnits::cpuOnly); }),
            "(no error)");
  EXPECT_TRUE(leftovers().empty());
  // The link points to nothing, so following it fails during the copy. That error is not a
  // platform::Error and therefore arrives with the "other: " prefix. The partial copy must still
  // be removed.
  fs::create_symlink(dir.path() / "nothing", package / "weights.bin");
  EXPECT_EQ(errorText([&] {
              ZorinFormsManager::loadFrom(package, MLComputeUnits::cpuOnly);
            }).rfind("other: ", 0),
            0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ZorinFormsFiles, LoadsFromTheHub) {
  testsupport::LoopbackHub hub;
  const auto remote = dir.path() / "remote";
  // The served name has to match the one the loader asks for, as the check on the downloaded path
  // below shows.
  writeScorer(remote / "zorin_forms_fp16_options32.mlmodelc", {});
  std::ofstream(remote / "config.json") << "{}";
  hub.serveFolder(Repo(Repo::zorinForms).remotePath(), remote);
  const auto models = dir.path() / "Models";
  auto manager = ZorinFormsManager::load(models, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::exists(models / "zorin-forms" / "zorin_forms_fp16_options32.mlmodelc"));
  EXPECT_EQ(manager->score("ctx", {"a", "zz"}).selectedIndex, 1);
  const auto requests = hub.fileRequests();
  ZorinFormsManager::load(models, MLComputeUnits::cpuOnly);
  // The second load must find the model in the local folder and fetch no file again.
  EXPECT_EQ(hub.fileRequests(), requests);
}

}  // namespace
}  // namespace drovan
