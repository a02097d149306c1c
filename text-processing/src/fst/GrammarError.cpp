/*
 * Builds the errors raised for a grammar that cannot be loaded. The two factories choose the case,
 * which becomes the numeric code of the base error and selects its fixed description; the grammar
 * name and detail are stored separately.
 */
#include "fst/GrammarError.h"

#include <utility>

namespace textproc::fst {

namespace {
const char* description_of(GrammarError::Case c) {
  switch (c) {
    case GrammarError::Case::invalidGzip:
      return "bundled grammar is valid gzip";
    case GrammarError::Case::invalidOpenFst:
      return "bundled grammar is valid OpenFST binary";
  }
  // Reached only by a value outside the enumerators; every path must return a string.
  return "bundled grammar is valid OpenFST binary";
}
}  // namespace

GrammarError::GrammarError(Case c, std::string grammar, std::string detail)
    : platform::Error(errorDomain, static_cast<long>(c), description_of(c)),
      case_(c),
      grammar_(std::move(grammar)),
      detail_(std::move(detail)) {}

GrammarError GrammarError::invalidGzip(const std::string& grammar, const std::string& detail) {
  return GrammarError(Case::invalidGzip, grammar, detail);
}

GrammarError GrammarError::invalidOpenFst(const std::string& grammar, const std::string& detail) {
  return GrammarError(Case::invalidOpenFst, grammar, detail);
}

}  // namespace textproc::fst
