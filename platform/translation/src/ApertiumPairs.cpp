/*
 * Translates language codes into the names Apertium modes and Debian packages go by, using two
 * fixed tables. Codes are first brought to three letters, and both the mode names and the package
 * lookup start from that form. The tables are independent: a language such as "ja" yields mode
 * names although no package row mentions it. Matching is exact, so callers must pass lower-case
 * codes.
 */
#include "translation/ApertiumPairs.h"

#include <cstring>

namespace translation {
namespace {

// Two-letter codes are unique here but three-letter ones are not: "bs", "hr" and "sr" all map to
// "hbs".
struct Code {
  const char* two;
  const char* three;
};
// ISO 639-1 to the ISO 639-3 codes Apertium's pairs use.
constexpr Code kCodes[] = {
    {"af", "afr"}, {"an", "arg"}, {"be", "bel"}, {"bg", "bul"}, {"br", "bre"}, {"bs", "hbs"},
    {"ca", "cat"}, {"da", "dan"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"eu", "eus"},
    {"fr", "fra"}, {"gl", "glg"}, {"hi", "hin"}, {"hr", "hbs"}, {"id", "ind"}, {"is", "isl"},
    {"it", "ita"}, {"mk", "mkd"}, {"ms", "zlm"}, {"nb", "nob"}, {"nl", "nld"}, {"nn", "nno"},
    {"no", "nor"}, {"oc", "oci"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
    {"sc", "srd"}, {"sl", "slv"}, {"sr", "hbs"}, {"sv", "swe"}, {"uk", "ukr"}, {"ur", "urd"},
    {"ja", "jpn"}, {"zh", "zho"}, {"ko", "kor"}, {"de", "deu"},
};

// The direction comes from a and b, not from the package name: "apertium-eo-ca" translates from
// "cat" to "epo".
struct Pair {
  const char* package;
  const char* a;
  const char* b;
  bool bothWays;
};
// Translation pairs packaged by Debian 12; one-way pairs translate from a to b only.
constexpr Pair kPairs[] = {
    {"apertium-afr-nld", "afr", "nld", true},  {"apertium-arg-cat", "arg", "cat", true},
    {"apertium-bel-rus", "bel", "rus", true},  {"apertium-br-fr", "bre", "fra", false},
    {"apertium-cat-ita", "cat", "ita", true},  {"apertium-cat-srd", "cat", "srd", true},
    {"apertium-dan-nor", "dan", "nor", true},  {"apertium-en-gl", "eng", "glg", true},
    {"apertium-eng-cat", "eng", "cat", true},  {"apertium-eng-spa", "eng", "spa", true},
    {"apertium-eo-ca", "cat", "epo", false},   {"apertium-eo-en", "eng", "epo", false},
    {"apertium-eo-es", "spa", "epo", false},   {"apertium-eo-fr", "fra", "epo", false},
    {"apertium-es-gl", "spa", "glg", true},    {"apertium-es-pt", "spa", "por", true},
    {"apertium-es-ro", "spa", "ron", true},    {"apertium-eu-en", "eus", "eng", false},
    {"apertium-eu-es", "eus", "spa", false},   {"apertium-fr-es", "fra", "spa", true},
    {"apertium-fra-cat", "fra", "cat", true},  {"apertium-fra-frp", "fra", "frp", true},
    {"apertium-hbs-eng", "hbs", "eng", true},  {"apertium-hbs-mkd", "hbs", "mkd", true},
    {"apertium-hbs-slv", "hbs", "slv", true},  {"apertium-ind-zlm", "ind", "zlm", true},
    {"apertium-isl-eng", "isl", "eng", false}, {"apertium-isl-swe", "isl", "swe", true},
    {"apertium-mkd-bul", "mkd", "bul", true},  {"apertium-mkd-eng", "mkd", "eng", false},
    {"apertium-nno-nob", "nno", "nob", true},  {"apertium-oc-ca", "oci", "cat", true},
    {"apertium-oc-es", "oci", "spa", true},    {"apertium-oci-fra", "oci", "fra", true},
    {"apertium-pol-szl", "pol", "szl", true},  {"apertium-por-cat", "por", "cat", true},
    {"apertium-pt-gl", "por", "glg", true},    {"apertium-rus-ukr", "rus", "ukr", true},
    {"apertium-spa-arg", "spa", "arg", true},  {"apertium-spa-ast", "spa", "ast", false},
    {"apertium-spa-cat", "spa", "cat", true},  {"apertium-spa-ita", "spa", "ita", true},
    {"apertium-srd-ita", "srd", "ita", true},  {"apertium-swe-dan", "swe", "dan", true},
    {"apertium-swe-nor", "swe", "nor", true},  {"apertium-urd-hin", "urd", "hin", true},
};

// The first row wins, so "hbs" gives "bs". Null means the language has no two-letter code in the
// table, as with "frp".
const char* twoLetter(const std::string& three) {
  for (const auto& c : kCodes) {
    if (three == c.three) return c.two;
  }
  return nullptr;
}

}  // namespace

std::string apertiumLanguage(const std::string& languageCode) {
  // Three-letter codes pass through without a table check, so a non-empty result doesn't prove
  // that the language is listed.
  if (languageCode.size() == 3) return languageCode;
  for (const auto& c : kCodes) {
    if (languageCode == c.two) return c.three;
  }
  return {};
}

std::vector<std::string> apertiumModeCandidates(const std::string& sourceCode,
                                                const std::string& targetCode) {
  std::string s3 = apertiumLanguage(sourceCode), t3 = apertiumLanguage(targetCode);
  // One unknown language is enough to leave no candidates.
  if (s3.empty() || t3.empty()) return {};
  const char* s2 = twoLetter(s3);
  const char* t2 = twoLetter(t3);
  // For "en" and "es" the order is "eng-spa", "en-es", "eng-es", "en-spa". For "fra" and "frp",
  // which lacks a short code, it is "fra-frp", then "fr-frp".
  std::vector<std::string> names{s3 + "-" + t3};
  if (s2 && t2) names.push_back(std::string(s2) + "-" + t2);
  if (t2) names.push_back(s3 + "-" + t2);
  if (s2) names.push_back(std::string(s2) + "-" + t3);
  return names;
}

std::optional<std::string> debianPairPackage(const std::string& source3,
                                             const std::string& target3) {
  for (const auto& p : kPairs) {
    if (source3 == p.a && target3 == p.b) return std::string(p.package);
    // The reverse match counts only for two-way rows: "bre" to "fra" finds "apertium-br-fr", while
    // "fra" to "bre" finds nothing.
    if (p.bothWays && source3 == p.b && target3 == p.a) return std::string(p.package);
  }
  return std::nullopt;
}

}  // namespace translation
