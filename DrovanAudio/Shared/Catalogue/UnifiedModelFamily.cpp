/*
 * Answers the questions that differ between the two unified families by branching on the stored
 * kind. Bundle names all start from one family prefix, so decoder, joint and encoder files stay in
 * step. The language affects only the display name and the prompt id.
 */
#include "Shared/Catalogue/UnifiedModelFamily.h"

namespace drovan {

std::string UnifiedModelFamily::filePrefix() const {
  return kind_ == Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
}

std::string UnifiedModelFamily::displayName() const {
  if (kind_ == Kind::parakeetEnglish) return "Parakeet Unified 0.6B";
  return "Nemotron Unified ASR 0.6B (" + std::string(rawValue(language_)) + ")";
}

Repo UnifiedModelFamily::repo() const {
  return kind_ == Kind::parakeetEnglish ? Repo::parakeetUnified : Repo::nemotronUnified;
}

std::int64_t UnifiedModelFamily::blankIdx() const {
  return kind_ == Kind::parakeetEnglish ? 1024 : 4095;
}

// An empty result means the English family takes no language prompt.
std::optional<std::int32_t> UnifiedModelFamily::promptId() const {
  if (kind_ == Kind::parakeetEnglish) return std::nullopt;
  // The namespace qualifier is needed because the member function of the same name hides the free
  // one.
  return drovan::promptId(language_);
}

std::string UnifiedModelFamily::decoderFile() const { return filePrefix() + "_decoder.mlmodelc"; }

std::string UnifiedModelFamily::jointDecisionFile() const {
  return filePrefix() + "_joint_decision_single_step.mlmodelc";
}

// The int8 marker goes last: English with suffix "x" gives
// "parakeet_unified_encoder_streaming_x_int8.mlmodelc", and fp16 gives the same name without
// "_int8".
std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     const std::string& contextSuffix) const {
  return filePrefix() + "_encoder_streaming_" + contextSuffix +
         (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
  return filePrefix() + (precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc"
                                                                    : "_encoder.mlmodelc");
}

}  // namespace drovan
