#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ASR/LFM3/LFM3AudioError.h"

// Tiny stand-ins for the models of an LFM3 pack, written with the Core ML writer.
namespace lfm3_test {

// "AudioEncoder-fp16" with one function per key ("n12", "n96", ...), each with the encoder's
// interface. conv_out = conv + 1, so conv[0] counts the calls since the last reset;
// k_out = k and v_out = v; every row of "emb" alternates N + conv[0] and the sum of "m1".
// `embRowsShort` rows fewer than N make "emb" too small for its function.
void writeEncoder(const std::filesystem::path& folder, const std::vector<int>& keys,
                  int embRowsShort = 0);

}  // namespace lfm3_test

namespace lfm3_test {

struct StageFunction {
  std::string name;
  int q = 1;
};

// One backbone stage package "coreml/<package>.mlmodelc" with the given functions. Each takes
// "x" [1, q, 2048], "onehot" [cacheSlots], "write_pos" [1] int32, "mask_g" [1, 1, q,
// cacheSlots] and the rotary tables "cos_g"/"sin_g" [q, headDim]; its state "seen"
// [1, cacheSlots] accumulates "onehot", so it counts the chunks run since the state was made;
// "h" = x + 1 + that count. `onehotSlots` other than cacheSlots declares a shorter "onehot".
void writeStage(const std::filesystem::path& folder, const std::string& package,
                const std::vector<StageFunction>& functions, int cacheSlots, int headDim,
                int onehotSlots = 0);

// A top-k head "coreml/<package>.mlmodelc": "h" [1, 1, 2048] and "pp" [1, 1, vocab] in;
// "topk_v" [1, chunks, k] = the first chunks x k values of "h", "topk_i" [1, chunks, k] =
// 0 ... k - 1 in every chunk.
// With `ids`, one chunk whose "topk_i" holds those ids instead.
void writeHead(const std::filesystem::path& folder, const std::string& package, int vocab,
               int chunks, int k, const std::vector<std::int32_t>& ids = {});

}  // namespace lfm3_test

namespace lfm3_test {

// A whole Core ML pack folder for the tiny backbone: "assets/config.json" (two stages named
// as the catalogue names them, decode variants of span 32 and 64, prefill variants of 16 and
// 4 positions, buckets [16, 4] with the first chunk padded, top-k chunks of 16 ids),
// "assets/embed_tokens.f16.bin" of `vocab` rows of 2048, zero but for the peaks (a sparse
// file: full-size tables cost no disk), the fixture tokenizer, both stage packages, the head
// and the encoder. The head scores a row by its first values, so the last fed token's peak
// picks the next token.
struct PackOptions {
  std::int64_t vocab = 64;
  std::int64_t cacheLen = 64;
  // Embedding rows to write as (row, element holding 4.0); empty: row r, r < 16, at r.
  std::vector<std::pair<std::int64_t, int>> peaks;
  // The head's candidate ids, one chunk (chunk size 0); empty: chunks of 16 ids.
  std::vector<std::int32_t> headIds;
};
void writePack(const std::filesystem::path& folder, const PackOptions& options = {});
// The pack's configuration text.
std::string packConfigJson(std::int64_t vocab, std::int64_t cacheLen = 64,
                           const std::string& topk = R"({"k": 8, "chunks": 2, "chunk_size": 16})");

}  // namespace lfm3_test

namespace lfm3_test {

// "CodecDecoder-fp16" with one function "f<F>" per key: "lat48" [F, 48], "mask" [6F, 6F + 29],
// "conv" [1, 4], "k" [1, 29, 2], "v" [1, 2]. conv_out = conv + 1 (so conv[0] counts the calls
// since the last reset), k_out = k + 1, v_out = v; every one of a frame's six "hidden" rows
// holds that frame's 48 "lat48" values in its first 48 columns and zeros after them.
// `hiddenRowsShort` rows fewer than 6F make "hidden" too small; `maskColumnsShort` likewise
// for "mask"; `latentRowsExtra` rows more than F make "lat48" too large (only its first F
// rows are read); `conv_out` is [4, 1] when `transposedConvOut` is set.
void writeCodec(const std::filesystem::path& folder, const std::vector<int>& keys,
                int hiddenRowsShort = 0, int maskColumnsShort = 0, int latentRowsExtra = 0,
                bool transposedConvOut = false);

}  // namespace lfm3_test

namespace lfm3_test {

// "DepthDecoder-fp16" with "depth_in" ("h" [1, 2048] -> "ctx" [12, 1024]: the first 1024
// values of h in every slot) and "depth_pass" ("slots" [12, 1024] -> "logits" [12, 2017]:
// every codebook's logits are the sum of all twelve slots in their first 1024 entries and
// zero after them), so codes decided in one pass move the logits of the next.
// `logitEntriesShort` entries fewer make "logits" too small.
void writeDepth(const std::filesystem::path& folder, int logitEntriesShort = 0);

// A "DepthDecoder-fp16" whose codes the hidden state steers past any noise: every codebook
// picks code e when element e < 1022 of h stands 4 above element 1022, and end of audio (2016)
// when element 1023 does; with h flat over 0...1023 the noise picks among codes 0...1022.
// (Logits: twice the slot sums over h[e] - h[1022] for codes 0...1022, -1000 for 1023...2015,
// and twice that of element 1023 minus 48 for 2016.)
void writeSteeredDepth(const std::filesystem::path& folder);

// The speech assets of a pack at their exact sizes, sparse (zero) files: depth tables (unless
// `withDepthTables` is false), codebook embedding and a codec head whose window is all ones.
void writeSpeechAssets(const std::filesystem::path& folder, bool withDepthTables = true);

// The LFM3AudioError that `call` throws; a test failure (and noLiveSession) when it throws none.
template <typename F>
drovan::LFM3AudioError lfm3ErrorOf(F&& call) {
  try {
    call();
  } catch (const drovan::LFM3AudioError& error) {
    return error;
  }
  ADD_FAILURE() << "no LFM3AudioError thrown";
  return drovan::LFM3AudioError::noLiveSession();
}

}  // namespace lfm3_test
