/*
 * Turns the voice, version and variant values into their raw strings and back, picks the catalogue
 * entry for a version and precision, and builds the synthesizer's errors. Parsing accepts exact
 * spellings and answers nothing for an unknown string instead of throwing. An error factory hands
 * its kind and finished text to the one private constructor, then stores its raw arguments in the
 * fields, so callers can read them without taking the text apart.
 */
#include "TTS/Orvessa/OrvessaError.h"

#include <utility>

#include "TTS/Orvessa/OrvessaConstants.h"

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.OrvessaError";

}  // namespace

// Compares against rawValue() of each case, so the spellings live in one switch; a new case must
// also be added to allCases to be found here.
std::optional<OrvessaVoice> OrvessaVoice::fromRawValue(std::string_view raw) {
  for (auto value : allCases)
    if (OrvessaVoice(value).rawValue() == raw) return OrvessaVoice(value);
  return std::nullopt;
}

std::string OrvessaVoice::rawValue() const {
  switch (value_) {
    case afHeart:
      return "af_heart";
    case bfIsabella:
      return "bf_isabella";
    case amPuck:
      return "am_puck";
    case bmFable:
      return "bm_fable";
  }
  // Reached only when value_ holds none of the enumerators; the empty name makes isBritish()
  // false.
  return {};
}

std::optional<OrvessaVersion> OrvessaVersion::fromRawValue(std::string_view raw) {
  if (raw == "1.0") return OrvessaVersion(v10);
  if (raw == "1.2") return OrvessaVersion(v12);
  return std::nullopt;
}

std::vector<OrvessaVoice> OrvessaVersion::voices() const {
  if (value_ == v10) return {OrvessaVoice::afHeart};
  return {OrvessaVoice::afHeart, OrvessaVoice::bfIsabella, OrvessaVoice::amPuck,
          OrvessaVoice::bmFable};
}

// Searches voices(), so that list alone decides what a version accepts: 1.0 with bf_isabella gives
// false, 1.2 gives true.
bool OrvessaVersion::hasVoice(OrvessaVoice voice) const {
  for (auto known : voices())
    if (known == voice) return true;
  return false;
}

std::optional<OrvessaVariant> OrvessaVariant::fromRawValue(std::string_view raw) {
  if (raw == "int8") return OrvessaVariant(int8);
  if (raw == "fp32") return OrvessaVariant(fp32);
  return std::nullopt;
}

Repo OrvessaVariant::repo(OrvessaVersion version) const noexcept {
  if (version == OrvessaVersion::v10)
    return value_ == int8 ? Repo(Repo::orvessaInt8) : Repo(Repo::orvessaFp32);
  return value_ == int8 ? Repo(Repo::orvessaV12Int8) : Repo(Repo::orvessaV12Fp32);
}

// The numeric code is the kind's position in the enum, from 0 for downloadFailed to 8 for
// notInitialized, so reordering the enumerators changes the codes.
OrvessaError::OrvessaError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

OrvessaError OrvessaError::downloadFailed(const std::string& message) {
  OrvessaError error(Kind::downloadFailed, "Orvessa model download failed: " + message);
  error.message_ = message;
  return error;
}

OrvessaError OrvessaError::modelFileNotFound(const std::string& name) {
  OrvessaError error(Kind::modelFileNotFound, "Orvessa model file not found: " + name);
  error.message_ = name;
  return error;
}

OrvessaError OrvessaError::corruptedModel(const std::string& name, const std::string& underlying) {
  OrvessaError error(Kind::corruptedModel,
                     "Orvessa model " + name + " failed to load: " + underlying);
  error.message_ = name;
  error.detail_ = underlying;
  return error;
}

OrvessaError OrvessaError::unsupportedComputeUnits(const std::string& units) {
  OrvessaError error(Kind::unsupportedComputeUnits,
                     "Orvessa does not support compute units " + units +
                         ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.");
  error.message_ = units;
  return error;
}

OrvessaError OrvessaError::inputProcessingFailed(const std::string& message) {
  OrvessaError error(Kind::inputProcessingFailed, "Orvessa input processing failed: " + message);
  error.message_ = message;
  return error;
}

// The voice list in the text is written by hand and has to follow OrvessaVersion::voices() when
// that changes.
OrvessaError OrvessaError::unsupportedVoice(const std::string& voice, const std::string& version) {
  OrvessaError error(Kind::unsupportedVoice,
                     "Orvessa " + version + " has no voice " + voice +
                         "; v1.2 has af_heart, bf_isabella, am_puck and bm_fable.");
  error.message_ = voice;
  error.detail_ = version;
  return error;
}

// Leaves message() and detail() empty and keeps the counts as numbers. With 4200 and 4000 the text
// says that 4200 frames exceed the limit (4000).
OrvessaError OrvessaError::durationOverflow(long long frames, long long maxFrames) {
  OrvessaError error(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                                 " frames exceeds the model limit (" +
                                                 std::to_string(maxFrames) +
                                                 "); shorten the input.");
  error.frames_ = frames;
  error.maxFrames_ = maxFrames;
  return error;
}

OrvessaError OrvessaError::predictionFailed(const std::string& message) {
  OrvessaError error(Kind::predictionFailed, "Orvessa CoreML prediction failed: " + message);
  error.message_ = message;
  return error;
}

OrvessaError OrvessaError::notInitialized() {
  return {Kind::notInitialized, "Orvessa backend is not initialized; call initialize() first."};
}

}  // namespace drovan
