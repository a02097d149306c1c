/*
 * Tests a language-model backbone against a fake Core AI runtime, so no real bundle is needed. The
 * fixture installs the runtime globally and writes a small embedding file; the backbone looks
 * token ids up there and feeds the rows to fake functions, which log each call and leave counters
 * in the shared state arrays. From the log, the chosen token and the hidden values the tests work
 * out how a feed was cut into pieces, which positions were sent and whether state survived or was
 * cleared. The bundle description must be changed before the backbone is made, because loading
 * copies it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ASR/LFM3/LFM3AudioCoreAIBackbone.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFiles.h"
#include "audio/TestAudio.h"
#include "coreai/Runtime.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreai::NDArray;
using coreai::NDArrayDescriptor;
using coreai::ScalarType;
using test_support::audio::TempDir;

constexpr std::int64_t kWidth = 8, kVocab = 50;

// One logged call. The positions input covers everything since the reset, so it grows past n as
// soon as earlier pieces have been fed.
struct Run {
  std::string function;
  std::int64_t positions;  // length of the positions input
  std::int64_t n;          // new positions
};

// A bundle stand-in: every function counts fed positions in keyCache[0] and runs in
// convStates[0], keeps the last row's first value in valueCache[0]; "main" scores the id
// (sum of all positions) mod vocab at 1 in the last row, "hidden" returns the rows plus
// keyCache[0].
struct FakeFunction : coreai::InferenceFunction {
  std::string name;
  std::vector<Run>* runs;
  FakeFunction(std::string n, std::vector<Run>* r) : name(std::move(n)), runs(r) {}
  void run(const std::map<std::string, const NDArray*>& inputs,
           const std::map<std::string, NDArray*>& states,
           const std::map<std::string, NDArray*>& outputs) override {
    const auto& embeds = *inputs.at("inputs_embeds");
    const auto& positions = *inputs.at("position_ids");
    const std::int64_t n = embeds.shape()[1];
    runs->push_back({name, positions.count(), n});
    auto* key = static_cast<float*>(states.at("keyCache")->data());
    auto* value = static_cast<float*>(states.at("valueCache")->data());
    auto* conv = static_cast<float*>(states.at("convStates")->data());
    const auto* rows = static_cast<const std::uint16_t*>(embeds.data());
    // The states are updated in place and carry over to the next call, whichever function that is.
    // The hidden output below adds this counter after the increment, so the current piece is
    // already included.
    key[0] += static_cast<float>(n);
    conv[0] += 1;
    value[0] = coreml::halfToFloat(rows[(n - 1) * kWidth]);
    if (const auto found = outputs.find("logits"); found != outputs.end()) {
      std::int64_t sum = 0;
      const auto* p = static_cast<const std::int32_t*>(positions.data());
      for (std::int64_t i = 0; i < positions.count(); ++i) sum += p[i];
      // 0x3C00 is 1.0 as a half float. Only this one cell is written; the test that suppresses the
      // winning id relies on all other scores reading as zero.
      static_cast<std::uint16_t*>(found->second->data())[(n - 1) * kVocab + sum % kVocab] = 0x3C00;
    }
    if (const auto found = outputs.find("hidden"); found != outputs.end()) {
      auto* out = static_cast<std::uint16_t*>(found->second->data());
      for (std::int64_t i = 0; i < n * kWidth; ++i) {
        out[i] = coreml::floatToHalf(coreml::halfToFloat(rows[i]) + key[0]);
      }
    }
  }
};

struct FakeBundle {
  std::vector<std::string> functions = {"main", "prefill", "hidden"};
  std::vector<std::string> states = {"keyCache", "valueCache", "convStates"};
  ScalarType positions = ScalarType::int32;
};

// Describes every listed function with the same inputs, outputs and states; -1 leaves a dimension
// open. The states are built from the bundle, so dropping a name there removes the state from the
// descriptor as well.
struct FakeModel : coreai::AIModel {
  FakeBundle bundle;
  std::vector<Run>* runs;
  FakeModel(FakeBundle b, std::vector<Run>* r) : bundle(std::move(b)), runs(r) {}
  std::vector<std::string> functionNames() const override { return bundle.functions; }
  std::optional<coreai::InferenceFunctionDescriptor> functionDescriptor(
      const std::string& name) const override {
    if (std::find(bundle.functions.begin(), bundle.functions.end(), name) ==
        bundle.functions.end()) {
      // No descriptor is how a bundle without this function looks to the backbone.
      return std::nullopt;
    }
    coreai::InferenceFunctionDescriptor d;
    d.inputNames = {"inputs_embeds", "position_ids"};
    d.inputs["inputs_embeds"] = {{1, -1, kWidth}, ScalarType::float16};
    d.inputs["position_ids"] = {{1, -1}, bundle.positions};
    d.outputs["logits"] = {{1, -1, kVocab}, ScalarType::float16};
    d.outputs["hidden"] = {{1, -1, kWidth}, ScalarType::float16};
    d.stateNames = bundle.states;
    for (const auto& state : bundle.states) d.states[state] = {{1, -1, 2}, ScalarType::float32};
    return d;
  }
  std::shared_ptr<coreai::InferenceFunction> loadFunction(const std::string& name) override {
    return std::make_shared<FakeFunction>(name, runs);
  }
};

// The models and functions it hands out keep a raw pointer to runs, so the runtime must outlive
// them. In the tests the backbone is declared after the fixture that holds the runtime and is
// therefore destroyed first.
struct FakeRuntime : coreai::Runtime {
  FakeBundle bundle;
  std::vector<Run> runs;
  std::shared_ptr<coreai::AIModel> loadModel(const fs::path&,
                                             const coreai::SpecializationOptions& o) override {
    // The input lengths change from call to call, so the backbone has to ask for this option when
    // loading.
    EXPECT_TRUE(o.expectFrequentReshapes);
    return std::make_shared<FakeModel>(bundle, &runs);
  }
  void deleteCacheEntries(const fs::path&) override {}
};

// The installed runtime is global, so only one fixture may be in use at a time. The destructor
// uninstalls it to keep the fake out of later tests.
struct CoreAIFixture {
  TempDir dir;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  CoreAIFixture() {
    coreai::installRuntime(runtime);
    // Row r holds r + 1 in every element.
    std::string table;
    for (int r = 0; r < 64; ++r) {
      for (int e = 0; e < kWidth; ++e) {
        const auto h = coreml::floatToHalf(static_cast<float>(r + 1));
        table.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    std::ofstream(dir / "embed.bin", std::ios::binary) << table;
  }
  ~CoreAIFixture() { coreai::installRuntime(nullptr); }
  // The row count shrinks or grows with the width so that the same 1024-byte file always fits:
  // width 8 gives 64 rows, width 4 gives 128. A mismatch with the bundle's width of 8 is then the
  // only thing wrong. The last two arguments are the context length and the largest prefill piece.
  std::unique_ptr<LFM3AudioCoreAIBackbone> make(std::int64_t hidden = kWidth) {
    return std::make_unique<LFM3AudioCoreAIBackbone>(
        dir / "b.aimodel",
        LFM3AudioEmbeddingTable(64 * kWidth / hidden, hidden,
                                readExactFile(dir / "embed.bin", 64 * kWidth * 2)),
        4096, 512);
  }
};

// Returns a marker instead of failing when nothing is thrown, so a missing error shows up as a
// text mismatch. Exceptions of other types pass through to the test framework.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(no error)";
}

TEST(LFM3AudioCoreAIBackboneTest, PrefillPiecesPositionsAndArgMax) {
  CoreAIFixture fixture;
  auto backbone = fixture.make();
  backbone->reset();
  auto& runs = fixture.runtime->runs;
  // All but the last token go through "prefill" in pieces of at most 512: 512 + 512 + 5 = 1029.
  // The last one runs alone through "main", because only its scores are needed.
  std::vector<std::int32_t> ids(1030, 3);
  backbone->forward(LFM3AudioFeed::tokens(ids), LFM3AudioTokenSet{});
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].function, "prefill");
  EXPECT_EQ(runs[0].n, 512);
  EXPECT_EQ(runs[1].n, 512);
  EXPECT_EQ(runs[1].positions, 1024);  // every position from the start
  EXPECT_EQ(runs[2].n, 5);
  EXPECT_EQ(runs[3].function, "main");
  EXPECT_EQ(backbone->offset(), 1030);

  backbone->reset();
  runs.clear();
  const std::vector<std::int32_t> one = {1};
  // 300 positions, then 10: positions 0 ... 309 sum to 47 895, which is 45 mod 50.
  std::vector<std::int32_t> first(300, 2), next(10, 2);
  backbone->forward(LFM3AudioFeed::tokens(first), std::nullopt);
  EXPECT_EQ(backbone->forward(LFM3AudioFeed::tokens(next), LFM3AudioTokenSet{}).token, 45);
  // The second feed continues at position 300; its final call carries positions for all 310
  // tokens.
  EXPECT_EQ(runs.back().positions, 310);
  // Positions 0 ... 310 favour id 5; suppressed, the first of the remaining zeros wins, and
  // ids past the vocabulary are ignored.
  EXPECT_EQ(backbone->forward(LFM3AudioFeed::tokens(one), LFM3AudioTokenSet{5, 999}).token, 0);

  // Without a suppress set: the last row's hidden state; the states count fed positions.
  backbone->reset();
  const auto hidden = backbone->forward(LFM3AudioFeed::tokens(one), std::nullopt);
  EXPECT_EQ(hidden.token, -1);
  ASSERT_EQ(hidden.hidden.size(), static_cast<std::size_t>(kWidth));
  // Token 1 has the embedding value 2, and the fake adds the number of positions fed, here 1. The
  // counter had reached 311 before the reset, so a result of 3 also shows that the states were
  // cleared.
  EXPECT_EQ(coreml::halfToFloat(hidden.hidden[0]), 2.0f + 1.0f);
}

// Each feed is checked as a whole before any piece runs: 4000 + 97 = 4097 exceeds the context by
// one, and id 64 is just past the 64-row table although the id before it is valid. The unchanged
// call count and offset show that a refused feed leaves the backbone as it was.
TEST(LFM3AudioCoreAIBackboneTest, ContextAndFeedErrorsRunNothing) {
  CoreAIFixture fixture;
  auto backbone = fixture.make();
  std::vector<std::int32_t> ids(4000, 1);
  backbone->forward(LFM3AudioFeed::tokens(ids), std::nullopt);
  const auto before = fixture.runtime->runs.size();
  std::vector<std::int32_t> more(97, 1);
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens(more), std::nullopt); }),
            "LFM3-Audio context full: 4097 positions needed, 4096 available");
  const std::vector<std::int32_t> bad = {1, 64};
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens(bad), std::nullopt); }),
            "LFM3-Audio processing failed: token id 64 out of range");
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens({}), std::nullopt); }),
            "LFM3-Audio processing failed: empty feed");
  EXPECT_EQ(fixture.runtime->runs.size(), before);
  EXPECT_EQ(backbone->offset(), 4000);
}

TEST(LFM3AudioCoreAIBackboneTest, BundleContractIsChecked) {
  const std::string contract = "Invalid LFM3-Audio model: unexpected Core AI LM bundle contract";
  struct Case {
    std::function<void(FakeBundle&)> change;
    std::string message;
  };
  // A missing `prefill` is reported by name with the list of functions found, whereas a missing
  // `hidden` or a missing state gives the general contract message.
  const Case cases[] = {
      {[](FakeBundle& b) {
         b.states = {"keyCache", "valueCache"};
       },
       contract},
      {[](FakeBundle& b) {
         b.functions = {"main", "hidden"};
       },
       "Invalid LFM3-Audio model: Core AI bundle has no `prefill` function ([\"main\", "
       "\"hidden\"])"},
      {[](FakeBundle& b) {
         b.functions = {"main", "prefill"};
       },
       contract},
      {[](FakeBundle& b) { b.positions = ScalarType::float32; },
       "Invalid LFM3-Audio model: Core AI tensor position_ids has an unexpected scalar type"},
  };
  for (const auto& c : cases) {
    CoreAIFixture fixture;
    // The change must come before make(), since the model takes its own copy of the bundle when it
    // is loaded.
    c.change(fixture.runtime->bundle);
    EXPECT_EQ(failure([&] { fixture.make(); }), c.message);
  }
  CoreAIFixture fixture;
  EXPECT_EQ(failure([&] { fixture.make(4); }),
            "Invalid LFM3-Audio model: Core AI hidden size 8 != embedding 4");
  // With no runtime installed, construction fails with the message about system requirements. The
  // fixture's destructor clears the runtime a second time, which changes nothing.
  coreai::installRuntime(nullptr);
  EXPECT_EQ(failure([&] { fixture.make(); }),
            "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
}

}  // namespace
}  // namespace drovan
