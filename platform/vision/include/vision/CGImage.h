#pragma once

#include <cstddef>
#include <memory>

struct Pix;

namespace vision {

// A decoded bitmap image.
struct CGImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::shared_ptr<Pix> pixels;  // may be empty for images made by tests
};

}  // namespace vision
