/*
 * Writes tiny Core ML programs and asset files into a test's folder. The programs do plain
 * arithmetic on their inputs, so a test can work out the expected outputs and see whether state,
 * masks and caches were passed on. The model writers share one pattern: open a function, declare
 * inputs, chain ops, name outputs, then write the package under coreml. writePack combines the
 * config, tokenizer, embedding table, stages, head and encoder; the codec, depth and speech assets
 * are separate calls. Both depth writers target the same package path, so a folder holds one or
 * the other.
 */
#include "LFM3TestModels.h"

#include <fstream>
#include <string>

#include "mlmodel/MilWriter.h"

namespace lfm3_test {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

// Writes one function per key n, named "n" plus the key. The caller is expected to feed conv_out
// back as conv: it grows by 1 per call, so the embeddings reveal how many calls came before. A
// positive embRowsShort makes emb have fewer than n rows, to produce a model with a wrong output
// shape.
void writeEncoder(const std::filesystem::path& folder, const std::vector<int>& keys,
                  int embRowsShort) {
  MilWriter w;
  for (const int n : keys) {
    w.function("n" + std::to_string(n));
    const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
    // For n = 12 this is 104 mel columns, 52 entries in m1, 26 in m2 and a 12 x 43 mask. No op
    // reads mel, m2 or mask; they are declared so that the function accepts them.
    w.input("mel", DataType::float16, {1, 128, 8 * n + 8});
    auto m1 = w.input("m1", DataType::float16, {1, 4 * n + 4});
    w.input("m2", DataType::float16, {1, 2 * n + 2});
    w.input("mask", DataType::float16, {1, n, 31 + n});
    auto conv = w.input("conv", DataType::float16, {1, 4});
    auto k = w.input("k", DataType::float16, {1, 2, 3});
    auto v = w.input("v", DataType::float16, {1, 3});
    auto one = w.constant({1.0f}, {1}, DataType::float16);
    w.output("conv_out", w.op("add", {{"x", conv}, {"y", one}}, f16({1, 4})));
    w.output("k_out", w.op("identity", {{"x", k}}, f16({1, 2, 3})));
    w.output("v_out", w.op("identity", {{"x", v}}, f16({1, 3})));
    auto first =
        w.op("slice_by_size",
             {{"x", conv}, {"begin", MilWriter::ints({0, 0})}, {"size", MilWriter::ints({1, 1})}},
             f16({1, 1}));
    // With conv starting at zero, the first call of n = 12 gives 12 and the second gives 13.
    auto calls = w.op(
        "add", {{"x", first}, {"y", w.constant({static_cast<float>(n)}, {1}, DataType::float16)}},
        f16({1, 1}));
    // If m1 holds ones for valid entries and zeros for padding, this sum is the number of valid
    // entries.
    auto valid =
        w.op("reduce_sum",
             {{"x", m1}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}},
             f16({1, 1}));
    auto pair =
        w.op("concat", {{"values", MilWriter::list({calls, valid})}, {"axis", MilWriter::i(1)}},
             f16({1, 2}));
    const int rows = n - embRowsShort;
    // Tiling the pair 1024 times fills 2048 columns: even columns hold the call value, odd columns
    // the sum of m1.
    w.output("emb", w.op("tile", {{"x", pair}, {"reps", MilWriter::ints({rows, 1024})}},
                         f16({rows, 2048})));
  }
  w.write(folder / "coreml" / "AudioEncoder-fp16.mlmodelc");
}

}  // namespace lfm3_test

namespace lfm3_test {

// Writes a stage whose output is x plus a shift taken from its state. The state adds up the onehot
// vectors of past calls, so with a zeroed state and a single 1 per call, h is x + 2 on the first
// call and x + 3 on the second. A caller that loses the state, or marks the wrong number of slots,
// therefore gets different numbers.
void writeStage(const std::filesystem::path& folder, const std::string& package,
                const std::vector<StageFunction>& functions, int cacheSlots, int headDim,
                int onehotSlots) {
  MilWriter w;
  // A positive onehotSlots changes the length of onehot alone; the mask and the state keep
  // cacheSlots.
  const int slots = onehotSlots > 0 ? onehotSlots : cacheSlots;
  for (const auto& function : functions) {
    w.function(function.name);
    const std::int64_t q = function.q;
    const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
    auto x = w.input("x", DataType::float16, {1, q, 2048});
    auto onehot = w.input("onehot", DataType::float16, {slots});
    w.input("write_pos", DataType::int32, {1});
    w.input("mask_g", DataType::float16, {1, 1, q, cacheSlots});
    w.input("cos_g", DataType::float16, {q, headDim});
    w.input("sin_g", DataType::float16, {q, headDim});
    auto seen = w.state("seen", DataType::float16, {1, cacheSlots});
    auto current = w.op("read_state", {{"input", seen}}, f16({1, cacheSlots}));
    // An onehot of another length could not be reshaped to the state, so zeros are added instead
    // and the input goes unread.
    auto marks =
        onehotSlots > 0
            ? w.constant(std::vector<float>(cacheSlots, 0.0f), {1, cacheSlots}, DataType::float16)
            : w.op("reshape", {{"x", onehot}, {"shape", MilWriter::ints({1, cacheSlots})}},
                   f16({1, cacheSlots}));
    auto sum = w.op("add", {{"x", current}, {"y", marks}}, f16({1, cacheSlots}));
    // The count below uses the updated value, so it includes the marks of this very call.
    auto updated =
        w.op("coreml_update_state", {{"state", seen}, {"value", sum}}, f16({1, cacheSlots}));
    auto count =
        w.op("reduce_sum",
             {{"x", updated}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}},
             f16({1, 1}));
    auto shift =
        w.op("add", {{"x", count}, {"y", w.constant({1.0f}, {1}, DataType::float16)}}, f16({1, 1}));
    // Three dimensions let the single number broadcast over all q rows and 2048 columns of x.
    auto shift3 =
        w.op("reshape", {{"x", shift}, {"shape", MilWriter::ints({1, 1, 1})}}, f16({1, 1, 1}));
    w.output("h", w.op("add", {{"x", x}, {"y", shift3}}, f16({1, q, 2048})));
  }
  w.write(folder / "coreml" / (package + ".mlmodelc"));
}

// Writes a head whose values come from h but whose indices are constants. The first chunks * k
// elements of h become topk_v in their existing order, unsorted: with 2 chunks of 8, element 9
// lands in chunk 1 at place 1. When ids is given it must hold chunks * k entries, since it fills
// the whole index tensor.
void writeHead(const std::filesystem::path& folder, const std::string& package, int vocab,
               int chunks, int k, const std::vector<std::int32_t>& ids) {
  MilWriter w;
  const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
  auto h = w.input("h", DataType::float16, {1, 1, 2048});
  w.input("pp", DataType::float16, {1, 1, vocab});
  auto first = w.op("slice_by_size",
                    {{"x", h},
                     {"begin", MilWriter::ints({0, 0, 0})},
                     {"size", MilWriter::ints({1, 1, chunks * k})}},
                    f16({1, 1, chunks * k}));
  w.output("topk_v", w.op("reshape", {{"x", first}, {"shape", MilWriter::ints({1, chunks, k})}},
                          f16({1, chunks, k})));
  std::vector<std::int32_t> indices = ids;
  // Without ids, indices restart at 0 in every chunk, so they count within the chunk and not
  // across the vocabulary.
  for (int c = 0; ids.empty() && c < chunks; ++c) {
    for (int i = 0; i < k; ++i) indices.push_back(i);
  }
  w.output("topk_i", w.op("identity", {{"x", w.constantInts(indices, {1, chunks, k})}},
                          Out{DataType::int32, std::vector<std::int64_t>{1, chunks, k}}));
  w.write(folder / "coreml" / (package + ".mlmodelc"));
}

}  // namespace lfm3_test

namespace lfm3_test {

// Builds the config text. The topk argument is pasted in unquoted, so it must itself be valid
// JSON. The vocab argument sets the rows of the embedding table, while vocab_size stays 32, the
// width writePack gives the head. Function names, q values and head_dim have to agree with the
// stages that writePack writes.
std::string packConfigJson(std::int64_t vocab, std::int64_t cacheLen, const std::string& topk) {
  return R"({
    "hidden_size": 2048, "vocab_size": 32, "head_dim": 4, "cache_len": )" +
         std::to_string(cacheLen) + R"(, "fifo_len": 4,
    "sliding_window": 8,
    "rope": {"full": {"theta": 10000, "pairs": 2}, "sliding": {"theta": 100, "pairs": 1}},
    "embedding": {"file": "embed_tokens.f16.bin", "shape": [)" +
         std::to_string(vocab) + R"(, 2048]},
    "stages": [{"package": "LFM3-A-C4160-int8b32.mlpackage", "functions": []},
               {"package": "LFM3-B-C4160-int8b32.mlpackage", "functions": [
      {"name": "d64", "q": 1, "role": "decode"},
      {"name": "d32", "q": 1, "role": "decode", "span": 32},
      {"name": "p16", "q": 16, "role": "prefill"},
      {"name": "p4", "q": 4, "role": "prefill"}]}],
    "prefill": {"buckets": [4, 16], "pad_first": true},
    "topk": )" +
         topk + R"(,
    "head": {"package": "LFM3-Head-int8b32.mlpackage"}})";
}

// Writes a complete text-side pack. The options feed both the config and the models, so the two
// must change together: cacheLen is cache_len as well as the slot count of the stages, and headIds
// decides the topk entry as well as the shape of the head.
void writePack(const std::filesystem::path& folder, const PackOptions& options) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "assets");
  const bool ownIds = !options.headIds.empty();
  // Own ids mean a single chunk with k equal to their number, matching the writeHead call below.
  const std::string topk = ownIds ? R"({"k": )" + std::to_string(options.headIds.size()) +
                                        R"(, "chunks": 1, "chunk_size": 0})"
                                  : R"({"k": 8, "chunks": 2, "chunk_size": 16})";
  std::ofstream(folder / "assets" / "config.json")
      << packConfigJson(options.vocab, options.cacheLen, topk);
  fs::copy_file(fs::path(DROVAN_SOURCE_DIR) / "tests/fixtures/asr/lfm3-tokenizer/tokenizer.json",
                folder / "assets" / "tokenizer.json", fs::copy_options::overwrite_existing);
  const fs::path table = folder / "assets" / "embed_tokens.f16.bin";
  {
    // The inner block closes the stream, so the peaks are on file before resize_file sets the
    // final length.
    std::ofstream out(table, std::ios::binary | std::ios::trunc);
    const std::uint16_t peak = 0x4400;  // 4.0: still apart from its neighbours near 2048
    // Only the peaks take bytes; every other row is a hole of zeros.
    auto peaks = options.peaks;
    // By default row r, for r from 0 to 15, peaks at element r. A stage shifts all elements alike,
    // so the peak stays the largest of the 16 values the default head reads.
    for (std::int64_t r = 0; peaks.empty() && r < 16; ++r) peaks.emplace_back(r, r);
    for (const auto& [row, element] : peaks) {
      // Byte offset of one half: row 3, element 3 is at (3 * 2048 + 3) * 2 = 12294.
      out.seekp((row * 2048 + element) * 2);
      out.write(reinterpret_cast<const char*>(&peak), 2);
    }
  }
  // Extends the table with zeros to vocab rows of 4096 bytes; a peak in a row at or past vocab
  // would be cut off.
  fs::resize_file(table, static_cast<std::uintmax_t>(options.vocab) * 2048 * 2);
  const std::vector<StageFunction> functions = {{"d64", 1}, {"d32", 1}, {"p16", 16}, {"p4", 4}};
  const int slots = static_cast<int>(options.cacheLen);
  writeStage(folder, "LFM3-A-C4160-int8b32", functions, slots, 4);
  writeStage(folder, "LFM3-B-C4160-int8b32", functions, slots, 4);
  if (ownIds) {
    writeHead(folder, "LFM3-Head-int8b32", 32, 1, static_cast<int>(options.headIds.size()),
              options.headIds);
  } else {
    writeHead(folder, "LFM3-Head-int8b32", 32, 2, 8);
  }
  writeEncoder(folder, {12, 96, 375});
}

}  // namespace lfm3_test

namespace lfm3_test {

// Writes one function per frame count, named "f" plus the count. Each latent row is copied into 6
// hidden rows, with its 48 values in the first 48 of 512 columns and zeros after them: value 5 of
// frame 2 appears at column 5 of rows 12 to 17. conv_out and k_out grow by 1 per call when fed
// back. The last four arguments each bend one shape away from this layout, for tests of mismatched
// models.
void writeCodec(const std::filesystem::path& folder, const std::vector<int>& keys,
                int hiddenRowsShort, int maskColumnsShort, int latentRowsExtra,
                bool transposedConvOut) {
  MilWriter w;
  const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
  for (const int frames : keys) {
    const int rows = 6 * frames;
    w.function("f" + std::to_string(frames));
    auto lat = w.input("lat48", DataType::float16, {frames + latentRowsExtra, 48});
    // The extra rows are sliced off again, so the input shape changes while the outputs stay as
    // they were.
    if (latentRowsExtra > 0) {
      lat = w.op(
          "slice_by_size",
          {{"x", lat}, {"begin", MilWriter::ints({0, 0})}, {"size", MilWriter::ints({frames, 48})}},
          f16({frames, 48}));
    }
    w.input("mask", DataType::float16, {rows, rows + 29 - maskColumnsShort});
    auto conv = w.input("conv", DataType::float16, {1, 4});
    auto k = w.input("k", DataType::float16, {1, 29, 2});
    auto v = w.input("v", DataType::float16, {1, 2});
    auto one = w.constant({1.0f}, {1}, DataType::float16);
    auto convOut = w.op("add", {{"x", conv}, {"y", one}}, f16({1, 4}));
    if (transposedConvOut) {
      convOut = w.op("reshape", {{"x", convOut}, {"shape", MilWriter::ints({4, 1})}}, f16({4, 1}));
    }
    w.output("conv_out", convOut);
    w.output("k_out", w.op("add", {{"x", k}, {"y", one}}, f16({1, 29, 2})));
    w.output("v_out", w.op("identity", {{"x", v}}, f16({1, 2})));
    const int kept = 6 - hiddenRowsShort;
    std::vector<float> spread(static_cast<std::size_t>(48 * kept * 512), 0.0f);
    // Sets a 1 at row d, column r * 512 + d of the 48 x (kept * 512) matrix, so the product
    // repeats a latent row once per hidden row. The reshape then splits those repeats into
    // separate rows.
    for (int d = 0; d < 48; ++d) {
      for (int r = 0; r < kept; ++r)
        spread[static_cast<std::size_t>(d * kept * 512 + r * 512 + d)] = 1;
    }
    auto weights = w.blobConstant(spread, {48, kept * 512}, DataType::float16);
    auto product = w.op("matmul",
                        {{"x", lat},
                         {"y", weights},
                         {"transpose_x", MilWriter::b(false)},
                         {"transpose_y", MilWriter::b(false)}},
                        f16({frames, kept * 512}));
    w.output("hidden",
             w.op("reshape", {{"x", product}, {"shape", MilWriter::ints({frames * kept, 512})}},
                  f16({frames * kept, 512})));
  }
  w.write(folder / "coreml" / "CodecDecoder-fp16.mlmodelc");
}

}  // namespace lfm3_test

namespace lfm3_test {

// Writes a depth model that hides nothing of its input: ctx is the first 1024 elements of h
// repeated over 12 rows, and all 12 logit rows hold the column sums of slots. A change in a single
// slot row thus shows in all logit rows.
void writeDepth(const std::filesystem::path& folder, int logitEntriesShort) {
  MilWriter w;
  const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
  w.function("depth_in");
  auto h = w.input("h", DataType::float16, {1, 2048});
  auto first =
      w.op("slice_by_size",
           {{"x", h}, {"begin", MilWriter::ints({0, 0})}, {"size", MilWriter::ints({1, 1024})}},
           f16({1, 1024}));
  w.output("ctx",
           w.op("tile", {{"x", first}, {"reps", MilWriter::ints({12, 1})}}, f16({12, 1024})));
  w.function("depth_pass");
  auto slots = w.input("slots", DataType::float16, {12, 1024});
  auto sum = w.op("reduce_sum",
                  {{"x", slots}, {"axes", MilWriter::ints({0})}, {"keep_dims", MilWriter::b(true)}},
                  f16({1, 1024}));
  auto tiled = w.op("tile", {{"x", sum}, {"reps", MilWriter::ints({12, 1})}}, f16({12, 1024}));
  // 993 zero columns bring a row to 2017; a logitEntriesShort of 1 leaves 992 and a row of 2016.
  const int rest = 2017 - 1024 - logitEntriesShort;
  auto zeros = w.blobConstant(std::vector<float>(static_cast<std::size_t>(12 * rest), 0.0f),
                              {12, rest}, DataType::float16);
  w.output("logits",
           w.op("concat", {{"values", MilWriter::list({tiled, zeros})}, {"axis", MilWriter::i(1)}},
                f16({12, 1024 + rest})));
  w.write(folder / "coreml" / "DepthDecoder-fp16.mlmodelc");
}

// Writes a depth model whose winning code can be steered through h. Logits 0 to 1022 are twice the
// column sums of slots, so a peak in one of those columns favours the code of the same number;
// code 2016 has a column of its own.
void writeSteeredDepth(const std::filesystem::path& folder) {
  MilWriter w;
  const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
  const auto slice = [&](const mlmodel::Var& x, int row, int column, int columns) {
    return w.op("slice_by_size",
                {{"x", x},
                 {"begin", MilWriter::ints({row, column})},
                 {"size", MilWriter::ints({1, columns})}},
                f16({1, columns}));
  };
  const auto scalar = [&](float v) { return w.constant({v}, {1}, DataType::float16); };
  w.function("depth_in");
  auto h = w.input("h", DataType::float16, {1, 2048});
  // Subtracting element 1022 cancels a shift common to all of h, such as the one the stages add.
  // Column 1022 of ctx is therefore 0 for finite input.
  auto relative =
      w.op("sub", {{"x", slice(h, 0, 0, 1024)}, {"y", slice(h, 0, 1022, 1)}}, f16({1, 1024}));
  w.output("ctx",
           w.op("tile", {{"x", relative}, {"reps", MilWriter::ints({12, 1})}}, f16({12, 1024})));
  w.function("depth_pass");
  auto slots = w.input("slots", DataType::float16, {12, 1024});
  auto sum = w.op("reduce_sum",
                  {{"x", slots}, {"axes", MilWriter::ints({0})}, {"keep_dims", MilWriter::b(true)}},
                  f16({1, 1024}));
  auto twice = w.op("mul", {{"x", sum}, {"y", scalar(2.0f)}}, f16({1, 1024}));
  // Code 2016 turns positive once column 1023 sums to more than 24. If all 12 slot rows hold 4
  // there, it gets 96 - 48 = 48; a single such row gives 8 - 48 = -40.
  auto end = w.op("sub", {{"x", slice(twice, 0, 1023, 1)}, {"y", scalar(48.0f)}}, f16({1, 1}));
  auto never = w.blobConstant(std::vector<float>(993, -1000.0f), {1, 993}, DataType::float16);
  // The widths must add up to 2017: 1023 sums, 993 entries of -1000 for codes 1023 to 2015, and
  // the end column last.
  auto row = w.op("concat",
                  {{"values", MilWriter::list({slice(twice, 0, 0, 1023), never, end})},
                   {"axis", MilWriter::i(1)}},
                  f16({1, 2017}));
  w.output("logits",
           w.op("tile", {{"x", row}, {"reps", MilWriter::ints({12, 1})}}, f16({12, 2017})));
  w.write(folder / "coreml" / "DepthDecoder-fp16.mlmodelc");
}

// Writes the tables at full size but almost wholly as zeros. Without withDepthTables the depth
// table is not created, which lets a test run with that file absent.
void writeSpeechAssets(const std::filesystem::path& folder, bool withDepthTables) {
  const auto assets = folder / "assets";
  std::filesystem::create_directories(assets);
  // Truncating to empty and then extending makes the whole file read as zeros without writing them
  // out.
  const auto sparse = [](const std::filesystem::path& path, std::uintmax_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, bytes);
  };
  if (withDepthTables) sparse(assets / "depth_tables.f16.bin", 24205ull * 1024 * 2);
  sparse(assets / "codebook_embedding.f16.bin", 24204ull * 2048 * 2);
  const auto head = assets / "codec_head.f32.bin";
  sparse(head, 658946ull * 4);
  const std::vector<float> ones(1280, 1.0f);
  // Opening for input as well as output keeps the extended file; output alone would truncate it.
  std::fstream out(head, std::ios::binary | std::ios::in | std::ios::out);
  // The 1280 ones fill the end of the file exactly: 657666 + 1280 = 658946 floats.
  out.seekp(657666 * 4);
  out.write(reinterpret_cast<const char*>(ones.data()), 1280 * 4);
}

}  // namespace lfm3_test
