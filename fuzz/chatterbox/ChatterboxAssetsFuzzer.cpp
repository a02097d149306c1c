// Fuzzes the safetensors reader and the grapheme tokenizer's loader. The first byte picks the
// reader: even bytes parse the rest as a safetensors file and read every tensor it lists as
// floats, integers and a table; odd bytes load the rest as tokenizer JSON, check its ids and
// encode a fixed text. Only the readers' own errors and the JSON parser's may come out.
// Build and run as described in ../CMakeLists.txt (corpus chatterbox/corpus).
#include <cstddef>
#include <cstdint>
#include <string>

#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxTokenizer.h"
#include "TTS/Chatterbox/SafetensorsFile.h"
#include "foundation/JsonError.h"

namespace {

template <class F>
void tolerated(F&& f) {
  try {
    f();
  } catch (const drovan::ChatterboxError&) {
  } catch (const foundation::JsonError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    tolerated([&] {
      const drovan::SafetensorsFile file(bytes, "fuzz.safetensors");
      for (const auto& item : file.entries()) {
        const std::string& name = item.first;
        tolerated([&] { file.floats(name); });
        tolerated([&] { file.int32s(name); });
        tolerated([&] { file.table(name); });
      }
    });
  } else {
    tolerated([&] {
      const auto tokenizer = drovan::ChatterboxTokenizer::fromJson(bytes);
      tolerated([&] { tokenizer->validateIds(2454); });
      tokenizer->encode(drovan::ChatterboxTokenizer::normalize("Hello [en] w\u00F6rld... ok"),
                        "en");
    });
  }
  return 0;
}
