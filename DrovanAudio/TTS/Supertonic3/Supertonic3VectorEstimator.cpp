/*
 * Names the quantizations and finds them again by exact text; variant() builds on those names, so
 * "dyn-int8" changes if rawValue() does.
 */
#include "TTS/Supertonic3/Supertonic3VectorEstimator.h"

namespace drovan {

std::string_view Supertonic3Quantizations::rawValue(Supertonic3Quantization quantization) {
  switch (quantization) {
    case Supertonic3Quantization::int8:
      return "int8";
    case Supertonic3Quantization::int6:
      return "int6";
    case Supertonic3Quantization::int4:
      return "int4";
  }
  // The switch returns for the three named values, so this is left for a value cast from outside
  // them.
  return "int4";
}

std::optional<Supertonic3Quantization> Supertonic3Quantizations::fromRawValue(
    std::string_view raw) {
  for (auto quantization : allCases)
    if (rawValue(quantization) == raw) return quantization;
  return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::variant() const {
  switch (form) {
    case Form::dynamic:
      return "dyn-" + std::string(Supertonic3Quantizations::rawValue(quantization));
    case Form::aneBucketed:
      return "ane-" + std::string(Supertonic3Quantizations::rawValue(quantization));
    case Form::fp16Dynamic:
      // The quantization has no meaning here, so no variant is given.
      break;
  }
  return std::nullopt;
}

}  // namespace drovan
