/*
 * Builds the error values of the Kokoro synthesizer. Each factory picks a case, a payload for code
 * that handles the error and a finished sentence for people, and passes all three to the private
 * constructor. Where a case has several arguments, the payload keeps one of them and the others
 * survive only in the text.
 */
#include "TTS/Shared/KokoroAneError.h"

namespace drovan {

// The error code is the case's position in Kind, so modelNotLoaded is 0 and
// acousticFramesExceedCap is 9. Inserting or reordering cases changes the codes that callers may
// compare or log.
KokoroAneError::KokoroAneError(Kind kind, std::string payload, std::string description)
    : platform::Error("DrovanAudio.KokoroAneError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind),
      payload_(std::move(payload)) {}

KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
  return {Kind::modelNotLoaded, name,
          "KokoroAne model '" + name + "' not loaded. Call initialize() first."};
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& detail) {
  return {Kind::downloadFailed, detail, "KokoroAne download failed: " + detail};
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
  return {Kind::vocabMissing, url.string(),
          "KokoroAne vocab.json not found at " + url.string() + "."};
}

// The payload is the path, as for vocabMissing; errorCase() tells the two apart, and the reason is
// only in the description.
KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url,
                                                const std::string& reason) {
  return {Kind::vocabParseFailed, url.string(),
          "KokoroAne vocab.json at " + url.string() + " is malformed: " + reason};
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
  return {Kind::voicePackMissing, url.string(),
          "KokoroAne voice pack not found at " + url.string() + "."};
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& detail) {
  return {Kind::invalidVoicePack, detail, "KokoroAne voice pack is invalid: " + detail};
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& detail) {
  return {Kind::inputProcessingFailed, detail, "KokoroAne input processing failed: " + detail};
}

// Only the frame count becomes the payload, as decimal text. With have = 2100 and cap = 2000 the
// payload is "2100", and the description names both numbers. The comparison itself is the caller's
// task; nothing is checked here.
KokoroAneError KokoroAneError::acousticFramesExceedCap(long long have, long long cap) {
  return {Kind::acousticFramesExceedCap, std::to_string(have),
          "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
              " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}

KokoroAneError KokoroAneError::predictionFailed(const std::string& stage,
                                                const std::string& underlying) {
  return {Kind::predictionFailed, stage, "KokoroAne stage '" + stage + "' failed: " + underlying};
}

// As in predictionFailed, the payload is the stage, so callers can group failures by stage; both
// shapes go only into the description.
KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage,
                                                     const std::string& expected,
                                                     const std::string& got) {
  return {Kind::unexpectedOutputShape, stage,
          "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected +
              ", got " + got + ")."};
}

// The payload is the stage, not the output's name, which appears only in the description.
KokoroAneError KokoroAneError::nonFiniteModelOutput(const std::string& stage,
                                                    const std::string& output) {
  return {Kind::nonFiniteModelOutput, stage,
          "KokoroAne stage '" + stage + "' returned non-finite values in '" + output +
              "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas)."};
}

KokoroAneError KokoroAneError::audioConversionFailed(const std::string& detail) {
  return {Kind::audioConversionFailed, detail, "KokoroAne audio conversion failed: " + detail};
}

}  // namespace drovan
