/*
 * Turns test values into byte strings that follow the safetensors layout or a tokenizer JSON
 * layout. The Tensor factories fix the dtype and copy the values to raw bytes; a shared header
 * builder then assigns the offsets, and rawSafetensors puts the length prefix in front. The
 * in-memory writer and the zero-filled writer differ only in where the sizes come from, so both
 * describe a tensor list in the same way. The multilingual builders fill such files with a
 * repeating number pattern.
 */
#include "ChatterboxTestFiles.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "accelerate/Half.h"
#include "foundation/FileManager.h"

namespace chatterboxtest {

// Copies the values as they lie in memory, so the result is little-endian only on a little-endian
// host. The empty case skips memcpy, because an empty vector may hand it a null pointer.
template <class T>
static std::string rawBytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

Tensor Tensor::f32(std::string name, std::vector<std::int64_t> shape,
                   const std::vector<float>& values) {
  return {std::move(name), "F32", std::move(shape), rawBytes(values)};
}

// Halves the storage but keeps the element count, so 1024 values give 2048 bytes. The caller must
// pass as many values as the shape describes, since nothing here compares the two.
Tensor Tensor::f16(std::string name, std::vector<std::int64_t> shape,
                   const std::vector<float>& values) {
  std::vector<std::uint16_t> halves(values.size());
  accelerate::convertFloatToHalf(values.data(), halves.data(), values.size());
  return {std::move(name), "F16", std::move(shape), rawBytes(halves)};
}

Tensor Tensor::i32(std::string name, std::vector<std::int64_t> shape,
                   const std::vector<std::int32_t>& values) {
  return {std::move(name), "I32", std::move(shape), rawBytes(values)};
}

std::string rawSafetensors(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  // Writes the lowest byte first on any host. A header of 300 bytes gives 44, 1 and then six
  // zeros, as 300 = 1 * 256 + 44.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out + header + data;
}

// The header of tensors laid back to back, `sizes[i]` bytes for tensor i.
static std::string safetensorsHeader(const std::vector<Tensor>& tensors,
                                     const std::vector<std::size_t>& sizes) {
  // The ordered type keeps insertion order, so entries follow the tensor list. Names must be
  // unique: a repeated name would replace the earlier entry while both still take up data space.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::size_t end = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto begin = end;
    // Offsets count from the start of the data, not of the file, and the end is exclusive: sizes 8
    // and 12 give [0, 8] and [8, 20].
    end += sizes[i];
    const auto& t = tensors[i];
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {begin, end}}};
  }
  return header.dump();
}

std::string safetensors(const std::vector<Tensor>& tensors) {
  std::vector<std::size_t> sizes;
  std::string data;
  for (const auto& t : tensors) {
    sizes.push_back(t.bytes.size());
    data += t.bytes;
  }
  return rawSafetensors(safetensorsHeader(tensors, sizes), data);
}

void writeZeroSafetensors(const std::filesystem::path& path, const std::vector<Tensor>& tensors) {
  std::vector<std::size_t> sizes;
  std::uintmax_t dataSize = 0;
  for (const auto& t : tensors) {
    std::size_t size = t.dtype == "F16" ? 2 : 4;
    // An F16 tensor of shape [3, 1024] comes to 2 * 3 * 1024 = 6144 bytes; an empty shape counts
    // as one value.
    for (auto d : t.shape) size *= static_cast<std::size_t>(d);
    sizes.push_back(size);
    dataSize += size;
  }
  const auto head = rawSafetensors(safetensorsHeader(tensors, sizes), "");
  writeFile(path, head);
  // The file must already exist to be resized, so the header is written first. The bytes added by
  // growing it read as zeros.
  std::filesystem::resize_file(path, head.size() + dataSize);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  foundation::FileManager::createDirectory(path.parent_path(), true);
  foundation::FileManager::writeFile(path, bytes);
}

std::vector<float> pattern(std::size_t count, float scale) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast to int comes before the subtraction, which would wrap around in an unsigned type.
    // Values run from -48 to 48 times the scale; as 1024 is not a multiple of 97, row 1 of a
    // 1024-wide table starts at 54 - 48 = 6 instead of -48.
    values[i] = static_cast<float>(static_cast<int>(i % 97) - 48) * scale;
  }
  return values;
}

std::string multilingualTables() {
  const auto table = [](const std::string& name, std::int64_t rows) {
    return Tensor::f16(name, {rows, 1024}, pattern(static_cast<std::size_t>(rows) * 1024));
  };
  return safetensors({table("text_emb", 2454), table("speech_emb", 8194),
                      table("text_pos_emb", 256), table("speech_pos_emb", 1024)});
}

// Two feature rows of 80 go with one prompt token, hence 160 values per token. The default of 4
// tokens gives ids 3, 10, 17, 24 and 8 feature rows.
std::string multilingualVoice(std::int64_t condRows, std::int64_t promptTokens) {
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(promptTokens));
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int32_t>(i * 7 + 3);
  return safetensors({Tensor::f32("t3_cond_emb", {1, condRows, 1024},
                                  pattern(static_cast<std::size_t>(condRows) * 1024)),
                      Tensor::f32("prompt_feat", {1, 2 * promptTokens, 80},
                                  pattern(static_cast<std::size_t>(promptTokens) * 160)),
                      Tensor::i32("prompt_token", {1, promptTokens}, tokens),
                      Tensor::f32("embedding", {1, 192}, pattern(192))});
}

std::string tokenizerJson(const std::vector<std::pair<std::string, int>>& vocab,
                          const std::vector<std::string>& merges,
                          const std::vector<std::pair<std::string, int>>& added) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  // A token listed twice keeps its last id here, whereas the added tokens below form an array that
  // keeps duplicates.
  for (const auto& [token, id] : vocab) v[token] = id;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& [content, id] : added) a.push_back({{"id", id}, {"content", content}});
  nlohmann::ordered_json root = {{"version", "1.0"},
                                 {"added_tokens", a},
                                 {"model", {{"type", "BPE"}, {"vocab", v}, {"merges", merges}}}};
  return root.dump();
}

}  // namespace chatterboxtest
