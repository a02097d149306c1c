#pragma once

#include <string>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The Parakeet transducer versions the offline recognizer can run.
enum class AsrModelVersion {
  v2,
  v3,
  covel,
  vantra,
  veltis2,
  veltis25,
  tolvek3,
  tolvek3Clean,
  tdtCtc110m,
  tdtJa
};

struct AsrModelVersions {
  static int blankId(AsrModelVersion v);
  static int decoderLayers(AsrModelVersion v);
  static int encoderHiddenSize(AsrModelVersion v);
  static bool hasFusedEncoder(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m; }
  static bool isV3Family(AsrModelVersion v);
  static Repo repo(AsrModelVersion v);
  // The version's local folder name (its repository's folder name).
  static std::string folderName(AsrModelVersion v) { return repo(v).folderName(); }
};

}  // namespace drovan
