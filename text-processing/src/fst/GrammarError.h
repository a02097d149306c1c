#pragma once

#include <string>

#include "platform/Error.h"

namespace textproc::fst {

// A grammar carried in the program that does not decode: a defect of the build, never of the
// text being normalized. The description is the fixed text of the case; the grammar's name
// and what exactly was wrong are kept beside it.
class GrammarError : public platform::Error {
 public:
  enum class Case { invalidGzip, invalidOpenFst };
  static constexpr const char* errorDomain = "textproc.GrammarError";

  static GrammarError invalidGzip(const std::string& grammar, const std::string& detail);
  static GrammarError invalidOpenFst(const std::string& grammar, const std::string& detail);

  Case errorCase() const noexcept { return case_; }
  const std::string& grammar() const noexcept { return grammar_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  GrammarError(Case c, std::string grammar, std::string detail);
  Case case_;
  std::string grammar_;
  std::string detail_;
};

}  // namespace textproc::fst
