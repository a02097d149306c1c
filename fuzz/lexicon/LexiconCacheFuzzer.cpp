// Fuzzes the pronunciation lexicon reader: the input is a lexicon cache file, loaded into a
// fresh LexiconAssetCache with a fixed token set, then its tables are read back. The file is
// written into a temporary folder, as the cache reads only files. Build and run as described
// in ../CMakeLists.txt.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_set>

#include "TTS/G2P/LexiconAssetCache.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static foundation::TemporaryDirectory folder;
  static const std::unordered_set<std::string> tokens = {"h", "\xc9\x99", "l", "o\xca\x8a", "k"};
  {
    std::ofstream out(folder.path() / "us_lexicon_cache.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  drovan::LexiconAssetCache cache;
  try {
    cache.ensureLoaded(folder.path(), tokens, "us_lexicon_cache.json");
  } catch (const platform::Error&) {
  }
  const auto tables = cache.lexicons();
  std::size_t count = 0;
  for (const auto& [word, phonemes] : tables.word) count += phonemes.size();
  for (const auto& [word, phonemes] : tables.caseSensitive) count += phonemes.size();
  (void)count;
  return 0;
}
