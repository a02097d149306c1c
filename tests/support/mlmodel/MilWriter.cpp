/*
 * Builds the text of a MIL program statement by statement and writes it out as a compiled model
 * folder with model.mil, weight.bin and metadata.json. Inputs, constants and operations each
 * append text to the current function and return a Var, whose name later operations use as an
 * argument. Small constants become literals in the text, while larger ones are encoded into a
 * growing list of blobs and referred to by file offset. Types recorded by variable name let later
 * operations infer their result type. Nothing reaches the disk until write(), which renders
 * everything gathered so far.
 */
#include "mlmodel/MilWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "coreml/Float16.h"
#include "coreml/WeightBlobFormat.h"

namespace mlmodel {

namespace {

constexpr std::size_t kInlineLimit = 8;

// A negative dimension prints as "?", so {1, -1, 3} gives "[1, ?, 3]". An unknown rank prints as
// "*", and an empty shape as "[]", a scalar.
std::string dims(const std::vector<std::int64_t>& shape, bool rankKnown = true) {
  if (!rankKnown) return "*";
  std::string s = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
  }
  return s + "]";
}

std::string tensorType(DataType t, const std::vector<std::int64_t>& shape, bool rankKnown = true) {
  return "tensor<" + milTypeName(t) + ", " + dims(shape, rankKnown) + ">";
}

// Narrows to float first, so the text holds exactly the value an fp32 can store.
std::string floatText(double v) { return hexFloat(static_cast<float>(v)); }

// An empty shape counts 1, which is what lets scalars pass the size checks of the constant
// methods.
std::int64_t count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// Maps a type to its code in the weight file. boolean and float64 have no code here and throw,
// which is why constantInts writes booleans inline whatever their number.
coreml::blob::BlobDataType blobType(DataType t) {
  using coreml::blob::BlobDataType;
  switch (t) {
    case DataType::float16:
      return BlobDataType::float16;
    case DataType::float32:
      return BlobDataType::float32;
    case DataType::int32:
      return BlobDataType::int32;
    case DataType::int8:
      return BlobDataType::int8;
    case DataType::uint8:
      return BlobDataType::uint8;
    case DataType::bfloat16:
      return BlobDataType::bfloat16;
    case DataType::int16:
      return BlobDataType::int16;
    case DataType::uint16:
      return BlobDataType::uint16;
    case DataType::uint32:
      return BlobDataType::uint32;
    case DataType::int4:
      return BlobDataType::int4;
    case DataType::uint1:
      return BlobDataType::uint1;
    case DataType::uint2:
      return BlobDataType::uint2;
    case DataType::uint3:
      return BlobDataType::uint3;
    case DataType::uint4:
      return BlobDataType::uint4;
    case DataType::uint6:
      return BlobDataType::uint6;
    case DataType::float8E4M3FN:
      return BlobDataType::float8E4M3FN;
    case DataType::float8E5M2:
      return BlobDataType::float8E5M2;
    case DataType::boolean:
    case DataType::float64:
      break;
  }
  throw std::invalid_argument("booleans cannot be stored as a blob");
}

bool isFloatType(DataType t) {
  return t == DataType::float16 || t == DataType::float32 || t == DataType::bfloat16 ||
         t == DataType::float8E4M3FN || t == DataType::float8E5M2;
}

// Types that only the weight file can hold in these tests' models.
bool blobOnly(DataType t) {
  return t != DataType::float16 && t != DataType::float32 && t != DataType::int32 &&
         t != DataType::int8 && t != DataType::uint8 && t != DataType::boolean;
}

std::uint16_t toBfloat16(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  // Must come before the rounding, whose carry could turn a NaN's bits into another value.
  if (std::isnan(v)) return 0x7fc0;
  // Adds just under half a unit of the kept part, or exactly half if its last bit is odd. The tie
  // 0x3f808000 becomes 0x3f80ffff and yields 0x3f80, while the tie 0x3f818000 becomes 0x3f820000
  // and yields 0x3f82.
  bits += 0x7fff + ((bits >> 16) & 1);  // round to nearest, ties to even
  return static_cast<std::uint16_t>(bits >> 16);
}

// An 8-bit float with `mantissaBits` mantissa bits; the value must be representable.
std::uint8_t toFp8(float v, int mantissaBits, bool hasInfinity) {
  // The sign takes one bit and the mantissa its share of the other seven: 3 mantissa bits leave 4
  // exponent bits with bias 7, and 2 leave 5 with bias 15.
  const int exponentBits = 7 - mantissaBits;
  const int bias = (1 << (exponentBits - 1)) - 1;
  std::uint8_t sign = std::signbit(v) ? 0x80 : 0;
  if (std::isnan(v)) return hasInfinity ? 0x7f : 0x7f;
  if (std::isinf(v)) {
    if (!hasInfinity) throw std::invalid_argument("fp8 E4M3FN has no infinity");
    return static_cast<std::uint8_t>(sign | (((1 << exponentBits) - 1) << mantissaBits));
  }
  float a = std::fabs(v);
  if (a == 0) return sign;
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // frexp's m lies in [0.5, 1) but the format stores 1.xxx, hence e - 1. For 1.5 with 3 mantissa
  // bits, e is 1, the field 7 and the mantissa 1.5 * 8 - 8 = 4, which gives the byte 0x3c.
  int field = e - 1 + bias;
  int mantissa;
  // Subnormal: no implicit leading 1, and the mantissa counts units of 2^(1 - bias -
  // mantissaBits). With 3 mantissa bits that unit is 2^-9, so the value 2^-9 becomes the byte
  // 0x01. Scaling back shows whether the cast to int lost anything.
  if (field <= 0) {
    field = 0;
    mantissa = static_cast<int>(std::ldexp(a, bias - 1 + mantissaBits));
    if (std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits) != a)
      throw std::invalid_argument("value not representable in fp8");
  } else {
    float scaled = std::ldexp(a, mantissaBits - (e - 1)) - static_cast<float>(1 << mantissaBits);
    mantissa = static_cast<int>(scaled);
    if (static_cast<float>(mantissa) != scaled)
      throw std::invalid_argument("value not representable in fp8");
  }
  // With infinity the top exponent field is reserved, so E5M2 stops at 30. Without it, field 15 of
  // E4M3 holds numbers too, except mantissa 7, which is NaN; the largest value is therefore 1.75 *
  // 2^8 = 448.
  int maxField = (1 << exponentBits) - (hasInfinity ? 2 : 1);
  if (field > maxField ||
      (!hasInfinity && field == maxField && mantissa == (1 << mantissaBits) - 1))
    throw std::invalid_argument("value too large for fp8");
  return static_cast<std::uint8_t>(sign | (field << mantissaBits) | mantissa);
}

// Returns 0 for types that fill whole bytes, so callers also use the result as the test for
// packing.
int subByteBits(DataType t) {
  switch (t) {
    case DataType::uint1:
      return 1;
    case DataType::uint2:
      return 2;
    case DataType::uint3:
      return 3;
    case DataType::int4:
    case DataType::uint4:
      return 4;
    case DataType::uint6:
      return 6;
    default:
      return 0;
  }
}

// int4 needs its own case because the default branch treats a sub-byte type as unsigned: uint3
// gives 0 to 7. Types without a case and without a sub-byte width get the range of int32.
std::pair<std::int64_t, std::int64_t> intRange(DataType t) {
  switch (t) {
    case DataType::int8:
      return {-128, 127};
    case DataType::uint8:
      return {0, 255};
    case DataType::int16:
      return {-32768, 32767};
    case DataType::uint16:
      return {0, 65535};
    case DataType::uint32:
      return {0, 4294967295ll};
    case DataType::int4:
      return {-8, 7};
    case DataType::boolean:
      return {0, 1};
    default:
      if (int bits = subByteBits(t)) return {0, (1 << bits) - 1};
      return {-2147483648ll, 2147483647};
  }
}

// Integer values in the weight file's encoding of `type` (sub-byte types packed from the
// least significant bit, spilling into the next byte).
std::string encodeInts(const std::vector<std::int32_t>& values, DataType type) {
  // Checking the range first means that the masking and cutting to width below cannot change a
  // value.
  auto [lo, hi] = intRange(type);
  for (auto v : values) {
    if (v < lo || v > hi) throw std::invalid_argument("integer outside its type's range");
  }
  std::string bytes;
  if (int bits = subByteBits(type)) {
    // Rounds up to whole bytes: three uint3 values take 9 bits, so 2 bytes. The buffer must start
    // at zero because values are ORed in.
    bytes.assign((values.size() * bits + 7) / 8, '\0');
    for (std::size_t k = 0; k < values.size(); ++k) {
      // Keeps the low bits of a negative value's two's complement, so an int4 of -1 becomes 0xF.
      auto v = static_cast<std::uint32_t>(values[k]) & ((1u << bits) - 1);
      std::size_t bit = k * bits;
      auto* out = reinterpret_cast<unsigned char*>(bytes.data());
      out[bit / 8] |= static_cast<unsigned char>(v << (bit % 8));
      // The third uint3 value starts at bit 6 and crosses into the next byte: for 5, the first
      // byte gets 0x40 and the second gets 5 >> 2 = 1. The condition also keeps the last value
      // from writing past the buffer.
      if (bit % 8 + bits > 8) out[bit / 8 + 1] |= static_cast<unsigned char>(v >> (8 - bit % 8));
    }
    return bytes;
  }
  std::size_t width = type == DataType::int32 || type == DataType::uint32   ? 4
                      : type == DataType::int16 || type == DataType::uint16 ? 2
                                                                            : 1;
  // The width above falls back to 1 for other types, so booleans and floating types must be turned
  // away here.
  if (type != DataType::int32 && type != DataType::uint32 && type != DataType::int16 &&
      type != DataType::uint16 && type != DataType::int8 && type != DataType::uint8)
    throw std::invalid_argument("integer constants need an integer type");
  bytes.resize(values.size() * width);
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::uint32_t v = static_cast<std::uint32_t>(values[k]);
    // Cutting to the low bytes keeps the sign: -2 is 0xfffffffe and its int8 is 0xfe.
    std::memcpy(&bytes[k * width], &v, width);  // little-endian: the low bytes
  }
  return bytes;
}

// Appends the values one after another without padding, in the host's byte order. bfloat16 rounds
// to the nearest value, whereas the two fp8 types throw for a value they cannot hold exactly.
std::string encodeFloats(const std::vector<float>& values, DataType type) {
  std::string bytes;
  auto append = [&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); };
  for (float v : values) {
    switch (type) {
      case DataType::float32:
        append(&v, 4);
        break;
      case DataType::float16: {
        std::uint16_t h = coreml::floatToHalf(v);
        append(&h, 2);
        break;
      }
      case DataType::bfloat16: {
        std::uint16_t b = toBfloat16(v);
        append(&b, 2);
        break;
      }
      case DataType::float8E4M3FN: {
        std::uint8_t b = toFp8(v, 3, false);
        append(&b, 1);
        break;
      }
      case DataType::float8E5M2: {
        std::uint8_t b = toFp8(v, 2, true);
        append(&b, 1);
        break;
      }
      default:
        throw std::invalid_argument("float constants need a floating type");
    }
  }
  return bytes;
}

// Both overwrite bytes in place and do not grow the string, so the target range must already
// exist. memcpy permits offsets of any alignment.
void put32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); }
void put64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(&s[at], &v, 8); }

// Escapes quotes, backslashes and newlines, the characters that would end or break a literal;
// others pass through unchanged.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// typeHint compares cast arguments with these same spellings, so the names in the text and the
// inferred types stay in step.
std::string milTypeName(DataType type) {
  switch (type) {
    case DataType::float16:
      return "fp16";
    case DataType::float32:
      return "fp32";
    case DataType::int32:
      return "int32";
    case DataType::int8:
      return "int8";
    case DataType::uint8:
      return "uint8";
    case DataType::boolean:
      return "bool";
    case DataType::bfloat16:
      return "bf16";
    case DataType::int16:
      return "int16";
    case DataType::uint16:
      return "uint16";
    case DataType::uint32:
      return "uint32";
    case DataType::int4:
      return "int4";
    case DataType::uint1:
      return "uint1";
    case DataType::uint2:
      return "uint2";
    case DataType::uint3:
      return "uint3";
    case DataType::uint4:
      return "uint4";
    case DataType::uint6:
      return "uint6";
    case DataType::float8E4M3FN:
      return "fp8e4m3fn";
    case DataType::float8E5M2:
      return "fp8e5m2";
    case DataType::float64:
      return "fp64";
  }
  return "fp32";
}

// "%a" writes the binary value exactly, with no decimal rounding. NaN is spelled out first because
// printf may add a sign to it.
std::string hexFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

MilWriter::MilWriter(std::string opset, MilDialect dialect)
    : opset_(std::move(opset)), dialect_(dialect) {
  // "main" exists from the start, so statements can be added without a call to function(). milText
  // drops it if it stays empty beside other functions.
  functions_.push_back({"main", opset_, {}, {}, {}, {}, {}, {}, {}});
}

// A new function inherits the writer's opset, not that of the function current at the call.
MilWriter& MilWriter::function(const std::string& name) { return function(name, opset_); }

MilWriter& MilWriter::function(const std::string& name, const std::string& opset) {
  for (std::size_t k = 0; k < functions_.size(); ++k) {
    // A known name only switches back to that function, whose first opset stays in force even if
    // another one is passed.
    if (functions_[k].name == name) {
      current_ = k;
      return *this;
    }
  }
  functions_.push_back({name, opset, {}, {}, {}, {}, {}, {}, {}});
  // The current function is kept as an index because push_back may move the vector's elements.
  current_ = functions_.size() - 1;
  return *this;
}

// The older dialect wraps a string in a rank-0 tensor type, while the newer one writes it as a
// plain scalar.
std::string MilWriter::str(const std::string& v) const {
  return (dialect_ == MilDialect::older ? "tensor<string, []>(" : "string(") + quoted(v) + ")";
}

std::string MilWriter::argText(const std::string& op, const Value& v) const {
  // Before ios18 the compression operations read their inputs as attributes: constants are
  // written there as literals, not by name.
  const std::string& opset = functions_[current_].opset;
  // ops() uses the same condition to put the arguments in the attribute brackets; the two must
  // change together. rfind with position 0 is a prefix test.
  if (op.rfind("constexpr_", 0) == 0 && (opset == "ios16" || opset == "ios17")) {
    auto it = constantText_.find(v.text);
    // Only names recorded by addConstant or sameConstant are replaced; any other argument is
    // written as it is.
    if (it != constantText_.end()) return it->second;
  }
  return v.in(dialect_);
}

// The reference is good only until function() adds another function, which can move the elements.
MilWriter::Function& MilWriter::current() { return functions_[current_]; }

// One counter serves the whole program, so generated names do not repeat across functions. This
// matters because varTypes_ and constantText_ are keyed by name alone.
std::string MilWriter::fresh(const std::string& prefix) {
  return prefix + "_" + std::to_string(counter_++);
}

Var MilWriter::input(const std::string& name, DataType type, std::vector<std::int64_t> shape,
                     std::optional<Flexible> flexible) {
  // Two shapes are kept: `declared`, with -1 in each dimension that can vary, goes into the
  // program text and the returned Var, while `shape` stays as the default listed in the metadata.
  std::vector<std::int64_t> declared = shape;
  if (flexible) {
    std::string text;
    // Enumerated shapes win if ranges are given as well.
    if (!flexible->enumerated.empty()) {
      text = "enumerated(";
      for (std::size_t k = 0; k < flexible->enumerated.size(); ++k) {
        const auto& s = flexible->enumerated[k];
        if (s.size() != shape.size()) throw std::invalid_argument("enumerated shape rank differs");
        text += (k ? "," : "") + dims(s);
        for (std::size_t d = 0; d < s.size(); ++d) {
          // A dimension varies if any listed shape differs from the first: {1, 80} and {1, 160}
          // give "enumerated([1, 80],[1, 160])" and declare [1, ?].
          if (s[d] != flexible->enumerated[0][d]) declared[d] = -1;
        }
      }
    } else {
      if (flexible->ranges.size() != shape.size())
        throw std::invalid_argument("range rank differs");
      text = "range(";
      for (std::size_t k = 0; k < flexible->ranges.size(); ++k) {
        auto [lo, hi] = flexible->ranges[k];
        text +=
            (k ? "," : "") + std::string("[") + std::to_string(lo) + "," + std::to_string(hi) + "]";
        // Equal bounds leave the dimension fixed, so ranges of {1, 1} and {1, 100} make only the
        // second one "?".
        if (lo != hi) declared[k] = -1;
      }
    }
    text += ")";
    current().flexible.emplace_back(name, text);
  }
  current().inputs.push_back(tensorType(type, declared) + " " + name);
  current().inputSchema.push_back({name, type, shape, flexible.has_value()});
  // Types are recorded by name for the whole writer, so an equal input name in another function
  // replaces this entry for later inference.
  varTypes_[name] = type;
  return Var{name, type, declared, true};
}

// A state is declared in the function's parameter list like an input but goes into its own schema.
// The Var carries the element type without the state<> wrapper.
Var MilWriter::state(const std::string& name, DataType type, std::vector<std::int64_t> shape) {
  current().inputs.push_back("state<" + tensorType(type, shape) + "> " + name);
  current().stateSchema.push_back({name, type, shape, false});
  varTypes_[name] = type;
  return Var{name, type, shape, true};
}

// Reserves room for a record header followed by the data and returns the header's offset, not the
// data's, because that is what the BLOBFILE reference in the text uses.
std::uint64_t MilWriter::addBlob(DataType type, const std::string& bytes, std::int64_t count) {
  std::uint64_t record = blobEnd_;
  std::uint64_t dataOffset = record + coreml::blob::kRecordSize;
  blobs_.push_back({record, type, bytes, count});
  std::uint64_t end = dataOffset + bytes.size();
  // The next record starts at the next multiple of kAlignment; an end that already lies on one is
  // not moved.
  blobEnd_ =
      (end + coreml::blob::kAlignment - 1) / coreml::blob::kAlignment * coreml::blob::kAlignment;
  return record;
}

// Shared end of the constant methods. A non-empty `inlineText` becomes a literal and `bytes` is
// ignored; an empty one sends `bytes` to the weight file.
Var MilWriter::addConstant(const std::string& bytes, DataType type, std::vector<std::int64_t> shape,
                           const std::string& inlineText) {
  std::string name = fresh("const");
  std::string t = tensorType(type, shape);
  std::string val;
  bool older = dialect_ == MilDialect::older;
  if (!inlineText.empty()) {
    // In the newer dialect a scalar is written "fp32(...)". The older dialect, and any constant
    // with dimensions, use the full tensor type.
    val = shape.empty() && !older ? milTypeName(type) + "(" + inlineText + ")"
                                  : t + "(" + inlineText + ")";
  } else {
    std::uint64_t off = addBlob(type, bytes, count(shape));
    val = t + "(BLOBFILE(path = " + str("@model_path/weights/weight.bin") +
          ", offset = " + (older ? "tensor<uint64, []>(" : "uint64(") + std::to_string(off) + ")))";
  }
  varTypes_[name] = type;
  // Remembered so that argText can write the literal in place of the name and sameConstant can
  // repeat it.
  constantText_[name] = val;
  current().statements.push_back(t + " " + name + " = const()[name = " + str(name) +
                                 ", val = " + val + "];");
  return Var{name, type, shape, true};
}

// Declares another constant with the same value text under a new name in the current function. For
// a blob this repeats the offset, so two functions can share one stored weight without the file
// growing.
Var MilWriter::sameConstant(const Var& other) {
  auto text = constantText_.find(other.name);
  if (text == constantText_.end()) throw std::invalid_argument(other.name + " is not a constant");
  const std::string name = fresh("const");
  const std::string val = text->second;
  varTypes_[name] = other.type;
  constantText_[name] = val;
  current().statements.push_back(tensorType(other.type, other.shape) + " " + name +
                                 " = const()[name = " + str(name) + ", val = " + val + "];");
  return Var{name, other.type, other.shape, true};
}

Var MilWriter::constant(const std::vector<float>& values, std::vector<std::int64_t> shape,
                        DataType type) {
  // The check also guards values[0] below: an empty shape requires exactly one value.
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  // Eight values are still written inline and nine go to the weight file. Types that only the
  // weight file can hold go there at any size.
  if (values.size() <= kInlineLimit && !blobOnly(type)) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + floatText(values[k]);
    // An empty constant gives "[]", which is not an empty string, so addConstant still treats it
    // as inline.
    text += "]";
    if (shape.empty()) text = floatText(values[0]);
    return addConstant({}, type, shape, text);
  }
  return blobConstant(values, shape, type);
}

// Puts the values in the weight file even when they are few enough for constant() to inline. The
// empty inline text is what selects that route.
Var MilWriter::blobConstant(const std::vector<float>& values, std::vector<std::int64_t> shape,
                            DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  if (!isFloatType(type)) throw std::invalid_argument("float constants need a floating type");
  return addConstant(encodeFloats(values, type), type, shape, {});
}

Var MilWriter::constantInts(const std::vector<std::int32_t>& values,
                            std::vector<std::int64_t> shape, DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  // Booleans stay inline at any length because blobType has no code for them.
  if ((values.size() <= kInlineLimit && !blobOnly(type)) || type == DataType::boolean) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
      text +=
          (k ? ", " : "") + (type == DataType::boolean ? std::string(values[k] ? "true" : "false")
                                                       : std::to_string(values[k]));
    }
    text += "]";
    if (shape.empty())
      text = type == DataType::boolean ? (values[0] ? "true" : "false") : std::to_string(values[0]);
    return addConstant({}, type, shape, text);
  }
  return blobConstantInts(values, shape, type);
}

// encodeInts checks each value against the range of `type` and throws before a blob is added, so a
// failed call leaves the writer unchanged.
Var MilWriter::blobConstantInts(const std::vector<std::int32_t>& values,
                                std::vector<std::int64_t> shape, DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  return addConstant(encodeInts(values, type), type, shape, {});
}

// These helpers give both spellings of a literal, the newer dialect's first and the older one's
// second; the dialect is chosen when the argument is written. ints and floats need only one,
// because a tensor with dimensions is written alike in both.
Value MilWriter::i(std::int64_t v) {
  return Value("int32(" + std::to_string(v) + ")", "tensor<int32, []>(" + std::to_string(v) + ")");
}
Value MilWriter::f(double v) {
  return Value("fp32(" + floatText(v) + ")", "tensor<fp32, []>(" + floatText(v) + ")");
}
Value MilWriter::b(bool v) {
  std::string t = v ? "true" : "false";
  return Value("bool(" + t + ")", "tensor<bool, []>(" + t + ")");
}
Value MilWriter::s(const std::string& v) {
  return Value("string(" + quoted(v) + ")", "tensor<string, []>(" + quoted(v) + ")");
}
// The elements are int32 whatever the width of the C++ values. An empty vector gives
// "tensor<int32, [0]>([])".
Value MilWriter::ints(const std::vector<std::int64_t>& v) {
  std::string t = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
  for (std::size_t k = 0; k < v.size(); ++k) t += (k ? ", " : "") + std::to_string(v[k]);
  return Value(t + "])");
}
Value MilWriter::floats(const std::vector<float>& v) {
  std::string t = "tensor<fp32, [" + std::to_string(v.size()) + "]>([";
  for (std::size_t k = 0; k < v.size(); ++k) t += (k ? ", " : "") + floatText(v[k]);
  return Value(t + "])");
}
// Writes the names as "(a_1, b_2)", the form from which typeHint picks the first name.
Value MilWriter::list(const std::vector<Var>& vars) {
  std::string t = "(";
  for (std::size_t k = 0; k < vars.size(); ++k) t += (k ? ", " : "") + vars[k].name;
  return Value(t + ")");
}

DataType MilWriter::typeHint(const std::string& op, const Args& args) const {
  // A cast's result type comes from its dtype string, matched against the spelling that s() gives.
  // A type not listed here falls through to the rules below.
  if (op == "cast" || op == "constexpr_cast") {
    for (const auto& [k, v] : args) {
      if (k != "dtype" && k != "output_dtype") continue;
      for (DataType t : {DataType::float16, DataType::float32, DataType::int32, DataType::int8,
                         DataType::uint8, DataType::boolean}) {
        if (v.text == "string(\"" + milTypeName(t) + "\")") return t;
      }
    }
  }
  // The argument whose element type an operation's result takes.
  static const std::map<std::string, std::string> typeSource = {
      {"constexpr_blockwise_shift_scale", "scale"},
      {"constexpr_affine_dequantize", "scale"},
      {"dequantize", "scale"},
      {"constexpr_lut_to_dense", "lut"},
      {"constexpr_sparse_to_dense", "nonzero_data"},
  };
  auto source = typeSource.find(op);
  if (source != typeSource.end()) {
    for (const auto& [k, v] : args) {
      if (k != source->second) continue;
      auto it = varTypes_.find(v.text);
      if (it != varTypes_.end()) return it->second;
    }
  }
  // Other constexpr_ operations do not look at their general arguments and count as fp32.
  if (op.rfind("constexpr_", 0) == 0) return DataType::float32;
  // The order of this list decides, not the order of the arguments: with "cond", "a" and "b", the
  // type comes from "a".
  for (const char* preferred : {"x", "a", "values", "data", "input", "value"}) {
    for (const auto& [k, v] : args) {
      if (k != preferred) continue;
      std::string name = v.text;
      // For a list, takes the type of its first element: in "(a_1, b_2)" the comma is at 4, so
      // substr(1, 3) yields "a_1".
      if (!name.empty() && name[0] == '(') name = name.substr(1, name.find_first_of(",)") - 1);
      auto it = varTypes_.find(name);
      if (it != varTypes_.end()) return it->second;
    }
  }
  return DataType::float32;
}

// Shorthand for operations with a single result.
Var MilWriter::op(const std::string& type, const Args& args, Out out) {
  return ops(type, args, 1, out)[0];
}

// Appends one statement with `outputs` results, which all get the same type and, if given, the
// same shape. At least one is needed, since the statement takes its name from the first.
std::vector<Var> MilWriter::ops(const std::string& type, const Args& args, int outputs, Out out) {
  static const std::set<std::string> toBool = {
      "equal",         "not_equal",   "less",       "less_equal",  "greater",
      "greater_equal", "logical_and", "logical_or", "logical_xor", "logical_not"};
  static const std::set<std::string> toInt = {"reduce_argmax", "reduce_argmin", "shape"};
  DataType dt = DataType::float32;
  // An explicit type comes first, then the operations with a fixed result type, and only then the
  // guess from the arguments.
  if (out.type) {
    dt = *out.type;
  } else if (toBool.count(type)) {
    dt = DataType::boolean;
  } else if (toInt.count(type)) {
    dt = DataType::int32;
  } else {
    dt = typeHint(type, args);
  }
  std::vector<Var> vars;
  std::string lhs;
  for (int k = 0; k < outputs; ++k) {
    Var v;
    v.name = fresh(type);
    v.type = dt;
    if (out.shape) v.shape = *out.shape;
    // Without a shape the result is printed as "tensor<fp32, *>", which differs from a scalar's
    // "[]".
    v.rankKnown = out.shape.has_value();
    lhs += (k ? ", " : "") + tensorType(v.type, v.shape, v.rankKnown) + " " + v.name;
    varTypes_[v.name] = v.type;
    vars.push_back(v);
  }
  const std::string& opset = current().opset;
  // "ios17" and "relu" count under "Ios17.relu"; an opset shorter than three characters would make
  // substr throw. Constants and the identities added by output() do not pass through here and are
  // not counted.
  ++opHistogram_["Ios" + opset.substr(3) + "." + type];
  bool asAttributes = type.rfind("constexpr_", 0) == 0 && (opset == "ios16" || opset == "ios17");
  std::string argList;
  for (std::size_t k = 0; k < args.size(); ++k)
    argList += (k ? ", " : "") + args[k].first + " = " + argText(type, args[k].second);
  // The attribute form is "op()[a = ..., name = ...]" and the usual one "op(a = ...)[name = ...]".
  // The comma is added only after a non-empty argument list.
  std::string call = asAttributes ? type + "()[" + argList + (argList.empty() ? "" : ", ")
                                  : type + "(" + argList + ")[";
  current().statements.push_back(lhs + " = " + call + "name = " + str(vars[0].name) + "];");
  return vars;
}

void MilWriter::output(const std::string& name, const Var& v,
                       std::optional<std::vector<std::int64_t>> shape) {
  std::string outName = v.name;
  // An identity is added when the result needs another name or an explicit shape; otherwise the
  // variable itself is returned from the function. With a shape given, it is added even if the
  // names agree.
  if (v.name != name || shape) {
    std::vector<std::int64_t> s = shape ? *shape : v.shape;
    bool known = shape.has_value() || v.rankKnown;
    current().statements.push_back(tensorType(v.type, s, known) + " " + name +
                                   " = identity(x = " + v.name + ")[name = " + str(name) + "];");
    outName = name;
  }
  current().outputs.push_back(outName);
  current().outputSchema.push_back({outName, v.type, shape ? *shape : v.shape, false});
}

// A repeated key replaces the earlier value. These entries are laid over the generated fields in
// metadataJson, while user metadata goes into an object of its own.
void MilWriter::metadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
}
void MilWriter::userMetadata(const std::string& key, const std::string& value) {
  userMetadata_[key] = value;
}

// Renders the functions in the order they were created. It changes nothing, so the text can be
// taken at any point and again after more statements.
std::string MilWriter::milText() const {
  bool older = dialect_ == MilDialect::older;
  std::string strType = older ? "tensor<string, []>" : "string";
  std::string s = older ? "program(1.0)\n" : "program(1.3)\n";
  s += "[buildInfo = dict<" + strType + ", " + strType +
       ">({{\"coremlc-component-MIL\", \"3400.43.1\"}, {\"coremlc-version\", \"3400.58.2\"}, "
       "{\"converter-version\", \"8.1\"}})]\n{\n";
  for (const auto& fn : functions_) {
    // Skips the "main" made by the constructor when the caller filled only other functions. A
    // program whose one function is an empty "main" still prints it.
    if (fn.name == "main" && fn.statements.empty() && fn.inputs.empty() && functions_.size() > 1)
      continue;
    s += "    func " + fn.name + "<" + fn.opset + ">(";
    for (std::size_t k = 0; k < fn.inputs.size(); ++k) s += (k ? ", " : "") + fn.inputs[k];
    s += ")";
    // With markFlexible_ set, the attribute is printed even when it has no entries.
    if (!fn.flexible.empty() || markFlexible_) {
      s += " [FlexibleShapeInformation = dict<" + strType + ", " + strType + ">({";
      for (std::size_t k = 0; k < fn.flexible.size(); ++k) {
        s += (k ? ", " : "") + std::string("{") + quoted(fn.flexible[k].first) + ", " +
             quoted(fn.flexible[k].second) + "}";
      }
      s += "})]";
    }
    s += " {\n";
    for (const auto& st : fn.statements) s += "            " + st + "\n";
    s += "    } -> (";
    for (std::size_t k = 0; k < fn.outputs.size(); ++k) s += (k ? ", " : "") + fn.outputs[k];
    s += ");\n";
  }
  return s + "}\n";
}

// Lays out the file as a header with the blob count and version, then each record and its data at
// the offsets that addBlob assigned. Those offsets are already in the program text, so this must
// not place anything elsewhere.
std::string MilWriter::weightBytes() const {
  // Zero-filled, so the gaps between blobs and the record fields not set below read as zero.
  std::string out(blobEnd_, '\0');
  put32(out, 0, static_cast<std::uint32_t>(blobs_.size()));
  put32(out, 4, coreml::blob::kVersion);
  for (const auto& blob : blobs_) {
    std::uint64_t dataOffset = blob.record + coreml::blob::kRecordSize;
    put32(out, blob.record, coreml::blob::kSentinel);
    put32(out, blob.record + 4, static_cast<std::uint32_t>(blobType(blob.type)));
    put64(out, blob.record + 8, blob.bytes.size());
    // Counted from the start of the file, not from the record.
    put64(out, blob.record + 16, dataOffset);
    std::uint64_t bits = static_cast<std::uint64_t>(subByteBits(blob.type));
    // Sub-byte data may end inside a byte, so the record tells how many bits are unused: three
    // uint3 values use 9 of 16 bits, which leaves 7.
    if (bits) put64(out, blob.record + 24, blob.bytes.size() * 8 - blob.count * bits);
    std::memcpy(&out[dataOffset], blob.bytes.data(), blob.bytes.size());
  }
  return out;
}

namespace {

// Types other than the three floating ones, booleans and small integers included, are reported as
// "Int32".
std::string arrayTypeName(DataType t) {
  switch (t) {
    case DataType::float16:
      return "Float16";
    case DataType::float32:
      return "Float32";
    case DataType::float64:
      return "Float64";
    default:
      return "Int32";
  }
}

nlohmann::json schemaEntry(const std::string& name, DataType type,
                           const std::vector<std::int64_t>& shape, bool flexible,
                           const char* kind) {
  std::string dimsText = "[", formatted;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    dimsText += (k ? ", " : "") + std::to_string(shape[k]);
    formatted += (k ? " \u00d7 " : " ") + std::to_string(shape[k]);
  }
  dimsText += "]";
  return {{"hasShapeFlexibility", flexible ? "1" : "0"},
          {"isOptional", "0"},
          {"dataType", arrayTypeName(type)},
          {"formattedType", std::string(kind) + " (" + arrayTypeName(type) + formatted + ")"},
          {"shortDescription", ""},
          {"shape", dimsText},
          {"name", name},
          {"type", kind}};
}

}  // namespace

// metadata.json in the shape compilers write: one object in an array, with the schemas,
// availability and an operation histogram that readers are expected to skip.
std::string MilWriter::metadataJson() const {
  // The schemas and the specification version come from "main" alone, while the histogram counts
  // the operations of all functions.
  const Function* fn = &functions_.front();
  for (const auto& f : functions_) {
    if (f.name == "main") fn = &f;
  }
  nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array(),
                 states = nlohmann::json::array();
  for (const auto& f : fn->inputSchema)
    inputs.push_back(schemaEntry(f.name, f.type, f.shape, f.flexible, "MultiArray"));
  for (const auto& f : fn->outputSchema)
    outputs.push_back(schemaEntry(f.name, f.type, f.shape, false, "MultiArray"));
  for (const auto& f : fn->stateSchema)
    states.push_back(schemaEntry(f.name, f.type, f.shape, false, "State"));
  // The specification version follows the opset of the chosen function: 9 for ios18, 8 for ios17
  // and 7 for anything else.
  nlohmann::json meta = {
      {"metadataOutputVersion", "3.0"},
      {"storagePrecision", "Mixed (Float16, Float32)"},
      {"outputSchema", outputs},
      {"modelParameters", nlohmann::json::array()},
      {"specificationVersion", fn->opset == "ios18"   ? 9
                               : fn->opset == "ios17" ? 8
                                                      : 7},
      {"mlProgramOperationTypeHistogram", opHistogram_},
      {"computePrecision", "Mixed (Float16, Float32, Int32)"},
      {"isUpdatable", "0"},
      {"stateSchema", states},
      {"availability",
       {{"macOS", "15.0"},
        {"tvOS", "18.0"},
        {"visionOS", "2.0"},
        {"watchOS", "11.0"},
        {"iOS", "18.0"},
        {"macCatalyst", "18.0"}}},
      {"modelType", {{"name", "MLModelType_mlProgram"}}},
      {"inputSchema", inputs},
      {"generatedClassName", "Model"},
      {"method", "predict"},
  };
  // Applied last so that a test can replace a generated field. "userDefinedMetadata" is the
  // exception, because it is set right after.
  for (const auto& [k, v] : metadata_) meta[k] = v;
  meta["userDefinedMetadata"] = userMetadata_;
  return nlohmann::json::array({meta}).dump(2);
}

// Creates missing folders and replaces existing files whole, so writing again into the same folder
// is fine. If one file fails, the ones written before it stay.
void MilWriter::write(const std::filesystem::path& folder) const {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "weights");
  fs::create_directories(folder / "analytics");
  auto put = [](const fs::path& p, const std::string& bytes) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows up here, since writing to an unopened stream sets its error state.
    if (!o) throw std::runtime_error("cannot write " + p.string());
  };
  put(folder / "model.mil", milText());
  put(folder / "weights" / "weight.bin", weightBytes());
  // These two files are created empty; only their presence is provided.
  put(folder / "coremldata.bin", "");
  put(folder / "analytics" / "coremldata.bin", "");
  put(folder / "metadata.json", metadataJson());
}

Var slice(MilWriter& w, const Var& x, std::vector<std::int64_t> begin,
          std::vector<std::int64_t> end, std::optional<DataType> type) {
  Out out;
  // The result shape is stated only together with a type: begin {0, 2} and end {1, 5} give [1, 3].
  // Without a type, the type is inferred from x and the rank stays unknown. `end` needs as many
  // entries as `begin`.
  if (type) {
    std::vector<std::int64_t> shape(begin.size());
    for (std::size_t k = 0; k < begin.size(); ++k) shape[k] = end[k] - begin[k];
    out = Out{*type, shape};
  }
  return w.op("slice_by_index",
              {{"x", x}, {"begin", MilWriter::ints(begin)}, {"end", MilWriter::ints(end)}}, out);
}

// `shape` is only the operation's argument; the result's declared shape comes from `out` and is
// unknown if that is left empty.
Var reshape(MilWriter& w, const Var& x, std::vector<std::int64_t> shape, Out out) {
  return w.op("reshape", {{"x", x}, {"shape", MilWriter::ints(shape)}}, std::move(out));
}

// Unless `out` names a type, the result takes that of the first part, so parts of mixed types
// should be cast beforehand.
Var concat(MilWriter& w, const std::vector<Var>& parts, std::int64_t axis, Out out) {
  return w.op("concat", {{"values", MilWriter::list(parts)}, {"axis", MilWriter::i(axis)}},
              std::move(out));
}

Var cast(MilWriter& w, const Var& x, DataType type,
         std::optional<std::vector<std::int64_t>> shape) {
  // Passing the type through Out also covers those that typeHint does not recognise in a dtype
  // string, such as int16.
  return w.op("cast", {{"x", x}, {"dtype", MilWriter::s(milTypeName(type))}},
              Out{type, std::move(shape)});
}

Var castTo(MilWriter& w, const Var& x, DataType type) {
  // Returns x itself when the type already fits, so no statement is added.
  return x.type == type ? x : cast(w, x, type);
}

// Packs the indices into bytes with just enough bits for the palette and adds a
// constexpr_lut_to_dense that expands them to `shape`, with the palette's element type.
Var flatPalette(MilWriter& w, const std::vector<std::int32_t>& indices, const Var& lut,
                std::vector<std::int64_t> shape) {
  if (lut.shape.size() != 1) throw std::invalid_argument("a flat palette is a vector");
  int bits = 0;
  while (bits <= 8 && (std::int64_t{1} << bits) != lut.shape[0]) ++bits;
  // The loop above looks for an exact power of two: 16 entries give 4 bits, 3 entries run on to 9
  // and fail, and a single entry stops at 0 and fails as well.
  if (bits == 0 || bits > 8) throw std::invalid_argument("a palette of 2 to 256 entries");
  // Each element holds one byte, 0 to 255, in an int32 because constantInts takes that type.
  std::vector<std::int32_t> bytes((indices.size() * bits + 7) / 8, 0);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] < 0 || indices[k] >= lut.shape[0])
      throw std::invalid_argument("an index outside the palette");
    const std::size_t bit = k * bits;
    // At most 8 bits shifted by up to 7 fit in two bytes, so one spill is enough. With 6 bits,
    // index 33 in second place starts at bit 6: 33 << 6 is 0x840, which puts 0x40 in the first
    // byte and 8 in the second.
    const auto v = static_cast<std::uint32_t>(indices[k]) << (bit % 8);
    bytes[bit / 8] |= static_cast<std::int32_t>(v & 0xff);
    if (bit % 8 + bits > 8) bytes[bit / 8 + 1] |= static_cast<std::int32_t>(v >> 8);
  }
  // Copied before `shape` is moved into the result's description below.
  std::vector<std::int32_t> dims(shape.begin(), shape.end());
  const auto m = static_cast<std::int64_t>(bytes.size());
  // The two constants are declared while the arguments are built, so their statements precede the
  // operation that uses them. The shape is uint32, a type that goes to the weight file at any
  // size.
  return w.op(
      "constexpr_lut_to_dense",
      {{"indices", w.constantInts(bytes, {m}, DataType::uint8)},
       {"lut", lut},
       {"shape", w.constantInts(dims, {static_cast<std::int64_t>(dims.size())}, DataType::uint32)}},
      Out{lut.type, std::move(shape)});
}

}  // namespace mlmodel
