#pragma once

#include <concepts>
#include <optional>
#include <string>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// What a configuration type supplies, as static read-only members, to describe a Parakeet
// language-model bundle: its hub repository, file names, blank token and log category.
template <class C>
concept ParakeetLanguageModelConfig = requires {
  { C::blankId } -> std::convertible_to<int>;
  { C::repo } -> std::convertible_to<Repo>;
  { C::displayName } -> std::convertible_to<std::string>;
  { C::logCategory } -> std::convertible_to<std::string>;
  { C::preprocessorFileName } -> std::convertible_to<std::string>;
  { C::encoderFileName } -> std::convertible_to<std::string>;
  { C::decoderFileName } -> std::convertible_to<std::string>;
  { C::vocabularyFileName } -> std::convertible_to<std::string>;
  { C::jointFileName } -> std::convertible_to<std::optional<std::string>>;
  { C::supportsInt8Encoder } -> std::convertible_to<bool>;
  { C::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string>>;
};

// The values of one configuration type, so that the bundle's work is not compiled once per
// type.
struct ParakeetLanguageModelDescriptor {
  int blankId = 0;
  Repo repo = Repo::parakeetV3;
  std::string displayName;
  std::string logCategory;
  std::string preprocessorFileName;
  std::string encoderFileName;  // the int8 form when the model has two
  std::string decoderFileName;
  std::string vocabularyFileName;
  std::optional<std::string> jointFileName;
  bool supportsInt8Encoder = false;
  std::optional<std::string> fp32EncoderFileName;

  template <ParakeetLanguageModelConfig C>
  static ParakeetLanguageModelDescriptor of() {
    return {static_cast<int>(C::blankId),
            Repo(C::repo),
            std::string(C::displayName),
            std::string(C::logCategory),
            std::string(C::preprocessorFileName),
            std::string(C::encoderFileName),
            std::string(C::decoderFileName),
            std::string(C::vocabularyFileName),
            std::optional<std::string>(C::jointFileName),
            static_cast<bool>(C::supportsInt8Encoder),
            std::optional<std::string>(C::fp32EncoderFileName)};
  }

  // The encoder file the caller's choice selects.
  std::string encoderFile(bool useInt8Encoder) const {
    if (supportsInt8Encoder && !useInt8Encoder)
      return fp32EncoderFileName.value_or(encoderFileName);
    return encoderFileName;
  }
  // "int8", "fp32" or "default", as the load reports the encoder it took.
  std::string encoderLabel(bool useInt8Encoder) const {
    if (!supportsInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
  }
};

}  // namespace drovan
