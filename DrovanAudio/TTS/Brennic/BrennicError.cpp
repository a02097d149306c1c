/*
 * Builds the synthesizer's errors and also defines two members of BrennicVariant. Each factory
 * composes the full description for the base class and then stores the raw parts, such as a file
 * name or frame counts, in fields of their own, so callers can read them without parsing text.
 */
#include "TTS/Brennic/BrennicError.h"

#include <utility>

#include "TTS/Brennic/BrennicConstants.h"

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.BrennicError";

}  // namespace

// The match is exact and case-sensitive: "Micro" or an empty string gives nothing.
std::optional<BrennicVariant> BrennicVariant::fromRawValue(std::string_view raw) {
  if (raw == "micro") return BrennicVariant(micro);
  if (raw == "nano") return BrennicVariant(nano);
  return std::nullopt;
}

Repo BrennicVariant::repo() const noexcept {
  return value_ == micro ? Repo(Repo::brennicMicro) : Repo(Repo::brennicNano);
}

// The position of the kind in its enum becomes the error code, from 0 for downloadFailed to 7 for
// notInitialized, so a new kind placed in the middle would shift the codes after it.
BrennicError::BrennicError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

BrennicError BrennicError::downloadFailed(const std::string& message) {
  BrennicError error(Kind::downloadFailed, "Brennic model download failed: " + message);
  error.message_ = message;
  return error;
}

BrennicError BrennicError::modelFileNotFound(const std::string& name) {
  BrennicError error(Kind::modelFileNotFound, "Brennic model file not found: " + name);
  error.message_ = name;
  return error;
}

BrennicError BrennicError::corruptedModel(const std::string& name, const std::string& underlying) {
  BrennicError error(Kind::corruptedModel,
                     "Brennic model " + name + " failed to load: " + underlying);
  // The name goes into message_ and the cause into underlying_, while the description joins both.
  error.message_ = name;
  error.underlying_ = underlying;
  return error;
}

BrennicError BrennicError::phonemizationFailed(const std::string& message) {
  BrennicError error(Kind::phonemizationFailed, "Brennic phonemization failed: " + message);
  error.message_ = message;
  return error;
}

BrennicError BrennicError::inputProcessingFailed(const std::string& message) {
  BrennicError error(Kind::inputProcessingFailed, "Brennic input processing failed: " + message);
  error.message_ = message;
  return error;
}

BrennicError BrennicError::durationOverflow(long long frames, long long maxFrames) {
  BrennicError error(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                                 " frames exceeds the largest bucket (" +
                                                 std::to_string(maxFrames) +
                                                 "); shorten the input chunk.");
  // The counts are kept as numbers and message_ stays empty. With 2100 and 2048 the text reads
  // "Predicted duration 2100 frames exceeds the largest bucket (2048); shorten the input chunk."
  error.frames_ = frames;
  error.maxFrames_ = maxFrames;
  return error;
}

BrennicError BrennicError::predictionFailed(const std::string& message) {
  BrennicError error(Kind::predictionFailed, "Brennic CoreML prediction failed: " + message);
  error.message_ = message;
  return error;
}

BrennicError BrennicError::notInitialized() {
  return {Kind::notInitialized, "Brennic backend is not initialized; call initialize() first."};
}

}  // namespace drovan
