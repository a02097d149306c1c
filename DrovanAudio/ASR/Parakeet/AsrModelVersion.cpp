/*
 * Maps a model version to its blank id, network dimensions and repository, without any state.
 */
#include "ASR/Parakeet/AsrModelVersion.h"

namespace drovan {

// loadLocal requires a vocabulary entry for every id below this value: 0 to 1023 for v2.
int AsrModelVersions::blankId(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
      return 1024;
    case AsrModelVersion::tdtJa:
      return 3072;
    // Covers the same versions that isV3Family accepts.
    default:
      return 8192;
  }
}

int AsrModelVersions::decoderLayers(AsrModelVersion v) {
  return v == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int AsrModelVersions::encoderHiddenSize(AsrModelVersion v) {
  return v == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

// Defined by exclusion, so a newly added version belongs to the family until it is named here.
bool AsrModelVersions::isV3Family(AsrModelVersion v) {
  return v != AsrModelVersion::v2 && v != AsrModelVersion::tdtCtc110m &&
         v != AsrModelVersion::tdtJa;
}

Repo AsrModelVersions::repo(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2:
      return Repo::parakeetV2;
    case AsrModelVersion::v3:
      return Repo::parakeetV3;
    case AsrModelVersion::covel:
      return Repo::parakeetCovel;
    case AsrModelVersion::vantra:
      return Repo::parakeetVantra;
    case AsrModelVersion::veltis2:
      return Repo::veltis2;
    case AsrModelVersion::veltis25:
      return Repo::veltis25;
    case AsrModelVersion::tolvek3:
      return Repo::tolvek3;
    case AsrModelVersion::tolvek3Clean:
      return Repo::tolvek3Clean;
    case AsrModelVersion::tdtCtc110m:
      return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa:
      return Repo::parakeetJa;
  }
  // Reached only by a value outside the enumerators, since each of those has its own case above.
  return Repo::parakeetV3;
}

}  // namespace drovan
