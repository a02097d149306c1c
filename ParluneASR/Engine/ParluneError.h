#pragma once

#include <string>

#include "platform/Error.h"

namespace parlune {

// The command line's own errors (domain "parlune-asr"); the description is the exact text the
// command line prints.
class ParluneError : public platform::Error {
 public:
  enum class Code { noModel = 1, badAudio = 2, badTokenizer = 3, unexpectedDir = 4 };

  static ParluneError noModel() { return ParluneError(Code::noModel, "no-model"); }
  static ParluneError badAudio() { return ParluneError(Code::badAudio, "bad-audio"); }
  static ParluneError badTokenizer() { return ParluneError(Code::badTokenizer, "bad-tokenizer"); }
  static ParluneError unexpectedDir(const std::string& path) {
    return ParluneError(Code::unexpectedDir, "unexpected-dir " + path);
  }

  Code errorCode() const { return errorCode_; }

 private:
  ParluneError(Code c, std::string text)
      : platform::Error("parlune-asr", static_cast<long>(c), std::move(text)), errorCode_(c) {}
  Code errorCode_;  // named apart so the base's code() stays visible
};

}  // namespace parlune
