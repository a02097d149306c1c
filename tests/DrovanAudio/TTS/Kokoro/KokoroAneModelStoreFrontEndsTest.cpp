/*
 * Checks how a KokoroAneModelStore builds its Mandarin, Japanese, French and Spanish front ends
 * from files in a temporary directory, some of them fetched from a loopback hub. The tests write
 * or serve small dictionaries, ask the store for a front end and compare its phonemes with those
 * of one built directly from the same data, or with a written-out string. What the store has built
 * it keeps, so replacing data already in use takes a cleanup() first, and for Mandarin a new
 * loadIfNeeded() as well. The Mandarin, Japanese and Spanish tests end by handing a store to a
 * KokoroAneManager, to check that its default path uses the same data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "../Japanese/JapaneseTestDictionary.h"
#include "KokoroTestModels.h"
#include "TTS/French/FrenchG2P.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneManager.h"
#include "TTS/Kokoro/KokoroAneModelStore.h"
#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Mandarin/MandarinJiebaHmm.h"
#include "TTS/Mandarin/MandarinPinyinDict.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace store_front_ends_test {
namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using testsupport::ScriptedResponse;

// Put in front of the paths given to serve(), which therefore start at the variant's folder, such
// as "ANE-zh/assets/...".
constexpr const char* kResolve = "/DrovanInference/kokoro-82m-coreml/resolve/main/";

// Low byte first: 0x884C becomes 4C 88. The braces build the string from two chars, so a zero byte
// is kept and does not end it.
std::string u16(unsigned v) { return {char(v & 0xFF), char(v >> 8)}; }
// Low half first, so 0x884C becomes 4C 88 00 00.
std::string u32(unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// The length byte counts UTF-8 bytes, not letters: "xíng" has four letters but gets the length 5.
// A reading must stay below 256 bytes to fit.
std::string reading(const std::string& text) { return char(text.size()) + text; }
// One record is the four-byte scalar, a one-byte count and the length-prefixed readings. 行 with
// xíng and háng takes 4 + 1 + 6 + 6 = 17 bytes.
std::string single(unsigned scalar, const std::vector<std::string>& readings) {
  std::string out = u32(scalar) + char(readings.size());
  for (const auto& r : readings) out += reading(r);
  return out;
}
// Unlike a reading, the phrase text has a two-byte length, again in UTF-8 bytes. 行业 gives 06 00,
// its six bytes, the count 2, then háng in 6 bytes and yè in 4, 19 bytes in all.
std::string phrase(const std::string& text, const std::vector<std::string>& readings) {
  std::string out = u16(unsigned(text.size())) + text + char(readings.size());
  for (const auto& r : readings) out += reading(r);
  return out;
}

// "pinyin_single.bin" and "pinyin_phrases.bin" of a small dictionary.
const std::string kSingles = single(0x884C, {"x\u00EDng", "h\u00E1ng"}) +
                             single(0x4E1A, {"y\u00E8"}) + single(0x8D70, {"z\u01D2u"}) +
                             single(0x4F60, {"n\u01D0"}) + single(0x597D, {"h\u01CEo"});
// The phrase reads 行 as háng, while the single table lists xíng first, so 行业 can show whether the
// phrase table was consulted.
const std::string kPhrases = phrase("\u884C\u4E1A", {"h\u00E1ng", "y\u00E8"});

// Builds valid tables through the real encoder, so the tests need not know the byte layout. There
// are four states, and the emissions cover one character, which is the size of 1 checked later.
MandarinJiebaHmmTables::Encoded jiebaTables() {
  const std::vector<std::vector<double>> trans(4, std::vector<double>(4, -1.0));
  return MandarinJiebaHmmTables({-1, -1, -1, -1}, trans, {{"\u884C", {-1, -2, -3, -4}}}).encoded();
}

// GoogleTest makes a new fixture for each test, so routes and cached files do not carry over from
// one to the next.
class KokoroAneModelStoreFrontEndsTest : public ::testing::Test {
 protected:
  fs::path repo(const char* name) const { return dir_.path() / "kokoro-82m-coreml" / name; }
  // A path that no test has routed counts as missing on the hub; routes can be added later,
  // between two loads.
  void serve(const std::string& path, ScriptedResponse response) {
    hub_.server.route(kResolve + path, std::move(response));
  }
  // Stores made here share dir_, so a second store finds the files that an earlier one has cached.
  std::shared_ptr<KokoroAneModelStore> store(KokoroAneVariant variant,
                                             KokoroAneResources resources) {
    return std::make_shared<KokoroAneModelStore>(dir_.path(), KokoroAneComputeUnits::cpuOnly(),
                                                 variant, KokoroAneVersion::legacy,
                                                 std::move(resources));
  }
  // A Mandarin repository whose models are cached; its front-end data is on the hub.
  std::shared_ptr<KokoroAneModelStore> mandarinStore() {
    kokorotest::writeRepository(repo("ANE-zh"), {}, {"zf_001"}, true);
    // The bundle folder exists but is empty, so it can never load as a model, even once the text
    // files are put beside it.
    FileManager::createDirectory(repo("ANE-zh") / "g2pw" / "g2pw.mlmodelc");
    serve("ANE-zh/assets/pinyin_single.bin", ScriptedResponse::file(kSingles));
    serve("ANE-zh/assets/pinyin_phrases.bin", ScriptedResponse::file(kPhrases));
    return store(KokoroAneVariant::mandarin, KokoroAneResources::hub());
  }
  // Builds the expected front end from the same bytes that the hub serves, without jieba tables or
  // a g2pW model. Comparing against it checks what the store passed on, with no phoneme strings
  // spelled out here.
  MandarinG2P reference(const MandarinCustomLexicon& lexicon = MandarinCustomLexicon::empty()) {
    MandarinG2P g2p(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(kPhrases),
                                       MandarinPinyinDict::parseSingles(kSingles)),
                    std::nullopt, nullptr);
    g2p.customLexicon = lexicon;
    return g2p;
  }
  // Turns a KokoroAneError into its text. Other exception types pass through and fail the test,
  // and a call that does not throw gives "no error", which matches none of the expected messages.
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const KokoroAneError& error) {
      return error.description();
    }
    return "no error";
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
};

TEST_F(KokoroAneModelStoreFrontEndsTest, MandarinFrontEndFromTheHubWithOptionalParts) {
  // This store is not loaded either, yet the error names the variant: that check comes before the
  // one for a loaded repository.
  const auto english = store(KokoroAneVariant::english, KokoroAneResources::localFiles());
  EXPECT_EQ(failure([&] { english->mandarinG2PPipeline(); }),
            "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
  auto mandarin = mandarinStore();
  // The variant is right now, but the front end can be had only after loadIfNeeded().
  EXPECT_NE(
      failure([&] { mandarin->mandarinG2PPipeline(); }).find("Mandarin G2P (repo not initialized)"),
      std::string::npos);

  // jieba and g2pW files are missing on the hub: the dictionary alone.
  mandarin->loadIfNeeded();
  const auto g2p = mandarin->mandarinG2PPipeline();
  EXPECT_FALSE(g2p.jiebaHmm().has_value());
  EXPECT_EQ(g2p.g2pw(), nullptr);
  // 行业 is in the phrase table, 行走 has to be put together from single characters, and the last text
  // adds a punctuation mark.
  for (const char* text : {"\u884C\u4E1A", "\u884C\u8D70", "\u4F60\u597D\u3002"}) {
    EXPECT_EQ(g2p.phonemize(text), reference().phonemize(text)) << text;
  }
  // Files from the hub's "assets" folder are cached under "g2p". The steps below rely on this when
  // they replace a cached file.
  EXPECT_TRUE(FileManager::fileExists(repo("ANE-zh") / "g2p" / "pinyin_single.bin"));

  // Malformed jieba tables are left out; good ones are used.
  const auto tables = jiebaTables();
  serve("ANE-zh/assets/jieba_hmm_start.bin", ScriptedResponse::file(tables.start));
  serve("ANE-zh/assets/jieba_hmm_trans.bin", ScriptedResponse::file(tables.trans));
  // The start and transition tables are whole and the emission table is cut to 19 bytes, so one
  // bad file is enough to drop jieba without failing the load.
  serve("ANE-zh/assets/jieba_hmm_emit.bin", ScriptedResponse::file(tables.emit.substr(0, 19)));
  // Without cleanup() the next loadIfNeeded() would return at once and the new files would go
  // unread.
  mandarin->cleanup();
  mandarin->loadIfNeeded();
  EXPECT_FALSE(mandarin->mandarinG2PPipeline().jiebaHmm().has_value());
  // Written straight into the cache, while the hub still serves the short table: the cached copy
  // is the one that must be used.
  FileManager::writeFile(repo("ANE-zh") / "g2p" / "jieba_hmm_emit.bin", tables.emit);
  mandarin->cleanup();
  mandarin->loadIfNeeded();
  const auto withJieba = mandarin->mandarinG2PPipeline();
  ASSERT_TRUE(withJieba.jiebaHmm().has_value());
  EXPECT_EQ(withJieba.jiebaHmm()->tables().emit().size(), 1u);

  // The text files of g2pW are there but the model is not a model: dictionary only.
  FileManager::writeFile(repo("ANE-zh") / "g2pw" / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n");
  // With both text files present, the empty model folder is what still keeps g2pW out.
  FileManager::writeFile(repo("ANE-zh") / "g2pw" / "POLYPHONIC_CHARS.txt", "\u884C\tx\u00EDng\n");
  mandarin->cleanup();
  mandarin->loadIfNeeded();
  EXPECT_EQ(mandarin->mandarinG2PPipeline().g2pw(), nullptr);
}

TEST_F(KokoroAneModelStoreFrontEndsTest, MandarinCustomLexiconBeforeAfterAndAcrossCleanup) {
  auto mandarin = mandarinStore();
  // The two lexicons differ from each other and from the dictionary: zou4 occurs only in the
  // second, where the dictionary has zǒu, the third tone.
  const auto lexicon = MandarinCustomLexicon::parse("\u884C\u8D70 hang2 zou3\n");
  const auto other = MandarinCustomLexicon::parse("\u884C\u8D70 xing2 zou4\n");
  const std::string text = "\u884C\u8D70";
  // If the lexicon changed nothing, the comparisons below would pass even for a store that ignored
  // it, so the test stops here in that case.
  ASSERT_NE(reference(lexicon).phonemize(text), reference().phonemize(text));

  // Set before there is a front end; the store has to hold on to it until the load.
  mandarin->setMandarinCustomLexicon(lexicon);
  mandarin->loadIfNeeded();
  EXPECT_EQ(mandarin->mandarinG2PPipeline().phonemize(text), reference(lexicon).phonemize(text));
  // On a loaded store the new lexicon replaces the old one in the next pipeline, with no reload.
  mandarin->setMandarinCustomLexicon(other);
  EXPECT_EQ(mandarin->mandarinG2PPipeline().phonemize(text), reference(other).phonemize(text));
  // cleanup() drops what was loaded but not the caller's lexicon, so the second one is still in
  // force after the reload.
  mandarin->cleanup();
  mandarin->loadIfNeeded();
  EXPECT_EQ(mandarin->mandarinG2PPipeline().phonemize(text), reference(other).phonemize(text));

  // The manager's default Mandarin path is this front end, with its punctuation sources.
  KokoroAneManager::Options options;
  options.variant = KokoroAneVariant::mandarin;
  // The manager gets the store that is already loaded and still holds the second lexicon.
  options.modelStore = mandarin;
  KokoroAneManager manager(std::move(options));
  // Setting it on the manager has to reach the store, or the next line would give the reading of
  // the second lexicon.
  manager.setMandarinCustomLexicon(lexicon);
  EXPECT_EQ(manager.phonemes(text + "\u3002"), reference(lexicon).phonemize(text + "\u3002"));
  EXPECT_EQ(manager.phonemes("abc"), "abc");  // no Han character: taken as phonemes
}

TEST_F(KokoroAneModelStoreFrontEndsTest, JapaneseFrontEndFromCheckedDictionaryFiles) {
  const auto english = store(KokoroAneVariant::english, KokoroAneResources::localFiles());
  EXPECT_EQ(failure([&] { english->loadJapaneseG2P(); }),
            "KokoroAne input processing failed: Japanese G2P requested on a non-japanese store");

  // The hub has the dictionary; the cache has it too, but with an empty word list. It holds 八百
  // as a word (やお) besides its numerals.
  auto dictionary = japanesetest::Dictionary::standard();
  for (const auto& [key, reading] : std::vector<std::pair<std::string, std::string>>{
           {"八", "ハチ"}, {"百", "ヒャク"}, {"八百", "ヤオ"}}) {
    // With these entries 八百 can be split in two ways, as the one word ヤオ or as ハチ and ヒャク. The
    // last two expectations of this test tell them apart.
    dictionary.system.push_back({key, 1, 1, 1000, "名詞," + reading + "," + reading});
  }
  // This folder plays two parts: its files are what the hub serves, and JapaneseG2P reads it
  // directly for the expected phonemes.
  const auto source = dir_.path() / "hub-ja";
  dictionary.write(source);
  for (const auto& entry : fs::directory_iterator(source)) {
    // Routes whatever files the dictionary has written, so the list of names is not repeated here.
    serve("ANE-ja/assets/" + entry.path().filename().string(),
          ScriptedResponse::file(FileManager::readFile(entry.path())));
  }
  const auto g2p = repo("ANE-ja") / "g2p";
  dictionary.write(g2p);
  // The file exists but is empty. Checking for existence alone would accept it, so this shows that
  // the contents are checked too.
  FileManager::writeFile(g2p / "ja_words.txt", "");

  // No model load yet: the folder is the one the load would use.
  auto japanese = store(KokoroAneVariant::japanese, KokoroAneResources::hub());
  const auto frontEnd = japanese->loadJapaneseG2P();
  // The second call returns the same front end and does not read the dictionary again.
  EXPECT_EQ(japanese->loadJapaneseG2P(), frontEnd);
  // The rejected file has been replaced in the cache by the hub's copy.
  EXPECT_EQ(FileManager::readFile(g2p / "ja_words.txt"),
            FileManager::readFile(source / "ja_words.txt"));
  EXPECT_EQ(hub_.server.requests().size(), 1u);  // only the rejected word list
  const std::string text = "\u6771\u4EAC\u90FD\u306B\u884C\u304F";
  EXPECT_EQ(frontEnd->phonemize(text), JapaneseG2P(source).phonemize(text));

  // The manager's default Japanese path.
  kokorotest::writeRepository(repo("ANE-ja"), {}, {"jf_alpha"}, true);
  KokoroAneManager::Options options;
  options.variant = KokoroAneVariant::japanese;
  // A new store without the hub: the dictionary repaired above and the repository just written are
  // enough.
  options.modelStore = store(KokoroAneVariant::japanese, KokoroAneResources::localFiles());
  KokoroAneManager manager(std::move(options));
  EXPECT_EQ(manager.phonemes(text), JapaneseG2P(source).phonemize(text));
  // The grammar writes digits in kanji; the front end is told the text it was given, so they
  // stay a number where the same kanji written so read as the dictionary's word.
  EXPECT_EQ(manager.phonemes("八百を"), "jao o");
  EXPECT_EQ(manager.phonemes("800を"), "haʔpʲakɯ o");
}

TEST_F(KokoroAneModelStoreFrontEndsTest, FrenchFrontEndReadsTheLexiconCacheAndFallsBack) {
  const auto kokoro = dir_.path() / "kokoro";
  FileManager::createDirectory(kokoro);
  // The cache lies in "kokoro" directly under the store's directory, not in a variant's repository
  // folder. A word maps to a list of phoneme pieces, which are joined when it is read.
  FileManager::writeFile(kokoro / "fr_lexicon_cache.json",
                         R"({"lower": {"bonjour": ["b\u0254\u0303", "\u0292u\u0281"]}})");
  int ensured = 0;
  auto resources = KokoroAneResources::localFiles();
  // Takes the place of the step that provides the multilingual model. It counts its calls and then
  // throws, so use of the fallback shows both in the counter and in the message.
  resources.ensureMultilingualG2PAssets = [&](const KokoroAneResources::Directory& directory) {
    ++ensured;
    EXPECT_EQ(directory, dir_.path());
    throw KokoroAneError::downloadFailed("no multilingual model here");
  };
  EXPECT_EQ(failure([&] { store(KokoroAneVariant::spanish, resources)->loadFrenchG2P(); }),
            "KokoroAne input processing failed: French G2P requested on a non-french store");

  auto french = store(KokoroAneVariant::french, resources);
  const auto g2p = french->loadFrenchG2P();
  // Until cleanup(), repeated calls share one front end.
  EXPECT_EQ(french->loadFrenchG2P(), g2p);
  EXPECT_EQ(g2p->phonemize("bonjour"), "b\u0254\u0303\u0292\u02C8u\u0281");  // stress added
  // A word found in the lexicon never touches the multilingual assets.
  EXPECT_EQ(ensured, 0);
  // An unknown word asks the fallback, which first makes sure of the multilingual assets.
  EXPECT_EQ(failure([&] { g2p->phonemize("chat"); }),
            "KokoroAne download failed: no multilingual model here");
  EXPECT_EQ(ensured, 1);

  french->cleanup();
  // After cleanup() a new front end is built, not the earlier one handed out again.
  EXPECT_NE(french->loadFrenchG2P(), g2p);
  // The shared lexicon's own error reaches the store's caller as Kokoro's, with its text.
  FileManager::writeFile(kokoro / "fr_lexicon_cache.json", R"({"caseSensitive": {}})");
  french->cleanup();
  // rfind with position 0 tests for a prefix, because the text after the colon is the detail of
  // the parse failure.
  EXPECT_EQ(failure([&] { french->loadFrenchG2P(); })
                .rfind("KokoroAne input processing failed: Failed to load lexicon cache "
                       "fr_lexicon_cache.json: ",
                       0),
            0u);
  // A missing French lexicon is an error, just like a malformed one. The Spanish store below
  // returns an empty lexicon instead.
  fs::remove(kokoro / "fr_lexicon_cache.json");
  french->cleanup();
  EXPECT_THROW(french->loadFrenchG2P(), KokoroAneError);
}

TEST_F(KokoroAneModelStoreFrontEndsTest, SpanishLexiconBacksOffForFiveMinutes) {
  // The store reads this variable through the clock set below, so adding to it moves time forward
  // without any sleeping.
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  int attempts = 0;
  auto resources = KokoroAneResources::localFiles();
  // The capture copies the original step before the assignment replaces it; calling
  // resources.ensureLexiconCache from inside would make the lambda call itself.
  resources.ensureLexiconCache = [&, inner = resources.ensureLexiconCache](
                                     const std::string& name,
                                     const KokoroAneResources::Directory& directory) {
    ++attempts;
    EXPECT_EQ(name, "es_lexicon_cache.json");
    return inner(name, directory);
  };
  auto spanish = store(KokoroAneVariant::spanish, resources);
  spanish->setClockForTesting([&] { return now; });

  // The file is missing: the caller gets an empty lexicon, not an exception, and the back-off
  // starts.
  EXPECT_TRUE(spanish->loadSpanishLexicon().lower.empty());
  EXPECT_EQ(attempts, 1);
  // One second short of the 300, so the store answers without another attempt.
  now += std::chrono::seconds(299);
  EXPECT_TRUE(spanish->loadSpanishLexicon().lower.empty());
  EXPECT_EQ(attempts, 1);

  FileManager::createDirectory(dir_.path() / "kokoro");
  // The file appears while the back-off is still running; it goes unnoticed until the time is up.
  FileManager::writeFile(dir_.path() / "kokoro" / "es_lexicon_cache.json",
                         R"({"lower": {"hola": ["\u02C8ola"]}})");
  // 299 + 1 = 300 seconds: the limit itself already allows the next attempt.
  now += std::chrono::seconds(1);
  EXPECT_EQ(spanish->loadSpanishLexicon().lower.at("hola"), "\u02C8ola");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(spanish->loadSpanishLexicon().lower.size(), 1u);
  // A lexicon that was read is kept, so this call adds no attempt.
  EXPECT_EQ(attempts, 2);

  // A failure after cleanup() is tried at once: cleanup() forgets the back-off too.
  fs::remove(dir_.path() / "kokoro" / "es_lexicon_cache.json");
  spanish->cleanup();
  EXPECT_TRUE(spanish->loadSpanishLexicon().lower.empty());
  spanish->cleanup();
  EXPECT_TRUE(spanish->loadSpanishLexicon().lower.empty());
  // Two attempts from before plus one after each cleanup(), with the clock standing still in
  // between.
  EXPECT_EQ(attempts, 4);

  // The manager's default Spanish path uses the store's lexicon and the Spanish rules.
  FileManager::writeFile(dir_.path() / "kokoro" / "es_lexicon_cache.json",
                         R"({"lower": {"hola": ["OLA"]}})");
  // Drops the empty lexicon and its back-off, so that the manager's first request reads the file
  // just written.
  spanish->cleanup();
  KokoroAneManager::Options options;
  options.variant = KokoroAneVariant::spanish;
  options.modelStore = spanish;
  KokoroAneManager manager(std::move(options));
  // Looks for the entry inside the result, so the test does not depend on what the Spanish rules
  // put around it. "OLA" differs from the earlier entry and so proves that the new file was read.
  EXPECT_NE(manager.phonemes("hola").find("OLA"), std::string::npos) << manager.phonemes("hola");
}

}  // namespace
}  // namespace store_front_ends_test
}  // namespace drovan
