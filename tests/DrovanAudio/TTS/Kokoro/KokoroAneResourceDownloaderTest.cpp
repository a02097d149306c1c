/*
 * Drives the Kokoro downloader against a loopback hub and a temporary models directory, and checks
 * returned paths, files on disk, request counts and log lines. A typical test serves some files,
 * seeds part of the cache, calls an ensure function and then compares the request count before and
 * after to tell a cache hit from a download. The fixture gives each test its own hub, directory
 * and log capture, so the counts start from nothing. A path that was not served answers 404, which
 * is how most failures are set up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "KokoroTestModels.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Japanese/JapaneseMecabDictionary.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace resource_downloader_test {
namespace {

namespace fs = std::filesystem;
using Downloader = KokoroAneResourceDownloader;
using foundation::FileManager;
using testsupport::ScriptedResponse;

// Repository id that prefixes the routes below; its last segment is also the folder name that
// repoFolder expects under the models directory.
constexpr const char* kDownloaderRepo = "DrovanInference/kokoro-82m-coreml";

// Lines the Kokoro downloads log, as "<type> <message>".
class LogCapture {
 public:
  // Keeps only records of the downloader's own category, so messages logged by other components
  // cannot disturb the counts. The list is built anew on each call and therefore includes what was
  // logged since the last one.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.category != Downloader::logCategory) continue;
      lines.push_back(std::string(oslog::logTypeName(record.type)) + " " + record.message);
    }
    return lines;
  }
  // Counts matching lines, not matches: a line that holds the fragment twice still adds one.
  // Callers can pass just the start of a message when its end varies.
  std::size_t count(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

 private:
  oslog::LogCapture capture_;
};

// Builds a voice as a JSON object with the keys "1" to rows, each an array of 256 values of 0.5,
// and one extra key that is no row. With 510 rows the conversion yields 510 * 256 * 4 = 522240
// bytes, the size of a complete binary voice; 509 rows fall one short and must be refused.
std::string voiceJson(int rows) {
  std::string json = "{";
  for (int r = 1; r <= rows; ++r) {
    json += (r > 1 ? ",\"" : "\"") + std::to_string(r) + "\":[";
    for (int c = 0; c < 256; ++c) json += c ? ",0.5" : "0.5";
    json += "]";
  }
  return json + ",\"note\":\"extra keys are ignored\"}";
}

class KokoroAneResourceDownloaderTest : public ::testing::Test {
 protected:
  fs::path models() const { return dir_.path() / "Models"; }
  fs::path repoFolder(const char* name) const { return models() / "kokoro-82m-coreml" / name; }
  void serve(const std::string& path, ScriptedResponse response) {
    hub_.server.route("/" + std::string(kDownloaderRepo) + "/resolve/main/" + path,
                      std::move(response));
  }
  // Counts requests for one repository path, to show which file was fetched or left alone, while
  // allRequests covers everything the server was asked.
  std::size_t requests(const std::string& path) const {
    return hub_.server.requests("/" + std::string(kDownloaderRepo) + "/resolve/main/" + path)
        .size();
  }
  std::size_t allRequests() const { return hub_.server.requests().size(); }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  LogCapture log_;
};

TEST_F(KokoroAneResourceDownloaderTest, ModelsComeFromTheCacheOrOneRepositoryDownload) {
  const auto source = dir_.path() / "hub";
  kokorotest::writeHubRepository(source, true);
  hub_.serveFolder(kDownloaderRepo, source);

  // Nothing cached: one download into the models directory, shared by Spanish and French.
  const auto english = Downloader::ensureModels(KokoroAneVariant::english, models());
  EXPECT_EQ(english, repoFolder("ANE"));
  EXPECT_TRUE(FileManager::fileExists(english / "KokoroAlbert.mlmodelc" / "model.mil"));
  EXPECT_EQ(FileManager::readFile(english / "af_heart.bin").size(), 522240u);
  EXPECT_EQ(log_.count("Downloading DrovanInference Kokoro models (english) from HuggingFace"), 1u);
  // Baseline for the cache checks: the other two variants must leave this number unchanged, and
  // the repair after the deleted file must raise it.
  const auto fetched = allRequests();
  EXPECT_GT(fetched, 0u);

  for (auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
    EXPECT_EQ(Downloader::ensureModels(variant, models()), repoFolder("ANE"));
  }
  EXPECT_EQ(allRequests(), fetched);
  EXPECT_EQ(log_.count("DrovanInference Kokoro models (french) found in cache at " +
                       repoFolder("ANE").string()),
            1u);

  // A required file goes missing: the repository download runs again.
  fs::remove(english / "vocab.json");
  Downloader::ensureModels(KokoroAneVariant::english, models());
  EXPECT_TRUE(FileManager::fileExists(english / "vocab.json"));
  EXPECT_GT(allRequests(), fetched);
}

// The requested name is reduced before it becomes a path: "../af heart" loses its dots, slash and
// blank and is fetched and stored as "afheart.bin", while the underscore of "af_heart" stays. A
// name with nothing usable in it, such as "---", is refused with the name as given in the message.
TEST_F(KokoroAneResourceDownloaderTest, VoiceNamesAreSanitizedAndPlacedPerVariant) {
  const auto repo = repoFolder("ANE");
  serve("ANE/af_heart.bin", ScriptedResponse::file(kokorotest::voiceBytes()));
  serve("ANE/afheart.bin", ScriptedResponse::file(kokorotest::voiceBytes()));
  serve("ANE-zh/voices/zf_001.bin", ScriptedResponse::file(kokorotest::voiceBytes()));

  EXPECT_EQ(Downloader::ensureVoicePack("af_heart", repo, KokoroAneVariant::english),
            repo / "af_heart.bin");
  // The logged size is in units of 1024 bytes: 522240 / 1024 = 510.
  EXPECT_EQ(log_.count("Downloaded voice pack 'af_heart' (510 KB)"), 1u);
  EXPECT_EQ(Downloader::ensureVoicePack("../af heart", repo, KokoroAneVariant::english),
            repo / "afheart.bin");
  // Mandarin voices sit in a "voices" subfolder both on the hub and on disk, whereas English ones
  // lie directly in the repository folder.
  EXPECT_EQ(Downloader::ensureVoicePack("zf_001", repoFolder("ANE-zh"), KokoroAneVariant::mandarin),
            repoFolder("ANE-zh") / "voices" / "zf_001.bin");
  EXPECT_EQ(FileManager::readFile(repoFolder("ANE-zh") / "voices" / "zf_001.bin").size(), 522240u);

  for (const std::string name : {"---", ""}) {
    try {
      Downloader::ensureVoicePack(name, repo, KokoroAneVariant::english);
      ADD_FAILURE() << name;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.description(), "KokoroAne download failed: Invalid voice name: " + name);
    }
  }

  // Present with a wrong size: returned as it is, without a request.
  const auto before = allRequests();
  FileManager::writeFile(repo / "am_adam.bin", "short");
  EXPECT_EQ(Downloader::ensureVoicePack("am_adam", repo, KokoroAneVariant::english),
            repo / "am_adam.bin");
  EXPECT_EQ(allRequests(), before);
}

TEST_F(KokoroAneResourceDownloaderTest, VoiceFallsBackToJsonForTheSharedEnglishFolderOnly) {
  const auto english = repoFolder("ANE");
  const auto japanese = repoFolder("ANE-ja");
  // One byte under and one byte over the 522240 of a complete voice. A download of either size
  // must be turned down, so that only the JSON fallback, where there is one, can still supply the
  // voice.
  const std::string shortVoice = kokorotest::voiceBytes().substr(1);
  const std::string longVoice = kokorotest::voiceBytes() + "x";
  serve("ANE/bf_emma.bin", ScriptedResponse::file(shortVoice));
  serve("voices/bf_emma.json", ScriptedResponse::file(voiceJson(510)));
  serve("ANE/bm_lewis.bin", ScriptedResponse::file(longVoice));  // JSON: 404
  serve("voices/af_sky.json", ScriptedResponse::file(voiceJson(509)));
  serve("ANE-ja/voices/jf_nezumi.bin", ScriptedResponse::file(longVoice));

  // Spanish uses the shared English folder, so it gets the fallback too: the short binary is
  // rejected and the 510 JSON rows are written out as floats under the usual file name.
  const auto converted = Downloader::ensureVoicePack("bf_emma", english, KokoroAneVariant::spanish);
  const auto bytes = FileManager::readFile(converted);
  ASSERT_EQ(bytes.size(), 522240u);
  float first = 0;
  // The file is raw 32-bit floats in a byte string; copying four bytes out reads the first one
  // without assuming the string's alignment.
  std::memcpy(&first, bytes.data(), 4);
  EXPECT_EQ(first, 0.5f);
  EXPECT_EQ(log_.count("Converted voice pack 'bf_emma' from voices/bf_emma.json ("), 1u);

  // Expects voiceNotFound with the start of the variant's voice list in the message, and no
  // "<voice>.bin" directly in the repository folder. The second check matters because a voice file
  // already present is returned without a look at its size, so a rejected one left there would be
  // handed out by the next call.
  auto expectNotFound = [&](const std::string& voice, const fs::path& repo,
                            KokoroAneVariant variant, const std::string& available) {
    try {
      Downloader::ensureVoicePack(voice, repo, variant);
      ADD_FAILURE() << voice;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::voiceNotFound);
      EXPECT_NE(error.description().find("Available: " + available), std::string::npos)
          << error.description();
    }
    EXPECT_FALSE(FileManager::itemExists(repo / (voice + ".bin")));
  };
  expectNotFound("bm_lewis", english, KokoroAneVariant::english, "af_alloy, ");
  expectNotFound("af_sky", english, KokoroAneVariant::english, "af_alloy, ");  // 509 rows
  expectNotFound("jf_nezumi", japanese, KokoroAneVariant::japanese, "jf_alpha, ");
  // The Japanese voice also arrived with a wrong size, yet no JSON was asked for: that fallback
  // belongs to the shared English folder.
  EXPECT_EQ(requests("voices/jf_nezumi.json"), 0u);
}

TEST_F(KokoroAneResourceDownloaderTest, MandarinTablesFetchOnlyWhatIsMissing) {
  const auto repo = repoFolder("ANE-zh");
  FileManager::createDirectory(repo / "g2p");
  // Six bytes of text instead of a real table. It comes back unchanged and is not requested, so
  // for these tables being present is enough to count as cached.
  FileManager::writeFile(repo / "g2p" / "pinyin_phrases.bin", "cached");
  serve("ANE-zh/assets/pinyin_single.bin", ScriptedResponse::file(std::string(3000, 's')));
  EXPECT_EQ(Downloader::ensureMandarinG2P(repo), repo / "g2p");
  EXPECT_EQ(FileManager::readFile(repo / "g2p" / "pinyin_phrases.bin"), "cached");
  EXPECT_EQ(FileManager::readFile(repo / "g2p" / "pinyin_single.bin").size(), 3000u);
  EXPECT_EQ(log_.count("Downloading Mandarin G2P asset"), 1u);
  // The size is cut off, not rounded: 3000 / 1024 is about 2.93 and is logged as 2.
  EXPECT_EQ(log_.count("Cached pinyin_single.bin (2 KB)"), 1u);
  EXPECT_EQ(requests("ANE-zh/assets/pinyin_phrases.bin"), 0u);

  // Required tables throw the response error.
  fs::remove(repo / "g2p" / "pinyin_phrases.bin");
  // The phrase table was never served, so once its cached copy is gone the request ends in a 404,
  // which reaches the caller as the downloader's own error type and is not wrapped in a
  // KokoroAneError.
  try {
    Downloader::ensureMandarinG2P(repo);
    ADD_FAILURE();
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.description(),
              "Unexpected response (status 404) while downloading Mandarin G2P asset "
              "pinyin_phrases.bin");
  }

  // Optional jieba tables: a 404 leaves what came before and returns none.
  serve("ANE-zh/assets/jieba_hmm_start.bin", ScriptedResponse::file("start"));
  EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo), std::nullopt);
  EXPECT_TRUE(FileManager::fileExists(repo / "g2p" / "jieba_hmm_start.bin"));
  EXPECT_EQ(log_.count("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response "
                       "(status 404)"),
            1u);
  serve("ANE-zh/assets/jieba_hmm_trans.bin", ScriptedResponse::file("trans"));
  serve("ANE-zh/assets/jieba_hmm_emit.bin", ScriptedResponse::file("emit"));
  EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo), repo / "g2p");
  // Still the one request from the failed call: the second call found the start table on disk and
  // had to fetch only the other two.
  EXPECT_EQ(requests("ANE-zh/assets/jieba_hmm_start.bin"), 1u);

  // g2pW: both text files present but no model bundle: none, and nothing is asked.
  FileManager::createDirectory(repo / "g2pw");
  FileManager::writeFile(repo / "g2pw" / "vocab.txt", "v");
  FileManager::writeFile(repo / "g2pw" / "POLYPHONIC_CHARS.txt", "p");
  const auto before = allRequests();
  EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), std::nullopt);
  EXPECT_EQ(allRequests(), before);
  EXPECT_EQ(log_.count("g2pW CoreML bundle missing at " + (repo / "g2pw/g2pw.mlmodelc").string() +
                       " \u2014 Mandarin G2P will run dict-only"),
            1u);
  // An empty directory of the right name is enough for the bundle to count as present; its
  // contents are not looked at here.
  FileManager::createDirectory(repo / "g2pw" / "g2pw.mlmodelc");
  EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), repo / "g2pw");
}

// The caller's validator decides whether a cached file may stay. When it throws, the reason is
// logged and the file is fetched again, so a damaged cache is repaired and does not fail the call.
// Here only the empty word list is rejected; the four dictionary files hold placeholder text,
// which passes because this validator looks at nothing but the size.
TEST_F(KokoroAneResourceDownloaderTest, JapaneseFilesRejectedByTheValidatorAreFetchedAgain) {
  const auto repo = repoFolder("ANE-ja");
  const auto g2p = repo / "g2p";
  FileManager::createDirectory(g2p);
  for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
    FileManager::writeFile(g2p / name, std::string("cached ") + name);
  }
  FileManager::writeFile(g2p / "ja_words.txt", "");
  serve("ANE-ja/assets/ja_words.txt", ScriptedResponse::file("\u65e5\u672c\n"));
  std::vector<std::string> validated;
  const auto validate = [&](const fs::path& file, const std::string& name) {
    validated.push_back(name);
    if (FileManager::fileSize(file) == 0) {
      throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + name + " is empty");
    }
  };
  EXPECT_EQ(Downloader::ensureJapaneseG2P(repo, validate), g2p);
  // Each name appears once, in this fixed order. The word list was rejected and replaced, but its
  // new copy was not passed to the validator again within the same call.
  EXPECT_EQ(validated, (std::vector<std::string>{"sys.dic", "unk.dic", "char.bin", "matrix.bin",
                                                 "ja_words.txt"}));
  EXPECT_EQ(FileManager::readFile(g2p / "ja_words.txt"), "\u65e5\u672c\n");
  EXPECT_EQ(FileManager::readFile(g2p / "sys.dic"), "cached sys.dic");
  EXPECT_EQ(log_.count("Cached Japanese G2P asset 'ja_words.txt' rejected (KokoroAne model "
                       "'Japanese G2P asset ja_words.txt is empty' not loaded."),
            1u);
  // The one request is for the word list; the four accepted files cost none.
  EXPECT_EQ(allRequests(), 1u);

  // A missing dictionary file that the hub lacks fails the call.
  fs::remove(g2p / "matrix.bin");
  EXPECT_THROW(Downloader::ensureJapaneseG2P(repo, validate), AssetDownloader::Error);
}

// The dictionary checks on the compiled files Debian ships: a truncated "unk.dic" and an
// empty word list are fetched again, the others are kept.
TEST_F(KokoroAneResourceDownloaderTest, JapaneseDebianDictionaryFilesAreCheckedAndRepaired) {
  const fs::path debian = "/var/lib/mecab/dic/open-jtalk/naist-jdic";
  // The real compiled dictionary is the input of this test, so a machine without the package skips
  // it and does not fail.
  if (!FileManager::fileExists(debian / "sys.dic")) {
    GTEST_SKIP() << "open-jtalk-mecab-naist-jdic is not installed";
  }
  const auto repo = repoFolder("ANE-ja");
  const auto g2p = repo / "g2p";
  FileManager::createDirectory(g2p);
  // A cached file may be a symbolic link: sys.dic is validated through the link and kept, while
  // the next two files are real copies.
  fs::create_symlink(debian / "sys.dic", g2p / "sys.dic");
  for (const char* name : {"char.bin", "matrix.bin"}) fs::copy_file(debian / name, g2p / name);
  const auto unknown = FileManager::readFile(debian / "unk.dic");
  FileManager::writeFile(g2p / "unk.dic", unknown.substr(0, 100));
  FileManager::writeFile(g2p / "ja_words.txt", "");
  serve("ANE-ja/assets/unk.dic", ScriptedResponse::file(unknown));
  serve("ANE-ja/assets/ja_words.txt", ScriptedResponse::file("\u6771\u4EAC\n"));

  const auto validate = [](const fs::path& file, const std::string& name) {
    JapaneseMecabDictionary::validateAsset(file, name);
  };
  EXPECT_EQ(Downloader::ensureJapaneseG2P(repo, validate), g2p);
  EXPECT_EQ(allRequests(), 2u);
  EXPECT_EQ(requests("ANE-ja/assets/unk.dic"), 1u);
  EXPECT_EQ(FileManager::readFile(g2p / "unk.dic"), unknown);
  EXPECT_EQ(log_.count("Cached Japanese G2P asset 'unk.dic' rejected (KokoroAne model 'MeCab "
                       "dictionary unk.dic is "),
            1u);
  for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}) {
    EXPECT_NO_THROW(validate(g2p / name, name)) << name;
  }
  // The repaired files now pass the same validator, so a second call sends nothing; without this
  // check a file that is rejected and fetched on each call would go unnoticed.
  Downloader::ensureJapaneseG2P(repo, validate);
  EXPECT_EQ(allRequests(), 2u);
}

TEST_F(KokoroAneResourceDownloaderTest, LexiconCachesLiveInTheSharedKokoroFolder) {
  serve("us_lexicon_cache.json", ScriptedResponse::file("{\"us\":1}"));
  serve("gb_lexicon_cache.json", ScriptedResponse::file("{\"gb\":1}"));
  const auto kokoro = models() / "kokoro";
  EXPECT_EQ(Downloader::ensureEnglishLexicon(models(), false), kokoro);
  // Between them the two flag values bring in both the US and the GB file. Either call returns the
  // folder that holds the caches, not the path of the file, unlike ensureLexiconCache below.
  EXPECT_EQ(Downloader::ensureEnglishLexicon(models(), true), kokoro);
  EXPECT_EQ(FileManager::readFile(kokoro / "us_lexicon_cache.json"), "{\"us\":1}");
  EXPECT_EQ(FileManager::readFile(kokoro / "gb_lexicon_cache.json"), "{\"gb\":1}");

  // An empty file counts as cached, since lexicon caches have no validator; the call returns its
  // path without a request.
  FileManager::writeFile(kokoro / "es_lexicon_cache.json", "");
  const auto before = allRequests();
  EXPECT_EQ(Downloader::ensureLexiconCache("es_lexicon_cache.json", models()),
            kokoro / "es_lexicon_cache.json");
  EXPECT_EQ(allRequests(), before);
  // Asked for by name, a lexicon cache is required, so the 404 for this unserved file is thrown.
  // The English lexicon further down meets the same status but returns none.
  EXPECT_THROW(Downloader::ensureLexiconCache("fr_lexicon_cache.json", models()),
               AssetDownloader::Error);

  // The English lexicon is optional: a failure is one warning and none.
  // The English lexicon is optional: a failure is one warning and none.
  hub_.server.route("/" + std::string(kDownloaderRepo) + "/resolve/main/us_lexicon_cache.json",
                    ScriptedResponse::withStatus(404));
  // A new models directory is needed: under models() the US file fetched above would satisfy the
  // call from the cache and the 404 would never be seen.
  const auto third = dir_.path() / "Third";
  EXPECT_EQ(Downloader::ensureEnglishLexicon(third, false), std::nullopt);
  EXPECT_EQ(log_.count("English lexicon cache unavailable (Unexpected response (status 404) while "
                       "downloading us_lexicon_cache.json) \u2014 falling back to BART G2P only"),
            1u);
}

TEST_F(KokoroAneResourceDownloaderTest, NeuralG2PBundlesDownloadOnlyWhatIsIncomplete) {
  const auto source = dir_.path() / "hub";
  for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc",
                           "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
    // The five entries that are written for each bundle on the hub, each with its own name as
    // content, so that a fetched file can be told from a local one.
    for (const char* entry : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                              "analytics/coremldata.bin"}) {
      FileManager::createDirectory((source / name / entry).parent_path());
      FileManager::writeFile(source / name / entry, entry);
    }
  }
  FileManager::writeFile(source / "g2p_vocab.json", "{}");
  hub_.serveFolder(kDownloaderRepo, source);

  const auto kokoro = models() / "kokoro";
  for (const char* entry : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                            "analytics/coremldata.bin"}) {
    for (const char* name :
         {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
      // Leaves the encoder one file short while the decoder gets all five, so a single call has
      // one bundle to download and one to leave alone.
      if (std::string(name) == "MultilingualG2PEncoder.mlmodelc" &&
          std::string(entry) == "analytics/coremldata.bin") {
        continue;
      }
      FileManager::createDirectory((kokoro / name / entry).parent_path());
      // The text differs from what the hub serves for the same entry, so reading "local" back
      // later proves that the decoder was not overwritten.
      FileManager::writeFile(kokoro / name / entry, "local");
    }
  }
  Downloader::ensureMultilingualG2PAssets(models());
  EXPECT_TRUE(FileManager::fileExists(kokoro / "MultilingualG2PEncoder.mlmodelc" / "analytics" /
                                      "coremldata.bin"));
  EXPECT_EQ(log_.count("Downloading MultilingualG2PEncoder.mlmodelc from HuggingFace..."), 1u);
  EXPECT_EQ(log_.count("Downloading MultilingualG2PDecoder.mlmodelc"), 0u);
  EXPECT_EQ(FileManager::readFile(kokoro / "MultilingualG2PDecoder.mlmodelc" / "model.mil"),
            "local");

  Downloader::ensureG2PAssets(models());
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) {
    EXPECT_TRUE(FileManager::itemExists(kokoro / name)) << name;
  }
  // With the encoder, decoder and vocabulary in place, both the ensure and the download call must
  // return early: neither the request count nor the number of log lines may move from here on.
  const auto before = allRequests();
  const auto lines = log_.lines().size();
  Downloader::ensureG2PAssets(models());
  Downloader::downloadG2PAssets(models());
  EXPECT_EQ(allRequests(), before);
  EXPECT_EQ(log_.lines().size(), lines);
}

// Offline, an incomplete cache sends nothing: what must be had fails with networkDisabled
// (English voices keep their voiceNotFound), what is optional degrades.
TEST_F(KokoroAneResourceDownloaderTest, OfflineModeSendsNoRequest) {
  ModelHub::setOfflineMode(true);
  // Runs a call that cannot do without its files and requires DownloadError with networkDisabled.
  // Returning normally is recorded as a failure, and an exception of another type leaves the
  // lambda and fails the test.
  auto expectOffline = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    }
  };
  for (auto variant : KokoroAneVariants::allCases) {
    expectOffline([&] { Downloader::ensureModels(variant, models()); });
  }
  const auto zh = repoFolder("ANE-zh");
  const auto ja = repoFolder("ANE-ja");
  expectOffline([&] { Downloader::ensureMandarinG2P(zh); });
  expectOffline(
      [&] { Downloader::ensureJapaneseG2P(ja, [](const fs::path&, const std::string&) {}); });
  expectOffline([&] { Downloader::ensureLexiconCache("es_lexicon_cache.json", models()); });
  expectOffline([&] { Downloader::ensureMultilingualG2PAssets(models()); });
  expectOffline([&] { Downloader::ensureG2PAssets(models()); });
  EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), std::nullopt);
  EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), std::nullopt);
  EXPECT_EQ(Downloader::ensureEnglishLexicon(models(), false), std::nullopt);
  // Holds for the default voice of each variant: the blocked download surfaces as voiceNotFound
  // here, not as networkDisabled.
  for (auto variant : KokoroAneVariants::allCases) {
    const auto repo = models() / KokoroAneVariants::repo(variant).folderName();
    try {
      Downloader::ensureVoicePack(KokoroAneVariants::defaultVoice(variant), repo, variant);
      ADD_FAILURE();
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::voiceNotFound);
    }
  }
  // Checked last, so it covers all the calls above, including those that degrade quietly and could
  // hide an attempted request.
  EXPECT_EQ(allRequests(), 0u);
}

}  // namespace
}  // namespace resource_downloader_test
}  // namespace drovan
