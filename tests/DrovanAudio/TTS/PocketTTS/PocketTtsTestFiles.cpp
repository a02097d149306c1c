/*
 * Builds a pack's binary files in memory and writes its constants folder. The member-list
 * safetensors overload joins a header and passes it to the one that adds the length prefix.
 * voiceSnapshot grows its member list and data buffer together, so each member's offsets match the
 * bytes just appended. The header JSON is not checked, so malformed headers pass through as given.
 */
#include "PocketTtsTestFiles.h"

#include <cstring>

#include "foundation/FileManager.h"

namespace pockettest {

using foundation::FileManager;

std::string safetensors(const std::string& headerJson, const std::string& data) {
  std::string bytes(8, '\0');
  std::uint64_t n = headerJson.size();
  // Lowest byte first whatever the host's order: a 300-byte header gives 2C 01 and then six zero
  // bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return bytes + headerJson + data;
}

std::string safetensors(const std::vector<Member>& members, const std::string& data) {
  std::string json = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) json += ",";
    // Names and values go in unescaped and in the given order, duplicates included; an empty list
    // gives {}.
    json += "\"" + members[i].name + "\":" + members[i].json;
  }
  return safetensors(json + "}", data);
}

std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  // Copies the floats in the host's byte order. The guard matters because an empty vector may
  // return a null data pointer.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::string voiceSnapshot(const std::vector<SnapshotLayer>& layers) {
  std::vector<Member> members;
  std::string data;
  for (const auto& layer : layers) {
    const std::string i = std::to_string(layer.index);
    const std::size_t values = static_cast<std::size_t>(2 * layer.seqLen * 16 * 64);
    // Taken before the append, since data_offsets is a [begin, end) range in the data buffer. A
    // first layer with seqLen 2 has 2 * 2 * 16 * 64 = 4096 floats, so its cache spans [0,16384]
    // and its offset [16384,16392].
    const auto begin = data.size();
    data += floatBytes(std::vector<float>(values, layer.fill));
    members.push_back({"transformer.layers." + i + ".self_attn/cache",
                       "{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(layer.seqLen) +
                           ",16,64],\"data_offsets\":[" + std::to_string(begin) + "," +
                           std::to_string(data.size()) + "]}"});
    const auto offsetBegin = data.size();
    for (int b = 0; b < 8; ++b) {
      // The unsigned cast keeps the bit pattern of a negative offset: -1 becomes eight FF bytes.
      data += static_cast<char>((static_cast<std::uint64_t>(layer.offset) >> (8 * b)) & 0xFF);
    }
    members.push_back({"transformer.layers." + i + ".self_attn/offset",
                       "{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
                           std::to_string(offsetBegin) + "," + std::to_string(data.size()) + "]}"});
  }
  members.push_back({"__metadata__", "{\"format\":\"pt\"}"});
  return safetensors(members, data);
}

std::string voiceSnapshot(int layers, std::int64_t seqLen, std::int64_t offset) {
  std::vector<SnapshotLayer> list;
  // Fills of 0, 0.25, 0.5 and so on make the layers distinguishable by value.
  for (int i = 0; i < layers; ++i)
    list.push_back({i, seqLen, offset, 0.25f * static_cast<float>(i)});
  return voiceSnapshot(list);
}

std::string tinyTokenizerModel() {
  return FileManager::readFile(std::filesystem::path(DROVAN_SOURCE_DIR) /
                               "tests/fixtures/tts/tiny-unigram.model");
}

void writeConstants(const std::filesystem::path& languageRoot, int tableRows, bool bosBeforeVoice) {
  const auto folder = languageRoot / "constants_bin";
  FileManager::createDirectory(folder, true);
  std::vector<float> bos(32);
  for (int i = 0; i < 32; ++i) bos[i] = static_cast<float>(i) * 0.5f;
  FileManager::writeFile(folder / "bos_emb.bin", floatBytes(bos));
  std::vector<float> table;
  for (int r = 0; r < tableRows; ++r) table.insert(table.end(), 1024, static_cast<float>(r));
  FileManager::writeFile(folder / "text_embed_table.bin", floatBytes(table));
  FileManager::writeFile(folder / "tokenizer.model", tinyTokenizerModel());
  if (bosBeforeVoice) {
    FileManager::writeFile(folder / "bos_before_voice.bin",
                           floatBytes(std::vector<float>(1024, -1.0f)));
  }
}

}  // namespace pockettest
