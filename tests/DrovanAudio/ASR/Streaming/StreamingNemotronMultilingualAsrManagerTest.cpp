/*
 * Drives a streaming speech recogniser through its public calls against tiny generated model
 * folders and compares texts, timings, counters, state arrays and log lines with exact values.
 * Most streaming tests script the decoder with a table keyed by stream frame and last token, so
 * the words follow from frame count and decoder state and many tests can feed plain silence. The
 * fixture gives each test a temporary folder, a log capture and a replaceable environment reader.
 * A manager is loaded first, then given audio through process() or appendAudio(), and finish()
 * drains what is pending and returns the text. The last tests hold a decode open from inside the
 * partial callback to check re-entry, cancellation and calls from other threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <map>
#include <thread>

#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyMultilingualModels.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "dispatch/DispatchError.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"
#include "platform/CancellationToken.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using streamingtest::monoBuffer;
using streamingtest::ScopedEnv;
using streamingtest::WorkHold;
using test_support::asrmodels::MultilingualVariantOptions;
using test_support::asrmodels::writeMultilingualVariantFolder;

// Both log helpers filter on this category, and ComputeUnitVariables builds its own logger with it
// so that lines logged outside a manager are found as well.
constexpr const char* kCategory = "NemotronMultilingualStreaming";

// Reads through number(), so arrays of integer and float types can be compared the same way, in
// flat index order.
std::vector<float> values(const coreml::MLMultiArray& array) {
  std::vector<float> out(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) out[i] = static_cast<float>(array.number(i));
  return out;
}

// Compares exactly, which works because the tiny models leave small whole numbers in their states.
// An array with no elements also passes, so a test that cares about the size checks the shape
// separately.
bool allEqual(const coreml::MLMultiArray& array, float value) {
  const auto v = values(array);
  return std::all_of(v.begin(), v.end(), [&](float x) { return x == value; });
}

using Table = std::map<std::pair<int, int>, int>;
constexpr int kTinyBlank = 32;  // the tiny vocabulary's blank id

// Chunk k emits w<k % 20> on its second frame (stream frame 2k + 1), for `chunks` chunks.
Table oneTokenPerChunk(int chunks) {
  // The key is (stream frame, last token) and the value is the token emitted there; a pair without
  // an entry emits nothing more on that frame. For 3 chunks the table is {1,32}->0, {3,0}->1,
  // {5,1}->2, so each word depends on the one before it and a skipped or repeated chunk breaks the
  // chain. The modulo keeps ids below 20, because 20, 21 and 22 are language tags in this
  // vocabulary.
  Table t;
  for (int k = 0; k < chunks; ++k) t[{2 * k + 1, k == 0 ? kTinyBlank : (k - 1) % 20}] = k % 20;
  return t;
}

// Audio whose chunk k (of `chunk` samples) starts with (k % 20) / 100, so the script says w<k>.
std::vector<float> countingAudio(std::size_t samples, std::size_t chunk) {
  // With chunks of 160, sample 0 is 0.0, sample 1 is 0.0003, sample 160 is 0.01 and sample 161 is
  // 0.0103. Neighbouring chunks thus differ in content, which lets a mel comparison show which
  // samples a chunk was cut from. Levels repeat after 20 chunks.
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>((i / chunk) % 20) / 100.0f + (i % chunk ? 0.0003f : 0.0f);
  }
  return out;
}

class MultilingualManagerTest : public ::testing::Test {
 protected:
  // The reader is static and shared by every manager in the process, so a map installed by one
  // test would otherwise still answer in the next. A null reader goes back to the process
  // environment.
  void TearDown() override { Manager::setEnvironmentReader(nullptr); }
  // The map is captured by value, so it outlives this call. A name that is not in it reads as
  // unset even if the process environment has it, and each call replaces the whole set rather than
  // adding to it.
  static void environment(std::map<std::string, std::string> values) {
    Manager::setEnvironmentReader([values](const std::string& name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }
  // The name is the folder name under the test's temporary directory, so two variants in one test
  // need different names or the second is written over the first.
  fs::path variant(const std::string& name, const MultilingualVariantOptions& options = {}) {
    const auto folder = dir_.path() / name;
    writeMultilingualVariantFolder(folder, options);
    return folder;
  }
  std::vector<std::string> logs() const { return streamingtest::logMessages(capture_, kCategory); }
  // The level a line was logged at; none when it was not logged.
  std::optional<oslog::LogType> loggedAs(const std::string& message) const {
    // Returns the level of the first matching record. Tests that load in a loop clear the capture
    // before each round, since a line left from an earlier round would satisfy the check.
    for (const auto& r : capture_.records()) {
      if (r.category == kCategory && r.message == message) return r.type;
    }
    return std::nullopt;
  }
  bool loggedStartingWith(const std::string& prefix) const {
    const auto lines = logs();
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  static oslog::LogType info() { return AppLogger::logType(AppLogger::Level::info); }
  static oslog::LogType warning() { return AppLogger::logType(AppLogger::Level::warning); }

  // A loaded manager whose models decode by `table` (two frames a chunk, signatures counted
  // by the encoder's caches), with chunk_mel_frames `melFrames`.
  std::unique_ptr<Manager> tableManager(Table table, int melFrames = 1) {
    // The counter gives every manager its own folder, so tests that build several table managers
    // never mix their models.
    auto manager = std::make_unique<Manager>();
    manager->loadModels(
        variant("table" + std::to_string(counter_++), tableOptions(table, melFrames)));
    return manager;
  }
  static MultilingualVariantOptions tableOptions(Table table, int melFrames = 1) {
    // One mel frame stands for 160 samples, so the default chunk is 160 samples long and 112 mel
    // frames give 17920. The signature count has to cover the stream frames a test reaches: at two
    // frames a chunk, 16 chunks use 32 of the 48.
    MultilingualVariantOptions options;
    options.chunkMelFrames = melFrames;
    options.decodeTable = std::move(table);
    options.tableSignatures = 48;
    return options;
  }
  static std::vector<double> starts(const std::vector<TokenTiming>& timings) {
    std::vector<double> out;
    // Frames last 0.08 s, so tokens on stream frames 1, 3 and 5 start at 0.08, 0.24 and 0.40.
    // Products such as 3 * 0.08 need not equal the literal 0.24 exactly, hence the rounding to
    // hundredths before vectors are compared with ==.
    for (const auto& t : timings) out.push_back(std::round(t.startTime * 100.0) / 100.0);
    return out;
  }

  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
  // Feeds unique folder names only; it carries no meaning for the results.
  int counter_ = 0;
};

// --- Settings ----------------------------------------------------------------------------------

TEST_F(MultilingualManagerTest, NewManagerDefaultsAndSettings) {
  Manager manager;
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_FALSE(manager.forcedPrefixEnabled());
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 8);
  EXPECT_EQ(manager.chunkCount() + manager.vadSkipCount() + manager.specWindowsTotal() +
                manager.detectedBlankSpanCount() + manager.blankRescueCount(),
            0);
  EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
  // This is the value before any load. Loading takes the blank id from the folder's metadata
  // instead, which is why the same field reads 32 in the tests with tiny models.
  EXPECT_EQ(manager.streamingState().lastToken, 13087);
  EXPECT_EQ(manager.mlConfiguration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration()->allowLowPrecisionAccumulationOnGPU);
  auto cpu = std::make_shared<coreml::MLModelConfiguration>();
  cpu->computeUnits = coreml::MLComputeUnits::cpuOnly;
  // Compares the pointers: the manager keeps the configuration object it was given, not a copy
  // with the same settings.
  EXPECT_EQ(Manager(cpu).mlConfiguration(), cpu);

  manager.setLanguage(std::nullopt);
  EXPECT_EQ(loggedAs("Prompt id set to 101 for language auto"), info());
  manager.setForcedPrefix(true);  // nothing loaded: logged, nothing seeded
  EXPECT_EQ(loggedAs("Forced prefix enabled"), info());
  EXPECT_TRUE(manager.forcedPrefixEnabled());
  manager.setPromptId(7);
  EXPECT_EQ(manager.promptId(), 7);
  // 4294967296 is one past the unsigned 32-bit range and would become 0 if simply narrowed. The
  // setter refuses it, logs a warning and leaves the earlier id of 7 in place.
  manager.setPromptId(std::int64_t{1} << 32);
  EXPECT_EQ(manager.promptId(), 7);
  EXPECT_EQ(loggedAs("Ignoring prompt id 4294967296: prompt ids are 32-bit integers"), warning());
  // The lowest 32-bit value is still accepted, so the range check includes its end and negative
  // ids are allowed.
  manager.setPromptId(-2147483648LL);
  EXPECT_EQ(manager.promptId(), -2147483648LL);

  // Nothing to decode with yet.
  EXPECT_THROW(manager.process(std::vector<float>(20000)), ASRError);
  // A process() call refused for lack of models queues nothing, unlike a chunk that fails during
  // decoding, which stays pending.
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  EXPECT_THROW(manager.finish(), ASRError);
  EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST_F(MultilingualManagerTest, LanguagePromptsFollowTheLoadedDictionary) {
  Manager manager;
  manager.setLanguage("es");  // before loading: the built-in dictionary knows only "auto"
  EXPECT_EQ(manager.promptId(), 101);
  manager.loadModels(variant("v"));
  // Loading brings in the folder's dictionary but does not look up the language set earlier. The
  // caller has to call setLanguage() again after the load to get the prompt id, 2 for "es" here.
  EXPECT_EQ(manager.promptId(), 101);
  manager.setLanguage("es");
  EXPECT_EQ(manager.promptId(), 2);
  EXPECT_EQ(loggedAs("Prompt id set to 2 for language es"), info());
  manager.setPromptId(40);
  EXPECT_EQ(manager.promptId(), 40);
  manager.setLanguage("pt_BR");  // unknown: the default, and the code kept for the prefix
  EXPECT_EQ(manager.promptId(), 101);
}

// --- Loading -----------------------------------------------------------------------------------

TEST_F(MultilingualManagerTest, LoadsAtMostOneFusedStepModelInPreferenceOrder) {
  // Each row switches off the model preferred in the row before, so the rows together pin the
  // order: argmax, then noencproj, then the plain fused model, then none.
  struct Case {
    bool argmax, noEncProj, fused;
    const char* loaded;  // which of the three is expected
    const char* line;
  };
  const Case cases[] = {
      {true, true, true, "argmax",
       "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
      {false, true, true, "noencproj",
       "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
      {false, false, true, "fused", "Loaded decoder_joint \u2014 using merged inner-loop path"},
      {false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded);
    // All rows share one capture, and several expected lines are the same in each row.
    capture_.clear();
    MultilingualVariantOptions options;
    options.decoderJointArgmax = c.argmax;
    options.decoderJointNoEncProj = c.noEncProj;
    options.decoderJoint = c.fused;
    Manager manager;
    manager.loadModels(variant(std::string("paths-") + c.loaded, options));
    const auto models = manager.models();
    EXPECT_TRUE(models.encoder && models.decoder && models.joint);
    EXPECT_EQ(models.decoderJointArgmax != nullptr, std::string(c.loaded) == "argmax");
    EXPECT_EQ(models.decoderJointNoEncProj != nullptr, std::string(c.loaded) == "noencproj");
    EXPECT_EQ(models.decoderJoint != nullptr, std::string(c.loaded) == "fused");
    // The last row has no fused model and so no line to look for; its checks are that all three
    // pointers are null and the separate decoder and joint are loaded.
    if (*c.line) {
      EXPECT_EQ(loggedAs(c.line), info());
    }
    // Logged at info because nobody asked for the feature.
    // StatefulEncoderBatchSizeAndSmartSpecStatus shows the same text as a warning once the
    // variable is set to 1.
    EXPECT_EQ(loggedAs("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling "
                       "back to legacy inner loop"),
              info());
    EXPECT_EQ(loggedAs("Model warm-up complete"), info());
  }
}

TEST_F(MultilingualManagerTest, PackageIsCompiledOnceAndB1OnlyFolderLoads) {
  MultilingualVariantOptions options;
  options.decoder = options.joint = false;
  options.decoderJoint = true;
  // The encoder alone is written as an uncompiled package; the other models are ready to load, so
  // a single compilation is the most this folder can need.
  options.asPackage = {"encoder"};
  const auto folder = variant("lean", options);
  int compilations = 0;
  // Counts and then really compiles, so the load goes on with a usable model.
  const Manager::ModelCompiler compiler = [&](const fs::path& package) {
    ++compilations;
    return coreml::MLModel::compileModel(package);
  };
  // A new manager in each round means the second load can only find the compiled encoder on disk,
  // as encoder.mlmodelc beside the package, and not in memory.
  for (int load = 0; load < 2; ++load) {
    Manager manager;
    manager.setModelCompiler(compiler);
    manager.loadModels(folder);
    EXPECT_TRUE(manager.models().decoderJoint);
    EXPECT_FALSE(manager.models().decoder);
  }
  EXPECT_EQ(compilations, 1);
  EXPECT_TRUE(foundation::FileManager::isDirectory(folder / "encoder.mlmodelc"));
  EXPECT_EQ(loggedAs("Compiling encoder.mlpackage to .mlmodelc (first run only)..."), info());
  EXPECT_EQ(loggedAs("Nemotron multilingual models loaded successfully (160ms chunks)."), info());
}

// A second load used to keep the first folder's models for every file the second lacked, and a
// kept B2 model kept the new folder's B1 from loading.
TEST_F(MultilingualManagerTest, SecondLoadKeepsNothingOfTheFirstFolder) {
  MultilingualVariantOptions first;
  first.decoderJointArgmax = true;
  first.jointNoEncProjBatched = true;
  // The batch size is taken from the second dimension, so this folder sets it to 3. The second
  // folder has no batched joint, and the value must then return to the default 8 instead of
  // staying at 3.
  first.batchedInputShape = {1, 3, 640};
  first.statefulEncoder = true;
  MultilingualVariantOptions second;
  second.decoder = second.joint = false;
  second.decoderJoint = true;
  Manager manager;
  manager.loadModels(variant("b2", first));
  ASSERT_TRUE(manager.models().decoderJointArgmax);
  ASSERT_TRUE(manager.streamingState().encoderState);
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 3);

  manager.loadModels(variant("b1", second));
  const auto models = manager.models();
  // The fused model is loaded only when neither preferred variant is present, so finding it here
  // proves that the first folder's argmax model was dropped before the choice was made.
  EXPECT_TRUE(models.decoderJoint);
  EXPECT_FALSE(models.decoderJointArgmax);
  EXPECT_FALSE(models.decoder);
  EXPECT_FALSE(models.joint);
  EXPECT_FALSE(models.jointNoEncProjBatched);
  const auto options = manager.predictionOptions();
  EXPECT_FALSE(options.decoderJointArgmax);
  EXPECT_FALSE(options.decoder);
  EXPECT_FALSE(options.jointNoEncProjBatched);
  // The second encoder keeps no state of its own, so a state object made for the first encoder
  // must not reach it.
  EXPECT_FALSE(manager.streamingState().encoderState);
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 8);
  EXPECT_EQ(manager.modelDirectory(), dir_.path() / "b1");
}

TEST_F(MultilingualManagerTest, BadFoldersFailTheLoadWithTheirMessages) {
  MultilingualVariantOptions noMetadata;
  noMetadata.writeMetadata = false;
  const auto folder = variant("no-metadata", noMetadata);
  Manager manager;
  try {
    manager.loadModels(folder);
    // FAIL() records the failure and returns from the test without throwing, so the catch block
    // below sees only what loadModels() threw.
    FAIL();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(),
              "ASR processing failed: metadata.json not found at " +
                  (folder / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and "
                  "lang_tag_token_ids.");
  }
  // The directory is recorded even though the load failed, so a set modelDirectory() does not mean
  // that models are loaded.
  EXPECT_EQ(manager.modelDirectory(), folder);

  // Values the manager would size arrays by, or keep in 32 bits.
  for (const char* bad :
       {R"({"blank_idx": 4294967296})", R"({"decoder_hidden": 0})",
        R"({"prompt_dictionary": {"en": 9999999999}})", R"({"cache_channel_shape": [1, -24]})"}) {
    SCOPED_TRACE(bad);
    // The model files in this folder are intact, so only the metadata can make these loads fail.
    // 4294967296 and 9999999999 do not fit in 32 bits, a hidden size of 0 would give empty states,
    // and -24 is no array dimension.
    foundation::FileManager::writeFile(folder / "metadata.json", bad);
    EXPECT_THROW(manager.loadModels(folder), ASRError);
    EXPECT_FALSE(manager.models().encoder);
  }

  fs::remove_all(folder / "encoder.mlmodelc");
  // An empty object is acceptable metadata, since its keys have defaults. The load therefore gets
  // past that step and fails on the encoder removed above.
  foundation::FileManager::writeFile(folder / "metadata.json", "{}");
  try {
    manager.loadModels(folder);
    FAIL();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(),
              "ASR processing failed: Could not find encoder.mlmodelc or "
              "encoder.mlpackage in " +
                  folder.string());
  }
}

TEST_F(MultilingualManagerTest, ComputeUnitVariables) {
  const AppLogger logger(kCategory);
  auto base = std::make_shared<coreml::MLModelConfiguration>();
  base->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  // Turned on so that a fresh configuration, where it is off, can be told from a modified copy of
  // the base.
  base->allowLowPrecisionAccumulationOnGPU = true;
  struct Case {
    // No value means the variable is unset, which is expected to log nothing at all.
    std::optional<std::string> value;
    std::optional<coreml::MLComputeUnits> units;  // none: the base comes back
    const char* line;
  };
  using U = coreml::MLComputeUnits;
  // Values are upper-cased before they are matched and logged, so "All" is accepted and "gpu" is
  // reported as GPU. They are not trimmed: "ALL " with its trailing space is unknown. Unknown
  // values warn and hand back the base object itself.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"cpu_and_gpu", U::cpuAndGPU, "DROVANAUDIO_ENCODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
      {"cpu", U::cpuOnly, "DROVANAUDIO_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
      {"CPU_ONLY", U::cpuOnly, "DROVANAUDIO_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
      {"All", U::all, "DROVANAUDIO_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
      {"cpu_and_ne", U::cpuAndNeuralEngine,
       "DROVANAUDIO_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
      {"gpu", std::nullopt, "Unknown value for DROVANAUDIO_ENCODER_CU: GPU; ignoring"},
      {"ALL ", std::nullopt, "Unknown value for DROVANAUDIO_ENCODER_CU: ALL ; ignoring"},
      {"", std::nullopt, "Unknown value for DROVANAUDIO_ENCODER_CU: ; ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    capture_.clear();
    // Through the injected reader; the wiring below reads the process environment.
    environment(c.value ? std::map<std::string, std::string>{{"DROVANAUDIO_ENCODER_CU", *c.value}}
                        : std::map<std::string, std::string>{});
    const auto chosen = Manager::computeUnitsOverride("DROVANAUDIO_ENCODER_CU", base, logger);
    if (c.units) {
      EXPECT_NE(chosen, base);
      EXPECT_EQ(chosen->computeUnits, *c.units);
      EXPECT_FALSE(chosen->allowLowPrecisionAccumulationOnGPU);  // nothing else carried over
      EXPECT_EQ(loggedAs(c.line), info());
    } else {
      EXPECT_EQ(chosen, base);
      if (*c.line) {
        EXPECT_EQ(loggedAs(c.line), warning());
      } else {
        EXPECT_TRUE(logs().empty());
      }
    }
  }

  // Wiring: the arg-max variable governs decoder_joint_argmax alone, the others their models.
  MultilingualVariantOptions options;
  options.decoderJointArgmax = true;
  const auto folder = variant("cu", options);
  // Puts the real environment back in charge, because the ScopedEnv values below would be
  // invisible to the map installed in the loop.
  Manager::setEnvironmentReader(nullptr);
  ScopedEnv decoderJoint("DROVANAUDIO_DECODERJOINT_CU", "cpu_only");
  // "gpu" is not one of the accepted names, so the joint has to keep the manager's own
  // configuration object; the check further down compares pointers.
  ScopedEnv joint("DROVANAUDIO_JOINT_CU", "gpu");
  ScopedEnv encoder("DROVANAUDIO_ENCODER_CU", "cpu_and_gpu");
  Manager manager;
  manager.loadModels(folder);
  const auto models = manager.models();
  EXPECT_EQ(models.decoderJointArgmax->configuration()->computeUnits, U::cpuOnly);
  EXPECT_EQ(models.encoder->configuration()->computeUnits, U::cpuAndGPU);
  EXPECT_EQ(models.joint->configuration(), manager.mlConfiguration());
  EXPECT_EQ(models.decoder->configuration(), manager.mlConfiguration());
  EXPECT_EQ(loggedAs("Unknown value for DROVANAUDIO_JOINT_CU: GPU; ignoring"), warning());
}

TEST_F(MultilingualManagerTest, OutputBackingsLeaveStateOutputsToTheRuntime) {
  MultilingualVariantOptions options;
  options.decoderJointArgmax = true;
  Manager manager;
  manager.loadModels(variant("backings", options));
  // Collects only the names of the backed outputs, and treats absent options as no names, so one
  // comparison shows both what is backed and what is left out.
  const auto backed = [](const std::shared_ptr<coreml::MLPredictionOptions>& o) {
    std::vector<std::string> names;
    if (o) {
      for (const auto& [name, array] : o->outputBackings) names.push_back(name);
    }
    return names;
  };
  const auto stored = manager.predictionOptions();
  EXPECT_EQ(backed(stored.encoder), std::vector<std::string>{"encoded"});
  EXPECT_EQ(backed(stored.decoder), std::vector<std::string>{"decoder_out"});
  EXPECT_EQ(backed(stored.joint), std::vector<std::string>{"logits"});
  EXPECT_EQ(backed(stored.decoderJointArgmax), std::vector<std::string>{"token_id"});
  // Prediction options exist only for models that were loaded, and this folder has no plain fused
  // model.
  EXPECT_FALSE(stored.decoderJoint);
  EXPECT_EQ(stored.encoder->outputBackings.at("encoded")->shape(),
            (std::vector<std::int64_t>{1, 8, 2}));

  // Only state outputs and an output of unknown size: nothing to back.
  mlmodel::MilWriter w;
  // h_out and c_out have full shapes and could be backed, so leaving them out is a decision made
  // on their names. The relu output is declared without type or shape, so no buffer could be sized
  // for it.
  auto h = w.input("h_in", mlmodel::DataType::float32, {2, 1, 4});
  w.output("h_out", w.op("add", {{"x", h}, {"y", mlmodel::MilWriter::f(1.0)}},
                         {mlmodel::DataType::float32, std::vector<std::int64_t>{2, 1, 4}}));
  w.output("c_out", w.op("mul", {{"x", h}, {"y", mlmodel::MilWriter::f(2.0)}},
                         {mlmodel::DataType::float32, std::vector<std::int64_t>{2, 1, 4}}));
  w.output("loose", w.op("relu", {{"x", h}}));
  w.write(dir_.path() / "states.mlmodelc");
  const auto states = coreml::MLModel::load(dir_.path() / "states.mlmodelc");
  // With nothing to back the result is null, not an options object with an empty table; callers
  // have to be ready for that, as they are for a null model.
  EXPECT_FALSE(Manager::outputBackingOptions(states.get()));
  EXPECT_FALSE(Manager::outputBackingOptions(nullptr));
  const auto steps = manager.stepBuffers();
  ASSERT_TRUE(steps.encoderStep && steps.encoderProjStep && steps.tokenInput && steps.tokenLength);
  // The encoder output checked above holds two frames, {1, 8, 2}; the step buffer holds one of
  // them, since decoding goes frame by frame.
  EXPECT_EQ(steps.encoderStep->shape(), (std::vector<std::int64_t>{1, 8, 1}));
  EXPECT_EQ(steps.encoderProjStep->shape(), (std::vector<std::int64_t>{1, 1, 640}));
  // The decoder is fed a single token at a time, so its length input stays at 1.
  EXPECT_EQ(steps.tokenLength->number(0), 1);
}

TEST_F(MultilingualManagerTest, StatefulEncoderBatchSizeAndSmartSpecStatus) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::optional<std::string> variable;
    std::int64_t k;
    const char* status;
  };
  // {1, 4, 640} shows K = 4 in its second dimension. {2560} holds the same number of values in one
  // dimension, from which no K is read, so the default 8 stays and the "Smart-spec K = " line is
  // not logged. In the last row K is still read although the feature is off, and the variable's
  // text is echoed as it was written.
  const Case cases[] = {
      {{1, 4, 640}, std::nullopt, 4, "Smart-spec: enabled (default-on; assets present; K=4)"},
      {{2560}, std::nullopt, 8, "Smart-spec: enabled (default-on; assets present; K=8)"},
      {{1, 4, 640},
       "False",
       4,
       "Smart-spec: explicitly disabled via DROVANAUDIO_ENABLE_SMART_SPECULATIVE=False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    capture_.clear();
    environment(c.variable
                    ? std::map<std::string, std::string>{{"DROVANAUDIO_ENABLE_SMART_SPECULATIVE",
                                                          *c.variable}}
                    : std::map<std::string, std::string>{});
    MultilingualVariantOptions options;
    options.statefulEncoder = true;
    options.jointNoEncProjBatched = true;
    options.batchedInputShape = c.shape;
    Manager manager;
    manager.loadModels(variant("spec" + std::to_string(counter_++), options));
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), c.k);
    EXPECT_EQ(loggedAs(c.status), info());
    EXPECT_EQ(loggedStartingWith("Smart-spec K = "), c.shape.size() >= 2);
    EXPECT_EQ(loggedAs("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache "
                       "path"),
              info());
    const auto state = manager.streamingState().encoderState;
    ASSERT_TRUE(state);
    // An encoder state gathers context as it is used, so carrying the same object over a reset
    // would let one session's audio influence the next.
    manager.reset();
    EXPECT_NE(manager.streamingState().encoderState, state);  // a fresh state per session
  }
  // The feature is now asked for by name while the folder lacks its model. Loading still succeeds
  // on the ordinary path, but the message rises from info to warning.
  environment({{"DROVANAUDIO_ENABLE_SMART_SPECULATIVE", "1"}});
  capture_.clear();
  Manager manager;
  manager.loadModels(variant("no-batched"));
  EXPECT_EQ(loggedAs("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling "
                     "back to legacy inner loop"),
            warning());
}

// The warm-up primes every model (failing predictions included) and changes no field.
TEST_F(MultilingualManagerTest, WarmUpLeavesTheFreshStreamingState) {
  MultilingualVariantOptions options;
  options.statefulEncoder = true;  // its warm-up prediction fails without a state
  options.jointNoEncProjBatched = true;
  Manager manager;
  manager.loadModels(variant("warm", options));
  EXPECT_EQ(loggedAs("Model warm-up complete"), info());
  const auto state = manager.streamingState();
  EXPECT_TRUE(allEqual(*state.cacheChannel, 0));
  EXPECT_TRUE(allEqual(*state.cacheTime, 0));
  // A fresh cache length is 1 and every adopted encoder run adds one, so a warm-up that kept its
  // results would show 2 here. FailedChunkStaysPendingAndIsDecodedOnce counts encoder runs from
  // the same starting value.
  EXPECT_EQ(values(*state.cacheLen), std::vector<float>{1});
  EXPECT_TRUE(allEqual(*state.hState, 0));
  EXPECT_TRUE(allEqual(*state.cState, 0));
  EXPECT_EQ(state.hState->shape(), (std::vector<std::int64_t>{2, 1, 16}));
  EXPECT_EQ(state.lastToken, 32);
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_FALSE(state.melCache);
}

// --- Forced prefix -----------------------------------------------------------------------------

TEST_F(MultilingualManagerTest, ForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
  Manager manager;
  manager.loadModels(variant("seed"));
  manager.setLanguage("es");
  // With models loaded and a language chosen, turning the prefix on seeds the decoder at once,
  // before any audio or reset.
  manager.setForcedPrefix(true);
  auto state = manager.streamingState();
  EXPECT_EQ(state.lastToken, 21);
  EXPECT_TRUE(allEqual(*state.hState, 1));  // one decoder run over the zero state
  // The tiny decoder adds 1 to h and leaves the token it was fed in c, so h = 1 and c = 21
  // together mean one run, on the tag for "es".
  EXPECT_TRUE(allEqual(*state.cState, 21));
  EXPECT_EQ(manager.detectedLanguage(), "es");
  EXPECT_EQ(loggedAs("Forced prefix: seeded decoder with lang-tag token id 21 for es"), info());

  manager.reset();  // seeds again from the zero state
  state = manager.streamingState();
  // The state is cleared before it is seeded again; seeding on top of the old one would give 2.
  EXPECT_TRUE(allEqual(*state.hState, 1));
  EXPECT_EQ(state.lastToken, 21);
  EXPECT_EQ(manager.detectedLanguage(), "es");

  // Changing the language while the prefix is on tries to seed straight away. There is no tag for
  // "fr", so that attempt only logs, and the reset that follows falls back to the blank id and
  // forgets the language.
  manager.setLanguage("fr");
  EXPECT_EQ(loggedAs("Forced prefix: no lang-tag token for fr; skipping seed"), info());
  manager.reset();
  EXPECT_EQ(manager.streamingState().lastToken, 32);
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

  manager.setForcedPrefix(false);
  EXPECT_EQ(loggedAs("Forced prefix disabled"), info());
}

TEST_F(MultilingualManagerTest, SeedingNeedsTheBareDecoderAndBothStates) {
  MultilingualVariantOptions noCOut;
  noCOut.decoderWithoutCOut = true;
  Manager manager;
  manager.loadModels(variant("no-c", noCOut));
  manager.setLanguage("de");
  manager.setForcedPrefix(true);
  EXPECT_EQ(loggedAs("Forced prefix: decoder did not return h_out/c_out; skipping"), warning());
  EXPECT_EQ(manager.streamingState().lastToken, 32);
  // h_out was available, yet h stays zero: the seed is adopted as a whole or not at all, because a
  // decoder with only one of its two states replaced would match no real history.
  EXPECT_TRUE(allEqual(*manager.streamingState().hState, 0));

  MultilingualVariantOptions lean;
  lean.decoder = lean.joint = false;
  lean.decoderJoint = true;
  Manager fusedOnly;
  fusedOnly.loadModels(variant("lean", lean));
  fusedOnly.setLanguage("de");
  // Cleared so that the next check can compare the full list of lines. Without a separate decoder
  // the seeding is skipped silently, and one line is all that may appear.
  capture_.clear();
  fusedOnly.setForcedPrefix(true);
  EXPECT_EQ(logs(), std::vector<std::string>{"Forced prefix enabled"});
  EXPECT_EQ(fusedOnly.streamingState().lastToken, 32);
}

// --- Streaming ---------------------------------------------------------------------------------

TEST_F(MultilingualManagerTest, ChunksAreCutAtTheChunkLength) {
  auto manager = tableManager(oneTokenPerChunk(3), 112);  // L = 17 920 samples
  EXPECT_EQ(manager->config().chunkSamples(), 17920);
  const auto audio = countingAudio(3 * 17920, 17920);
  const std::span<const float> all(audio);
  // The encoder keeps the mel of the chunk it last saw: chunk k's own samples.
  const NemotronMelExtractor mel(8);
  // Extracts the mel of chunk k from its own samples alone, so equality with the manager's cache
  // proves the cut: one sample too early or too late would change the features.
  const auto lastMel = [&](std::size_t k) {
    return Manager::makeMelCacheTail(*mel.extract(all.subspan(k * 17920, 17920)), 8, 9)->toFloats();
  };
  // One sample short of a chunk, so nothing may be decoded yet. process() returns an empty text
  // even when it does decode; the words come from getPartialTranscript(), the callback or
  // finish().
  EXPECT_EQ(manager->process(all.first(17919)), "");
  EXPECT_EQ(manager->chunkCount(), 0);
  EXPECT_EQ(manager->process(all.subspan(17919, 1)), "");
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_EQ(manager->streamingState().melCache->toFloats(), lastMel(0));
  EXPECT_EQ(manager->process(all.subspan(17920)), "");  // 35 840 samples: two chunks
  EXPECT_EQ(manager->streamingState().melCache->toFloats(), lastMel(2));
  EXPECT_EQ(manager->processedChunks(), 3);
  EXPECT_EQ(manager->chunkCount(), 3);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  // Frame bases 0, 2 and 4.
  EXPECT_EQ(starts(manager->getTokenTimings()), (std::vector<double>{0.08, 0.24, 0.40}));
  EXPECT_EQ(manager->getPartialTranscript(), "w0 w1 w2");
}

TEST_F(MultilingualManagerTest, BufferIsCompactedOnlyPastSixteenConsumedChunks) {
  auto manager = tableManager({}, 1);  // L = 160
  manager->process(std::vector<float>(16 * 160 + 5));
  EXPECT_EQ(manager->processedChunks(), 16);
  // All 16 chunks, 2560 samples, are decoded but still stored: bufferedSampleCount() includes
  // consumed audio, while pendingSampleCount() does not.
  EXPECT_EQ(manager->bufferedSampleCount(), 16u * 160 + 5);
  manager->process(std::vector<float>(160));
  EXPECT_EQ(manager->processedChunks(), 17);
  // The 17th chunk brings the consumed part to 2720 of 2725 samples, past the limit of 16 chunks,
  // so it is erased and the 5 undecoded samples remain. Waiting this long avoids moving the buffer
  // for every chunk.
  EXPECT_EQ(manager->bufferedSampleCount(), 5u);
  EXPECT_EQ(manager->pendingSampleCount(), 5u);
}

// finish() used to decode one pending chunk and drop the rest.
TEST_F(MultilingualManagerTest, FinishDecodesEveryPendingChunkThenThePaddedRest) {
  const std::size_t length = 160;
  const auto audio = countingAudio(3 * length + 100, length);

  // Decodes the same 580 samples chunk by chunk through process(), as the standard that finish()
  // has to meet when it does all the work itself.
  auto reference = tableManager(oneTokenPerChunk(5));
  reference->process(audio);
  const std::string expected = reference->finish();
  EXPECT_EQ(expected, "w0 w1 w2 w3");

  auto manager = tableManager(oneTokenPerChunk(5));
  // appendAudio() only queues, so three whole chunks and 100 samples are pending when finish()
  // starts. That makes four chunks in the statistics, the last one padded.
  manager->appendAudio(*streamingtest::monoBuffer(audio));
  EXPECT_EQ(manager->finish(), expected);
  EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  // The rest: its 100 samples, then zeros to a whole chunk.
  std::vector<float> rest(audio.begin() + 3 * length, audio.end());
  rest.resize(length, 0.0f);
  EXPECT_EQ(manager->streamingState().melCache->toFloats(),
            Manager::makeMelCacheTail(*NemotronMelExtractor(8).extract(rest), 8, 9)->toFloats());

  // Exactly a chunk pending: nothing padded; none pending: no chunk.
  manager->process(std::vector<float>(length - 1, 0.01f));
  manager->appendAudio(*streamingtest::monoBuffer({0.01f}));
  // Stream frame 9 yields w4 only after token 3, so the decoder state and the frame count both
  // survived the first finish(), while the returned text starts anew.
  EXPECT_EQ(manager->finish(), "w4");
  EXPECT_EQ(manager->streamingState().melCache->toFloats(),
            Manager::makeMelCacheTail(
                *NemotronMelExtractor(8).extract(std::vector<float>(length, 0.01f)), 8, 9)
                ->toFloats());
  EXPECT_EQ(manager->chunkCount(), 5);
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->chunkCount(), 5);
}

TEST_F(MultilingualManagerTest, FailedChunkStaysPendingAndIsDecodedOnce) {
  // The first chunk's partial callback breaks the joint's "logits" buffer: the second chunk
  // fails until it is put right, then decodes once.
  auto manager = tableManager(oneTokenPerChunk(3));
  // These are the manager's own options and not a copy: replacing a backing through this pointer
  // changes the buffer its next prediction uses.
  const auto options = manager->predictionOptions().joint;
  ASSERT_TRUE(options);
  const auto good = options->outputBackings.at("logits");
  bool broken = false;
  manager->setPartialCallback([&](const std::string&) {
    // Breaks the buffer only once. The retried chunk calls back too, and must not undo the repair.
    if (broken) return;
    broken = true;
    options->outputBackings["logits"] =
        coreml::MLMultiArray::make({1, 1}, coreml::MLMultiArrayDataType::float32);
  });
  // The first chunk is already adopted when its callback does the damage, so the call throws on
  // the second chunk and w0 is kept.
  EXPECT_ANY_THROW(manager->process(countingAudio(2 * 160, 160)));
  EXPECT_EQ(manager->pendingSampleCount(), 160u);
  EXPECT_EQ(manager->getPartialTranscript(), "w0");
  options->outputBackings["logits"] = good;
  // No new audio is needed for a retry: an empty process() call takes up the pending chunk.
  manager->process(std::span<const float>());
  // Starting from 1, two adopted runs give 3. The encoder result of the failed attempt was
  // discarded; keeping it would give 4 and shift the later frames.
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 3.0);  // two encoder runs
  EXPECT_EQ(manager->finish(), "w0 w1");
  EXPECT_EQ(manager->chunkCount(), 3);  // every chunk handed over, the failed one included
  EXPECT_EQ(manager->lastDecodeStats().processedChunks, 2);
}

TEST_F(MultilingualManagerTest, TimingsLanguageTagsAndFinishStatistics) {
  // Without the blank-span rescue every chunk with tokens publishes all of them.
  environment({{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "1"}});
  // Chunk 0: <es> w3; chunk 1: w4 <en> w5; chunk 2 nothing; chunk 3 w6; all on a second frame.
  Table table;
  // Several tokens on one frame are chained through the last token: on frame 1 blank leads to 21
  // and 21 leads to 3, and {1,3} has no entry, so decoding moves on. Frame 7 belongs to chunk 3,
  // which is fed only after the first finish, and continues from token 5.
  table[{1, kTinyBlank}] = 21;
  table[{1, 21}] = 3;
  table[{3, 3}] = 4;
  table[{3, 4}] = 20;
  table[{3, 20}] = 5;
  table[{7, 5}] = 6;
  auto manager = tableManager(table);
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  EXPECT_EQ(manager->lastDecodeStats().tokenCount, 0);
  EXPECT_EQ(manager->lastDecodeStats().detectedLanguage, std::nullopt);

  manager->process(std::vector<float>(3 * 160));
  EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3 w4 w5"}));  // the empty chunk is silent
  // The <en> tag in chunk 1 does not replace the language; the first tag wins until a reset.
  EXPECT_EQ(manager->detectedLanguage(), "es");
  const auto timings = manager->getTokenTimings();
  ASSERT_EQ(timings.size(), 3u);  // tags get none
  EXPECT_EQ(timings[0].token, "\u2581w3");
  EXPECT_EQ(timings[0].tokenId, 3);
  EXPECT_DOUBLE_EQ(timings[0].startTime, 0.08);
  EXPECT_DOUBLE_EQ(timings[1].startTime, 0.24);  // frame base 2 + frame 1
  // w5 starts on frame 3 at 0.24 and ends at 0.32, so a token is given the length of one frame.
  EXPECT_DOUBLE_EQ(timings[2].endTime, 0.32);
  EXPECT_FLOAT_EQ(timings[2].confidence, 1.0f);

  const auto finished = manager->finishWithTokenTimings();
  EXPECT_EQ(finished.text, "w3 w4 w5");
  EXPECT_EQ(finished.timings, timings);
  EXPECT_TRUE(manager->getTokenTimings().empty());
  auto stats = manager->lastDecodeStats();
  // The token count includes the two language tags, while the timings and the text cover only the
  // three words.
  EXPECT_EQ(stats.tokenCount, 5);
  EXPECT_EQ(stats.detectedLanguage, "es");
  EXPECT_EQ(stats.processedChunks, 3);

  EXPECT_EQ(manager->finish(), "");
  stats = manager->lastDecodeStats();
  EXPECT_EQ(stats.tokenCount, 0);
  // An empty finish resets the token count but not the language, which belongs to the session and
  // is cleared by reset().
  EXPECT_EQ(stats.detectedLanguage, "es");

  // Times and chunk counts run on across finish(); reset() starts them again.
  manager->process(std::vector<float>(160));
  // Chunk 3 has frame base 6 and its token is on the second frame: 7 * 0.08 = 0.56.
  EXPECT_DOUBLE_EQ(manager->getTokenTimings()[0].startTime, 0.56);
  manager->reset();
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_EQ(manager->detectedLanguage(), std::nullopt);
  EXPECT_TRUE(manager->getTokenTimings().empty());
  EXPECT_EQ(manager->chunkCount(), 4);  // statistics keep counting
  // After the reset the frame count and the last token are back at their start, so this chunk
  // decodes <es> w3 like the very first one. The tag gets no timing, which leaves a single start
  // time.
  manager->process(std::vector<float>(160, 0.07f));
  EXPECT_EQ(starts(manager->getTokenTimings()), (std::vector<double>{0.08}));
}

TEST_F(MultilingualManagerTest, TerminalPunctuation) {
  const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
      {"hello world", "en", "Hello world."},
      {"hello world", "zh", "Hello world\u3002"},
      {"hello world", "ja-JP", "Hello world\u3002"},
      {"hello world", std::nullopt, "Hello world."},
      {"  ", "en", "  "},
      {" wow! ", "en", "Wow!"},
      {"done\u2026", "en", "Done\u2026"},
      {"\u00dfa\n", "de", "SSa."},
      {"ok\uff1f", "zh", "Ok\uff1f"},
      {"\u00e9t\u00e9", "fr", "\u00c9t\u00e9."},
  };
  for (const auto& [text, language, expected] : cases) {
    EXPECT_EQ(Manager::applyTerminalPunctuation(text, language), expected) << text;
  }
  auto manager = tableManager({{{1, kTinyBlank}, 22}, {{1, 22}, 1}, {{1, 1}, 2}});  // <de> w1 w2
  // No language is set by hand: the <de> tag decoded on frame 1 supplies it, and the mark is added
  // to the text that finish() returns.
  manager->setAppendTerminalPunctuation(true);
  manager->process(std::vector<float>(160));
  EXPECT_EQ(manager->finish(), "W1 w2.");
}

TEST_F(MultilingualManagerTest, CleanupReleasesTheModelsUntilTheNextLoad) {
  auto manager = tableManager(oneTokenPerChunk(1));
  manager->setLanguage("en");
  manager->cleanup();
  EXPECT_EQ(loggedAs("StreamingNemotronMultilingualAsrManager resources cleaned up"), info());
  const auto models = manager->models();
  EXPECT_FALSE(models.encoder || models.decoder || models.joint || models.decoderJoint);
  EXPECT_FALSE(manager->tokenizer());
  EXPECT_THROW(manager->process(std::vector<float>(160)), ASRError);
  EXPECT_THROW(manager->finish(), ASRError);
  EXPECT_EQ(manager->getPartialTranscript(), "");

  manager->loadModels(variant("again", tableOptions(oneTokenPerChunk(1))));
  // The language is chosen again after the reload, since only then does the new folder's
  // dictionary decide the prompt id.
  manager->setLanguage("en");
  manager->process(countingAudio(160, 160));
  // w0 needs frame 1 and a blank last token, so this also shows that the reload began with fresh
  // streaming state.
  EXPECT_EQ(manager->finish(), "w0");
  EXPECT_EQ(manager->promptId(), 1);
}

TEST_F(MultilingualManagerTest, CallbackMayNotCallBackIn) {
  auto manager = tableManager(oneTokenPerChunk(1));
  // The callback runs inside the chunk's decode, where a reset would clear state that is still in
  // use. The manager refuses the nested call with an exception, which leaves through process().
  manager->setPartialCallback([&](const std::string&) { manager->reset(); });
  EXPECT_THROW(manager->process(std::vector<float>(160)), dispatch::DispatchError);
  manager->setPartialCallback(nullptr);
  EXPECT_EQ(manager->finish(), "w0");  // the chunk was adopted before the callback ran
  EXPECT_EQ(manager->chunkCount(), 1);
}

// Cancellation is checked before every chunk: decoded chunks stay decoded, the rest pending.
TEST_F(MultilingualManagerTest, CancelledTaskStopsBetweenChunks) {
  auto manager = tableManager(oneTokenPerChunk(3));
  const platform::CancellationToken token;
  manager->setPartialCallback([&](const std::string&) { token.cancel(); });
  {
    // The token applies to this thread only within the inner block, so the finish() after it runs
    // without cancellation.
    dispatch::CurrentTaskScope scope(token);
    EXPECT_THROW(manager->process(countingAudio(3 * 160, 160)), platform::CancellationError);
    // finish() makes the same check before its first chunk, so it throws without decoding, padding
    // or dropping the two pending chunks.
    EXPECT_THROW(manager->finish(), platform::CancellationError);
  }
  EXPECT_EQ(manager->chunkCount(), 1);
  EXPECT_EQ(manager->pendingSampleCount(), 2u * 160);
  manager->setPartialCallback(nullptr);
  EXPECT_EQ(manager->finish(), "w0 w1 w2");
}

// The partial text after each chunk reads only the chunk's new ids: a stream of n tokens reads
// each id once for the whole text and once for what blank rescue lets through, however often
// it publishes, and the final text reads none again (decoding everything on every chunk would
// read n (n + 1) / 2 for 16 tokens: 136).
TEST_F(MultilingualManagerTest, PartialTextReadsEachTokenOnce) {
  for (const bool rescue : {true, false}) {
    // "1" switches blank rescue off; "0" leaves it on.
    environment({{"DROVANAUDIO_DISABLE_BLANK_RESCUE", rescue ? "0" : "1"}});
    for (const std::size_t chunks : {4u, 16u}) {
      auto manager = tableManager(oneTokenPerChunk(static_cast<int>(chunks)));
      std::string partial;
      int published = 0;
      manager->setPartialCallback([&](const std::string& text) {
        partial = text;
        ++published;
      });
      const auto audio = countingAudio(chunks * 160, 160);
      for (std::size_t k = 0; k < chunks; ++k)
        manager->process(std::span(audio).subspan(k * 160, 160));
      // Without rescue every chunk must publish, so at least `chunks` partials are expected. With
      // rescue some text is held back, and one partial is enough.
      EXPECT_GT(published, rescue ? 0 : static_cast<int>(chunks) - 1);
      // Whatever was published last must be a beginning of the full text: rescue may delay words,
      // but a partial never shows one that the transcript lacks.
      EXPECT_TRUE(manager->getPartialTranscript().starts_with(partial));
      const std::string text = manager->finish();
      EXPECT_TRUE(text.starts_with("w0 w1 w2 w3")) << text;
      EXPECT_GE(manager->transcriptIdsRead(), chunks) << rescue << " " << chunks;
      // For 16 chunks of one token each the count must lie between 16 and 32.
      EXPECT_LE(manager->transcriptIdsRead(), 2 * chunks) << rescue << " " << chunks;
    }
  }
}

// While blank rescue is on, each partial shows the tokens stamped before the audio a rescue
// could still decode again; finding where they end starts from where the last search ended,
// so a stream of 4n chunks reads about four times what one of n does (searching from the
// stream's start read about n * n / 2 entries: 16 times as many).
TEST_F(MultilingualManagerTest, HeldBackPrefixSearchGrowsWithTheStream) {
  environment({{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "0"}});
  std::map<std::size_t, std::size_t> read;
  for (const std::size_t chunks : {32u, 128u}) {
    // Eight mel frames a chunk: each chunk is one 80 ms window of silence, so no span opens
    // and the held-back tail follows the stream.
    auto options = tableOptions(oneTokenPerChunk(static_cast<int>(chunks)), 8);
    // Two frames a chunk take 128 chunks up to stream frame 255, far beyond the fixture's default
    // of 48 signatures, so the count grows with the stream: 72 for 32 chunks and 264 for 128.
    options.tableSignatures = 2 * static_cast<int>(chunks) + 8;
    auto manager = std::make_unique<Manager>();
    manager->loadModels(variant("held" + std::to_string(chunks), options));
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // Eight mel frames of 160 samples make 1280 samples, exactly one chunk, so each process() call
    // below decodes once.
    const std::vector<float> silence(1280, 0.0f);
    for (std::size_t k = 0; k < chunks; ++k) manager->process(silence);
    ASSERT_GT(partials.size(), chunks / 4);
    // The tail holds back about half the tokens (two model frames a window).
    const std::string& last = partials.back();
    // Words are separated by single spaces, so n words show n - 1 of them. For 128 chunks the last
    // partial must have more than 32 and fewer than 128: enough text to search, but with a tail
    // still held back.
    EXPECT_GT(std::count(last.begin(), last.end(), ' '), static_cast<long>(chunks / 4)) << last;
    EXPECT_LT(std::count(last.begin(), last.end(), ' '), static_cast<long>(chunks)) << last;
    read[chunks] = manager->heldBackEntriesRead();
    // For 128 chunks the limit is 1536 entries, while searching from the start each time would
    // read about 8192.
    EXPECT_LE(read[chunks], 12 * chunks) << chunks;
  }
  // The longer stream has four times the chunks. Linear work gives a ratio near 4 and quadratic
  // work near 16, so a limit of 8 separates them with room on both sides.
  EXPECT_LT(read[128], 8 * read[32]) << read[32] << " then " << read[128];
}

// Audio appended from another thread while a chunk is being decoded is queued at once; the
// running process() decodes only its own chunk and the rest waits for the next call.
TEST_F(MultilingualManagerTest, AppendingDoesNotWaitForARunningChunk) {
  auto manager = tableManager(oneTokenPerChunk(3));
  const auto audio = countingAudio(3 * 160, 160);
  // The partial callback runs inside the chunk's decode: holding it holds the decode.
  WorkHold gate;
  manager->setPartialCallback([&](const std::string&) { gate.hold(); });
  std::thread streaming([&] { manager->process(std::span(audio).first(160)); });
  // From here on the chunk is known to be in the middle of its decode, so the append below really
  // overlaps with it.
  EXPECT_TRUE(gate.waitUntilHeld());
  // Called while the gate is still closed: an appendAudio() that waited for the decode could not
  // return before the release that follows it.
  manager->appendAudio(*monoBuffer(std::vector<float>(audio.begin() + 160, audio.end())));
  gate.release();
  streaming.join();
  EXPECT_TRUE(gate.wasReleased());
  EXPECT_EQ(manager->chunkCount(), 1);
  // process() had room for more chunks once the gate opened, yet the two appended ones are left
  // for the next call.
  EXPECT_EQ(manager->pendingSampleCount(), 2u * 160);
  manager->setPartialCallback(nullptr);
  EXPECT_EQ(manager->finish(), "w0 w1 w2");
}

// reset() from another thread waits for the chunk being decoded, then clears what it adopted.
TEST_F(MultilingualManagerTest, ResetWaitsForARunningChunk) {
  auto manager = tableManager(oneTokenPerChunk(1));
  // Two one-shot latches: the first reports that decoding has begun, the second keeps it there.
  // The table and the audio give a single chunk, so the callback counts down only once, as a latch
  // of 1 requires.
  std::latch decoding(1), release(1);
  manager->setPartialCallback([&](const std::string&) {
    decoding.count_down();
    release.wait();
  });
  std::thread streaming([&] { manager->process(countingAudio(160, 160)); });
  decoding.wait();
  std::atomic<bool> resetDone = false;
  std::thread resetting([&] {
    manager->reset();
    resetDone = true;
  });
  // Gives reset() time to return too early if it did not wait. A resetting thread that starts late
  // leaves the flag false as well, so slow scheduling cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(resetDone);
  // Must come before the joins: the decode waits for this latch and reset() waits for the decode,
  // so joining first would never end.
  release.count_down();
  streaming.join();
  resetting.join();
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  // The decoded chunk raised the cache length to 2; reading 1 shows that reset() ran after the
  // adoption and put the encoder caches back to fresh values.
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 1.0);
}

}  // namespace
}  // namespace drovan
