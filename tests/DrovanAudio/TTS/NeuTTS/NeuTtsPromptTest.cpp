/*
 * Builds prompts with a tokenizer in which ids can be read by eye, then checks their layout, their
 * length limit and the way speech ids turn back into codec codes. A prompt runs from the start
 * marker through the transcript and text to the end and speech-start markers, followed by the
 * reference codes shifted by the id of "<|speech_0|>". codecCodes undoes that shift. The refusal
 * tests also fix the order of the checks, since that decides which error a caller sees when
 * several things are wrong.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/NeuTTS/NeuTtsPrompt.h"
#include "TTS/Shared/ByteLevelBpe.h"
#include "foundation/JsonError.h"

namespace drovan {
namespace neutts_prompt_test {

using foundation::Json;
using Ids = std::vector<std::int64_t>;
using PromptError = NeuTtsPrompt::PromptError;
using Reference = NeuTtsPrompt::SpeakerReference;

// All of these lie above 255, so no marker or tag can be mistaken for a byte token.
constexpr std::int64_t kStart = 300, kEnd = 301, kSpeechStart = 302, kSpeechEnd = 303;
constexpr std::int64_t kHappy = 313, kSpeechZero = 1000;

// Every byte is its own token (id = byte value), no merges; the markers and tags are added
// tokens, "<|speech_0|>" at 1000. `drop` leaves one special token out; `shadow` also puts
// each special token in the vocabulary under another id.
std::shared_ptr<const NeuTtsBpeTokenizer> byteTokenizer(const std::string& drop = "",
                                                        bool shadow = false) {
  Json vocab = Json::object();
  const auto& table = byte_level_bpe::byteCharacters();
  for (int byte = 0; byte < 256; ++byte) vocab[table[byte]] = byte;
  // Just two emotion tags are present. "fearful" is a known emotion without a tag here, which the
  // refusal test depends on.
  const std::pair<std::string, std::int64_t> specials[] = {
      {"<|TEXT_PROMPT_START|>", kStart},
      {"<|TEXT_PROMPT_END|>", kEnd},
      {"<|SPEECH_GENERATION_START|>", kSpeechStart},
      {"<|SPEECH_GENERATION_END|>", kSpeechEnd},
      {"<|ANGRY|>", 310},
      {"<|HAPPY|>", kHappy},
      {"<|speech_0|>", kSpeechZero}};
  Json added = Json::array();
  for (const auto& [content, id] : specials) {
    if (content == drop) continue;
    added.push_back({{"content", content}, {"id", id}});
    // The vocabulary id differs from the added one, 6000 against 1000 for "<|speech_0|>", so a
    // test can tell which of the two was used.
    if (shadow) vocab[content] = id + 5000;
  }
  Json root = {{"model", {{"vocab", vocab}, {"merges", Json::array()}}}, {"added_tokens", added}};
  return NeuTtsBpeTokenizer::fromJson(root.dump());
}

// Meant for ASCII text: where char is signed, a byte above 127 would turn into a negative id.
Ids bytes(const std::string& text) { return Ids(text.begin(), text.end()); }

Ids concat(std::initializer_list<Ids> parts) {
  Ids all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs the call and hands back the PromptError it throws, so that its fields can be checked. Other
// exceptions pass through. When nothing is thrown, the failure is recorded without ending the
// test, so an error still has to be returned.
template <class F>
PromptError promptError(F&& f) {
  try {
    f();
  } catch (const PromptError& e) {
    return e;
  }
  ADD_FAILURE() << "no PromptError";
  return PromptError::missingSpecialToken("");
}

TEST(NeuTtsPrompt, LaysOutTextMarkersAndReferenceCodes) {
  const auto tokenizer = byteTokenizer();
  const Reference reference{{0, 7, 65535}, "Hi"};
  // A code becomes the id of "<|speech_0|>" plus the code: 0, 7 and 65535 give 1000, 1007 and
  // 66535. The last is the highest code accepted.
  const Ids speech = {kSpeechZero, kSpeechZero + 7, kSpeechZero + 65535};
  // Neutral: transcript, one space, text.
  EXPECT_EQ(NeuTtsPrompt::build("yo", reference, "neutral", *tokenizer),
            concat({{kStart}, bytes("Hi yo"), {kEnd, kSpeechStart}, speech}));
  // Empty text is not refused, and the space after the transcript stays.
  EXPECT_EQ(NeuTtsPrompt::build("", reference, "neutral", *tokenizer),
            concat({{kStart}, bytes("Hi "), {kEnd, kSpeechStart}, speech}));
  // Another emotion: its tag between transcript and text, no space.
  EXPECT_EQ(NeuTtsPrompt::build("yo", reference, "happy", *tokenizer),
            concat({{kStart}, bytes("Hi"), {kHappy}, bytes("yo"), {kEnd, kSpeechStart}, speech}));
}

TEST(NeuTtsPrompt, NormalizesQuotesAndCompatibilityForms) {
  const auto tokenizer = byteTokenizer();
  const Reference reference{{1}, "\u201CWe\u2019re\u201D"};
  const Reference plain{{1}, "\"We're\""};
  // Curly quotes, full-width letters, a ligature and a superscript.
  EXPECT_EQ(
      NeuTtsPrompt::build("\u2018\uFF21\uFF42\u2019 \uFB01x\u00B2", reference, "angry", *tokenizer),
      NeuTtsPrompt::build("'Ab' fix2", plain, "angry", *tokenizer));
  // Compatibility normalization leaves curly quotes alone, so they need a replacement of their
  // own. The Angstrom sign U+212B must come out as the single character U+00C5, not as A with a
  // combining ring.
  EXPECT_EQ(NeuTtsPrompt::normalize("\u2018a\u2019 \u201Cb\u201D \uFF43 \u212B"),
            "'a' \"b\" c \u00C5");
}

TEST(NeuTtsPrompt, RefusesEmotionsTagsAndMarkersInOrder) {
  const Reference reference{{1}, "r"};
  struct Case {
    std::string emotion;
    std::string drop;
    PromptError::Kind kind;
    std::string description;
  };
  const std::string emotions =
      "Available: angry, disgusted, fearful, happy, neutral, sad, surprised";
  // Emotion names are matched exactly, so another case is unknown and not corrected. In the two
  // rows that drop "<|speech_0|>", "fearful" reports its own tag first, while "happy", whose tag
  // exists, gets as far as the dropped one.
  const Case cases[] = {
      {"Neutral", "", PromptError::Kind::unknownEmotion, "Unknown emotion 'Neutral'. " + emotions},
      {"HAPPY", "", PromptError::Kind::unknownEmotion, "Unknown emotion 'HAPPY'. " + emotions},
      {"", "", PromptError::Kind::unknownEmotion, "Unknown emotion ''. " + emotions},
      // The tag is looked up before "<|speech_0|>", which is looked up before the markers.
      {"fearful", "<|speech_0|>", PromptError::Kind::missingSpecialToken,
       "Special token <|FEARFUL|> missing from tokenizer vocabulary"},
      {"happy", "<|speech_0|>", PromptError::Kind::missingSpecialToken,
       "Special token <|speech_0|> missing from tokenizer vocabulary"},
      {"neutral", "<|TEXT_PROMPT_START|>", PromptError::Kind::missingSpecialToken,
       "Special token <|TEXT_PROMPT_START|> missing from tokenizer vocabulary"},
      {"neutral", "<|SPEECH_GENERATION_START|>", PromptError::Kind::missingSpecialToken,
       "Special token <|SPEECH_GENERATION_START|> missing from tokenizer vocabulary"},
  };
  for (const auto& c : cases) {
    const auto tokenizer = byteTokenizer(c.drop);
    const auto error =
        promptError([&] { NeuTtsPrompt::build("t", reference, c.emotion, *tokenizer); });
    EXPECT_EQ(error.errorCase(), c.kind) << c.emotion;
    EXPECT_EQ(error.description(), c.description);
  }
  // Built directly, since build() takes a loaded reference and no speaker name.
  EXPECT_EQ(PromptError::unknownSpeaker("Emily").description(),
            "Unknown speaker 'Emily'. Available: emily, paul, sophie, steven");
}

TEST(NeuTtsPrompt, AcceptsTheFullWindowAndNoMore) {
  const auto tokenizer = byteTokenizer();
  // Start, "r t", end and speech start take 6 ids.
  for (const int length : {768, 769}) {
    // The reference codes fill the rest: 762 of them make 768 ids, which is accepted, and 763 make
    // 769. The limit therefore covers the whole prompt, markers and codes included, and not just
    // the text.
    const Reference reference{Ids(static_cast<std::size_t>(length - 6), 42), "r"};
    if (length == 768) {
      EXPECT_EQ(NeuTtsPrompt::build("t", reference, "neutral", *tokenizer).size(), 768u);
      continue;
    }
    const auto error =
        promptError([&] { NeuTtsPrompt::build("t", reference, "neutral", *tokenizer); });
    // A prompt that is too long is refused rather than cut, and the error carries the full length
    // and the limit.
    EXPECT_EQ(error.errorCase(), PromptError::Kind::promptTooLong);
    EXPECT_EQ(error.length(), 769);
    EXPECT_EQ(error.limit(), 768);
    EXPECT_EQ(error.description(),
              "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
  }
}

TEST(NeuTtsPrompt, ExtractsCodesOfSpeechTokensOnly) {
  const auto tokenizer = byteTokenizer();
  // The ids sit on both sides of the speech range, 1000 to 66535. 999 and 66536 fall just outside,
  // and 65 and the end marker are ordinary tokens; all four are skipped without an error, leaving
  // codes 0 and 65535.
  const Ids generated = {kSpeechZero - 1,     kSpeechZero,         65,
                         kSpeechZero + 65535, kSpeechZero + 65536, kSpeechEnd};
  EXPECT_EQ(NeuTtsPrompt::codecCodes(generated, *tokenizer), (Ids{0, 65535}));

  const auto without = byteTokenizer("<|speech_0|>");
  // Without the id of "<|speech_0|>" there is no offset to subtract, so the call throws instead of
  // returning an empty list.
  EXPECT_EQ(promptError([&] { NeuTtsPrompt::codecCodes(generated, *without); }).value(),
            "<|speech_0|>");
  // An added token wins over a vocabulary entry of the same text.
  const auto shadowed = byteTokenizer("", true);
  EXPECT_EQ(NeuTtsPrompt::specialTokenId("<|speech_0|>", *shadowed), kSpeechZero);
  // With the added id the result is 1003 - 1000 = 3. Had the vocabulary's 6000 been used, 1003
  // would lie below the range and be dropped.
  EXPECT_EQ(NeuTtsPrompt::codecCodes(Ids{kSpeechZero + 3}, *shadowed), (Ids{3}));
}

TEST(NeuTtsPrompt, SpeakerReferenceFiles) {
  // The unknown key "x" is ignored on reading, and so is absent when the reference is written out
  // again, with "codes" before "text".
  const auto reference =
      foundation::decodeJson<Reference>(R"({"text": "Hello.", "codes": [0, 65535, 12], "x": 1})");
  EXPECT_EQ(reference.codes, (Ids{0, 65535, 12}));
  EXPECT_EQ(reference.text, "Hello.");
  EXPECT_EQ(reference.encoded(), R"({"codes":[0,65535,12],"text":"Hello."})");

  using Code = foundation::JsonError::Code;
  // A number that cannot be a code, whether out of range or fractional, counts as corrupted data;
  // a type mismatch is reported when a field holds another kind of JSON value. Both fields are
  // required.
  const std::pair<std::string, Code> cases[] = {
      // A code outside the codebook would reach the model as a non-speech token.
      {R"({"codes": [1, 65536], "text": ""})", Code::dataCorrupted},
      {R"({"codes": [-1], "text": ""})", Code::dataCorrupted},
      {R"({"codes": [1.5], "text": ""})", Code::dataCorrupted},
      {R"({"codes": [1]})", Code::keyNotFound},
      {R"({"text": "a"})", Code::keyNotFound},
      {R"({"codes": "1", "text": "a"})", Code::typeMismatch},
      {R"({"codes": [1], "text": 3})", Code::typeMismatch},
  };
  for (const auto& [json, code] : cases) {
    try {
      foundation::decodeJson<Reference>(json);
      ADD_FAILURE() << json;
    } catch (const foundation::JsonError& e) {
      EXPECT_EQ(e.kind(), code) << json;
    }
  }
}

}  // namespace neutts_prompt_test
}  // namespace drovan
