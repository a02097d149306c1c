#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vision/CGImage.h"

namespace vision {

// Loads an image file of any format the image library knows (PNG, JPEG, TIFF, BMP, GIF,
// WebP, PNM). Transparent pixels are laid over white, as an image shows on screen.
// Nothing when the file is missing, unreadable or not an image, or when its header declares more
// than `kMaxPixels` pixels (checked before the image is decoded). The image library's own
// warnings and errors go to the log ("ImageLoader"), never to standard error.
class ImageLoader {
 public:
  static constexpr std::uint64_t kMaxPixels = 100'000'000;

  virtual ~ImageLoader() = default;
  virtual std::optional<CGImage> load(const std::string& path);
};

}  // namespace vision
