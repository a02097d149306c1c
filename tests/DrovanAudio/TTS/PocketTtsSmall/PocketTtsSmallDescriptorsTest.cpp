/*
 * Checks how pack names resolve to models, how the two JSON descriptors decode, and which values
 * are derived from them: tail length, fade-in ramp and Mimi phase. The helpers apply a list of key
 * changes to a valid base descriptor and decode the result, so each case states just what differs.
 * Errors are flattened to strings, which lets one table hold both the input and the expected
 * refusal. The last test runs the same decoding through the folder loaders, using files in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PocketTtsSmallTestPack.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallArch.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallMimiPrecision.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallModel.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallStateInfo.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace small_descriptors_test {
namespace {

using foundation::FileManager;
using Model = PocketTtsSmallModel;

// Each change pairs a key with raw JSON text, so a string value needs its own quotes ("\"4\"" is a
// string, "4" a number). A nullopt value drops the key, which is how the missing-key case is
// built.
PocketTtsSmallArch arch(const std::vector<smalltest::Entry>& changes = {}) {
  return foundation::decodeJson<PocketTtsSmallArch>(smalltest::archJson(changes));
}

// Decoding and validation are separate steps: without the validate call a well-formed but
// inconsistent descriptor would be returned instead of throwing.
PocketTtsSmallStateInfo stateInfo(const std::vector<smalltest::Entry>& changes) {
  auto info = foundation::decodeJson<PocketTtsSmallStateInfo>(smalltest::stateJson(changes));
  info.validate();
  return info;
}

// Turns the outcome of body into one comparable string. The prefix separates modelNotFound from
// the other PocketTTSError kinds, and a JsonError is reduced to its numeric kind. Exceptions of
// other types pass through and fail the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    const bool missing = error.errorCase() == PocketTTSError::Kind::modelNotFound;
    return (missing ? "missing: " : "failed: ") + error.message();
  } catch (const foundation::JsonError& error) {
    return "JsonError " + std::to_string(static_cast<int>(error.kind()));
  }
  return "no error";
}

TEST(PocketTtsSmallCatalogueTest, PackNamesResolveLikeTheirUsers) {
  // Lookup by name ignores case and takes short aliases as well as full pack names. A bare size
  // such as "18" is refused, and so is a full name written with hyphens in place of underscores,
  // although the alias "2M-REFL" does contain one.
  const struct {
    const char* name;
    std::optional<Model> model;
  } cases[] = {
      {"2M-REFL", Model::english2mRefl},
      {"english_7m", Model::english7m},
      {"english_2m_refl_2026-10", Model::english2mRefl},
      {"ENGLISH_18M_2026-10", Model::english18m},
      {"veltis", Model::veltis31m},
      {"veltis_31m_en", Model::veltis31m},
      {"Veltis31M", Model::veltis31m},
      {"18", std::nullopt},
      {"english-18m-2026-10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PocketTtsSmallPacks::fromName(c.name), c.model) << c.name;
  }
  // Raw values are matched exactly, unlike names: the capital E is enough for a refusal here,
  // while fromName accepts ENGLISH_18M_2026-10.
  EXPECT_EQ(PocketTtsSmallPacks::fromRawValue("English_2m_2026-10"), std::nullopt);
  // Going through allCases makes a newly added model fail here until its raw value maps back to
  // it.
  for (const auto model : PocketTtsSmallPacks::allCases) {
    EXPECT_EQ(PocketTtsSmallPacks::fromRawValue(PocketTtsSmallPacks::rawValue(model)), model);
  }
  EXPECT_EQ(PocketTtsSmallPacks::repoSubdirectory(Model::english7mRefl),
            "v4/english_7m_refl_2026-10");
  EXPECT_EQ(PocketTtsSmallPacks::repoSubdirectory(Model::veltis31m), "veltis/veltis-31m-en");
  EXPECT_EQ(PocketTtsSmallPacks::defaultVoice(Model::veltis31m), "default");
  EXPECT_EQ(PocketTtsSmallPacks::defaultVoice(Model::english2m), "alba");
  EXPECT_EQ(PocketTtsSmallMimiPrecisions::fromRawValue("fp16-fused"),
            PocketTtsSmallMimiPrecision::fp16Fused);
  // The accepted text is the hyphenated raw value, not the spelling of the enumerator.
  EXPECT_EQ(PocketTtsSmallMimiPrecisions::fromRawValue("fp16Fused"), std::nullopt);
}

TEST(PocketTtsSmallArchTest, TailAndFadeInRampFollowTheOptionalKeys) {
  // The base descriptor leaves the key out and gets the default of 2. An explicit null counts as
  // left out, but an explicit 0 must survive and not be mistaken for absent.
  EXPECT_EQ(arch().framesAfterEosExtra(), 2);
  EXPECT_EQ(arch({{"eos_tail_extra", "0"}}).framesAfterEosExtra(), 0);
  EXPECT_EQ(arch({{"eos_tail_extra", "null"}}).framesAfterEosExtra(), 2);

  // The ramp length follows from 24 samples per millisecond: 5 ms gives 5 * 24 = 120, well below
  // the frame size of 1920.
  const auto linear = arch({{"fade_in", "true"}, {"fade_in_ms", "5"}, {"frame_size", "1920"}});
  const auto ramp = linear.fadeInRamp();
  ASSERT_EQ(ramp.size(), 120u);
  // Gains run from 0 to 119/120, so the ramp stops one step short of full level and the next
  // sample continues it at 1.
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    EXPECT_EQ(ramp[i], static_cast<float>(i) / 120.0f);
  }
  // The ramp never outgrows one frame: 1000 ms would be 24000 samples and is cut to 1920. The
  // 1e300 case fits no integer type, so the cap has to act before the length is converted. A fade
  // that is off, has no duration or lasts 0 ms yields an empty ramp, and 0.01 ms is 0.24 samples,
  // which truncates to none.
  const struct {
    std::vector<smalltest::Entry> changes;
    std::size_t size;
  } sizes[] = {
      {{{"fade_in", "true"}, {"fade_in_ms", "1000"}, {"frame_size", "1920"}}, 1920},
      {{{"fade_in", "true"}, {"fade_in_ms", "1e300"}, {"frame_size", "1920"}}, 1920},
      {{{"fade_in", "false"}, {"fade_in_ms", "5"}}, 0},
      {{{"fade_in", "true"}}, 0},
      {{{"fade_in", "true"}, {"fade_in_ms", "0"}}, 0},
      {{{"fade_in", "true"}, {"fade_in_ms", "0.01"}}, 0},  // less than one sample
  };
  for (const auto& c : sizes) EXPECT_EQ(arch(c.changes).fadeInRamp().size(), c.size);

  // The shape is compared with its case, and an unrecognised one falls back to the linear ramp
  // without an error.
  const auto capital = arch({{"fade_in", "true"},
                             {"fade_in_ms", "5"},
                             {"frame_size", "1920"},
                             {"fade_in_shape", "\"Cosine\""}});
  EXPECT_EQ(capital.fadeInRamp(), ramp);
  const auto cosine = arch({{"fade_in", "true"},
                            {"fade_in_ms", "5"},
                            {"frame_size", "1920"},
                            {"fade_in_shape", "\"cosine\""}})
                          .fadeInRamp();
  ASSERT_EQ(cosine.size(), 120u);
  EXPECT_EQ(cosine[0], 0.0f);
  // Sample 60 is halfway, so the gain is (1 - cos(pi/2)) / 2, about 0.5. The comparison is exact,
  // so the implementation must use this same float constant for pi and the same order of
  // operations.
  EXPECT_EQ(cosine[60], (1.0f - std::cos(0.5f * 3.1415925f)) * 0.5f);
  EXPECT_LT(cosine[119], 1.0f);
}

TEST(PocketTtsSmallArchTest, DecodesStrictlyAndEncodesInDeclarationOrder) {
  // The unknown key is there to show that extra entries are ignored and do not make decoding fail.
  const auto full = arch({{"text_rank", "3"},
                          {"eos_tail_extra", "1"},
                          {"fade_in", "true"},
                          {"fade_in_ms", "2.5"},
                          {"fade_in_shape", "\"cosine\""},
                          {"unknown_key", "[1]"}});
  EXPECT_EQ(full.ropeMaxPeriod, 10000.5);
  EXPECT_EQ(full.temperature, 0.7f);
  // Encoding must lose no field, optional ones included, or the decoded copy would differ from the
  // original.
  EXPECT_EQ(foundation::decodeJson<PocketTtsSmallArch>(full.encoded()), full);
  const auto plain = arch();
  const auto text = plain.encoded();
  // Unset optionals are left out of the text, not written as null. The search for "fade_in" also
  // covers the two longer keys that begin with it.
  EXPECT_EQ(text.find("text_rank"), std::string::npos);
  EXPECT_EQ(text.find("fade_in"), std::string::npos);
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. It pins
  // the key order to that of the declaration.
  EXPECT_EQ(text.rfind("{\"model_id\":\"tiny\",\"d_model\":4,\"num_layers\":2,", 0), 0u);
  // The float is written in its short form; widening it to double first would print 0.699999988
  // and change the text.
  EXPECT_NE(text.find("\"temperature\":0.7,"), std::string::npos);
  EXPECT_NE(plain, full);

  // Each kind of bad value has its own code: an absent key, a null in a required field, a wrong
  // JSON type, and a number that does not fit an integer field. No coercion takes place, so 1 is
  // not a boolean. Being optional does not excuse fade_in from the type check.
  const struct {
    std::vector<smalltest::Entry> changes;
    foundation::JsonError::Code code;
  } bad[] = {
      {{{"d_model", std::nullopt}}, foundation::JsonError::Code::keyNotFound},
      {{{"d_model", "\"4\""}}, foundation::JsonError::Code::typeMismatch},
      {{{"d_model", "4.5"}}, foundation::JsonError::Code::dataCorrupted},
      {{{"insert_bos_before_voice", "1"}}, foundation::JsonError::Code::typeMismatch},
      {{{"ldim", "null"}}, foundation::JsonError::Code::valueNotFound},
      {{{"fade_in", "\"yes\""}}, foundation::JsonError::Code::typeMismatch},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(failure([&] { arch(c.changes); }),
              "JsonError " + std::to_string(static_cast<int>(c.code)));
  }
}

TEST(PocketTtsSmallStateInfoTest, PhasesCycleAfterTheFirstMimiWindow) {
  const auto info = stateInfo({{"mimi_capacity", "64"},
                               {"mimi_tokens_per_frame", "8"},
                               {"mimi_phases", "16"},
                               {"functions", "[\"prefill\",\"generate\"]"}});
  EXPECT_FALSE(info.hasFusedGenerateDecode());
  // The window holds 64 / 8 = 8 frames. Frames 0 to 15 use their own number as phase; after that
  // only phases 8 to 15 repeat, as 8 + (frame - 8) % 8. Frame 16 thus gives 8 and frame 23 gives
  // 15, and the phases of the first window do not come back.
  const std::pair<int, int> phases[] = {{0, 0}, {7, 7}, {8, 8}, {15, 15}, {16, 8}, {23, 15}};
  for (const auto& [frame, phase] : phases) EXPECT_EQ(info.mimiPhase(frame), phase) << frame;
  EXPECT_TRUE(stateInfo({}).hasFusedGenerateDecode());
  EXPECT_EQ(stateInfo({}).mimiConvIO.begin()->first, "conv_a");
}

TEST(PocketTtsSmallStateInfoTest, InconsistentDescriptorsAreRefused) {
  const std::string prefix = "failed: pocket_state.json is inconsistent: ";
  // The phase count must be twice capacity / tokens per frame, so 64 and 8 need 16 phases. With 6,
  // 4 and 2 the integer division gives 1 and the count agrees, so only the remainder check refuses
  // it. With -4, 2 and -4 the count agrees too, which leaves the sign to be tested. The message
  // always prints the same four numbers, so a zero cond_prefill_t_max is reported with otherwise
  // valid values.
  const struct {
    std::vector<smalltest::Entry> changes;
    std::string message;
  } cases[] = {
      {{{"mimi_capacity", "64"}, {"mimi_tokens_per_frame", "8"}, {"mimi_phases", "8"}},
       "capacity 64, tokens/frame 8, phases 8, L 16"},
      {{{"mimi_tokens_per_frame", "0"}}, "capacity 4, tokens/frame 0, phases 4, L 16"},
      {{{"mimi_capacity", "6"}, {"mimi_tokens_per_frame", "4"}, {"mimi_phases", "2"}},
       "capacity 6, tokens/frame 4, phases 2, L 16"},
      {{{"kv_cache_len", "0"}}, "capacity 4, tokens/frame 2, phases 4, L 0"},
      {{{"cond_prefill_t_max", "0"}}, "capacity 4, tokens/frame 2, phases 4, L 16"},
      // No Mimi frame fits: the phase of any frame would divide by zero.
      {{{"mimi_capacity", "0"}, {"mimi_phases", "0"}},
       "capacity 0, tokens/frame 2, phases 0, L 16"},
      {{{"mimi_capacity", "-4"}, {"mimi_phases", "-4"}},
       "capacity -4, tokens/frame 2, phases -4, L 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure([&] { stateInfo(c.changes); }), prefix + c.message);
}

TEST(PocketTtsSmallDescriptorFilesTest, MissingAndPresentFiles) {
  foundation::TemporaryDirectory dir;
  const auto folder = dir.path() / "pack";
  FileManager::createDirectory(folder, true);
  EXPECT_EQ(failure([&] { PocketTtsSmallArch::load(folder); }),
            "missing: arch.json missing in " + folder.string());
  EXPECT_EQ(failure([&] { PocketTtsSmallStateInfo::load(folder); }),
            "missing: pocket_state.json missing in " + folder.string());
  FileManager::writeFile(folder / "arch.json", smalltest::archJson());
  // The text breaks off inside an array, so the loader gets past the existence check and the
  // parser's error reaches the caller unchanged.
  FileManager::writeFile(folder / "pocket_state.json", "{\"functions\": [");
  EXPECT_EQ(PocketTtsSmallArch::load(folder), arch());
  EXPECT_EQ(failure([&] { PocketTtsSmallStateInfo::load(folder); }), "JsonError 1");
  // Capacity 4 with 2 tokens per frame needs 4 phases. That 2 is refused shows that load validates
  // by itself, without a separate call.
  FileManager::writeFile(folder / "pocket_state.json",
                         smalltest::stateJson({{"mimi_phases", "2"}}));
  EXPECT_NE(failure([&] { PocketTtsSmallStateInfo::load(folder); }).find("is inconsistent"),
            std::string::npos);
}

}  // namespace
}  // namespace small_descriptors_test
}  // namespace drovan
