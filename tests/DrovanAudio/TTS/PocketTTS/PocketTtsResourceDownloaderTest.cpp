/*
 * Checks what the downloader fetches, keeps, deletes and refuses for a language pack, its voices
 * and its Mimi encoders. A test puts files on a loopback hub or straight into a temporary cache,
 * calls the downloader, then compares the disk, the hub's request counts and the captured log
 * lines. Models, the shared encoder and a named voice throw when they cannot be had, whereas a
 * failed backfill or per-language encoder leaves a log line and lets the caller go on. Several
 * tests repeat a call, to tell a cached result from a new download.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "PocketTtsTestFiles.h"
#include "PocketTtsTestModels.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_downloader_test {
namespace {

namespace fs = std::filesystem;
using Downloader = PocketTtsResourceDownloader;
using foundation::FileManager;
using testsupport::ScriptedResponse;
using Lang = PocketTtsLanguage;

// filePath and serveFolder must use the same repository name, or the counted paths would not match
// the published files.
constexpr const char* kRepo = "DrovanInference/pocket-tts-coreml";

class PocketTtsResourceDownloaderTest : public ::testing::Test {
 protected:
  // Holds what the hub publishes, kept apart from cache(), so that a published file turns up in
  // the cache only if the downloader fetched it.
  fs::path hubFolder() const { return dir_.path() / "hub"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path repository() const { return cache() / "Models" / "pocket-tts"; }
  // The form in which the downloader asks the server for a file. Routes and request counts are
  // matched against it, so another form would make requests() return 0.
  std::string filePath(const std::string& path) const {
    return "/" + std::string(kRepo) + "/resolve/main/" + path;
  }
  std::size_t requests(const std::string& path) const {
    return hub_.server.requests(filePath(path)).size();
  }
  std::size_t allRequests() const { return hub_.server.requests().size(); }
  // A later call for the same path takes the place of the earlier one; a test below swaps an error
  // page for a good file this way.
  void serve(const std::string& path, ScriptedResponse response) {
    hub_.server.route(filePath(path), std::move(response));
  }
  // Counts only the downloader's own category, so that lines from the hub code underneath cannot
  // disturb the exact numbers.
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records()) {
      if (record.category == Downloader::logCategory)
        n += record.message.find(fragment) != std::string::npos;
    }
    return n;
  }

  // The published repository: an English pack with every kind of file the filter sorts.
  void publish() {
    const auto pack = hubFolder() / "v2.1" / "english_2026-10";
    pockettest::writePack(pack, "gpu");
    // This int8 model and the ane model after it are ones that a gpu fp16 call must leave on the
    // hub.
    pockettest::writeTransformer(pack / "flowlm_stepv2.mlmodelc", 6, 6, true);
    pockettest::writeSplitTransformer(pack / "cond_prefill_ane.mlmodelc");
    pockettest::writeMimiEncoder(pack / "mimi_encoderv3.mlmodelc", 8);
    FileManager::writeFile(pack / "verify.wav", "RIFF");
    // A loose file at the pack root is fetched although it is not a required entry; verify.wav
    // above is not.
    FileManager::writeFile(pack / "notes.txt", "loose file");
    FileManager::createDirectory(pack / "flowlm.mlpackage" / "Data", true);
    FileManager::writeFile(pack / "flowlm.mlpackage" / "Data" / "x.bin", "x");
    FileManager::createDirectory(pack / "constants", true);
    FileManager::writeFile(pack / "constants" / "old.bin", "x");
    // Part of the published pack, so it comes down with constants_bin and needs no backfill.
    FileManager::writeFile(pack / "constants_bin" / "speaker_proj_weight.bin",
                           std::string(131072, 'p'));
    FileManager::writeFile(hubFolder() / "encoder_recover_pinv.bin", std::string(131072, 'r'));
    pockettest::writeMimiEncoder(hubFolder() / "mimi_encoderv2.mlmodelc", 8);
    // Runs once the files are in place; the encoder test calls it again after adding another
    // bundle.
    hub_.serveFolder(kRepo, hubFolder());
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
};

// The entry directly below the language folder decides: a required one is kept with its contents,
// another folder is skipped, and a loose file stays. Files such as .wav and .DS_Store are skipped,
// the latter even inside a required folder.
TEST(PocketTtsPackFilterTest, SkipsWhatThePackDoesNotNeed) {
  const std::set<std::string> required = {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc",
                                          "constants_bin"};
  struct Case {
    std::string path;
    bool skip;
  };
  // Names are compared whole: constants does not pass for constants_bin, nor flowlm_stepv2 for
  // flowlm_step. The doubled slash in the last path must not shift the entry that is looked at.
  for (const auto& c : std::vector<Case>{
           {"v2.1/german/constants_bin/alba.safetensors", false},
           {"v2.1/german/constants_bin", false},
           {"v2.1/german/cond_prefill.mlmodelc", false},
           {"v2.1/german/cond_prefill.mlmodelc/weights/weight.bin", false},
           {"v2.1/german/notes.txt", false},
           {"v2.1/german/verify.wav", true},
           {"v2.1/german/constants_bin/.DS_Store", true},
           {"v2.1/german/constants", true},
           {"v2.1/german/constants/alba.bin", true},
           {"v2.1/german/flowlm.mlpackage", true},
           {"v2.1/german/flowlm.mlpackage/Manifest.json", true},
           {"v2.1/german/mimi_encoderv3.mlmodelc", true},
           {"v2.1/german/flowlm_stepv2.mlmodelc/model.mil", true},
           {"v2.1/german//flowlm_step.mlmodelc/model.mil", false},
       }) {
    EXPECT_EQ(Downloader::shouldSkipPackFile(c.path, required), c.skip) << c.path;
  }
}

TEST_F(PocketTtsResourceDownloaderTest, DownloadsOnlyThePlacementsFilesThenServesTheCache) {
  publish();
  int progressCalls = 0;
  const auto root = Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                                             PocketTtsModelPlacement::gpu,
                                             [&](const DownloadProgress&) { ++progressCalls; });
  EXPECT_EQ(root, repository() / "v2.1" / "english_2026-10");
  EXPECT_GT(progressCalls, 0);
  for (const char* present :
       {"cond_prefill.mlmodelc/model.mil", "flowlm_step.mlmodelc/model.mil",
        "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin/alba.safetensors",
        "constants_bin/tokenizer.model", "notes.txt"}) {
    EXPECT_TRUE(FileManager::itemExists(root / present)) << present;
  }
  for (const char* absent :
       {"flowlm_stepv2.mlmodelc", "cond_prefill_ane.mlmodelc", "mimi_encoderv3.mlmodelc",
        "verify.wav", "flowlm.mlpackage", "constants"}) {
    EXPECT_FALSE(FileManager::itemExists(root / absent)) << absent;
  }
  // After a download only the reprojection matrix is fetched, not the pack's backfills.
  EXPECT_EQ(FileManager::fileSize(repository() / "encoder_recover_pinv.bin"), 131072u);
  EXPECT_EQ(logCount("Downloading PocketTTS english (fp16) language pack from HuggingFace "
                     "(v2.1/english_2026-10)..."),
            1u);

  // Taken after the first call, which fetched the pack and encoder_recover_pinv.bin. With both on
  // disk, the second call has nothing to ask for.
  const auto before = allRequests();
  // Both callbacks add to this counter, so it is reset to show that a cached pack reports no
  // progress.
  progressCalls = 0;
  EXPECT_EQ(Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                                     PocketTtsModelPlacement::gpu,
                                     [&](const DownloadProgress&) { ++progressCalls; }),
            root);
  EXPECT_EQ(allRequests(), before);
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(logCount("PocketTTS english (fp16) models found in cache"), 1u);
}

TEST_F(PocketTtsResourceDownloaderTest, AnInterruptedBundleIsResumedNotTrusted) {
  publish();
  const std::string mil = "v2.1/english_2026-10/flowlm_step.mlmodelc/model.mil";
  const auto body = FileManager::readFile(hubFolder() / mil);
  // Atomic because the handler may run on a server thread while the test changes the flag.
  std::atomic<bool> broken{true};
  // The handler refers to body and broken without copying them, so both must live for as long as
  // the route can be asked.
  hub_.server.routeHandler(filePath(mil), [&](const testsupport::RecordedRequest& request) {
    auto response = ScriptedResponse::file(body);
    if (broken) {
      // Cuts the connection after a single chunk of 4 bytes, which leaves a partial file for the
      // next call to continue.
      response.dropAfterBytes = 4;
      response.chunkSize = 4;
    }
    (void)request;
    return response;
  });
  EXPECT_ANY_THROW(Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                                            PocketTtsModelPlacement::gpu));
  const auto root = repository() / "v2.1" / "english_2026-10";
  // What the failed call left: the bundle folder exists, its program does not.
  EXPECT_TRUE(FileManager::itemExists(root / "flowlm_step.mlmodelc"));
  // An unfinished download does not appear under the final name, so looking for this file tells a
  // broken bundle from a whole one, which the folder alone cannot do.
  EXPECT_FALSE(FileManager::fileExists(root / "flowlm_step.mlmodelc" / "model.mil"));

  broken = false;
  // The failed call may have asked more than once, so the check below compares with this count and
  // not with a fixed number.
  const auto before = requests(mil);
  Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                           PocketTtsModelPlacement::gpu);
  EXPECT_GT(requests(mil), before);
  // Equal to the published bytes, so the resumed part joins the first 4 bytes without a gap or a
  // repeat.
  EXPECT_EQ(FileManager::readFile(root / "flowlm_step.mlmodelc" / "model.mil"), body);
  const auto last = hub_.server.requests(filePath(mil)).back();
  EXPECT_TRUE(last.header("Range").has_value()) << "the partial file was not resumed";
}

TEST_F(PocketTtsResourceDownloaderTest, CachedPacksDropTheOtherPrecisionAndBackfillPerLanguage) {
  // Cached packs only; nothing published but the single files.
  struct Case {
    Lang language;
    PocketTtsPrecision precision;
    PocketTtsModelPlacement placement;
    // The flowlm model of the precision not asked for: int8 calls remove flowlm_step, fp16 calls
    // flowlm_stepv2. Precision decides this even for ane and aneState, which require neither.
    const char* removed;
    bool backfills;
  };
  // The order matters: french_24l is the first language here with backfills and fetches
  // encoder_recover_pinv.bin, which english then finds on disk.
  const std::vector<Case> cases = {
      {Lang::english2026Apr, PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu,
       "flowlm_step.mlmodelc", false},
      {Lang::german, PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane,
       "flowlm_stepv2.mlmodelc", false},
      {Lang::french24L, PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState,
       "flowlm_step.mlmodelc", true},
      {Lang::english, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu,
       "flowlm_stepv2.mlmodelc", true},
  };
  for (const auto& c : cases) {
    const auto subfolder = PocketTtsLanguages::repoSubdirectory(c.language);
    const auto root = repository() / subfolder;
    const bool int8 = c.precision == PocketTtsPrecision::int8;
    pockettest::writePack(root, std::string(rawValue(c.placement)), int8);
    // Adds the unwanted model to an otherwise complete pack, so the call below finds the pack in
    // the cache and only has to tidy it.
    pockettest::writeTransformer(root / c.removed, 6, 6, true);
    // Served for every language, so where the file stays absent it was skipped by rule and not for
    // want of a copy on the hub.
    serve(subfolder + "/constants_bin/speaker_proj_weight.bin",
          ScriptedResponse::file(std::string(131072, 's')));
    serve("encoder_recover_pinv.bin", ScriptedResponse::file(std::string(131072, 'e')));
    const auto before = allRequests();
    EXPECT_EQ(Downloader::ensureModels(c.language, cache(), c.precision, c.placement), root);
    EXPECT_FALSE(FileManager::itemExists(root / c.removed)) << subfolder;
    EXPECT_EQ(logCount(std::string("Removed unused PocketTTS variant on disk: ") + c.removed), 1u)
        << subfolder;
    EXPECT_EQ(FileManager::itemExists(root / "constants_bin" / "speaker_proj_weight.bin"),
              c.backfills)
        << subfolder;
    EXPECT_EQ(requests(subfolder + "/constants_bin/speaker_proj_weight.bin"), c.backfills ? 1u : 0u)
        << subfolder;
    // french_24l sends 2 requests, for the weight and the shared matrix; english sends 1, as the
    // matrix is already in the cache; the other two send none.
    EXPECT_EQ(allRequests() - before, c.backfills && c.language == Lang::french24L ? 2u
                                      : c.backfills                                ? 1u
                                                                                   : 0u)
        << subfolder;
    // flowlm_step.mlmodelc is removed in two of the cases, so lines left over from the first would
    // make the later count 2 instead of 1.
    capture_.clear();
  }
  EXPECT_EQ(FileManager::fileSize(repository() / "encoder_recover_pinv.bin"), 131072u);
}

TEST_F(PocketTtsResourceDownloaderTest, FetchedFilesAreKeptOnlyWhenTheirReadersAcceptThem) {
  const auto root = repository() / "v2.1" / "german_24l";
  pockettest::writePack(root, "gpu", false, 24);
  // Taken out of the finished pack so that the call has something to backfill.
  fs::remove(root / "constants_bin" / "bos_before_voice.bin");
  // Arrives as an ordinary file response, so only a look at the content can show that it holds no
  // usable data.
  const std::string errorPage = "<html>Service temporarily unavailable</html>";
  serve("v2.1/german_24l/constants_bin/bos_before_voice.bin", ScriptedResponse::file(errorPage));
  serve("v2.1/german_24l/constants_bin/speaker_proj_weight.bin", ScriptedResponse::file(errorPage));
  // One byte more than the 131072 that are accepted.
  serve("encoder_recover_pinv.bin", ScriptedResponse::file(std::string(131073, 'x')));
  serve("v2.1/german_24l/constants_bin/marius.safetensors", ScriptedResponse::file(errorPage));

  // Every call fetches again, writes nothing, and still returns the pack.
  for (int call = 1; call <= 2; ++call) {
    Downloader::ensureModels(Lang::german24L, cache(), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    // Grows by one with each call: a rejected file is not written, so the next call finds it
    // absent and asks again.
    EXPECT_EQ(requests("v2.1/german_24l/constants_bin/bos_before_voice.bin"),
              static_cast<std::size_t>(call));
  }
  EXPECT_FALSE(FileManager::itemExists(root / "constants_bin" / "bos_before_voice.bin"));
  EXPECT_FALSE(FileManager::itemExists(root / "constants_bin" / "speaker_proj_weight.bin"));
  EXPECT_FALSE(FileManager::itemExists(repository() / "encoder_recover_pinv.bin"));
  EXPECT_EQ(logCount("Failed to backfill bos_before_voice.bin for german_24l: "), 2u);
  EXPECT_EQ(logCount("Failed to fetch encoder_recover_pinv.bin: "), 2u);

  // A voice is asked for by name, so its failure reaches the caller, unlike that of a backfill.
  // The rejected bytes are not kept here either.
  EXPECT_ANY_THROW(Downloader::ensureVoice("marius", Lang::german24L, root));
  EXPECT_FALSE(FileManager::itemExists(root / "constants_bin" / "marius.safetensors"));

  // Good files are written and read.
  serve("v2.1/german_24l/constants_bin/bos_before_voice.bin",
        ScriptedResponse::file(pockettest::floatBytes(std::vector<float>(1024, 0.5f))));
  // The snapshot has 24 layers, as many as german_24l, so the reader accepts it.
  serve("v2.1/german_24l/constants_bin/marius.safetensors",
        ScriptedResponse::file(pockettest::voiceSnapshot(24, 3, 9)));
  // The weight and the matrix on the hub are still unusable. Each file is judged by itself, so the
  // good one is kept all the same.
  Downloader::ensureModels(Lang::german24L, cache(), PocketTtsPrecision::fp16,
                           PocketTtsModelPlacement::gpu);
  // 1024 floats of 4 bytes each.
  EXPECT_EQ(FileManager::fileSize(root / "constants_bin" / "bos_before_voice.bin"), 4096u);
  EXPECT_EQ(logCount("Wrote bos_before_voice.bin (4096 bytes)"), 1u);
  // The name is reduced to marius before it is used, so the request, the log line and the file are
  // those of the plain name.
  const auto voice = Downloader::ensureVoice("../marius", Lang::german24L, root);
  EXPECT_EQ(voice.cacheSnapshot->layers.size(), 24u);
  // One start line per attempt: the rejected error page and the good file.
  EXPECT_EQ(
      logCount(
          "Downloading voice 'marius' for german_24l from HuggingFace (marius.safetensors)..."),
      2u);
  EXPECT_EQ(logCount("Downloaded voice 'marius' ("), 1u);

  // A voice the hub lacks: its status code; a name of punctuation only: before any disk access.
  try {
    // The hub has no route for this voice, and the status must survive up to the caller instead of
    // turning into a general error.
    Downloader::ensureVoice("nobody", Lang::german24L, root);
    ADD_FAILURE();
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.statusCode(), 404);
  }
  try {
    // The folder does not exist, so a check that ran too late would end in another error. The
    // message quotes the name as it was given, not the reduced form.
    Downloader::ensureVoice("../--", Lang::german24L, dir_.path() / "nowhere");
    ADD_FAILURE();
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.description(), "Processing failed: Invalid voice name: ../--");
  }
}

TEST_F(PocketTtsResourceDownloaderTest, OfflineSendsNothingAndACachedPackStillLoads) {
  const auto root = repository() / "v2.1" / "english_2026-10";
  pockettest::writePack(root, "gpu");
  fs::remove(root / "constants_bin" / "bos_before_voice.bin");
  // A static switch that outlives the fixture; the last line turns it off again for the tests that
  // follow.
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                                     PocketTtsModelPlacement::gpu),
            root);
  // The pack still counts as cached without this file, so being offline costs no more than a log
  // line.
  EXPECT_EQ(logCount("Failed to backfill bos_before_voice.bin for english: "), 1u);
  // alba lies in the cached pack and is read from disk. marius does not, so the next call would
  // need a download and throws.
  EXPECT_EQ(Downloader::ensureVoice("alba", Lang::english, root).cacheSnapshot->layers.size(), 6u);
  EXPECT_THROW(Downloader::ensureVoice("marius", Lang::english, root), DownloadError);
  EXPECT_THROW(Downloader::ensureModels(Lang::german, cache(), PocketTtsPrecision::fp16,
                                        PocketTtsModelPlacement::gpu),
               DownloadError);
  EXPECT_THROW(Downloader::ensureMimiEncoder(cache()), DownloadError);
  // Returns no value where the shared encoder throws, because a caller can still fall back to the
  // shared one.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Lang::german, cache()), std::nullopt);
  // Zero requests show that the calls were stopped before the network, not that the hub answered
  // them with errors.
  EXPECT_EQ(allRequests(), 0u);
  ModelHub::setOfflineMode(false);
}

TEST_F(PocketTtsResourceDownloaderTest, EncodersAndTheStatePlacement) {
  publish();
  const auto shared = Downloader::ensureMimiEncoder(cache());
  EXPECT_EQ(shared, repository() / "mimi_encoderv2.mlmodelc");
  EXPECT_TRUE(FileManager::fileExists(shared / "model.mil"));
  const auto before = allRequests();
  EXPECT_EQ(Downloader::ensureMimiEncoder(cache()), shared);
  EXPECT_EQ(allRequests(), before);
  EXPECT_EQ(logCount("Mimi encoder found in cache"), 1u);

  // Fetched on its own: ensureModels has not run in this test, and its filter would leave
  // mimi_encoderv3 out anyway.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Lang::english, cache()),
            repository() / "v2.1" / "english_2026-10" / "mimi_encoderv3.mlmodelc");
  // A pack without its own encoder on the hub: the fallback.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Lang::german, cache()), std::nullopt);
  EXPECT_EQ(logCount("Failed to fetch per-language Mimi encoder for german: "), 1u);

  // A published bundle without compiled data: downloaded, found incomplete, cleared and
  // fetched once more, then the fallback.
  const auto italian = hubFolder() / "v2.1" / "italian" / "mimi_encoderv3.mlmodelc";
  pockettest::writeMimiEncoder(italian, 8);
  // Without coremldata.bin the bundle counts as incomplete, even when everything published has
  // arrived.
  fs::remove(italian / "coremldata.bin");
  hub_.serveFolder(kRepo, hubFolder());
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Lang::italian, cache()), std::nullopt);
  EXPECT_EQ(logCount("Per-language Mimi encoder bundle for italian is corrupt after resume; "
                     "clearing and re-downloading once..."),
            1u);
  EXPECT_EQ(logCount("Per-language Mimi encoder unavailable or incomplete for italian; falling "
                     "back to the shared encoder + reprojection."),
            1u);
  // Once for each download. Clearing the folder is what makes the second one ask again for a file
  // that had already arrived whole.
  EXPECT_EQ(requests("v2.1/italian/mimi_encoderv3.mlmodelc/model.mil"), 2u);

  // The published pack has no stateful model: the download runs, then the call fails, and
  // the next call downloads again.
  for (int call = 0; call < 2; ++call) {
    try {
      Downloader::ensureModels(Lang::english, cache(), PocketTtsPrecision::fp16,
                               PocketTtsModelPlacement::aneState);
      ADD_FAILURE();
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.errorCase(), PocketTTSError::Kind::modelNotFound);
      // Only the start is compared, since the message goes on after the opening bracket.
      EXPECT_TRUE(
          error.message().starts_with("pocket_state.mlmodelc is required for the "
                                      "`.aneState` placement but is not published "
                                      "upstream. Install the Trial 23 multifunction "
                                      "artifact ("))
          << error.message();
    }
  }
  // Two downloads for two calls: the files fetched by the first do not pass for a cached pack
  // while pocket_state.mlmodelc is absent.
  EXPECT_EQ(logCount("Downloading PocketTTS english (fp16) language pack"), 2u);
}

}  // namespace
}  // namespace pocket_downloader_test
}  // namespace drovan
