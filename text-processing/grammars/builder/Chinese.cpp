#include "Languages.h"

namespace textproc::grammars {

LanguageGrammars buildChinese(const Tables&) {
  LanguageGrammars g;
  g.classify = unspacedSentence(nothing());
  g.verbalize = verbalizer(nothing());

  return g;
}

}  // namespace textproc::grammars
