#pragma once

#include "TTS/Text/PronunciationLexicon.h"

namespace drovan {

// Kokoro's name for the lexicon its French and Spanish front ends share.
using KokoroAneLexicon = PronunciationLexicon;

}  // namespace drovan
