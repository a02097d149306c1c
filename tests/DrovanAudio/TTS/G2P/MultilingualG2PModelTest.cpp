/*
 * Runs MultilingualG2PModel against small generated Core ML models, and checks its language table
 * without any. For the decoding tests, a decoder description goes through run(), which writes the
 * model pair and has a new model phonemize one word. Chained decoders fix the output ids and so
 * test how bytes become phonemes, while echo decoders return the encoder's ids and so show what
 * the model made of its input. The remaining tests cover load errors, the "CI" variable and the
 * sharing of instances by folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "G2PTestEnvironment.h"
#include "G2PTestModels.h"
#include "TTS/G2P/MultilingualG2PModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace multilingual_g2_p_model_test {
namespace {

using Language = MultilingualG2PLanguage;
using Kind = MultilingualG2PModel::MultilingualG2PError::Kind;
using Phonemes = std::vector<std::string>;
using g2ptest::MultilingualDecoder;
namespace languages = MultilingualG2PLanguages;
namespace fs = std::filesystem;

// Bytes take the ids 3 to 258: 'a' (97) is 100 and 0xFF is 258. Id 1 is the end token.
constexpr std::int64_t byteId(unsigned char byte) { return byte + 3; }

// A decoder that emits `ids` in order, then the end token.
MultilingualDecoder emitting(const std::vector<std::int64_t>& ids) {
  MultilingualDecoder decoder;
  // Every id leads to the end token until the loop says otherwise. The size matches the decoder's
  // default vocabulary of 304, so ids have to stay below that.
  decoder.next.assign(304, 1);
  // Decoding starts from id 0, so row 0 holds the first id to emit.
  std::int64_t last = 0;
  for (auto id : ids) {
    // Ids {100, 101} give next[0] = 100 and next[100] = 101, and the line after the loop adds
    // next[101] = 1. A row has room for one successor, so an id must not occur twice: {100, 101,
    // 100} would end after the first 100.
    decoder.next[static_cast<std::size_t>(last)] = id;
    last = id;
  }
  decoder.next[static_cast<std::size_t>(last)] = 1;
  return decoder;
}

class MultilingualG2PModelTest : public ::testing::Test {
 protected:
  // phonemize returns no result while "CI" is set, so the variable is cleared for the fixture's
  // lifetime.
  MultilingualG2PModelTest() : folder_("mg2p-test"), noCi_("CI", std::nullopt) {
    foundation::FileManager::createDirectory(folder_.path() / "kokoro");
  }
  std::optional<Phonemes> run(const MultilingualDecoder& decoder, const std::string& word,
                              Language language = Language::americanEnglish) {
    // The pair is rewritten on each call and a new model object is made for it, so a case does not
    // depend on what an earlier one loaded. The model gets the parent folder and looks in "kokoro"
    // below it.
    g2ptest::writeMultilingualModels(folder_.path() / "kokoro", decoder);
    MultilingualG2PModel model(folder_.path());
    return model.phonemize(word, language);
  }
  foundation::TemporaryDirectory folder_;
  ScopedEnvironment noCi_;
};

TEST_F(MultilingualG2PModelTest, OutputBytesBecomeCharacters) {
  const struct {
    const char* name;
    std::vector<std::int64_t> ids;
    // No value and an empty list are different answers: the first is for no output or bytes that
    // are not whole UTF-8, the second for valid text that holds nothing but blanks.
    std::optional<Phonemes> expected;
  } cases[] = {
      {"end token first", {}, std::nullopt},
      {"two letters", {byteId('a'), byteId('b')}, Phonemes{"a", "b"}},
      {"a two-byte letter", {byteId(0xC9), byteId(0x99)}, Phonemes{"ə"}},
      {"cut inside a letter", {byteId('a'), byteId(0xC9)}, std::nullopt},
      {"ids 0, 2 and past 258 dropped", {2, 300, byteId('k')}, Phonemes{"k"}},
      {"blanks only", {byteId(' '), byteId('\t')}, Phonemes{}},
      {"line breaks stay", {byteId(' '), byteId('\n'), byteId('x')}, Phonemes{"\n", "x"}},
      {"not UTF-8", {byteId(0xFF)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run(emitting(c.ids), "w"), c.expected) << c.name;

  // Each row leads to 'z', so the end token is never picked and the limit of 128 steps ends the
  // decoding.
  MultilingualDecoder endless;
  endless.next.assign(304, byteId('z'));
  EXPECT_EQ(run(endless, "w"), Phonemes(128, "z"));
}

TEST_F(MultilingualG2PModelTest, InputIsTheTaggedWordsBytesPlusThree) {
  MultilingualDecoder echo;
  echo.kind = MultilingualDecoder::Kind::echo;
  // The blank after the tag reaches the model but is dropped from the phonemes, so "<eng-us>: a"
  // comes back as ten characters.
  EXPECT_EQ(run(echo, "a"), (Phonemes{"<", "e", "n", "g", "-", "u", "s", ">", ":", "a"}));
  EXPECT_EQ(run(echo, "\xC3\xA9", Language::french),
            (Phonemes{"<", "f", "r", "a", ">", ":", "\xC3\xA9"}));
  // A byte that is not valid UTF-8 is replaced by U+FFFD before encoding, which returns as one
  // character of three bytes.
  EXPECT_EQ(run(echo, "\xFF", Language::spanish),
            (Phonemes{"<", "s", "p", "a", ">", ":", "\xEF\xBF\xBD"}));
  // 128 bytes at most: the seven bytes of the tag and 121 letters of a longer word.
  auto capped = run(echo, std::string(200, 'q'), Language::hindi);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 127u);  // 128 bytes less the blank after the tag
}

TEST_F(MultilingualG2PModelTest, LoadFailuresAndContinuousIntegration) {
  // Making the model succeeds although the folder holds no model files; the error comes with the
  // first attempt to load them.
  MultilingualG2PModel model(folder_.path());
  try {
    model.ensureModelsAvailable();
    ADD_FAILURE();
  } catch (const MultilingualG2PModel::MultilingualG2PError& error) {
    EXPECT_EQ(error.errorCase(), Kind::modelLoadFailed);
    EXPECT_EQ(error.description(),
              "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not "
              "found at " +
                  (folder_.path() / "kokoro" / "MultilingualG2PEncoder.mlmodelc").string());
  }
  {
    // The same call gives no value inside this scope and throws after it, so "CI" is looked up
    // again on a later call. The fixture had cleared the variable, and the end of the scope clears
    // it once more.
    ScopedEnvironment ci("CI", "1");
    EXPECT_EQ(model.phonemize("w", Language::italian), std::nullopt);
  }
  EXPECT_THROW(model.phonemize("w", Language::italian), MultilingualG2PModel::MultilingualG2PError);
}

TEST_F(MultilingualG2PModelTest, RegistryIsItsOwn) {
  // The key is the same through a symbolic link, so two spellings of one folder share an instance.
  fs::create_directory_symlink(folder_.path() / "kokoro", folder_.path() / "link");
  EXPECT_EQ(MultilingualG2PModel::registryKey(folder_.path() / "link"),
            MultilingualG2PModel::registryKey(folder_.path() / "kokoro"));
  auto first = MultilingualG2PModel::shared(folder_.path() / "kokoro");
  EXPECT_EQ(MultilingualG2PModel::shared(folder_.path() / "link"), first);
  // The registry does not keep an instance alive: once the last outside owner lets go, the weak
  // pointer has expired.
  std::weak_ptr<MultilingualG2PModel> released = first;
  first.reset();
  EXPECT_TRUE(released.expired());
  EXPECT_NE(MultilingualG2PModel::shared(folder_.path()), nullptr);
}

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
  ASSERT_EQ(languages::allCases.size(), 9u);
  EXPECT_EQ(languages::prefix(Language::americanEnglish), "<eng-us>: ");
  EXPECT_EQ(languages::prefix(Language::americanEnglish).size() + 1, 11u);
  EXPECT_EQ(languages::fromRawValue("eng-us"), Language::americanEnglish);
  EXPECT_EQ(languages::fromRawValue("en"), std::nullopt);
  for (auto language : languages::allCases) {
    EXPECT_EQ(languages::fromRawValue(languages::rawValue(language)), language);
  }
  // The first letter selects the language and the second has to be f or m: "ax_voice" fails on the
  // second, "kf_voice" on the first. Capitals do not match, and a name too short for both letters
  // gives no language.
  const struct {
    const char* voice;
    std::optional<Language> expected;
  } voices[] = {
      {"af_heart", Language::americanEnglish},
      {"am_adam", Language::americanEnglish},
      {"bf_emma", Language::britishEnglish},
      {"ef_dora", Language::spanish},
      {"ff_siwis", Language::french},
      {"hm_omega", Language::hindi},
      {"if_sara", Language::italian},
      {"jf_alpha", Language::japanese},
      {"pm_alex", Language::brazilianPortuguese},
      {"zf_xiaobei", Language::mandarinChinese},
      {"Af_heart", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"ax_voice", std::nullopt},
      {"kf_voice", std::nullopt},
  };
  for (const auto& v : voices)
    EXPECT_EQ(languages::fromKokoroVoice(v.voice), v.expected) << v.voice;
}

}  // namespace
}  // namespace multilingual_g2_p_model_test
}  // namespace drovan
