#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mlmodel {

// Element types a test model can declare. Besides the types a value can have while the
// program runs, constants may be stored in every type of the weight file (bfloat16, 8-bit
// floats, 16-bit and sub-byte integers). float64 exists only as a computed value (a cast
// to "fp64"), never as a constant.
enum class DataType {
  float16,
  float32,
  int32,
  int8,
  uint8,
  boolean,
  bfloat16,
  int16,
  uint16,
  uint32,
  int4,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
  float8E4M3FN,
  float8E5M2,
  float64,
};

// The two text forms compiled folders come in. `older` types every literal as a tensor
// (tensor<string, []>("x"), tensor<fp32, []>(0x1p-1)) under program(1.0); `newer` writes
// scalars bare (string("x"), fp32(0x1p-1)) under program(1.3).
enum class MilDialect { older, newer };

// A value of the program under construction (an input, a constant or an operation's output).
struct Var {
  std::string name;
  DataType type = DataType::float32;
  // Empty with rankKnown false when the writer does not know the shape.
  std::vector<std::int64_t> shape;
  bool rankKnown = true;
};

// An argument value as MIL text: a Var's name, a literal or a list. `olderText` is the
// spelling in the older dialect where it differs.
struct Value {
  std::string text;
  std::string olderText;
  Value(const Var& v) : text(v.name) {}  // NOLINT: arguments read naturally as {"x", x}
  explicit Value(std::string t) : text(std::move(t)) {}
  Value(std::string newer, std::string older)
      : text(std::move(newer)), olderText(std::move(older)) {}
  const std::string& in(MilDialect d) const {
    return d == MilDialect::older && !olderText.empty() ? olderText : text;
  }
};

using Args = std::vector<std::pair<std::string, Value>>;

// Optional declared type of an operation's output (the writer does not infer shapes).
struct Out {
  std::optional<DataType> type;
  std::optional<std::vector<std::int64_t>> shape;
};

// Flexible input shapes: either a list of allowed shapes, or a [lo, hi] range per dimension
// (hi -1 = unbounded).
struct Flexible {
  std::vector<std::vector<std::int64_t>> enumerated;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  static Flexible enumeratedShapes(std::vector<std::vector<std::int64_t>> shapes) {
    Flexible f;
    f.enumerated = std::move(shapes);
    return f;
  }
  static Flexible range(std::vector<std::pair<std::int64_t, std::int64_t>> r) {
    Flexible f;
    f.ranges = std::move(r);
    return f;
  }
};

// Builds a compiled model folder in the runtime's format:
//
//   MilWriter w;
//   auto x = w.input("audio", DataType::float32, {1, 4});
//   auto y = w.op("mul", {{"x", x}, {"y", w.constant({2, 2, 2, 2}, {1, 4})}});
//   w.output("scaled", y);
//   w.write(dir / "Scale.mlmodelc");
//
// Constants of more than a few values go to weights/weight.bin; smaller ones are written
// inline. Functions after the first are started with function("name"). Every type of the
// weight file can be written, in either text dialect; in functions of the ios16 and ios17
// opsets the constexpr_ operations take their inputs as attributes, as compilers write them.
class MilWriter {
 public:
  explicit MilWriter(std::string opset = "ios18", MilDialect dialect = MilDialect::newer);

  // Starts (or returns to) a function; "main" is the one used until this is called.
  // A new function takes the writer's opset unless one is given.
  MilWriter& function(const std::string& name);
  MilWriter& function(const std::string& name, const std::string& opset);

  Var input(const std::string& name, DataType type, std::vector<std::int64_t> shape,
            std::optional<Flexible> flexible = std::nullopt);
  // A state input (state<tensor<…>>), read with read_state and written with
  // coreml_update_state.
  Var state(const std::string& name, DataType type, std::vector<std::int64_t> shape);

  // Constants: float values stored as `type` (float32, float16, bfloat16 or an 8-bit float;
  // the values must be representable), integer values as any integer type, sub-byte ones
  // included. Types other than float32/float16/int32/int8/uint8/boolean always go to the
  // weight file.
  Var constant(const std::vector<float>& values, std::vector<std::int64_t> shape,
               DataType type = DataType::float32);
  Var constantInts(const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape,
                   DataType type = DataType::int32);
  // Forces blob storage whatever the size (for tests of the weight file).
  Var blobConstant(const std::vector<float>& values, std::vector<std::int64_t> shape,
                   DataType type = DataType::float32);
  // The constant `other` (of any function) again in the current one, reading the same bytes
  // of the weight file: a weight the functions of a model share, as compilers write it.
  Var sameConstant(const Var& other);
  Var blobConstantInts(const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape,
                       DataType type = DataType::int32);

  // Literal argument values.
  static Value i(std::int64_t v);
  static Value f(double v);
  static Value b(bool v);
  static Value s(const std::string& v);
  static Value ints(const std::vector<std::int64_t>& v);
  static Value floats(const std::vector<float>& v);
  static Value list(const std::vector<Var>& vars);

  // One operation; its output is declared with `out` where given, else with the type of
  // its "x" argument (or float32) and an unknown shape.
  Var op(const std::string& type, const Args& args, Out out = {});
  std::vector<Var> ops(const std::string& type, const Args& args, int outputs, Out out = {});

  // Names a value as a function output (an identity is added when the names differ).
  void output(const std::string& name, const Var& v,
              std::optional<std::vector<std::int64_t>> shape = std::nullopt);

  // metadata.json: author, license, version, shortDescription and creator-defined entries.
  void metadata(const std::string& key, const std::string& value);
  void userMetadata(const std::string& key, const std::string& value);
  // Writes the flexible-shape attribute even when no input is flexible.
  void markFlexibleShapes() { markFlexible_ = true; }

  std::string milText() const;
  std::string weightBytes() const;
  std::string metadataJson() const;
  // Writes the folder (created, or replaced file by file).
  void write(const std::filesystem::path& folder) const;

 private:
  struct Statement {
    std::string text;
  };
  // An entry of metadata.json's input, output and state schemas.
  struct Feature {
    std::string name;
    DataType type;
    std::vector<std::int64_t> shape;
    bool flexible = false;
  };
  struct Function {
    std::string name;
    std::string opset;
    std::vector<std::string> inputs;  // declarations
    std::vector<Feature> inputSchema, stateSchema, outputSchema;
    std::vector<std::pair<std::string, std::string>> flexible;
    std::vector<std::string> statements;
    std::vector<std::string> outputs;
  };
  Function& current();
  std::string fresh(const std::string& prefix);
  Var addConstant(const std::string& bytes, DataType type, std::vector<std::int64_t> shape,
                  const std::string& inlineText);
  std::uint64_t addBlob(DataType type, const std::string& bytes, std::int64_t count);
  DataType typeHint(const std::string& op, const Args& args) const;
  std::string str(const std::string& v) const;
  std::string argText(const std::string& op, const Value& v) const;

  std::string opset_;
  MilDialect dialect_;
  std::vector<Function> functions_;
  std::size_t current_ = 0;
  int counter_ = 0;
  bool markFlexible_ = false;
  struct Blob {
    std::uint64_t record;
    DataType type;
    std::string bytes;
    std::int64_t count;
  };
  std::vector<Blob> blobs_;
  // The literal of each constant, for operations that take their inputs as attributes.
  std::map<std::string, std::string> constantText_;
  std::uint64_t blobEnd_ = 64;
  std::map<std::string, DataType> varTypes_;
  std::map<std::string, std::string> metadata_;
  std::map<std::string, std::string> userMetadata_;
  std::map<std::string, int> opHistogram_;
};

// The MIL spelling of a type ("fp16", "fp32", "int32", "uint4", …).
std::string milTypeName(DataType type);

// The operations every test model builder writes. Their outputs are declared as `op` declares
// them (the type of "x", shape unknown) unless the call says more.

// slice_by_index over [begin, end); given `type`, the output is declared as that type with the
// shape end − begin.
Var slice(MilWriter& w, const Var& x, std::vector<std::int64_t> begin,
          std::vector<std::int64_t> end, std::optional<DataType> type = std::nullopt);
Var reshape(MilWriter& w, const Var& x, std::vector<std::int64_t> shape, Out out = {});
Var concat(MilWriter& w, const std::vector<Var>& parts, std::int64_t axis, Out out = {});
// A cast to `type`, declared as that type (with `shape` where given).
Var cast(MilWriter& w, const Var& x, DataType type,
         std::optional<std::vector<std::int64_t>> shape = std::nullopt);
// `x` itself when it is declared as `type` already, else cast(w, x, type): for a model written
// in one of several output types.
Var castTo(MilWriter& w, const Var& x, DataType type);

// constexpr_lut_to_dense in the form compilers of the ios16 and ios17 opsets write: a flat
// palette `lut` (2, 4, 16, 64 or 256 entries), the row-major `indices` packed log2(entries)
// bits at a time into a uint8 vector (from each byte's least significant bit, spilling into
// the next byte) and the output's `shape` as uint32. Declared as the lut's type and `shape`.
Var flatPalette(MilWriter& w, const std::vector<std::int32_t>& indices, const Var& lut,
                std::vector<std::int64_t> shape);

// Exact text of a float: C99 hexadecimal ("0x1.8p+1") or inf/nan, as compilers print them.
std::string hexFloat(double v);

}  // namespace mlmodel
