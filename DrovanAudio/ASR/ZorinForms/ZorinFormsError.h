#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The option scorer's error; description() is the case's message.
class ZorinFormsError : public platform::Error {
 public:
  enum class Case { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };
  static constexpr const char* errorDomain = "DrovanAudio.ZorinFormsError";

  static ZorinFormsError invalidOptionCount(long count);
  static ZorinFormsError emptyOption(long index);
  static ZorinFormsError invalidModel(const std::string& detail);
  static ZorinFormsError invalidOutput(const std::string& detail);
  static ZorinFormsError emptyContext();

  Case errorCase() const noexcept { return case_; }
  // The number of the count and option cases (0 otherwise).
  long number() const noexcept { return number_; }
  // The detail of the model and output cases (empty otherwise).
  const std::string& detail() const noexcept { return detail_; }

  bool operator==(const ZorinFormsError& other) const {
    return case_ == other.case_ && number_ == other.number_ && detail_ == other.detail_;
  }

 private:
  ZorinFormsError(Case c, long number, std::string detail, const std::string& message);
  Case case_;
  long number_;
  std::string detail_;
};

}  // namespace drovan
