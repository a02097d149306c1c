/*
 * Supplies the special token ids and assembles the chat prompts as plain text. Both prompts finish
 * inside an open assistant turn, so the model's output continues it as the reply.
 */
#include "ASR/LFM3/LFM3AudioPrompts.h"

namespace drovan {

const std::unordered_set<std::int32_t>& audioMarkerTokens() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::unordered_set<std::int32_t> tokens{125031, 125032};
  return tokens;
}

const std::unordered_set<std::int32_t>& stopTokens() {
  static const std::unordered_set<std::int32_t> tokens{124900, 125014};
  return tokens;
}

std::pair<std::string, std::string> transcriptionPrompt(
    const std::optional<std::string>& language) {
  const std::string instruction = language ? "Perform ASR in " + *language + "." : "Perform ASR.";
  // The prefix leaves the user turn open for the audio; the suffix closes it.
  return {"<|startoftext|><|im_start|>system\n" + instruction + "<|im_end|>\n<|im_start|>user\n",
          "<|im_end|>\n<|im_start|>assistant\n"};
}

std::string speechPrompt(const std::string& text, const std::string& language,
                         const std::string& voice) {
  return "<|startoftext|><|im_start|>system\nPerform TTS in " + language + " using a " + voice +
         " voice.<|im_end|>\n" + "<|im_start|>user\n" + text +
         "<|im_end|>\n<|im_start|>assistant\n<|audio_start|>";
}

}  // namespace drovan
