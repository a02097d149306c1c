/*
 * Writes encoder and decoder programs whose answers a test can work out by hand. The encoder's
 * output is its ids as floats; the decoder gathers rows of a constant table by position, by
 * decoder id, by the encoder's ids or at a fixed index, then adds a zero drawn from its inputs so
 * that none goes unused. Each program has a MilWriter of its own: inputs are declared first,
 * operations follow, the output is named and write() comes last.
 */
#include "G2PTestModels.h"

#include <string>

#include "mlmodel/MilWriter.h"

namespace g2ptest {

using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

namespace {

// The first axis is fixed at 1 and the second runs from 1 with no upper limit (-1), so one program
// takes sequences of differing length. The shapes {1, 3} and {1, 1} given beside it lie inside
// this range.
const auto rowOfIds = Flexible::range({{1, 1}, {1, -1}});

// A zero that depends on `x`, so that every declared input takes part in the program.
Var zeroOf(MilWriter& w, const Var& x) {
  // Ids and masks may be int32 while the product below takes a float constant, so the input
  // becomes float32 first.
  auto asFloat = w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}},
                      Out{DataType::float32, std::nullopt});
  // With no axes given, reduce_sum adds over the whole tensor, and without kept dimensions the
  // result is a scalar that broadcasts against any shape. Ids {5, 7} give 12, then 12 * 0.0 = 0.
  auto sum = w.op("reduce_sum", {{"x", asFloat}, {"keep_dims", MilWriter::b(false)}},
                  Out{DataType::float32, std::nullopt});
  return w.op("mul", {{"x", sum}, {"y", MilWriter::f(0.0)}}, Out{DataType::float32, std::nullopt});
}

// Broadcasting the scalar leaves the values and shape of `x` as they were, while the result now
// depends on the input behind `zero`.
Var plus(MilWriter& w, const Var& x, const Var& zero) {
  return w.op("add", {{"x", x}, {"y", zero}}, Out{DataType::float32, std::nullopt});
}

// The result has the shape of `indices` followed by the row width: [1, L] indices into a [rows, V]
// table give [1, L, V], and [1] gives [1, V].
Var gatherRows(MilWriter& w, const Var& table, const Var& indices) {
  return w.op("gather", {{"x", table}, {"indices", indices}, {"axis", MilWriter::i(0)}},
              Out{DataType::float32, std::nullopt});
}

}  // namespace

std::vector<float> oneHotRows(const Picks& picks, std::int64_t rows, std::int64_t vocabulary,
                              std::int64_t fill) {
  std::vector<float> table(static_cast<std::size_t>(rows * vocabulary), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) {
    // The table is row-major: with a vocabulary of 32 and picks {5}, row 0 sets element 5 and row
    // 1 sets element 32 + fill. A column has to lie between 0 and vocabulary − 1, else the 1 lands
    // in another row or outside the table. Picks beyond `rows` are ignored.
    const std::int64_t column = r < static_cast<std::int64_t>(picks.size()) ? picks[r] : fill;
    table[static_cast<std::size_t>(r * vocabulary + column)] = 1.0f;
  }
  return table;
}

void writeEnglishModels(const std::filesystem::path& kokoroFolder, const EnglishDecoder& decoder,
                        bool encoderOutputNamedWrong) {
  {
    MilWriter w;
    auto ids = w.input("input_ids", DataType::int32, {1, 3}, rowOfIds);
    auto hidden = w.op("cast", {{"x", ids}, {"dtype", MilWriter::s("fp32")}},
                       Out{DataType::float32, std::nullopt});
    w.output(encoderOutputNamedWrong ? "hidden" : "encoder_hidden_states", hidden);
    w.write(kokoroFolder / "G2PEncoder.mlmodelc");
  }
  MilWriter w;
  auto decoderIds = w.input("decoder_input_ids", DataType::int32, {1, 1}, rowOfIds);
  auto hidden = w.input("encoder_hidden_states", DataType::float32, {1, 3}, rowOfIds);
  auto positions = w.input("position_ids", DataType::int32, {1, 1}, rowOfIds);
  auto mask = w.input("causal_mask", DataType::float32, {1, 1, 1},
                      Flexible::range({{1, 1}, {1, -1}, {1, -1}}));
  auto zero = plus(w, zeroOf(w, decoderIds), plus(w, zeroOf(w, mask), zeroOf(w, positions)));
  zero = plus(w, zero, zeroOf(w, hidden));

  // Bounds what a test may ask for: positions up to 81 in byPosition, encoder ids up to 79 in
  // echo. A customTable needs 80 * vocabulary values to fill the constant's shape.
  const std::int64_t rows = 80;
  const auto table =
      w.constant(decoder.customTable.empty()
                     ? oneHotRows(decoder.picks, rows, decoder.vocabulary, decoder.fill)
                     : decoder.customTable,
                 {rows, decoder.vocabulary});
  Var logits;
  switch (decoder.kind) {
    case EnglishDecoder::Kind::byPosition:
    case EnglishDecoder::Kind::missingLogits: {
      // Positions start at 2: step L reads row (L + 1) − 2.
      auto steps = w.op("sub", {{"x", positions}, {"y", MilWriter::i(2)}},
                        Out{DataType::int32, std::nullopt});
      logits = gatherRows(w, table, steps);
      break;
    }
    case EnglishDecoder::Kind::echo: {
      // The gather below runs along axis 0, so the batch axis has to go first: [1, N] becomes [N].
      auto flat = w.op("squeeze", {{"x", hidden}, {"axes", MilWriter::ints({0})}},
                       Out{DataType::float32, std::nullopt});
      auto inputIds = w.op("cast", {{"x", flat}, {"dtype", MilWriter::s("int32")}},
                           Out{DataType::int32, std::nullopt});
      auto steps = w.op("sub", {{"x", positions}, {"y", MilWriter::i(2)}},
                        Out{DataType::int32, std::nullopt});
      // For encoder ids {7, 9, 4} and positions {2, 3}, steps are {0, 1} and this yields {7, 9}.
      // Table rows 7 and 9 then give the logits, which is why picks is indexed by input id in this
      // kind.
      auto current =
          w.op("gather", {{"x", inputIds}, {"indices", steps}, {"axis", MilWriter::i(0)}},
               Out{DataType::int32, std::nullopt});
      logits = gatherRows(w, table, current);
      break;
    }
    case EnglishDecoder::Kind::constantRow:
      logits = gatherRows(w, table, w.constantInts({0}, {1, 1}));
      break;
    case EnglishDecoder::Kind::rankTwo:
      logits = gatherRows(w, table, w.constantInts({0}, {1}));
      break;
  }
  w.output(decoder.kind == EnglishDecoder::Kind::missingLogits ? "scores" : "logits",
           plus(w, logits, zero));
  w.write(kokoroFolder / "G2PDecoder.mlmodelc");
}

void writeMultilingualModels(const std::filesystem::path& kokoroFolder,
                             const MultilingualDecoder& decoder) {
  {
    MilWriter w;
    auto ids = w.input("input_ids", DataType::int32, {1, 3}, rowOfIds);
    auto attention = w.input("attention_mask", DataType::int32, {1, 3}, rowOfIds);
    // An id under a 0 in the attention mask turns into 0, so the mask's values show in what the
    // echo decoder returns.
    auto masked = w.op("mul", {{"x", ids}, {"y", attention}}, Out{DataType::int32, std::nullopt});
    auto hidden = w.op("cast", {{"x", masked}, {"dtype", MilWriter::s("fp32")}},
                       Out{DataType::float32, std::nullopt});
    w.output("last_hidden_state", hidden);
    w.write(kokoroFolder / "MultilingualG2PEncoder.mlmodelc");
  }
  MilWriter w;
  auto decoderIds = w.input("decoder_input_ids", DataType::int32, {1, 1}, rowOfIds);
  auto hidden = w.input("encoder_hidden_states", DataType::float32, {1, 3}, rowOfIds);
  auto attention = w.input("encoder_attention_mask", DataType::int32, {1, 3}, rowOfIds);
  auto zero = plus(w, zeroOf(w, decoderIds), plus(w, zeroOf(w, hidden), zeroOf(w, attention)));
  const std::int64_t v = decoder.vocabulary;
  Var logits;
  if (decoder.kind == MultilingualDecoder::Kind::byLastId) {
    // Row and column are both ids, hence the square table. With next[0] = 100 and next[100] = 1,
    // decoder ids {0, 100} read rows 0 and 100, and the last of them picks 1.
    auto table = w.constant(oneHotRows(decoder.next, v, v, decoder.fill), {v, v});
    logits = gatherRows(w, table, decoderIds);
  } else {
    // Row k of the logits picks the encoder's k-th id; one row more picks the end token.
    Picks identity(static_cast<std::size_t>(v));
    for (std::int64_t id = 0; id < v; ++id) identity[static_cast<std::size_t>(id)] = id;
    auto table = w.constant(oneHotRows(identity, v, v, 1), {v, v});
    auto ids = w.op("cast", {{"x", hidden}, {"dtype", MilWriter::s("int32")}},
                    Out{DataType::int32, std::nullopt});
    // Joining id 1 along the sequence axis turns [1, N] into [1, N + 1]. The number of logit rows
    // follows the encoder's length and not the decoder's, so step L has to read row L − 1 rather
    // than the last row.
    auto withEnd = w.op("concat",
                        {{"values", MilWriter::list({ids, w.constantInts({1}, {1, 1})})},
                         {"axis", MilWriter::i(1)}},
                        Out{DataType::int32, std::nullopt});
    logits = gatherRows(w, table, withEnd);
  }
  w.output("logits", plus(w, logits, zero));
  w.write(kokoroFolder / "MultilingualG2PDecoder.mlmodelc");
}

}  // namespace g2ptest
