/*
 * Exercises how the multilingual streaming manager finds, compiles, downloads and shares its
 * models, using tiny model folders written to a temporary directory. The first tests call the
 * static lookup with a compiler they supply, so they can count compilations, make them fail or
 * hold them back. The preload tests then build one shared model set and check what managers loaded
 * from it have in common and what each keeps to itself. The download tests fetch from a loopback
 * hub and damage the local copy between calls to see whether the next call repairs it. Many
 * outcomes are checked through captured log lines, so the exact message text and level are part of
 * what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyMultilingualModels.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLModelError.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using Manager = StreamingNemotronMultilingualAsrManager;
using streamingtest::ScopedEnv;
using test_support::asrmodels::MultilingualVariantOptions;
using test_support::asrmodels::writeMultilingualVariantFolder;

// Both log helpers filter on this category, so it has to equal the one the manager logs under;
// otherwise a line that was written would look absent.
constexpr const char* kLoadingCategory = "NemotronMultilingualStreaming";
constexpr const char* kRepo = "DrovanInference/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";

// Directory iteration has no defined order, so the names are sorted to let a listing be compared
// with a literal list or an earlier snapshot.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own fixture object, and with it an empty directory and a fresh log capture.
// Variant names therefore only need to be unique within one test.
class MultilingualLoadingTest : public ::testing::Test {
 protected:
  fs::path variant(const std::string& name, const MultilingualVariantOptions& options = {}) {
    const auto folder = dir_.path() / name;
    writeMultilingualVariantFolder(folder, options);
    return folder;
  }
  // Gives the level of the first record whose text matches exactly, or nullopt if there is none.
  // Comparing the result with info() or warning() thus checks in one step that the line was logged
  // and at which level.
  std::optional<oslog::LogType> loggedAs(const std::string& message) const {
    for (const auto& r : capture_.records()) {
      if (r.category == kLoadingCategory && r.message == message) return r.type;
    }
    return std::nullopt;
  }
  // For lines that end in text the test cannot predict, such as an error description. The rfind
  // call with position 0 matches only at the start of the line.
  bool loggedStartingWith(const std::string& prefix) const {
    const auto lines = streamingtest::logMessages(capture_, kLoadingCategory);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  static oslog::LogType info() { return AppLogger::logType(AppLogger::Level::info); }
  static oslog::LogType warning() { return AppLogger::logType(AppLogger::Level::warning); }
  // Turns an ASRError into its text so that whole messages can be compared. An exception of
  // another type is not caught and fails the test, and an action that does not throw yields "(no
  // error)", which matches no expected message.
  static std::string message(const std::function<void()>& action) {
    try {
      action();
    } catch (const ASRError& error) {
      return error.description();
    }
    return "(no error)";
  }

  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
};

// --- Compiled-model cache --------------------------------------------------------------------

TEST_F(MultilingualLoadingTest, CompiledFolderWinsAndMissingPairIsNamed) {
  MultilingualVariantOptions options;
  const auto folder = variant("both", options);
  // The package is just a copy of the compiled folder, since it only has to exist: the lookup
  // should stop at the .mlmodelc, and the zero compilation count proves the package was not
  // touched.
  fs::copy(folder / "encoder.mlmodelc", folder / "encoder.mlpackage", fs::copy_options::recursive);
  const AppLogger logger(kLoadingCategory);
  int compilations = 0;
  const Manager::ModelCompiler compiler = [&](const fs::path& package) {
    ++compilations;
    return coreml::MLModel::compileModel(package);
  };
  EXPECT_EQ(
      Manager::compiledModelURL(folder, "encoder.mlmodelc", "encoder.mlpackage", logger, compiler),
      folder / "encoder.mlmodelc");
  EXPECT_EQ(compilations, 0);
  // The default variant has no decoder_joint in either form, so the lookup has nothing to return
  // and must name both candidates and the folder.
  EXPECT_EQ(message([&] {
              Manager::compiledModelURL(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage",
                                        logger, compiler);
            }),
            "ASR processing failed: Could not find decoder_joint.mlmodelc or "
            "decoder_joint.mlpackage in " +
                folder.string());

  // A package the compiler refuses: its error, and nothing written beside it.
  fs::remove_all(folder / "encoder.mlmodelc");
  // Taken after the compiled encoder is removed, so the snapshot holds the package alone and any
  // file left by the failed attempt would show up as a difference.
  const auto before = entries(folder);
  EXPECT_THROW(Manager::compiledModelURL(folder, "encoder.mlmodelc", "encoder.mlpackage", logger,
                                         [](const fs::path&) -> fs::path {
                                           // This is not an ASRError, so the EXPECT_THROW below
                                           // also shows that the compiler's own error type reaches
                                           // the caller unwrapped.
                                           throw coreml::MLModelError(
                                               coreml::MLModelError::Code::generic, "refused");
                                         }),
               coreml::MLModelError);
  EXPECT_EQ(entries(folder), before);
}

// Publishing used to move the compiled folder over whatever stood at the destination; an
// interrupted copy left a partial model there that every later load trusted.
TEST_F(MultilingualLoadingTest, InterruptedPublishLeavesNothingAtTheDestination) {
  MultilingualVariantOptions options;
  options.asPackage = {"encoder"};
  const auto folder = variant("interrupted", options);
  const AppLogger logger(kLoadingCategory);
  std::vector<fs::path> outputs;
  // The compiler's output holds a named pipe, which cannot be copied: the copy stops part-way.
  const Manager::ModelCompiler compiler = [&](const fs::path& package) {
    // The vector keeps every output path for the count and the cleanup at the end; "auto" makes a
    // copy, so what is returned does not depend on the vector's storage.
    auto compiled = outputs.emplace_back(coreml::MLModel::compileModel(package));
    EXPECT_EQ(::mkfifo((compiled / "zz-pipe").c_str(), 0600), 0);
    return compiled;
  };
  const auto url =
      Manager::compiledModelURL(folder, "encoder.mlmodelc", "encoder.mlpackage", logger, compiler);
  // When caching fails the lookup still succeeds: it returns the compiler's output where it lies,
  // outside the variant folder, with the model file intact.
  EXPECT_NE(url.parent_path(), folder);
  EXPECT_TRUE(FileManager::isRegularFile(url / "model.mil"));
  EXPECT_FALSE(FileManager::itemExists(folder / "encoder.mlmodelc"));
  // The full listing also catches a leftover under an unexpected name, which the check for the
  // destination alone would miss.
  EXPECT_EQ(entries(folder),
            (std::vector<std::string>{"decoder.mlmodelc", "encoder.mlpackage", "joint.mlmodelc",
                                      "metadata.json", "tokenizer.json"}));
  for (const auto& name : entries(folder)) {
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  }
  EXPECT_TRUE(loggedStartingWith("Could not cache compiled model next to .mlpackage ("));
  EXPECT_EQ(loggedAs("Compiling encoder.mlpackage to .mlmodelc (first run only)..."), info());
  // Nothing was cached, so the next lookup compiles again.
  Manager::compiledModelURL(folder, "encoder.mlmodelc", "encoder.mlpackage", logger, compiler);
  EXPECT_EQ(outputs.size(), 2u);
  // These outputs were never moved into the variant folder, so the test has to delete them itself,
  // along with the directory around each.
  for (const auto& output : outputs) fs::remove_all(output.parent_path());
}

// Forces the race in which two threads find no compiled encoder, both compile it and both try to
// publish to the same destination. The one that comes second must still return a path that loads.
TEST_F(MultilingualLoadingTest, TwoLookupsOfOnePackageBothLoad) {
  MultilingualVariantOptions options;
  options.asPackage = {"encoder"};
  const auto folder = variant("racing", options);
  const AppLogger logger(kLoadingCategory);
  // Neither compiler call returns until both have arrived, so no lookup can publish early and
  // spare the other its compilation. The latch works once and expects exactly two arrivals: if the
  // lookups excluded each other while compiling, the test would hang here.
  std::latch bothCompiled(2);
  const Manager::ModelCompiler compiler = [&](const fs::path& package) {
    auto compiled = coreml::MLModel::compileModel(package);
    bothCompiled.arrive_and_wait();  // both publish after both compiled
    return compiled;
  };
  // Each thread writes only to its own index in these arrays, and the main thread reads them only
  // after the joins, so no lock is needed.
  fs::path urls[2];
  std::shared_ptr<coreml::MLModel> models[2];
  std::string errors[2];
  std::thread lookups[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable changes while the thread is
    // running.
    lookups[i] = std::thread([&, i] {
      // An exception that leaves a thread function ends the whole process, so it is stored as text
      // and checked after the join.
      try {
        urls[i] = Manager::compiledModelURL(folder, "encoder.mlmodelc", "encoder.mlpackage", logger,
                                            compiler);
        models[i] = coreml::MLModel::load(urls[i]);
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  }
  for (auto& t : lookups) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "");
    // Both callers get the cached path, including the one whose publish found the destination
    // already taken.
    EXPECT_EQ(urls[i], folder / "encoder.mlmodelc");
    EXPECT_TRUE(models[i]);
  }
  for (const auto& name : entries(folder)) {
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  }
  // Losing the race counts as success, so it must not be reported as a caching failure.
  EXPECT_FALSE(loggedStartingWith("Could not cache compiled model"));
}

// --- Shared preload --------------------------------------------------------------------------

TEST_F(MultilingualLoadingTest, PreloadChecksTheDecodePath) {
  MultilingualVariantOptions lean;
  // Only the fused decoder_joint remains, which is a complete decode path by itself.
  lean.decoder = lean.joint = false;
  lean.decoderJoint = true;
  const auto leanFolder = variant("lean", lean);
  const auto shared = Manager::preloadShared(leanFolder);
  EXPECT_TRUE(shared.decoderJoint && shared.encoder && shared.tokenizer);
  EXPECT_FALSE(shared.decoder || shared.joint);
  EXPECT_EQ(loggedAs("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."),
            info());
  EXPECT_EQ(loggedAs("Loaded shared decoder_joint.mlmodelc"), info());
  EXPECT_EQ(loggedAs("Loaded multilingual config: 160ms chunks, vocab=32, 6 prompts"), info());
  EXPECT_EQ(loggedAs("Shared models preload complete \u2014 ready for N consumers"), info());

  // The same lean options plus the batched joint, written to a second folder. The fused model
  // alone is no longer enough, because the batched asset needs the bare pair as well.
  lean.jointNoEncProjBatched = true;
  const auto specFolder = variant("lean-spec", lean);
  EXPECT_EQ(message([&] { Manager::preloadShared(specFolder); }),
            "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare "
            "decoder/joint missing \u2014 K=4 needs both. Either add them or remove the smart-spec "
            "asset.");
  Manager manager;  // the instance loader takes the same folder
  EXPECT_NO_THROW(manager.loadModels(specFolder));

  MultilingualVariantOptions decoderOnly;
  // Half of the bare pair is not a decode path, so a decoder without its joint is refused when
  // there is no fused model.
  decoderOnly.joint = false;
  const auto decoderFolder = variant("decoder-only", decoderOnly);
  EXPECT_EQ(message([&] { Manager::preloadShared(decoderFolder); }),
            "ASR processing failed: No decode path in " + decoderFolder.string() +
                ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                "joint.mlmodelc.");
  // The defects now pile up in one folder, which pins the order of the checks: a missing encoder
  // is reported before the incomplete decode path, and below, missing metadata is reported before
  // both.
  fs::remove_all(decoderFolder / "encoder.mlmodelc");
  EXPECT_EQ(message([&] { Manager::preloadShared(decoderFolder); }),
            "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in " +
                decoderFolder.string());
  fs::remove(decoderFolder / "metadata.json");
  EXPECT_EQ(message([&] { Manager::preloadShared(decoderFolder); }),
            "ASR processing failed: metadata.json not found at " +
                (decoderFolder / "metadata.json").string() + ".");
}

// Unlike the single-model lookup, which stores its result beside the package, preloading leaves
// the folder as it was and so compiles on every call.
TEST_F(MultilingualLoadingTest, PreloadCompilesPackagesEachTimeAndAppliesOnlyTheBatchedVariable) {
  MultilingualVariantOptions options;
  options.asPackage = {"encoder", "decoder_joint_argmax"};
  options.decoderJointArgmax = true;
  options.decoderJoint = true;  // not loaded: the arg-max model is preferred
  options.jointNoEncProjBatched = true;
  const auto folder = variant("packages", options);
  int compilations = 0;
  const Manager::ModelCompiler compiler = [&](const fs::path& package) {
    ++compilations;
    return coreml::MLModel::compileModel(package);
  };
  // Set to show that it has no effect here: the encoder must keep the set's common configuration
  // with cpuAndNeuralEngine, while the batched joint follows its own variable and gets cpuAndGPU.
  ScopedEnv encoderUnits("DROVANAUDIO_ENCODER_CU", "cpu");
  ScopedEnv batchedUnits("DROVANAUDIO_JOINT_BATCHED_CU", "cpu_and_gpu");
  for (int round = 0; round < 2; ++round) {
    const auto shared = Manager::preloadShared(folder, nullptr, compiler);
    EXPECT_TRUE(shared.decoderJointArgmax);
    EXPECT_FALSE(shared.decoderJoint);
    EXPECT_EQ(shared.encoder->configuration(), shared.mlConfiguration);
    EXPECT_EQ(shared.mlConfiguration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(shared.jointNoEncProjBatched->configuration()->computeUnits,
              coreml::MLComputeUnits::cpuAndGPU);
  }
  // Two packages, encoder and decoder_joint_argmax, compiled in each of two rounds make 4. The
  // fused decoder_joint adds nothing because the arg-max model replaces it.
  EXPECT_EQ(compilations, 4);
  EXPECT_FALSE(FileManager::itemExists(folder / "encoder.mlmodelc"));
  EXPECT_EQ(loggedAs("Compiled + loaded shared decoder_joint_argmax.mlpackage"), info());
}

// Models and tokenizer are costly and only read, so managers may point at the same objects.
// Whatever changes while a stream runs must be separate, or two streams would corrupt each other.
TEST_F(MultilingualLoadingTest, ManagersOnOneSetShareModelsButNotState) {
  MultilingualVariantOptions options;
  options.statefulEncoder = true;
  options.jointNoEncProjBatched = true;
  // The batch size K is taken from the middle dimension of this shape, so {1, 5, 640} must come
  // back as 5 from jointNoEncProjBatchedK() below.
  options.batchedInputShape = {1, 5, 640};
  const auto shared = Manager::preloadShared(variant("shared", options));
  EXPECT_TRUE(shared.encoderIsStateful);
  EXPECT_EQ(loggedAs("Encoder has MLState \u2014 per-stream state will be allocated on consumer "
                     "init"),
            info());
  Manager a, b;
  a.loadFromShared(shared);
  b.loadFromShared(shared);
  EXPECT_EQ(a.models().encoder, b.models().encoder);
  EXPECT_EQ(a.tokenizer(), b.tokenizer());
  EXPECT_EQ(a.mlConfiguration(), shared.mlConfiguration);
  EXPECT_EQ(a.jointNoEncProjBatchedK(), 5);
  const auto sa = a.streamingState();
  const auto sb = b.streamingState();
  // Both states must exist before they are compared, since a null state and a real one would also
  // count as different.
  ASSERT_TRUE(sa.encoderState && sb.encoderState);
  EXPECT_NE(sa.encoderState, sb.encoderState);
  EXPECT_NE(sa.cacheChannel, sb.cacheChannel);
  EXPECT_NE(sa.hState, sb.hState);
  EXPECT_NE(a.predictionOptions().encoder, b.predictionOptions().encoder);
  // The encoder writes its result into this buffer. Separate option objects would not be enough if
  // both still pointed to one array, as one stream could then overwrite the other's output.
  EXPECT_NE(a.predictionOptions().encoder->outputBackings.at("encoded"),
            b.predictionOptions().encoder->outputBackings.at("encoded"));
  EXPECT_NE(a.stepBuffers().tokenInput, b.stepBuffers().tokenInput);
  // A manager loaded from a shared set does not report a model directory, even though the set was
  // read from one.
  EXPECT_EQ(a.modelDirectory(), std::nullopt);
  EXPECT_EQ(loggedAs("Nemotron multilingual manager initialized from shared models (160ms "
                     "chunks)."),
            info());

  // A manager loaded from a folder keeps nothing of it when it switches to a set without joint.
  MultilingualVariantOptions lean;
  lean.decoder = lean.joint = false;
  lean.decoderJoint = true;
  Manager switched;
  switched.loadModels(variant("folder"));
  // Gives the manager a language of its own before the switch, so that the prompt id is checked on
  // an instance that already had settings.
  switched.setLanguage("de");
  switched.loadFromShared(Manager::preloadShared(variant("lean", lean)));
  EXPECT_FALSE(switched.models().joint);
  EXPECT_FALSE(switched.models().decoder);
  EXPECT_EQ(switched.modelDirectory(), std::nullopt);
  EXPECT_EQ(switched.promptId(), 101);
  EXPECT_FALSE(switched.streamingState().encoderState);
}

// --- Variant download ------------------------------------------------------------------------

TEST_F(MultilingualLoadingTest, LanguageGroupsAndCorruptBlankTest) {
  // The rows fit a rule that looks at the first two letters without regard to case: "english"
  // starts with "en" and is latin, while "Português" starts with "po", not "pt", and falls to
  // multilingual. Codes that are empty or too short also fall to multilingual.
  const std::pair<const char*, const char*> groups[] = {
      {"EN", "latin"},
      {"en-US", "latin"},
      {"pt-BR", "latin"},
      {"PT-br", "latin"},
      {"english", "latin"},
      {"de", "latin"},
      {"Portugu\u00eas", "multilingual"},
      {"ja", "multilingual"},
      {"zh", "multilingual"},
      {"", "multilingual"},
      {"e", "multilingual"},
  };
  for (const auto& [code, group] : groups) {
    EXPECT_EQ(Manager::languageDirectory(code), group) << code;
  }
  // Only "0", "false" and "no" in any case switch the check off. An unset or empty value leaves it
  // on, and the text is not trimmed, so " no" does not count.
  for (const auto& [value, disabled] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                {"0", true},
                                                                {"False", true},
                                                                {"NO", true},
                                                                {"1", false},
                                                                {"", false},
                                                                {" no", false}}) {
    EXPECT_EQ(Manager::isExplicitlyDisabled(value), disabled) << value.value_or("(unset)");
  }

  // Writing the same name again replaces the file, which lets each row of the table below reuse
  // one tokenizer.json.
  const auto write = [&](const std::string& name, const std::string& text) {
    FileManager::writeFile(dir_.path() / name, text);
    return dir_.path() / name;
  };
  // The blank id is 5, so in the table a "<blank>" under any other key that reads as an integer
  // marks the file as corrupt.
  const auto metadata = write("metadata.json", R"({"blank_idx": 5})");
  // "+7" parses as 7 and counts. "x7" and the empty key are not numbers, and the twenty-digit key
  // is too large for a 64-bit integer, so these are ignored. Input that cannot be read as a
  // vocabulary is not reported as corrupt.
  const std::pair<const char*, bool> vocabularies[] = {
      {R"({"5": "<blank>", "1": "a"})", false},
      {R"({"5": "<blank>", "7": "<blank>"})", true},
      {R"({"5": "<blank>", "+7": "<blank>"})", true},
      {R"({"5": "<blank>", "x7": "<blank>", "": "<blank>"})", false},
      {R"({"5": "<blank>", "99999999999999999999": "<blank>"})", false},
      {R"({"7": "<blank>", "8": 3})", false},  // not an object of strings
      {R"(["<blank>"])", false},
      {"not json", false},
  };
  for (const auto& [text, corrupt] : vocabularies) {
    EXPECT_EQ(Manager::hasCorruptBlankEntry(write("tokenizer.json", text), metadata), corrupt)
        << text;
  }
  EXPECT_FALSE(Manager::hasCorruptBlankEntry(dir_.path() / "absent.json", metadata));
  // With blank id 5 this vocabulary would be corrupt, but the metadata beside it is an array and
  // supplies no blank id to compare with, so the answer is false.
  write("tokenizer.json", R"({"7": "<blank>"})");
  EXPECT_FALSE(Manager::hasCorruptBlankEntry(dir_.path() / "tokenizer.json",
                                             write("bad-metadata.json", "[]")));
}

// Adds a loopback hub that publishes a single variant, latin/1120ms, and an empty local root to
// download into. Requests for any other language group or chunk size find nothing there.
class MultilingualDownloadTest : public MultilingualLoadingTest {
 protected:
  void SetUp() override {
    remote_ = dir_.path() / "remote";
    MultilingualVariantOptions options;
    writeMultilingualVariantFolder(remote_ / "latin" / "1120ms", options);
    // Packages are never fetched.
    fs::copy(remote_ / "latin" / "1120ms" / "joint.mlmodelc",
             remote_ / "latin" / "1120ms" / "joint.mlpackage", fs::copy_options::recursive);
    hub_.serveFolder(kRepo, remote_);
    root_ = dir_.path() / "models";
  }
  // Has to match the path the client requests exactly, because the tests use it to replace the
  // hub's answer for one file.
  std::string resolvePath(const std::string& file) const {
    return std::string("/") + kRepo + "/resolve/main/latin/1120ms/" + file;
  }
  fs::path folder() const { return root_ / "nemotron-multilingual" / "latin" / "1120ms"; }

  // Members of the derived class are destroyed before those of its base, so the hub is gone before
  // dir_ removes the folder it serves.
  testsupport::LoopbackHub hub_;
  fs::path remote_, root_;
};

// A folder used to count as cached once "metadata.json" existed, so a download interrupted
// after it never healed and every later load failed.
TEST_F(MultilingualDownloadTest, InterruptedDownloadIsCompletedByTheNextCall) {
  const std::string tokenizer = FileManager::readFile(remote_ / "latin/1120ms/tokenizer.json");
  testsupport::ScriptedResponse dropped = testsupport::ScriptedResponse::file(tokenizer);
  dropped.dropAfterBytes = 10;
  // The failed transfer cancels the files still in flight, so it is answered only once the
  // "metadata.json" fetched beside it is in place (a bound stops a client that never fetches
  // it from hanging the test; the assertion below then fails).
  const fs::path metadata = folder() / "metadata.json";
  hub_.server.routeHandler(resolvePath("tokenizer.json"), [&](const testsupport::RecordedRequest&) {
    // At most 6000 waits of 10 ms, so about 60 seconds.
    for (int wait = 0; wait < 6000; ++wait) {
      if (FileManager::isRegularFile(metadata)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dropped;
  });
  EXPECT_ANY_THROW(Manager::downloadVariant("en", 1120, root_));
  // These two checks establish the state the test is about, metadata present and tokenizer absent.
  // Without it the second call would prove nothing, hence ASSERT.
  ASSERT_TRUE(FileManager::isRegularFile(folder() / "metadata.json"));
  ASSERT_FALSE(FileManager::itemExists(folder() / "tokenizer.json"));

  // Replaces the handler that drops the connection, so the second call can succeed.
  hub_.server.route(resolvePath("tokenizer.json"), testsupport::ScriptedResponse::file(tokenizer));
  // Drops the lines of the first attempt, so the matches below can only come from the second call.
  capture_.clear();
  // "en-US" belongs to the same group as "en", so this call meets the incomplete folder and
  // completes it.
  EXPECT_EQ(Manager::downloadVariant("en-US", 1120, root_), folder());
  EXPECT_TRUE(loggedStartingWith("Cached multilingual variant at " + folder().string() +
                                 " is incomplete (tokenizer.json missing)"));
  EXPECT_EQ(loggedAs("Downloading multilingual variant latin/1120ms (.mlmodelc only)..."), info());
  EXPECT_FALSE(FileManager::itemExists(folder() / "joint.mlpackage"));
  Manager manager;
  EXPECT_NO_THROW(manager.loadModels(folder()));

  // Complete now: served from the disk without a request.
  const auto requests = hub_.fileRequests() + hub_.listingRequests();
  // Listings are counted as well as files: a complete folder must be recognised without even
  // asking the hub what it contains.
  EXPECT_EQ(Manager::downloadVariant("EN", 1120, root_), folder());
  EXPECT_EQ(hub_.fileRequests() + hub_.listingRequests(), requests);
  EXPECT_EQ(loggedAs("Using cached multilingual variant at " + folder().string()), info());
}

// Covers both ends of the repair: with the hub reachable the bad tokenizer is replaced, and with
// it out of reach the folder is still returned with the old file in place.
TEST_F(MultilingualDownloadTest, CorruptTokenizerIsFetchedAgainOrKept) {
  Manager::downloadVariant("it", 1120, root_);
  const std::string served = FileManager::readFile(folder() / "tokenizer.json");
  // Two keys hold "<blank>" and at most one of them can be the blank id, so the other is the
  // corrupt duplicate.
  const std::string corrupt = R"({"1": "a", "32": "<blank>", "7": "<blank>"})";

  FileManager::writeFile(folder() / "tokenizer.json", corrupt);
  capture_.clear();
  EXPECT_EQ(Manager::downloadVariant("it", 1120, root_), folder());
  EXPECT_EQ(loggedAs("Cached tokenizer.json at " + (folder() / "tokenizer.json").string() +
                     " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed "
                     "file"),
            warning());
  EXPECT_EQ(loggedAs("Repaired tokenizer.json for latin/1120ms"), info());
  EXPECT_EQ(FileManager::readFile(folder() / "tokenizer.json"), served);
  // Neither a successful nor a failed repair may leave a set-aside copy next to the tokenizer.
  EXPECT_FALSE(FileManager::itemExists(folder() / "tokenizer.json.corrupt"));

  FileManager::writeFile(folder() / "tokenizer.json", corrupt);
  // This switch belongs to no fixture or manager and outlives the call, so it is turned off again
  // straight afterwards to keep later downloads working.
  ModelHub::setOfflineMode(true);
  capture_.clear();
  EXPECT_EQ(Manager::downloadVariant("it", 1120, root_), folder());
  ModelHub::setOfflineMode(false);
  EXPECT_TRUE(loggedStartingWith("Could not re-download tokenizer.json ("));
  // The failed repair must leave the content exactly as it was, because a missing tokenizer would
  // make the folder incomplete.
  EXPECT_EQ(FileManager::readFile(folder() / "tokenizer.json"), corrupt);
  EXPECT_FALSE(FileManager::itemExists(folder() / "tokenizer.json.corrupt"));

  // A sound tokenizer with "<blank>" under the blank id alone needs nothing.
  FileManager::writeFile(folder() / "tokenizer.json", served);
  const auto requests = hub_.fileRequests();
  Manager::downloadVariant("it", 1120, root_);
  EXPECT_EQ(hub_.fileRequests(), requests);
}

// Runs the whole path in one go, from download through preload to a manager, and then checks that
// a variant the hub does not have fails.
TEST_F(MultilingualDownloadTest, DownloadAndPreloadGivesALoadableSet) {
  const auto shared = Manager::downloadAndPreloadShared("fr", 1120, root_);
  Manager manager;
  manager.loadFromShared(shared);
  EXPECT_TRUE(manager.models().decoder && manager.models().joint);
  EXPECT_EQ(manager.config().vocabSize, 32);
  // "ja" maps to the multilingual group, so the failed request targets multilingual/560ms; the
  // check below looks in that same folder for a stray tokenizer.
  EXPECT_ANY_THROW(Manager::downloadVariant("ja", 560, root_));  // not on the hub
  EXPECT_FALSE(FileManager::itemExists(root_ / "nemotron-multilingual" / "multilingual" / "560ms" /
                                       "tokenizer.json"));
}

}  // namespace
}  // namespace drovan
