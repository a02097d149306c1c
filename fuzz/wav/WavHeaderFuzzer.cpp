// Fuzzes the WAVE header reader: any bytes either give a header whose fields are consistent
// with the input or a refusal; nothing is read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "avf/WavHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto header = avf::WavHeader::parse(std::span(data, size));
    if (header) {
      // The data chunk starts inside what was read.
      if (header->dataOffset > size) std::abort();
      (void)header->declaredFrames();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
