/*
 * Checks a configuration against the catalogue's lists and renders it for the log.
 */
#include "VAD/LocalVqe/LocalVqeConfig.h"

#include <algorithm>

#include "Shared/Config/ConfigField.h"
#include "VAD/LocalVqe/LocalVqeError.h"

namespace drovan {

void LocalVqeConfig::validate() const {
  // The allowed values come from the catalogue list, but the message spells them out, so both must
  // change together. The bad value is printed as its number, since it matches no listed variant.
  if (std::find(allLocalVqeVariants.begin(), allLocalVqeVariants.end(), variant) ==
      allLocalVqeVariants.end()) {
    throw LocalVqeError::modelLoadingFailed(configfield::invalid(
        "variant", "must be v1.3 or v1.2", std::to_string(static_cast<int>(variant))));
  }
  if (std::find(allLocalVqeChunks.begin(), allLocalVqeChunks.end(), chunk) ==
      allLocalVqeChunks.end()) {
    throw LocalVqeError::modelLoadingFailed(configfield::invalid(
        "chunk", "must be 16ms or 256ms", std::to_string(static_cast<int>(chunk))));
  }
}

std::string LocalVqeConfig::description() const {
  return "variant=" + rawValue(variant) + " chunk=" + rawValue(chunk) +
         " computeUnits=" + coreml::computeUnitsName(computeUnits);
}

}  // namespace drovan
