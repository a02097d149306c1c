#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fst/driver.h"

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

class GrammarStore;

// The language's normalization of the text: never absent for a language whose grammars the
// program carries (text the grammars cannot handle comes back unchanged); nothing when the
// program does not carry that language's grammars. Throws GrammarError when a carried grammar
// does not decode.
std::optional<std::string> normalize(Language language, std::string_view text);
// The same over another set of grammars.
std::optional<std::string> normalize(const GrammarStore& store, Language language,
                                     std::string_view text);

// The same normalization with what wrote each byte of it (SpokenText): for the front ends that
// read the spoken text in process, beside the exported C functions, whose output is its text.
std::optional<SpokenText> normalize_marked(Language language, std::string_view text);
std::optional<SpokenText> normalize_marked(const GrammarStore& store, Language language,
                                           std::string_view text);

// Whether the program carries every grammar the language's front end uses.
bool grammars_available(Language language);

namespace en {
std::optional<std::string> normalize(std::string_view text);
}
namespace de {
std::optional<std::string> normalize(std::string_view text);
}
namespace es {
std::optional<std::string> normalize(std::string_view text);
}
namespace fr {
std::optional<std::string> normalize(std::string_view text);
}
namespace hi {
std::optional<std::string> normalize(std::string_view text);
}
namespace ja {
std::optional<std::string> normalize(std::string_view text);
}
namespace zh {
std::optional<std::string> normalize(std::string_view text);
}

}  // namespace textproc::fst
