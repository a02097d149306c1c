#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Compact pack folders for tests: descriptor texts with chosen values, the constants files
// and voices, and (see the model writers) the Core ML bundles.
namespace smalltest {

// One "key": value line of a descriptor; a value of nullopt drops the key.
using Entry = std::pair<std::string, std::optional<std::string>>;

// The tiny pack's dimensions: d_model 4, 2 layers, 1 key/value head of width 2, latent
// width 3, frames of 8 samples, 6 text rows; a cache of 16 positions, prefill blocks of 4,
// Mimi capacity 4 at 2 tokens per frame (phases 4).
std::string archJson(const std::vector<Entry>& changes = {});
std::string stateJson(const std::vector<Entry>& changes = {});

// Float32 bytes, little-endian.
std::string floatBytes(const std::vector<float>& values);

// A key/value voice snapshot in the tiny pack's shape, one layer per length: layer i holds
// lengths[i] positions, its keys all (i + 1) and its values all −(i + 1). The layer
// `withoutOffset` lacks its offset tensor.
std::string kvVoice(const std::vector<std::int64_t>& lengths,
                    std::optional<int> withoutOffset = std::nullopt);
// A conditioning voice: one tensor `name` of shape [1, rows, 4], row r holding r + 1.
std::string conditioningVoice(std::int64_t rows, const std::string& name = "emb");

// arch.json, pocket_state.json and constants_bin (bos_emb.bin 0.5, 1, 1.5; text rows r = r;
// tokenizer.model) plus the snapshot voice "alba" of 3 positions.
void writeConstants(const std::filesystem::path& pack, const std::string& arch = archJson(),
                    const std::string& state = stateJson());

}  // namespace smalltest
