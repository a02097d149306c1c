#include "Languages.h"

namespace textproc::grammars {

LanguageGrammars buildSpanish(const Tables&) {
  LanguageGrammars g;
  g.classify = spacedSentence(nothing(), nothing());
  g.verbalize = verbalizer(nothing());

  return g;
}

}  // namespace textproc::grammars
