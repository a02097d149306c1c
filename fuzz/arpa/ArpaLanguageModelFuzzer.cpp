// Fuzzes the ARPA language-model reader over bytes in memory, read in chunks of a size the
// input's first byte picks (so that lines cross chunk boundaries everywhere), and scores a few
// words with whatever loaded. Build and run as described in ../CMakeLists.txt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "platform/Error.h"

namespace {

class MemorySource : public drovan::ARPALanguageModel::ByteSource {
 public:
  MemorySource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::size_t read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size(), chunk_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  try {
    const auto model = drovan::ARPALanguageModel::load(source, "fuzz.arpa");
    for (const auto& [word, entry] : model.unigrams) {
      (void)model.score(word, std::nullopt);
      (void)model.score("unknown", word);
    }
  } catch (const platform::Error&) {
  }
  return 0;
}
