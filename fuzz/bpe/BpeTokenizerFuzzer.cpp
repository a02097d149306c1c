// Fuzzes the BPE tokenizer's reader and encoder. An input is the "tokenizer.json" bytes, then
// a NUL, then the text to encode (with and without a leading word boundary). The file is
// written into a temporary folder, as the loader reads only files. Build and run as described
// in ../CMakeLists.txt.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "ASR/CustomVocabulary/BpeTokenizer.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static foundation::TemporaryDirectory folder;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view json = bytes.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? "" : bytes.substr(nul + 1);
  {
    std::ofstream out(folder.path() / "tokenizer.json", std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
  }
  try {
    const auto tokenizer = drovan::BpeTokenizer::load(folder.path());
    (void)tokenizer->encode(std::string(text), false, true);
    (void)tokenizer->encode(std::string(text), false, false);
  } catch (const platform::Error&) {
  }
  return 0;
}
