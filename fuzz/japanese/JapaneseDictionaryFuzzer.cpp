// Fuzzes the MeCab dictionary reader and the lattice over it. An input is two little-endian
// u32 lengths, the "sys.dic" and "unk.dic" bytes of those lengths, then the text to tokenize.
// The lexicons are checked as downloaded assets, loaded beside a fixed "char.bin" and a 4×4
// "matrix.bin" (their context counts set to match, so that loading reaches the double array),
// and searched along the text; "char.bin" and "matrix.bin" checks also run on the raw input.
// Build and run as described in ../CMakeLists.txt, with -max_len=16384 (the seeds are 4.5 KB).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "TTS/Japanese/JapaneseMecabDictionary.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/TemporaryDirectory.h"

namespace {

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), std::streamsize(bytes.size()));
}

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

std::uint32_t u32At(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[offset + std::size_t(i)]);
  return value;
}

struct Folder {
  Folder() {
    // Eight categories; kana and ASCII letters group, everything else is DEFAULT.
    std::string chars;
    putU32(chars, 8);
    for (const char* name :
         {"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA"}) {
      std::string padded = name;
      padded.resize(32, '\0');
      chars += padded;
    }
    for (std::uint32_t c = 0; c < 0xFFFF; ++c) {
      std::uint32_t word = 1;
      if (c >= 0x3041 && c <= 0x309F) word = 1u << 6 | 6u << 18 | 2u << 26 | 1u << 30;
      if (c >= 0x30A1 && c <= 0x30FF) word = 1u << 7 | 7u << 18 | 2u << 26 | 3u << 30;
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') word = 1u << 5 | 5u << 18 | 3u << 30;
      if (c >= 0x4E00 && c <= 0x9FFF) word = 1u << 2 | 2u << 18 | 2u << 26;
      putU32(chars, word);
    }
    writeFile(folder.path() / "char.bin", chars);
    std::string matrix("\x04\x00\x04\x00", 4);
    for (int i = 0; i < 16; ++i) matrix += std::string{char(i * 7), char(i % 3 == 0 ? 0xFF : 0)};
    writeFile(folder.path() / "matrix.bin", matrix);
  }
  foundation::TemporaryDirectory folder;
};

std::span<const std::uint8_t> span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

template <typename Check>
void refusedOrAccepted(Check&& check) {
  try {
    check();
  } catch (const drovan::KokoroAneError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 8) return 0;
  std::string_view rest = input.substr(8);
  const std::size_t sysLength = std::min<std::size_t>(u32At(input, 0), rest.size());
  std::string sys(rest.substr(0, sysLength));
  rest.remove_prefix(sysLength);
  const std::size_t unkLength = std::min<std::size_t>(u32At(input, 4), rest.size());
  std::string unk(rest.substr(0, unkLength));
  const std::string_view text = rest.substr(unkLength);

  refusedOrAccepted(
      [&] { drovan::JapaneseMecabDictionary::validateDictionaryHeader(span(sys), "sys.dic"); });
  refusedOrAccepted([&] { drovan::JapaneseMecabDictionary::validateCharDefinitions(span(text)); });
  refusedOrAccepted([&] { drovan::JapaneseMecabDictionary::validateConnectionMatrix(span(text)); });

  for (std::string* lexicon : {&sys, &unk}) {
    if (lexicon->size() >= 24) {
      for (std::size_t offset : {16u, 20u})
        lexicon->replace(offset, 4, std::string("\x04\0\0\0", 4));
    }
  }
  const auto& folder = fixture.folder.path();
  writeFile(folder / "sys.dic", sys);
  writeFile(folder / "unk.dic", unk);
  try {
    auto dictionary = std::make_shared<const drovan::JapaneseMecabDictionary>(folder);
    const drovan::JapaneseTokenizer tokenizer(dictionary);
    // A reused workspace must give what fresh memory gives.
    static drovan::JapaneseTokenizer::Workspace workspace;
    const auto words = tokenizer.tokenize(text, workspace);
    if (words != tokenizer.tokenize(text)) __builtin_trap();
    for (const auto& entry : dictionary->system().lookup(text, 0)) {
      (void)dictionary->system().feature(entry.featureOffset);
    }
    (void)dictionary->unknown().exactLookup(text);
  } catch (const drovan::KokoroAneError&) {
  }
  return 0;
}
