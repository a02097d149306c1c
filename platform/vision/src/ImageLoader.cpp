#include "vision/ImageLoader.h"

#include <leptonica/allheaders.h>
#include <sys/stat.h>

#include <mutex>

namespace vision {

std::optional<CGImage> ImageLoader::load(const std::string& path) {
  static std::once_flag quiet;
  // The image library reports failures on standard error; they are ours to report.
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  PIX* pix = pixRead(path.c_str());
  if (!pix) return std::nullopt;
  if (pixGetSpp(pix) == 4 || pixGetDepth(pix) == 32) {
    // Colour images can carry alpha; blend over white so transparent text stays legible.
    if (pixGetSpp(pix) == 4) {
      PIX* flat = pixAlphaBlendUniform(pix, 0xffffff00);
      if (flat) {
        pixDestroy(&pix);
        pix = flat;
      }
    }
  }
  CGImage image;
  image.width = static_cast<std::size_t>(pixGetWidth(pix));
  image.height = static_cast<std::size_t>(pixGetHeight(pix));
  if (image.width == 0 || image.height == 0) {
    pixDestroy(&pix);
    return std::nullopt;
  }
  image.pixels = std::shared_ptr<Pix>(pix, [](Pix* p) { pixDestroy(&p); });
  return image;
}

}  // namespace vision
