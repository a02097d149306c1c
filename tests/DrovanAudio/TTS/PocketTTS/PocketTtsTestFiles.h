#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Pack files for PocketTTS tests, built byte by byte.
namespace pockettest {

// One safetensors member: its header JSON written as given (so tests can write bad ones),
// and the bytes it adds to the data buffer.
struct Member {
  std::string name;
  std::string json;  // the member's value, e.g. {"dtype":"F32","shape":[1],"data_offsets":[0,4]}
};

// 8-byte little-endian header length, the header, then `data`.
std::string safetensors(const std::string& headerJson, const std::string& data = {});
std::string safetensors(const std::vector<Member>& members, const std::string& data = {});

struct SnapshotLayer {
  std::int64_t index;
  std::int64_t seqLen;
  std::int64_t offset;
  float fill;  // every cache value
};
// A voice snapshot with the given layers, each an F32 cache [2, 1, S, 16, 64] and an I64
// offset [1].
std::string voiceSnapshot(const std::vector<SnapshotLayer>& layers);
// Layers 0 … count-1, each of seqLen positions with offset `offset`.
std::string voiceSnapshot(int layers, std::int64_t seqLen, std::int64_t offset);

std::string floatBytes(const std::vector<float>& values);

// The tokenizer model the text front end's tests use.
std::string tinyTokenizerModel();

// A pack's "constants_bin" with bos_emb.bin, a text table of `tableRows` rows (row r holds
// r in every value), tokenizer.model and, when asked, bos_before_voice.bin.
void writeConstants(const std::filesystem::path& languageRoot, int tableRows = 4,
                    bool bosBeforeVoice = true);

}  // namespace pockettest
