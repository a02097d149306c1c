#pragma once

#include <memory>

#include "coreml/MLModel.h"

namespace drovan {

// One fixed-length function of a multi-function encoder.
struct EncoderLadderFunction {
  double seconds = 0;
  int melFrames = 0;
  std::shared_ptr<coreml::MLModel> model;
};

}  // namespace drovan
