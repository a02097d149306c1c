/*
 * Settles on the phonemizer's data folder and checks that it exists before handing it out, so a
 * wrong install fails here with the path in the message; an override variable set to nothing
 * counts as unset.
 */
#include "TTS/LuxTTS/LuxTtsG2pResources.h"

#include <cstdlib>
#include <filesystem>

#include "TTS/LuxTTS/LuxTtsError.h"

namespace drovan {

foundation::Bundle LuxTtsG2pResources::bundle() {
  const char* override = std::getenv(bundleOverrideVariable);
  foundation::Bundle bundle(override && *override
                                ? std::filesystem::path(override)
                                : foundation::Bundle::executableDirectory() / bundleName);
  if (!bundle.exists())
    throw LuxTtsError::tokenizerFailed("G2P resource bundle not found: " +
                                       bundle.bundlePath().string());
  return bundle;
}

}  // namespace drovan
