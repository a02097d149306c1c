#pragma once

#include <optional>
#include <string>

#include "Tagged.h"

namespace textproc::grammars {

struct LanguageGrammars {
  Fst classify;
  Fst verbalize;
  std::optional<Fst> postprocess;
};

// Each language reads its word tables from `tables` (rooted at the language's own folder).
LanguageGrammars buildEnglish(const Tables& tables);
LanguageGrammars buildGerman(const Tables& tables);
LanguageGrammars buildSpanish(const Tables& tables);
LanguageGrammars buildFrench(const Tables& tables);
LanguageGrammars buildHindi(const Tables& tables);
LanguageGrammars buildJapanese(const Tables& tables);
LanguageGrammars buildChinese(const Tables& tables);

}  // namespace textproc::grammars
