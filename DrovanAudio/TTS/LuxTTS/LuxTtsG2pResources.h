#pragma once

#include <string_view>

#include "foundation/Bundle.h"

namespace drovan {

// Where the English phonemizer's data ships: the folder "DrovanAudio_LuxTtsG2pResources.bundle"
// installed beside the running program. The environment variable
// DROVANAUDIO_LUXTTS_G2P_BUNDLE, when set and not empty, names the folder to use instead
// (tests, and installs that keep data apart from programs).
struct LuxTtsG2pResources {
  static constexpr std::string_view bundleName = "DrovanAudio_LuxTtsG2pResources.bundle";
  static constexpr const char* bundleOverrideVariable = "DROVANAUDIO_LUXTTS_G2P_BUNDLE";

  static constexpr std::string_view lexiconName = "luxtts_en_us_lexicon.tsv";
  static constexpr std::string_view lexiconExtension = "zz";
  static constexpr std::string_view auxName = "luxtts_en_us_g2p_aux";
  static constexpr std::string_view auxExtension = "json";

  // The bundle folder. Throws LuxTtsError::tokenizerFailed "G2P resource bundle not found: "
  // and the folder when it is not there, foundation::FileError when the program's own path
  // cannot be read.
  static foundation::Bundle bundle();
};

}  // namespace drovan
