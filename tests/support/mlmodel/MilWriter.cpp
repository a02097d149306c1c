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

std::string floatText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::int64_t count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

coreml::blob::BlobDataType blobType(DataType t) {
  switch (t) {
    case DataType::float16:
      return coreml::blob::BlobDataType::float16;
    case DataType::float32:
      return coreml::blob::BlobDataType::float32;
    case DataType::int32:
      return coreml::blob::BlobDataType::int32;
    case DataType::int8:
      return coreml::blob::BlobDataType::int8;
    case DataType::uint8:
      return coreml::blob::BlobDataType::uint8;
    case DataType::boolean:
      break;
  }
  throw std::invalid_argument("booleans cannot be stored as a blob");
}

void put32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); }
void put64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(&s[at], &v, 8); }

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
  }
  return "fp32";
}

MilWriter::MilWriter(std::string opset) : opset_(std::move(opset)) {
  functions_.push_back({"main", {}, {}, {}, {}});
}

MilWriter& MilWriter::function(const std::string& name) {
  for (std::size_t k = 0; k < functions_.size(); ++k) {
    if (functions_[k].name == name) {
      current_ = k;
      return *this;
    }
  }
  functions_.push_back({name, {}, {}, {}, {}});
  current_ = functions_.size() - 1;
  return *this;
}

MilWriter::Function& MilWriter::current() { return functions_[current_]; }

std::string MilWriter::fresh(const std::string& prefix) {
  return prefix + "_" + std::to_string(counter_++);
}

Var MilWriter::input(const std::string& name, DataType type, std::vector<std::int64_t> shape,
                     std::optional<Flexible> flexible) {
  std::vector<std::int64_t> declared = shape;
  if (flexible) {
    std::string text;
    if (!flexible->enumerated.empty()) {
      text = "enumerated(";
      for (std::size_t k = 0; k < flexible->enumerated.size(); ++k) {
        const auto& s = flexible->enumerated[k];
        if (s.size() != shape.size()) throw std::invalid_argument("enumerated shape rank differs");
        text += (k ? "," : "") + dims(s);
        for (std::size_t d = 0; d < s.size(); ++d) {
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
        if (lo != hi) declared[k] = -1;
      }
    }
    text += ")";
    current().flexible.emplace_back(name, text);
  }
  current().inputs.push_back(tensorType(type, declared) + " " + name);
  varTypes_[name] = type;
  return Var{name, type, declared, true};
}

Var MilWriter::state(const std::string& name, DataType type, std::vector<std::int64_t> shape) {
  current().inputs.push_back("state<" + tensorType(type, shape) + "> " + name);
  varTypes_[name] = type;
  return Var{name, type, shape, true};
}

std::uint64_t MilWriter::addBlob(DataType type, const std::string& bytes) {
  std::uint64_t record = blobEnd_;
  std::uint64_t dataOffset = record + coreml::blob::kRecordSize;
  blobs_.push_back({record, {type, bytes}});
  std::uint64_t end = dataOffset + bytes.size();
  blobEnd_ =
      (end + coreml::blob::kAlignment - 1) / coreml::blob::kAlignment * coreml::blob::kAlignment;
  return record;
}

Var MilWriter::addConstant(const std::string& bytes, DataType type, std::vector<std::int64_t> shape,
                           const std::string& inlineText) {
  std::string name = fresh("const");
  std::string t = tensorType(type, shape);
  std::string val;
  if (!inlineText.empty()) {
    val = t + "(" + inlineText + ")";
  } else {
    std::uint64_t off = addBlob(type, bytes);
    val = t + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
          std::to_string(off) + ")))";
  }
  varTypes_[name] = type;
  current().statements.push_back(t + " " + name + " = const()[name = string(\"" + name +
                                 "\"), val = " + val + "];");
  return Var{name, type, shape, true};
}

Var MilWriter::constant(const std::vector<float>& values, std::vector<std::int64_t> shape,
                        DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  if (values.size() <= kInlineLimit) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + floatText(values[k]);
    text += "]";
    if (shape.empty()) text = floatText(values[0]);
    return addConstant({}, type, shape, text);
  }
  return blobConstant(values, shape, type);
}

Var MilWriter::blobConstant(const std::vector<float>& values, std::vector<std::int64_t> shape,
                            DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  std::string bytes;
  if (type == DataType::float16) {
    bytes.resize(values.size() * 2);
    for (std::size_t k = 0; k < values.size(); ++k) {
      std::uint16_t h = coreml::floatToHalf(values[k]);
      std::memcpy(&bytes[2 * k], &h, 2);
    }
  } else if (type == DataType::float32) {
    bytes.resize(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    throw std::invalid_argument("float constants are float32 or float16");
  }
  return addConstant(bytes, type, shape, {});
}

Var MilWriter::constantInts(const std::vector<std::int32_t>& values,
                            std::vector<std::int64_t> shape, DataType type) {
  if (static_cast<std::int64_t>(values.size()) != count(shape))
    throw std::invalid_argument("constant size does not match its shape");
  if (values.size() <= kInlineLimit || type == DataType::boolean) {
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
  std::string bytes;
  if (type == DataType::int32) {
    bytes.resize(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    bytes.resize(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) bytes[k] = static_cast<char>(values[k]);
  }
  return addConstant(bytes, type, shape, {});
}

Value MilWriter::i(std::int64_t v) { return Value("int32(" + std::to_string(v) + ")"); }
Value MilWriter::f(double v) { return Value("fp32(" + floatText(v) + ")"); }
Value MilWriter::b(bool v) { return Value(std::string("bool(") + (v ? "true" : "false") + ")"); }
Value MilWriter::s(const std::string& v) { return Value("string(" + quoted(v) + ")"); }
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
Value MilWriter::list(const std::vector<Var>& vars) {
  std::string t = "(";
  for (std::size_t k = 0; k < vars.size(); ++k) t += (k ? ", " : "") + vars[k].name;
  return Value(t + ")");
}

DataType MilWriter::typeHint(const std::string& op, const Args& args) const {
  if (op == "cast" || op == "constexpr_cast") {
    for (const auto& [k, v] : args) {
      if (k != "dtype" && k != "output_dtype") continue;
      for (DataType t : {DataType::float16, DataType::float32, DataType::int32, DataType::int8,
                         DataType::uint8, DataType::boolean}) {
        if (v.text == "string(\"" + milTypeName(t) + "\")") return t;
      }
    }
  }
  if (op.rfind("constexpr_", 0) == 0) return DataType::float32;
  for (const char* preferred : {"x", "a", "values", "data", "input", "value"}) {
    for (const auto& [k, v] : args) {
      if (k != preferred) continue;
      std::string name = v.text;
      if (!name.empty() && name[0] == '(') name = name.substr(1, name.find_first_of(",)") - 1);
      auto it = varTypes_.find(name);
      if (it != varTypes_.end()) return it->second;
    }
  }
  return DataType::float32;
}

Var MilWriter::op(const std::string& type, const Args& args, Out out) {
  return ops(type, args, 1, out)[0];
}

std::vector<Var> MilWriter::ops(const std::string& type, const Args& args, int outputs, Out out) {
  static const std::set<std::string> toBool = {
      "equal",         "not_equal",   "less",       "less_equal",  "greater",
      "greater_equal", "logical_and", "logical_or", "logical_xor", "logical_not"};
  static const std::set<std::string> toInt = {"reduce_argmax", "reduce_argmin", "shape"};
  DataType dt = DataType::float32;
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
    v.rankKnown = out.shape.has_value();
    lhs += (k ? ", " : "") + tensorType(v.type, v.shape, v.rankKnown) + " " + v.name;
    varTypes_[v.name] = v.type;
    vars.push_back(v);
  }
  std::string call = type + "(";
  for (std::size_t k = 0; k < args.size(); ++k)
    call += (k ? ", " : "") + args[k].first + " = " + args[k].second.text;
  call += ")";
  current().statements.push_back(lhs + " = " + call + "[name = string(\"" + vars[0].name + "\")];");
  return vars;
}

void MilWriter::output(const std::string& name, const Var& v,
                       std::optional<std::vector<std::int64_t>> shape) {
  std::string outName = v.name;
  if (v.name != name || shape) {
    std::vector<std::int64_t> s = shape ? *shape : v.shape;
    bool known = shape.has_value() || v.rankKnown;
    current().statements.push_back(tensorType(v.type, s, known) + " " + name + " = identity(x = " +
                                   v.name + ")[name = string(\"" + name + "\")];");
    outName = name;
  }
  current().outputs.push_back(outName);
}

void MilWriter::metadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
}
void MilWriter::userMetadata(const std::string& key, const std::string& value) {
  userMetadata_[key] = value;
}

std::string MilWriter::milText() const {
  std::string s = "program(1.3)\n{\n";
  for (const auto& fn : functions_) {
    if (fn.name == "main" && fn.statements.empty() && fn.inputs.empty() && functions_.size() > 1)
      continue;
    s += "    func " + fn.name + "<" + opset_ + ">(";
    for (std::size_t k = 0; k < fn.inputs.size(); ++k) s += (k ? ", " : "") + fn.inputs[k];
    s += ")";
    if (!fn.flexible.empty() || markFlexible_) {
      s += " [FlexibleShapeInformation = dict<string, string>({";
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

std::string MilWriter::weightBytes() const {
  std::string out(blobEnd_, '\0');
  put32(out, 0, static_cast<std::uint32_t>(blobs_.size()));
  put32(out, 4, coreml::blob::kVersion);
  for (const auto& [record, blob] : blobs_) {
    const auto& [type, bytes] = blob;
    std::uint64_t dataOffset = record + coreml::blob::kRecordSize;
    put32(out, record, coreml::blob::kSentinel);
    put32(out, record + 4, static_cast<std::uint32_t>(blobType(type)));
    put64(out, record + 8, bytes.size());
    put64(out, record + 16, dataOffset);
    std::memcpy(&out[dataOffset], bytes.data(), bytes.size());
  }
  return out;
}

void MilWriter::write(const std::filesystem::path& folder) const {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "weights");
  fs::create_directories(folder / "analytics");
  auto put = [](const fs::path& p, const std::string& bytes) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!o) throw std::runtime_error("cannot write " + p.string());
  };
  put(folder / "model.mil", milText());
  put(folder / "weights" / "weight.bin", weightBytes());
  put(folder / "coremldata.bin", "");
  put(folder / "analytics" / "coremldata.bin", "");
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [k, v] : metadata_) meta[k] = v;
  meta["userDefinedMetadata"] = userMetadata_;
  put(folder / "metadata.json", nlohmann::json::array({meta}).dump(2));
}

}  // namespace mlmodel
