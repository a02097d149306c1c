#pragma once

// JSON forms of the custom-vocabulary values; included only by their sources, so the JSON
// library stays out of the public headers.

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"
#include "foundation/JsonValue.h"

namespace drovan::customvocabulary {

CustomVocabularyTerm decodeTerm(const foundation::JsonValue& value);
foundation::Json encodeTerm(const CustomVocabularyTerm& term);

}  // namespace drovan::customvocabulary
