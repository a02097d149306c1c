/*
 * Checks the loading of a small model pack from disk: float tables, JSON descriptors, the
 * tokenizer and two kinds of voice. SetUp writes a complete pack; a test then adds, replaces or
 * removes files and calls load(), which reads the pack afresh. failure() turns an error into one
 * line, so kind, file and counts are compared together. Snapshot voices come from constants_bin
 * through loadVoice, conditioning voices from the voices folder through loadVoiceConditioning.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../PocketTTS/PocketTtsTestFiles.h"
#include "PocketTtsSmallTestPack.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallConstants.h"
#include "TTS/Subword/SubwordModelProto.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace small_constants_test {
namespace {

using foundation::FileManager;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Constants = PocketTtsSmallConstants;

// The error as one comparable line: its kind and payload (with counts for invalidSize).
std::string failure(const std::function<void()>& body) {
  // Other exception types are not caught, so the tokenizer's ParseError is tested with
  // EXPECT_THROW instead.
  try {
    body();
  } catch (const LoadError& error) {
    // Indexed by the numeric value of the kind, so the names have to follow the order of the enum.
    static const char* kinds[] = {"fileNotFound", "invalidSize", "malformed", "tokenizer"};
    std::string text =
        std::string(kinds[static_cast<int>(error.errorCase())]) + " " + error.payload();
    if (error.errorCase() == LoadError::Kind::invalidSize) {
      text += " " + std::to_string(error.expected()) + "/" + std::to_string(error.actual());
    }
    return text;
  } catch (const PocketTTSError& error) {
    return "PocketTTSError " + error.message();
  }
  return "no error";
}

class PocketTtsSmallConstantsTest : public ::testing::Test {
 protected:
  void SetUp() override { smalltest::writeConstants(pack_); }
  void write(const std::string& relative, const std::string& bytes) {
    FileManager::createDirectory((pack_ / relative).parent_path(), true);
    FileManager::writeFile(pack_ / relative, bytes);
  }
  Constants load() { return Constants::load(pack_); }
  // Removes the pack first, since a broken optional file left by one case would make the next fail
  // with the wrong error.
  void rewrite() {
    FileManager::removeItemIfExists(pack_);
    smalltest::writeConstants(pack_);
  }

  // Has to stay before pack_, whose initialiser reads it; members are built in the order of
  // declaration.
  foundation::TemporaryDirectory dir_;
  std::filesystem::path pack_ = dir_.path() / "english_2m_2026-10";
};

TEST_F(PocketTtsSmallConstantsTest, LoadsTablesWithExactCountsAndOptionalFiles) {
  // Twelve bytes of floats and three more: whole floats are counted, so the odd bytes are ignored.
  write("constants_bin/bos_emb.bin", smalltest::floatBytes({0.5f, 1.0f, 1.5f}) + "xyz");
  const auto constants = load();
  EXPECT_EQ(constants.bosEmbedding, (std::vector<float>{0.5f, 1.0f, 1.5f}));
  EXPECT_EQ(constants.textEmbedTable.size(), 24u);
  // The two optional files are absent here, which gives empty tables and no error.
  EXPECT_TRUE(constants.bosBeforeVoice.empty());
  EXPECT_TRUE(constants.speakerProjWeight.empty());
  EXPECT_EQ(constants.voicesDirectory, pack_ / "voices");
  EXPECT_EQ(constants.arch.dModel, 4);
  EXPECT_EQ(constants.state.kvCacheLen, 16);

  write("constants_bin/speaker_proj_weight.bin", smalltest::floatBytes(std::vector<float>(8, 1)));
  write("constants_bin/bos_before_voice.bin", smalltest::floatBytes({1, 2, 3, 4}));
  const auto extended = load();
  EXPECT_EQ(extended.speakerProjWeight.size(), 8u);
  EXPECT_EQ(extended.bosBeforeVoice, (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(PocketTtsSmallConstantsTest, EachBrokenFileFailsTheLoad) {
  // Counts are expected/actual in floats. An optional file that exists must still be right: "abc"
  // holds no whole float and gives 4/0, and 6 values are no multiple of 4. bos_before_voice needs
  // exactly 4, so 5 fail.
  const struct {
    std::string file;
    std::string bytes;  // empty: remove the file
    std::string error;
  } cases[] = {
      {"constants_bin/bos_before_voice.bin", smalltest::floatBytes({1, 2, 3, 4, 5}),
       "invalidSize bos_before_voice.bin 4/5"},
      {"constants_bin/speaker_proj_weight.bin", "abc", "invalidSize speaker_proj_weight.bin 4/0"},
      {"constants_bin/speaker_proj_weight.bin", smalltest::floatBytes({1, 2, 3, 4, 5, 6}),
       "invalidSize speaker_proj_weight.bin 4/6"},
      {"constants_bin/bos_emb.bin", "", "fileNotFound bos_emb.bin"},
      {"constants_bin/text_embed_table.bin", smalltest::floatBytes(std::vector<float>(23, 0)),
       "invalidSize text_embed_table.bin 24/23"},
      {"constants_bin/tokenizer.model", "", "fileNotFound tokenizer.model"},
  };
  for (const auto& c : cases) {
    rewrite();
    if (c.bytes.empty()) {
      FileManager::removeItem(pack_ / c.file);
    } else {
      write(c.file, c.bytes);
    }
    EXPECT_EQ(failure([&] { load(); }), c.error) << c.file;
  }
  // The tokenizer is read after every float file, whose errors come first.
  rewrite();
  FileManager::removeItem(pack_ / "constants_bin/tokenizer.model");
  FileManager::removeItem(pack_ / "constants_bin/bos_emb.bin");
  EXPECT_EQ(failure([&] { load(); }), "fileNotFound bos_emb.bin");
  rewrite();
  write("constants_bin/tokenizer.model", std::string("\x0a\xff", 2));
  EXPECT_THROW(load(), SentencePieceProto::ParseError);
}

TEST_F(PocketTtsSmallConstantsTest, DescriptorsThatWouldDivideByZeroOrOverflowAreRefused) {
  // The large text_vocab is 2^62; times 4 that is 2^64, which wraps to 0 in 64 bits, so the
  // product has to be checked before it is used. The large eos_tail_extra lies 7 below the highest
  // signed 64-bit value, and adding a few frames to it would overflow.
  const struct {
    std::vector<smalltest::Entry> changes;
    std::string error;
  } cases[] = {
      {{{"d_model", "0"}}, "arch.json: d_model 0 is not positive"},
      {{{"text_vocab", "-1"}}, "arch.json: text_vocab -1 is not positive"},
      {{{"ldim", "0"}}, "arch.json: ldim 0 is not positive"},
      {{{"text_vocab", "4611686018427387904"}},
       "arch.json: text_vocab × d_model (4611686018427387904 × 4) is out of range"},
      {{{"eos_tail_extra", "9223372036854775800"}},
       "arch.json: eos_tail_extra 9223372036854775800 is out of range for a cache of 16 "
       "positions"},
      {{{"eos_tail_extra", "-1"}},
       "arch.json: eos_tail_extra -1 is out of range for a cache of 16 positions"},
  };
  for (const auto& c : cases) {
    smalltest::writeConstants(pack_, smalltest::archJson(c.changes));
    EXPECT_EQ(failure([&] { load(); }), "PocketTTSError " + c.error);
  }
  // The whole cache as the tail is still a count the loop can add.
  smalltest::writeConstants(pack_, smalltest::archJson({{"eos_tail_extra", "16"}}));
  EXPECT_EQ(load().arch.framesAfterEosExtra(), 16);
  smalltest::writeConstants(pack_, smalltest::archJson(),
                            smalltest::stateJson({{"kv_cache_len", "4611686018427387904"}}));
  // Part of the message is enough here: "no error" does not contain it, so a load that succeeds
  // still fails the test.
  EXPECT_NE(failure([&] { load(); }).find("is out of range"), std::string::npos);
}

TEST_F(PocketTtsSmallConstantsTest, VoicesOfBothKindsAreListedOnceAndSorted) {
  EXPECT_EQ(load().voiceNames(), std::vector<std::string>{"alba"});
  write("voices/alba.safetensors", smalltest::conditioningVoice(2));
  write("voices/bob.safetensors", smalltest::conditioningVoice(2));
  write("voices/notes.txt", "x");
  // aaron is written last but listed first, which shows the sorting. alba is now in both folders
  // and still listed once, and notes.txt is left out.
  write("constants_bin/aaron.safetensors", smalltest::kvVoice({1, 1}));
  const auto constants = load();
  EXPECT_EQ(constants.voiceNames(), (std::vector<std::string>{"aaron", "alba", "bob"}));
  // The slash is dropped from the name, so this finds alba. bob has conditioning rows but no
  // snapshot.
  EXPECT_TRUE(constants.hasKVSnapshot("a/lba"));
  EXPECT_FALSE(constants.hasKVSnapshot("bob"));
}

TEST_F(PocketTtsSmallConstantsTest, SnapshotVoicesSplitKeysAndValuesPerLayer) {
  const auto voice = load().loadVoice("a/lba");
  EXPECT_EQ(voice.name, "alba");
  EXPECT_EQ(voice.promptLength, 3);
  ASSERT_EQ(voice.kLayers.size(), 2u);
  // Three positions of two values make 6 floats per layer. The first axis of the cache, of size 2,
  // separates keys from values, here 2 and -2.
  EXPECT_EQ(voice.kLayers[1], std::vector<float>(6, 2.0f));
  EXPECT_EQ(voice.vLayers[1], std::vector<float>(6, -2.0f));

  // Builds one entry of a safetensors header; begin and end are byte offsets into the data after
  // the header.
  const auto tensor = [](const std::string& dtype, const std::string& shape, int begin, int end) {
    return "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
           std::to_string(begin) + "," + std::to_string(end) + "]}";
  };
  const std::string cache0 = "transformer.layers.0.self_attn/cache";
  const std::string offset0 = "transformer.layers.0.self_attn/offset";
  // Copied below in host byte order. The safetensors format is little-endian, so the test relies
  // on such a host.
  std::int64_t one = 1;
  const std::string oneBytes(reinterpret_cast<const char*>(&one), 8);
  const auto fourFloats = smalltest::floatBytes({1, 2, 3, 4});
  // A matching layer has four floats in bytes 0 to 16 and its offset in 16 to 24. The shape
  // [2,1,2,1,2] needs 8 floats, 32 bytes, but has 16. In the last case the header is right, and
  // two zero floats are read as the integer 0. The hand-built headers describe layer 0 alone, so
  // its errors have to be found before layer 1 is missed.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {smalltest::kvVoice({3, 3}, 1), "malformed x.safetensors: missing layer 1"},
      {smalltest::kvVoice({3, 2}), "malformed x.safetensors: layers differ in length"},
      {smalltest::kvVoice({3}), "malformed x.safetensors: missing layer 1"},
      {pockettest::safetensors({{cache0, tensor("F32", "[2,1,1,2,2]", 0, 16)}}, fourFloats),
       "malformed x.safetensors: missing layer 0"},
      {pockettest::safetensors(
           {{cache0, tensor("F16", "[2,1,1,1,2]", 0, 16)}, {offset0, tensor("I64", "[1]", 16, 24)}},
           fourFloats + oneBytes),
       "malformed x.safetensors: layer 0 cache shape [2, 1, 1, 1, 2] does not match [2,1,n,1,2] "
       "F32"},
      {pockettest::safetensors(
           {{cache0, tensor("F32", "[2,1,2,1,2]", 0, 16)}, {offset0, tensor("I64", "[1]", 16, 24)}},
           fourFloats + oneBytes),
       "invalidSize x.safetensors layer 0 cache 32/16"},
      {pockettest::safetensors(
           {{cache0, tensor("F32", "[2,1,1,1,2]", 0, 16)}, {offset0, tensor("I32", "[1]", 16, 24)}},
           fourFloats + oneBytes),
       "malformed x.safetensors: layer 0 offset is not an I64 scalar"},
      {pockettest::safetensors(
           {{cache0, tensor("F32", "[2,1,1,1,2]", 0, 16)}, {offset0, tensor("I64", "[1]", 16, 20)}},
           fourFloats + oneBytes),
       "malformed x.safetensors: layer 0 offset is not an I64 scalar"},
      {pockettest::safetensors(
           {{cache0, tensor("F32", "[2,1,1,1,2]", 0, 16)}, {offset0, tensor("I64", "[1]", 16, 24)}},
           fourFloats + smalltest::floatBytes({0, 0})),
       "malformed x.safetensors: layer 0 offset 0 != cache length 1"},
  };
  write("constants_bin/x.safetensors", "");
  for (const auto& c : cases) {
    write("constants_bin/x.safetensors", c.bytes);
    EXPECT_EQ(failure([&] { load().loadVoice("x"); }), c.error);
  }
  EXPECT_EQ(failure([&] { load().loadVoice("nobody"); }), "fileNotFound nobody.safetensors");
}

TEST_F(PocketTtsSmallConstantsTest, ConditioningVoicesTakeEmbOrTheOnlyTensor) {
  // The tensor is called prompt, not emb, and is taken because it is the only one. 200 rows of 4
  // make 800 values, and the last is 200.
  write("voices/one.safetensors", smalltest::conditioningVoice(200, "prompt"));
  const auto rows = load().loadVoiceConditioning("one");
  EXPECT_EQ(rows.count, 200);
  ASSERT_EQ(rows.rows.size(), 800u);
  EXPECT_EQ(rows.rows[799], 200.0f);

  const auto data = smalltest::floatBytes(std::vector<float>(8, 1));
  const auto member = [](const std::string& shape) {
    return "{\"dtype\":\"F32\",\"shape\":" + shape + ",\"data_offsets\":[0,32]}";
  };
  // Two tensors and neither is emb: the loader refuses, as nothing tells which one to take.
  write("voices/two.safetensors",
        pockettest::safetensors({{"a", member("[2,4]")}, {"b", member("[2,4]")}}, data));
  EXPECT_EQ(failure([&] { load().loadVoiceConditioning("two"); }),
            "malformed voices/two.safetensors: no emb tensor");
  // The same eight floats, but the last axis has to equal d_model, which is 4.
  write("voices/wide.safetensors", pockettest::safetensors({{"emb", member("[1,8]")}}, data));
  EXPECT_EQ(failure([&] { load().loadVoiceConditioning("wide"); }),
            "malformed voices/wide.safetensors: emb [1, 8] F32, expected [..., 4] F32");
  // alba exists as a snapshot in constants_bin, which does not count for this call.
  EXPECT_EQ(failure([&] { load().loadVoiceConditioning("alba"); }),
            "fileNotFound voices/alba.safetensors");
}

TEST_F(PocketTtsSmallConstantsTest, EmbeddingClampsIdsIntoTheTable) {
  const auto constants = load();
  // -5 is clamped to row 0 and 13 to row 5, the last of the six. The rows read here hold their own
  // index four times, so the values name the rows.
  const std::vector<std::int64_t> ids{-5, 0, 13, 2};
  std::vector<float> expected;
  for (const float row : {0.0f, 0.0f, 5.0f, 2.0f}) expected.insert(expected.end(), 4, row);
  EXPECT_EQ(constants.embed(ids), expected);
  EXPECT_TRUE(constants.embed({}).empty());
}

}  // namespace
}  // namespace small_constants_test
}  // namespace drovan
