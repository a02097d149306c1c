#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

enum class Supertonic3Quantization { int8, int6, int4 };

struct Supertonic3Quantizations {
  static constexpr std::array<Supertonic3Quantization, 3> allCases = {
      Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
  static std::string_view rawValue(Supertonic3Quantization quantization);
  static std::optional<Supertonic3Quantization> fromRawValue(std::string_view raw);
  Supertonic3Quantizations() = delete;
};

// Which vector-estimator model a Supertonic 3 store loads: one dynamic-length model with a
// quantization, three fixed-length Neural Engine models (one per latent-length bucket) with a
// quantization, or one float16 dynamic-length model.
struct Supertonic3VectorEstimator {
  enum class Form { dynamic, aneBucketed, fp16Dynamic };

  Form form = Form::aneBucketed;
  // Meaningful for dynamic and aneBucketed only.
  Supertonic3Quantization quantization = Supertonic3Quantization::int4;

  static constexpr Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) {
    return {Form::dynamic, q};
  }
  static constexpr Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) {
    return {Form::aneBucketed, q};
  }
  static constexpr Supertonic3VectorEstimator fp16Dynamic() { return {Form::fp16Dynamic}; }
  static constexpr Supertonic3VectorEstimator defaultOption() {
    return aneBucketed(Supertonic3Quantization::int4);
  }

  // The downloader's variant: "dyn-" + q, "ane-" + q, none for float16.
  std::optional<std::string> variant() const;

  // Compared by case and payload; the float16 option has no payload.
  bool operator==(const Supertonic3VectorEstimator& other) const {
    return form == other.form && (form == Form::fp16Dynamic || quantization == other.quantization);
  }
};

}  // namespace drovan
