#include "vision/ImageLoader.h"

#include <leptonica/allheaders.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "oslog/Logger.h"

namespace vision {

namespace {

const oslog::Logger& logger() {
  static const oslog::Logger log("com.parlune.lens", "ImageLoader");
  return log;
}

// Decodes a PNG through the library's simplified interface, which keeps its warnings and
// errors in the image record instead of printing them: they go to the log.
PIX* readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    logger().error(std::string("PNG not readable: ") + image.message);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> rgba(PNG_IMAGE_SIZE(image));
  const bool read = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr);
  if (image.warning_or_error != 0 && image.message[0] != '\0')
    logger().notice(std::string(read ? "PNG warning: " : "PNG not readable: ") + image.message);
  png_image_free(&image);
  if (!read) return nullptr;

  PIX* pix = pixCreate(static_cast<l_int32>(image.width), static_cast<l_int32>(image.height), 32);
  if (!pix) return nullptr;
  pixSetSpp(pix, 4);
  l_uint32* data = pixGetData(pix);
  const l_int32 wordsPerLine = pixGetWpl(pix);
  for (png_uint_32 y = 0; y < image.height; ++y) {
    const png_byte* row = rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    l_uint32* line = data + static_cast<std::size_t>(y) * wordsPerLine;
    for (png_uint_32 x = 0; x < image.width; ++x) {
      const png_byte* p = row + 4 * x;
      composeRGBAPixel(p[0], p[1], p[2], p[3], line + x);
    }
  }
  return pix;
}

}  // namespace

std::optional<CGImage> ImageLoader::load(const std::string& path) {
  static std::once_flag quiet;
  // The image library reports failures on standard error; they are ours to report.
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A small file may declare a huge image: its size is read from the header first, so that
  // no memory is spent on one above the limit.
  l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bitsPerSample, &samplesPerPixel,
                    nullptr) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    logger().error("Image of " + std::to_string(width) + " x " + std::to_string(height) +
                   " pixels refused: more than " + std::to_string(kMaxPixels));
    return std::nullopt;
  }
  PIX* pix = format == IFF_PNG ? readPng(path) : pixRead(path.c_str());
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
