/*
 * Translates between text, codec codes and the language model's token ids. A SpeakerReference is
 * read from JSON with its codes range-checked; build() normalizes its transcript and the new text,
 * encodes them and frames them with marker ids and the reference's speech tokens. codecCodes()
 * undoes the speech part on generated ids. Both directions rest on the same rule, that speech ids
 * run consecutively from the id of kSpeechZero. The functions keep no state between calls.
 */
#include "TTS/NeuTTS/NeuTtsPrompt.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.NeuTtsPrompt.PromptError";
constexpr std::string_view kSpeechZero = "<|speech_0|>";

// Templated on the length because the speaker and emotion lists differ in size. The separator goes
// before each name but the first, giving "emily, paul, sophie, steven".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void append(std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
}

}  // namespace

NeuTtsPrompt::PromptError::PromptError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownSpeaker(const std::string& speaker) {
  PromptError error(Kind::unknownSpeaker, "Unknown speaker '" + speaker +
                                              "'. Available: " + joined(NeuTtsConstants::speakers));
  error.value_ = speaker;
  return error;
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownEmotion(const std::string& emotion) {
  PromptError error(Kind::unknownEmotion, "Unknown emotion '" + emotion +
                                              "'. Available: " + joined(NeuTtsConstants::emotions));
  error.value_ = emotion;
  return error;
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::missingSpecialToken(const std::string& token) {
  PromptError error(Kind::missingSpecialToken,
                    "Special token " + token + " missing from tokenizer vocabulary");
  error.value_ = token;
  return error;
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::promptTooLong(std::int64_t length,
                                                                   std::int64_t limit) {
  PromptError error(Kind::promptTooLong, "Prompt is " + std::to_string(length) +
                                             " tokens; prefill window is " + std::to_string(limit) +
                                             ". Use shorter text.");
  error.length_ = length;
  error.limit_ = limit;
  return error;
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::decode(
    const foundation::JsonValue& value) {
  SpeakerReference reference;
  const auto codes = value.member("codes");
  for (const auto& code : codes.elements()) {
    const auto c = code.as<std::int64_t>();
    // 65535 passes; −1 and 65536 throw. build() adds the code to the first speech id without
    // another check, so this is what keeps the sum inside the speech ids.
    if (c < 0 || c >= NeuTtsConstants::codebookSize) {
      code.throwDataCorrupted("code " + std::to_string(c) + " outside 0…" +
                              std::to_string(NeuTtsConstants::codebookSize - 1));
    }
    reference.codes.push_back(c);
  }
  reference.text = value.decode<std::string>("text");
  return reference;
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::read(
    const std::filesystem::path& url) {
  return foundation::decodeJson<SpeakerReference>(foundation::FileManager::readFile(url));
}

std::string NeuTtsPrompt::SpeakerReference::encoded() const {
  foundation::Json object = foundation::Json::object();
  object["codes"] = codes;
  object["text"] = text;
  return object.dump();
}

std::string NeuTtsPrompt::normalize(std::string_view input) {
  std::string text(input);
  // NFKC leaves curly quotes as they are, so they need this step of their own. ’ becomes ' here,
  // while a ligature such as ﬁ becomes "fi" in the NFKC step.
  foundation::replaceOccurrences(text, "\u2018", "'");
  foundation::replaceOccurrences(text, "\u2019", "'");
  foundation::replaceOccurrences(text, "\u201C", "\"");
  foundation::replaceOccurrences(text, "\u201D", "\"");
  return foundation::nfkc(text);
}

std::int64_t NeuTtsPrompt::specialTokenId(std::string_view token,
                                          const NeuTtsBpeTokenizer& tokenizer) {
  if (const auto id = tokenizer.tokenId(token)) return *id;
  throw PromptError::missingSpecialToken(std::string(token));
}

std::vector<std::int64_t> NeuTtsPrompt::build(const std::string& text,
                                              const SpeakerReference& reference,
                                              const std::string& emotion,
                                              const NeuTtsBpeTokenizer& tokenizer) {
  const auto& emotions = NeuTtsConstants::emotions;
  // Tested before any token lookup, so the tag below is only ever built from a listed emotion.
  if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end()) {
    throw PromptError::unknownEmotion(emotion);
  }
  const std::string transcript = normalize(reference.text);
  const std::string spoken = normalize(text);

  std::vector<std::int64_t> textIds;
  // Neutral has no tag: both texts are encoded as one string, so the joining space can become part
  // of a piece such as " Hello". For the others the tag's id stands between two separate
  // encodings, because encode() would treat a written "<|HAPPY|>" as ordinary text.
  if (emotion == "neutral") {
    textIds = tokenizer.encode(transcript + " " + spoken);
  } else {
    const std::int64_t tag =
        specialTokenId("<|" + foundation::uppercased(emotion) + "|>", tokenizer);
    textIds = tokenizer.encode(transcript);
    textIds.push_back(tag);
    append(textIds, tokenizer.encode(spoken));
  }

  const std::int64_t speechZero = specialTokenId(kSpeechZero, tokenizer);
  const std::int64_t textStart = specialTokenId("<|TEXT_PROMPT_START|>", tokenizer);
  const std::int64_t textEnd = specialTokenId("<|TEXT_PROMPT_END|>", tokenizer);
  const std::int64_t speechStart = specialTokenId("<|SPEECH_GENERATION_START|>", tokenizer);

  std::vector<std::int64_t> prompt;
  // The 3 are the two text markers and the speech start marker.
  prompt.reserve(textIds.size() + reference.codes.size() + 3);
  prompt.push_back(textStart);
  append(prompt, textIds);
  prompt.push_back(textEnd);
  prompt.push_back(speechStart);
  // Ending on the reference's codes leaves the model to go on with speech. If the first speech id
  // were 1000, code 7 would become 1007.
  for (const auto code : reference.codes) prompt.push_back(speechZero + code);

  const auto length = static_cast<std::int64_t>(prompt.size());
  // Exactly 768 ids still pass. A reference of 300 codes leaves 768 − 300 − 3 = 465 ids for
  // transcript, tag and text together. synthesize() fills a 768-wide input from this result
  // without its own check, so it depends on this limit.
  if (length > NeuTtsConstants::prefillLength) {
    throw PromptError::promptTooLong(length, NeuTtsConstants::prefillLength);
  }
  return prompt;
}

std::vector<std::int64_t> NeuTtsPrompt::codecCodes(std::span<const std::int64_t> tokens,
                                                   const NeuTtsBpeTokenizer& tokenizer) {
  const auto speechZero = tokenizer.tokenId(kSpeechZero);
  if (!speechZero) throw PromptError::missingSpecialToken(std::string(kSpeechZero));
  std::vector<std::int64_t> codes;
  for (const auto token : tokens) {
    // With a first speech id of 1000, token 1007 gives code 7, while 999 gives −1 and 66536 gives
    // 65536, which are both dropped. Markers outside that range, such as an end token, disappear
    // the same way.
    const std::int64_t code = token - *speechZero;
    if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(code);
  }
  return codes;
}

}  // namespace drovan
