#include "Languages.h"

namespace textproc::grammars {

LanguageGrammars buildHindi(const Tables&) {
  LanguageGrammars g;
  g.classify = spacedSentence(nothing(), nothing());
  g.verbalize = verbalizer(nothing());
  g.postprocess = passThroughWith(nothing());
  return g;
}

}  // namespace textproc::grammars
