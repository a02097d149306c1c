/*
 * Declares a single error type for all failures of the synthesizer, told apart by an enum instead
 * of by subclasses. Objects are made through the static factories, since the constructor is
 * private, and a handler reads the case first and then, where it applies, the stage. The other
 * arguments of a factory survive only inside the description text.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// The error of the Supertonic 3 synthesizer. Each case keeps its payload; description() is the
// case's text around it.
class Supertonic3Error : public platform::Error {
 public:
  // The positions are passed on as numeric error codes, starting at 0 for modelFileNotFound.
  // Inserting or reordering a case changes the codes of those after it, so a new one belongs at
  // the end.
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static Supertonic3Error modelFileNotFound(const std::string& name);
  static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
  static Supertonic3Error downloadFailed(const std::string& message);
  static Supertonic3Error unsupportedLanguage(const std::string& code);
  static Supertonic3Error voiceStyleLoadFailed(const std::string& path,
                                               const std::string& underlying);
  static Supertonic3Error voiceStyleShapeMismatch(const std::string& component,
                                                  const std::vector<int>& expected,
                                                  const std::vector<int>& got);
  static Supertonic3Error unicodeIndexerLoadFailed(const std::string& message);
  static Supertonic3Error configLoadFailed(const std::string& message);
  static Supertonic3Error textTooLong(long long charCount, long long maxLength);
  static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
  static Supertonic3Error notInitialized();
  static Supertonic3Error emptyText();

  Kind errorCase() const noexcept { return kind_; }
  // The stage of inferenceFailed and invalidTensorShape, the component of
  // voiceStyleShapeMismatch; empty otherwise.
  const std::string& stage() const noexcept { return stage_; }

 private:
  // The default for stage lets factories without one leave it out, which is how stage() comes to
  // be empty for them.
  Supertonic3Error(Kind kind, std::string description, std::string stage = {});
  Kind kind_;
  std::string stage_;
};

// "[1, 50, 256]".
std::string supertonic3ShapeText(const std::vector<int>& shape);

}  // namespace drovan
