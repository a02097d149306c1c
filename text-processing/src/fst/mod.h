#pragma once

#include <optional>
#include <string>
#include <string_view>

// Grammar-based written-to-spoken normalization, one set of weighted finite-state grammars
// per language (classify, verbalize and, for some languages, post-process).
namespace textproc::fst {

enum class Language { en, zh, ja, fr, es, de, hi };

// Exactly one of "en", "zh", "ja", "fr", "es", "de", "hi" (byte for byte, lower case).
std::optional<Language> language_from_code(std::string_view code);

struct GrammarSet {
  std::string_view classify;
  std::string_view verbalize;
  std::string_view postprocess;  // empty when the language has none
  std::string_view separator;
};
const GrammarSet& grammar_set(Language language);

// The language's normalization of the text; nothing while the program carries no grammars
// for that language (the grammar data and its transducer engine are built separately).
std::optional<std::string> normalize(Language language, std::string_view text);

namespace en { std::optional<std::string> normalize(std::string_view text); }
namespace de { std::optional<std::string> normalize(std::string_view text); }
namespace es { std::optional<std::string> normalize(std::string_view text); }
namespace fr { std::optional<std::string> normalize(std::string_view text); }
namespace hi { std::optional<std::string> normalize(std::string_view text); }
namespace ja { std::optional<std::string> normalize(std::string_view text); }
namespace zh { std::optional<std::string> normalize(std::string_view text); }

}  // namespace textproc::fst
