#include "fst/mod.h"

namespace textproc::fst {
namespace {

// Whether the program carries this language's compiled grammars. None are carried yet: the
// engine that reads them (and the grammar data) is the seam's other side.
bool grammars_available(const GrammarSet&) { return false; }

}  // namespace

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

const GrammarSet& grammar_set(Language language) {
  static const GrammarSet kEn{"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst", " "};
  static const GrammarSet kDe{"de_classify.fst", "de_verbalize.fst", "", " "};
  static const GrammarSet kEs{"es_classify.fst", "es_verbalize.fst", "", " "};
  static const GrammarSet kFr{"fr_classify.fst", "fr_verbalize.fst", "", " "};
  static const GrammarSet kHi{"hi_classify.fst", "hi_verbalize.fst", "hi_postprocess.fst", " "};
  static const GrammarSet kJa{"ja_classify.fst", "ja_verbalize.fst", "", ""};
  static const GrammarSet kZh{"zh_classify.fst", "zh_verbalize.fst", "", ""};
  switch (language) {
    case Language::en: return kEn;
    case Language::de: return kDe;
    case Language::es: return kEs;
    case Language::fr: return kFr;
    case Language::hi: return kHi;
    case Language::ja: return kJa;
    case Language::zh: return kZh;
  }
  return kEn;
}

std::optional<std::string> normalize(Language language, std::string_view) {
  if (!grammars_available(grammar_set(language))) return std::nullopt;
  return std::nullopt;
}

namespace en { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::en, t); } }
namespace de { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::de, t); } }
namespace es { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::es, t); } }
namespace fr { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::fr, t); } }
namespace hi { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::hi, t); } }
namespace ja { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::ja, t); } }
namespace zh { std::optional<std::string> normalize(std::string_view t) { return fst::normalize(Language::zh, t); } }

}  // namespace textproc::fst
