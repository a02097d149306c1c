/*
 * Turns a language into the names of its grammar files, fetches those grammars from a store and
 * hands them with the text to the driver, which does the normalizing. Both the plain and the
 * marked entry points go through the same lookup, so they agree on when a language is unavailable.
 * Overloads without a store use the builtin one, and the per-language namespaces are thin wrappers
 * over those.
 */
#include "fst/mod.h"

#include "fst/GrammarStore.h"
#include "fst/driver.h"

namespace textproc::fst {
namespace {

// An empty postprocess name means the language has no such step, so it is not looked up and does
// not count as missing. German needs two grammars carried, English three.
bool carries_all(const GrammarStore& store, const GrammarSet& set) {
  return store.carries(set.classify) && store.carries(set.verbalize) &&
         (set.postprocess.empty() || store.carries(set.postprocess));
}

}  // namespace

// Asks only whether the store carries the names; no grammar is requested here, so true does not
// show that they decode.
bool grammars_available(Language language) {
  return carries_all(GrammarStore::builtin(), grammar_set(language));
}

// The whole code must match, so "EN" and "en-US" both give nothing.
std::optional<Language> language_from_code(std::string_view code) {
  if (code == "en") return Language::en;
  if (code == "zh") return Language::zh;
  if (code == "ja") return Language::ja;
  if (code == "fr") return Language::fr;
  if (code == "es") return Language::es;
  if (code == "de") return Language::de;
  if (code == "hi") return Language::hi;
  return std::nullopt;
}

// The sets are function-local statics whose views point at string literals, so the returned
// reference and its views stay valid for later callers. Japanese and Chinese have an empty
// separator, the others a single space.
const GrammarSet& grammar_set(Language language) {
  static const GrammarSet kEn{"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst", " "};
  static const GrammarSet kDe{"de_classify.fst", "de_verbalize.fst", "", " "};
  static const GrammarSet kEs{"es_classify.fst", "es_verbalize.fst", "", " "};
  static const GrammarSet kFr{"fr_classify.fst", "fr_verbalize.fst", "", " "};
  static const GrammarSet kHi{"hi_classify.fst", "hi_verbalize.fst", "hi_postprocess.fst", " "};
  static const GrammarSet kJa{"ja_classify.fst", "ja_verbalize.fst", "", ""};
  static const GrammarSet kZh{"zh_classify.fst", "zh_verbalize.fst", "", ""};
  switch (language) {
    case Language::en:
      return kEn;
    case Language::de:
      return kDe;
    case Language::es:
      return kEs;
    case Language::fr:
      return kFr;
    case Language::hi:
      return kHi;
    case Language::ja:
      return kJa;
    case Language::zh:
      return kZh;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it gets the
  // English set.
  return kEn;
}

namespace {

// The language's grammars, requested in this order on every call so that the first call loads
// all of them; nothing when the store does not carry them all.
struct LoadedGrammars {
  std::shared_ptr<const WeightedGrammar> classifier, verbalizer, postprocessor;
  std::string_view separator;
};

// Checks that the whole set is carried before requesting any of it, so a language with a missing
// grammar gives nothing rather than a partial set.
std::optional<LoadedGrammars> grammars(const GrammarStore& store, Language language) {
  const GrammarSet& set = grammar_set(language);
  if (!carries_all(store, set)) return std::nullopt;
  LoadedGrammars loaded;
  loaded.classifier = store.get(set.classify);
  loaded.verbalizer = store.get(set.verbalize);
  // Left null for languages without this step; callers pass it on as a null raw pointer.
  if (!set.postprocess.empty()) loaded.postprocessor = store.get(set.postprocess);
  loaded.separator = set.separator;
  return loaded;
}

}  // namespace

std::optional<std::string> normalize(const GrammarStore& store, Language language,
                                     std::string_view text) {
  const auto g = grammars(store, language);
  if (!g) return std::nullopt;
  // The driver gets plain references and a raw pointer, while g keeps shared ownership of the
  // grammars until the call returns.
  return normalize_with_grammars(*g->classifier, *g->verbalizer, g->postprocessor.get(), text,
                                 g->separator);
}

std::optional<std::string> normalize(Language language, std::string_view text) {
  return normalize(GrammarStore::builtin(), language, text);
}

// Same lookup and same absent result as normalize; only the driver function differs, returning
// SpokenText instead of a plain string.
std::optional<SpokenText> normalize_marked(const GrammarStore& store, Language language,
                                           std::string_view text) {
  const auto g = grammars(store, language);
  if (!g) return std::nullopt;
  return normalize_with_grammars_marked(*g->classifier, *g->verbalizer, g->postprocessor.get(),
                                        text, g->separator);
}

std::optional<SpokenText> normalize_marked(Language language, std::string_view text) {
  return normalize_marked(GrammarStore::builtin(), language, text);
}

namespace en {
// Goes through the builtin store, so en::normalize gives nothing if any of the three English
// grammars is not carried there.
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::en, t); }
}  // namespace en
namespace de {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::de, t); }
}  // namespace de
namespace es {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::es, t); }
}  // namespace es
namespace fr {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::fr, t); }
}  // namespace fr
namespace hi {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::hi, t); }
}  // namespace hi
namespace ja {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::ja, t); }
}  // namespace ja
namespace zh {
std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::zh, t); }
}  // namespace zh

}  // namespace textproc::fst
