/*
 * Holds two sets of language codes with no code in common, each built on first call and then
 * shared by reference, iterating in sorted order.
 */
#include "TTS/Chatterbox/ChatterboxConstants.h"

namespace drovan::ChatterboxConstants {

const std::set<std::string>& supportedLanguages() {
  static const std::set<std::string> codes = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                              "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
  return codes;
}

const std::set<std::string>& unsupportedLanguages() {
  static const std::set<std::string> codes = {"he", "ja", "ko", "ru", "zh"};
  return codes;
}

}  // namespace drovan::ChatterboxConstants
