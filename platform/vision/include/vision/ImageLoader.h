#pragma once

#include <optional>
#include <string>

#include "vision/CGImage.h"

namespace vision {

// Loads an image file of any format the image library knows (PNG, JPEG, TIFF, BMP, GIF,
// WebP, PNM). Transparent pixels are laid over white, as an image shows on screen.
// Nothing when the file is missing, unreadable or not an image.
class ImageLoader {
 public:
  virtual ~ImageLoader() = default;
  virtual std::optional<CGImage> load(const std::string& path);
};

}  // namespace vision
