// Fuzzes the safetensors header reader and the voice-snapshot reader over it. Any input must
// end in a result or a LoadError; every tensor returned must lie inside the input after the
// header. Build and run as described in ../CMakeLists.txt (corpus pockettts/corpus).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Loader = drovan::PocketTtsConstantsLoader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto tensors = Loader::parseSafetensors(bytes, "fuzz");
    // Parsing succeeded, so the 8-byte length field is there and the header fits.
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | data[i];
    const std::uint64_t headerEnd = 8 + n;
    for (const auto& [name, tensor] : tensors) {
      if (tensor.byteCount < 0 || static_cast<std::uint64_t>(tensor.byteOffset) < headerEnd ||
          static_cast<std::uint64_t>(tensor.byteOffset + tensor.byteCount) > size) {
        std::abort();
      }
    }
  } catch (const Loader::LoadError&) {
  }
  try {
    const auto snapshot = Loader::parseVoiceSnapshot(bytes, "fuzz");
    if (snapshot.layers.empty()) std::abort();
  } catch (const Loader::LoadError&) {
  }
  return 0;
}
