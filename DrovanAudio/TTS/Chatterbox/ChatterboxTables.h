#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace drovan {

// The embedding tables of the multilingual Chatterbox model, with the Nano model's tables and
// the conditioning record of one voice (the same record serves both models). Plain immutable
// values read from safetensors files; loading throws ChatterboxError::malformedAsset for any
// malformed or missing tensor, and passes file-system and JSON errors through.
struct ChatterboxTables {
  // A dense row-major matrix of floats: element (r, c) is values[r * cols + c].
  struct Table {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<float> values;

    std::span<const float> row(std::int64_t r) const {
      return {values.data() + r * cols, static_cast<std::size_t>(cols)};
    }
  };

  // One voice's conditioning: rows of the T3 conditioning, the prompt speech tokens with their
  // mel frames (two 80-bin frames per token) and the 192-value speaker embedding.
  struct Voice {
    Table condEmb;
    std::vector<std::int32_t> promptTokens;
    Table promptFeat;
    std::vector<float> embedding;

    // Reads "t3_cond_emb", "prompt_feat", "prompt_token" and "embedding", in that order.
    static Voice load(const std::filesystem::path& url);
  };

  // The Nano model's tables (no positional tables).
  struct Nano {
    Table textEmb;
    Table speechEmb;

    static Nano load(const std::filesystem::path& url);
    // Both tables 768 wide, at least 50 276 text rows and 6 563 speech rows; the voice as for
    // the multilingual model but 768 conditioning columns.
    static void validate(const Nano& tables, const Voice& voice);
  };

  Table textEmb;
  Table speechEmb;
  Table textPos;
  Table speechPos;

  // Reads "text_emb", "speech_emb", "text_pos_emb" and "speech_pos_emb", in that order.
  static ChatterboxTables load(const std::filesystem::path& url);
  // All four tables 1 024 wide with at least 2 454, 8 194, 256 and 1 024 rows ("tables
  // dimensions mismatch"); then the voice: 1 024 conditioning columns, 80 prompt-feature
  // columns with at most 1 000 rows, two rows per prompt token, 192 embedding values ("voice
  // dimensions mismatch").
  static void validate(const ChatterboxTables& tables, const Voice& voice);
};

}  // namespace drovan
