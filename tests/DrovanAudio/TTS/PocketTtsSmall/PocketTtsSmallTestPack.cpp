/*
 * Writes the constants of a tiny voice pack: two JSON descriptions, raw float tables, a tokenizer
 * and a voice in safetensors form. The JSON builders start from a complete default and apply the
 * caller's changes, and writeConstants puts such texts on disk next to the binary files. The
 * default sizes agree with the inputs of the test models, so a change on one side has to be made
 * on the other.
 */
#include "PocketTtsSmallTestPack.h"

#include <cstring>

#include "../PocketTTS/PocketTtsTestFiles.h"
#include "foundation/FileManager.h"

namespace smalltest {
namespace {

using foundation::FileManager;

// Applies changes in order, so a later duplicate wins: a known key is replaced in place, a new one
// is appended, and one without a value is left out of the JSON. Values are raw JSON, so strings
// bring their own quotes.
std::string object(std::vector<Entry> entries, const std::vector<Entry>& changes) {
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = value;
        found = true;
      }
    }
    if (!found) entries.emplace_back(key, value);
  }
  std::string json = "{";
  for (const auto& [key, value] : entries) {
    if (!value) continue;
    // Looks at what has been written rather than at an index, so an omitted first entry leaves no
    // leading comma.
    if (json.size() > 1) json += ",";
    json += "\"" + key + "\":" + *value;
  }
  return json + "}";
}

// Makes one safetensors header entry. Offsets are bytes into the data section, end exclusive: a
// [1, 5, 4] F32 tensor at the start has 0 and 5 · 4 · 4 = 80.
std::string tensor(const std::string& dtype, const std::vector<std::int64_t>& shape,
                   std::size_t begin, std::size_t end) {
  std::string text = "{\"dtype\":\"" + dtype + "\",\"shape\":[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i ? "," : "") + std::to_string(shape[i]);
  }
  return text + "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

}  // namespace

std::string archJson(const std::vector<Entry>& changes) {
  return object({{"model_id", "\"tiny\""},
                 {"d_model", "4"},
                 {"num_layers", "2"},
                 {"num_heads", "1"},
                 {"num_kv_heads", "1"},
                 {"head_dim", "2"},
                 {"attn_dim", "2"},
                 {"kv_dim", "2"},
                 {"ff_dim", "8"},
                 {"z_dim", "3"},
                 {"ldim", "3"},
                 {"flow_type", "\"lsd\""},
                 {"rope_max_period", "10000.5"},
                 {"eos_threshold", "-4.0"},
                 {"temperature", "0.7"},
                 {"min_frames_before_eos", "2"},
                 {"text_vocab", "6"},
                 {"insert_bos_before_voice", "false"},
                 {"sample_rate", "24000"},
                 {"frame_size", "8"},
                 {"upsample_stride", "4"},
                 {"mimi_decoder_dim", "4"},
                 {"mimi_decoder_layers", "1"},
                 {"mimi_decoder_heads", "1"},
                 {"mimi_decoder_head_dim", "4"},
                 {"mimi_decoder_context", "8"}},
                changes);
}

std::string stateJson(const std::vector<Entry>& changes) {
  return object({{"functions", "[\"prefill\",\"generate\",\"generate_decode\"]"},
                 {"kv_cache_len", "16"},
                 {"cond_prefill_t_max", "4"},
                 {"mimi_phases", "4"},
                 {"mimi_capacity", "4"},
                 {"mimi_tokens_per_frame", "2"},
                 {"mimi_conv_io", "{\"conv_b\":[1,2],\"conv_a\":[1,3]}"},
                 {"mimi_state", "{\"mimi_kv\":[1,4]}"}},
                changes);
}

std::string floatBytes(const std::vector<float>& values) { return pockettest::floatBytes(values); }

// Layer i gets a [2, 1, n, 1, 2] cache, keys of i + 1 and then values of −(i + 1), followed by an
// I64 offset holding n. For {3, 3}, layer 0 has 12 floats at bytes 0 to 48 and its offset at 48 to
// 56; layer 1 starts at 56. withoutOffset leaves out the offset of that one layer.
std::string kvVoice(const std::vector<std::int64_t>& lengths, std::optional<int> withoutOffset) {
  std::vector<pockettest::Member> members;
  std::string data;
  for (int i = 0; i < static_cast<int>(lengths.size()); ++i) {
    const std::int64_t n = lengths[static_cast<std::size_t>(i)];
    const auto half = static_cast<std::size_t>(n * 2);
    const std::string layer = std::to_string(i);
    const auto begin = data.size();
    data += floatBytes(std::vector<float>(half, static_cast<float>(i + 1)));
    data += floatBytes(std::vector<float>(half, -static_cast<float>(i + 1)));
    members.push_back({"transformer.layers." + layer + ".self_attn/cache",
                       tensor("F32", {2, 1, n, 1, 2}, begin, data.size())});
    if (withoutOffset == i) continue;
    const auto offsetBegin = data.size();
    std::int64_t offset = n;
    data += std::string(reinterpret_cast<const char*>(&offset), 8);
    members.push_back({"transformer.layers." + layer + ".self_attn/offset",
                       tensor("I64", {1}, offsetBegin, data.size())});
  }
  return pockettest::safetensors(members, data);
}

std::string conditioningVoice(std::int64_t rows, const std::string& name) {
  std::vector<float> values;
  for (std::int64_t r = 0; r < rows; ++r) values.insert(values.end(), 4, static_cast<float>(r + 1));
  const auto data = floatBytes(values);
  return pockettest::safetensors({{name, tensor("F32", {1, rows, 4}, 0, data.size())}}, data);
}

// Overwrites its own files and leaves others in the folder alone, so a repeated call restores a
// damaged pack but does not remove added voices.
void writeConstants(const std::filesystem::path& pack, const std::string& arch,
                    const std::string& state) {
  const auto bin = pack / "constants_bin";
  FileManager::createDirectory(bin, true);
  FileManager::writeFile(pack / "arch.json", arch);
  FileManager::writeFile(pack / "pocket_state.json", state);
  // Three values, as ldim says. The first, 0.5, is the logit of step 0 in packs built with
  // eosFromSequence.
  FileManager::writeFile(bin / "bos_emb.bin", floatBytes({0.5f, 1.0f, 1.5f}));
  std::vector<float> table;
  // Six rows for text_vocab and four columns for d_model; row r is filled with r.
  for (int r = 0; r < 6; ++r) table.insert(table.end(), 4, static_cast<float>(r));
  FileManager::writeFile(bin / "text_embed_table.bin", floatBytes(table));
  FileManager::writeFile(bin / "tokenizer.model", pockettest::tinyTokenizerModel());
  FileManager::writeFile(bin / "alba.safetensors", kvVoice({3, 3}));
}

}  // namespace smalltest
