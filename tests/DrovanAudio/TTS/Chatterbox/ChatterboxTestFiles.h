#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Writers for the Chatterbox tests: byte-exact safetensors files and tokenizer JSON.
namespace chatterboxtest {

struct Tensor {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;  // the raw little-endian data

  static Tensor f32(std::string name, std::vector<std::int64_t> shape,
                    const std::vector<float>& values);
  static Tensor f16(std::string name, std::vector<std::int64_t> shape,
                    const std::vector<float>& values);
  static Tensor i32(std::string name, std::vector<std::int64_t> shape,
                    const std::vector<std::int32_t>& values);
};

// The 8-byte length, `header` as given, then `data`.
std::string rawSafetensors(const std::string& header, const std::string& data);
// A well-formed file holding the tensors back to back, in order.
std::string safetensors(const std::vector<Tensor>& tensors);
// The same file with every tensor zero-filled (their `bytes` unused; F16 takes 2 bytes a value,
// every other type 4), written as a header and a hole: tables of the published sizes cost no
// writes and no memory.
void writeZeroSafetensors(const std::filesystem::path& path, const std::vector<Tensor>& tensors);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// `count` floats that vary with the index, so a misplaced row shows.
std::vector<float> pattern(std::size_t count, float scale = 1.0f / 64);

// Multilingual tables of the published sizes (rows × 1 024, float16) and a voice with
// `condRows` conditioning rows and `promptTokens` prompt tokens.
std::string multilingualTables();
std::string multilingualVoice(std::int64_t condRows = 34, std::int64_t promptTokens = 4);

// A tokenizer file: the vocab given, merges as "a b" strings, the added tokens in order.
std::string tokenizerJson(const std::vector<std::pair<std::string, int>>& vocab,
                          const std::vector<std::string>& merges,
                          const std::vector<std::pair<std::string, int>>& added);

}  // namespace chatterboxtest
