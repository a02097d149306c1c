#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/NeuTTS/NeuTtsBpeTokenizer.h"
#include "foundation/JsonValue.h"
#include "platform/Error.h"

namespace drovan {

// The language-model prompt of NeuTTS-2E. The model continues a stored reference: the
// prompt carries the reference's transcript, an optional emotion tag and the text to speak,
// then the reference's own speech as speech tokens, so the new text comes out in the
// reference voice. Generated ids become codec codes again through codecCodes().
//
// Special tokens are looked up by their exact text; the speech token of code c is the id of
// "<|speech_0|>" plus c.
struct NeuTtsPrompt {
  class PromptError : public platform::Error {
   public:
    enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };

    static PromptError unknownSpeaker(const std::string& speaker);
    static PromptError unknownEmotion(const std::string& emotion);
    static PromptError missingSpecialToken(const std::string& token);
    static PromptError promptTooLong(std::int64_t length, std::int64_t limit);

    Kind errorCase() const noexcept { return kind_; }
    // The speaker, emotion or token text; empty for promptTooLong.
    const std::string& value() const noexcept { return value_; }
    std::int64_t length() const noexcept { return length_; }
    std::int64_t limit() const noexcept { return limit_; }

   private:
    PromptError(Kind kind, std::string description);
    Kind kind_;
    std::string value_;
    std::int64_t length_ = 0;
    std::int64_t limit_ = 0;
  };

  // A speaker's stored reference, "samples/<speaker>.json": {"codes": [...], "text": "..."}.
  // Both keys are required, other keys are ignored. The file comes from an unverified fetch,
  // so a code outside 0 … 65 535 makes it a decoding error (foundation::JsonError
  // dataCorrupted naming the code's path) rather than a token the model never saw.
  struct SpeakerReference {
    std::vector<std::int64_t> codes;
    std::string text;

    static SpeakerReference decode(const foundation::JsonValue& value);
    // Reads and decodes a file; read and decoding errors pass through.
    static SpeakerReference read(const std::filesystem::path& url);
    // The JSON object with "codes" before "text".
    std::string encoded() const;
  };

  // Curly quotes become straight ones, then NFKC.
  static std::string normalize(std::string_view text);

  // [text start] transcript (+ emotion tag) + text [text end] [speech start] speech tokens of
  // the reference. Fails, at the first problem in this order, with unknownEmotion (exact,
  // case-sensitive), missingSpecialToken (the emotion tag, "<|speech_0|>", then the three
  // markers) or promptTooLong (above 768 ids).
  static std::vector<std::int64_t> build(const std::string& text, const SpeakerReference& reference,
                                         const std::string& emotion,
                                         const NeuTtsBpeTokenizer& tokenizer);

  // The added token's id, else the vocabulary's; missingSpecialToken otherwise.
  static std::int64_t specialTokenId(std::string_view token, const NeuTtsBpeTokenizer& tokenizer);

  // The codes of the speech tokens among `tokens`, in order; every other id is dropped.
  static std::vector<std::int64_t> codecCodes(std::span<const std::int64_t> tokens,
                                              const NeuTtsBpeTokenizer& tokenizer);
};

}  // namespace drovan
