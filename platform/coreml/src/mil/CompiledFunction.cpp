/*
 * Turns a parsed function into steps over numbered value slots, then runs them for a prediction.
 * compileFunction binds each name to a constant or a slot, folds constant steps, compiles nested
 * blocks by recursion and refuses a program whose estimated memory exceeds the limit. Order
 * matters: packed constants are expanded and steps fused before last reads are computed, because
 * execute follows the release lists made from those. Kernels reach the slots through OpContext,
 * which finds arguments by name, expands packed values on demand and brings results to their
 * declared types.
 */
#include "mil/CompiledFunction.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "coreml/MLModelError.h"
#include "foundation/PrintableText.h"
#include "mil/CoreBudget.h"
#include "mil/Fusion.h"
#include "mil/OpsCommon.h"
#include "mil/StepWork.h"
#include "mil/WeightFile.h"

namespace coreml::mil {

namespace {

// Messages quote names, paths and strings of the program's text: quoted printable.
[[noreturn]] void loadError(const std::string& model, const std::string& msg) {
  // compileFunction looks for the prefix "Error loading model" to tell an error already wrapped
  // here from a raw one, so this text and that test must change together.
  throw MLModelError(MLModelError::Code::io,
                     "Error loading model \"" + model + "\": " + foundation::printableText(msg));
}

// A negative dimension is one that is not fixed and prints as "?": {2, -1, 8} gives "[2, ?, 8]",
// and an empty shape gives "[]".
std::string shapeText(const Shape& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k) out += ", ";
    out += s[k] < 0 ? std::string("?") : std::to_string(s[k]);
  }
  return out + "]";
}

// Only the three float types keep an array type of their own; the rest, booleans included, are
// presented as int32.
MLMultiArrayDataType arrayTypeFor(DType d) {
  switch (d) {
    case DType::fp16:
      return MLMultiArrayDataType::float16;
    case DType::fp64:
      return MLMultiArrayDataType::float64;
    case DType::fp32:
      return MLMultiArrayDataType::float32;
    default:
      return MLMultiArrayDataType::int32;
  }
}

// Parses "range([lo,hi],[lo,hi])" or "enumerated([1,2],[1,4])" (hi -1 = unbounded).
bool parseFlexible(const std::string& text, MLMultiArrayShapeConstraint& out, std::size_t rank) {
  auto open = text.find('(');
  // The closing parenthesis must be the last character, which is why the loop below stops one
  // short of the end. back() is reached only once a '(' was found, so the text is not empty there.
  if (open == std::string::npos || text.back() != ')') return false;
  std::string kind = text.substr(0, open);
  std::vector<std::vector<std::int64_t>> groups;
  std::vector<std::int64_t> cur;
  bool inGroup = false;
  std::string num;
  // Digits gather in num until a comma or a closing bracket ends the number. A comma between
  // groups finds num empty and adds nothing. "range([1,8],[3,-1])" leaves the groups {1, 8} and
  // {3, -1}.
  for (std::size_t k = open + 1; k + 1 < text.size(); ++k) {
    char c = text[k];
    if (c == '[') {
      if (inGroup) return false;
      inGroup = true;
      cur.clear();
    } else if (c == ']' || c == ',') {
      if (!num.empty()) {
        try {
          cur.push_back(std::stoll(num));
        } catch (...) {
          return false;
        }
        num.clear();
      }
      if (c == ']') {
        if (!inGroup) return false;
        inGroup = false;
        groups.push_back(cur);
        if (groups.size() > 4096) return false;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // num can grow to 20 characters, room for a sign and the 19 digits of the largest 64-bit
      // integer. A number that still overflows makes stoll throw, which the catch above turns into
      // a refusal.
      if (!inGroup || num.size() > 19) return false;
      num += c;
    } else if (c != ' ') {
      return false;
    }
  }
  if (inGroup || groups.empty()) return false;
  if (kind == "enumerated") {
    for (const auto& g : groups) {
      // Each enumerated shape is a whole shape, so its length must equal the rank; for a range it
      // is the number of groups that must equal the rank, one pair for each dimension.
      if (g.size() != rank) return false;
      for (auto d : g) {
        if (d < 1) return false;
      }
    }
    out.type = MLMultiArrayShapeConstraintType::enumerated;
    out.enumeratedShapes = groups;
    return true;
  }
  if (kind == "range") {
    if (groups.size() != rank) return false;
    out.type = MLMultiArrayShapeConstraintType::range;
    for (const auto& g : groups) {
      // The lower bound is at least 1 and the upper is either -1 or not below the lower: [1,8],
      // [4,4] and [2,-1] pass, while [4,2] and [0,8] fail.
      if (g.size() != 2 || g[0] < 1 || (g[1] != -1 && g[1] < g[0])) return false;
      out.sizeRangeForDimension.push_back({g[0], g[1]});
    }
    return true;
  }
  return false;
}

// Constants folded at load stay below this; larger results are computed by the predictions,
// so that a few bytes of program never make the load fill gigabytes.
constexpr std::int64_t kFoldElementLimit = std::int64_t{1} << 24;

// The bytes a value of `shape` takes (elements are held in 4 bytes), saturating; 0 when a
// dimension is not fixed.
std::uint64_t shapeBytes(const Shape& shape) {
  std::uint64_t bytes = 4;
  for (auto d : shape) {
    if (d < 0) return 0;
    // {2, 3} gives 4 * 2 * 3 = 24. A product past 64 bits answers with the largest value, so a
    // huge shape fails the limit checks instead of wrapping to a small number.
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(d), &bytes)) return UINT64_MAX;
  }
  return bytes;
}

// The bytes a value of a declared type takes; 0 when a dimension is not fixed.
std::uint64_t declaredBytes(const TypeSpec& type) {
  // Counting an unknown size as 0 keeps dynamic programs loadable: the memory checks refuse only
  // what the declared sizes already prove too large.
  if (type.kind == TypeSpec::Kind::other || !type.rankKnown || type.dtype == DType::string) {
    return 0;
  }
  return shapeBytes(type.dims);
}

std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  // The comparison is made before the addition, as a wrapped sum would look small and pass a limit
  // check.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// declaredBytes cannot stand in for this test, since a fixed shape with a zero dimension also
// takes 0 bytes. A type of rank 0 counts as fixed, because all_of holds over no dimensions.
bool fixedShape(const TypeSpec& type) {
  return type.kind != TypeSpec::Kind::other && type.rankKnown && type.dtype != DType::string &&
         std::all_of(type.dims.begin(), type.dims.end(), [](std::int64_t d) { return d >= 0; });
}

// A literal written as one value for a larger declared shape ("tensor<fp32, [20000, 40000]>(0)")
// is kept as that one value by the parser: made here, once its bytes are counted.
bool broadcastLiteral(const Expr& e) {
  // A value that already has its declared shape is left out, as there is nothing to spread.
  // fixedShape comes last and ensures that declaredBytes and broadcastValue receive dimensions
  // they can use.
  return e.kind == Expr::Kind::literal && e.type.kind == TypeSpec::Kind::tensor &&
         e.value.dtype != DType::string && e.value.data && e.value.count() == 1 &&
         e.value.shape != e.type.dims && fixedShape(e.type);
}

// Reads element 0 of the source, so the caller must first have established with broadcastLiteral
// that there is one. The result keeps the literal's element type; for a const statement,
// conformToType converts it afterwards.
Tensor broadcastValue(const Tensor& one, const Shape& shape) {
  Tensor out = Tensor::make(one.dtype, shape);
  const std::int64_t n = out.count();
  if (out.holdsFloats()) {
    std::fill(out.f(), out.f() + n, one.f()[0]);
  } else {
    std::fill(out.i(), out.i() + n, one.i()[0]);
  }
  return out;
}

// The operations whose result has the broadcast shape of their operands.
bool broadcastsOperands(const std::string& op) {
  static const std::set<std::string> ops = {
      "add",           "sub",         "mul",        "real_div",    "pow",   "maximum",    "minimum",
      "floor_div",     "mod",         "equal",      "not_equal",   "less",  "less_equal", "greater",
      "greater_equal", "logical_and", "logical_or", "logical_xor", "select"};
  return ops.count(op) != 0;
}

// The shape a step's first output takes, when its operands tell it at load whatever the
// declared type says: the broadcast of an element-wise step's operands, a fill's constant
// shape. A declared type that disagrees fails the prediction, but only after the value is
// made, so the memory estimate counts the larger of the two.
std::optional<Shape> producedShape(const Step& st,
                                   const std::vector<std::optional<Shape>>& slotShapes) {
  const std::string op = st.spec->name;
  if (op == "fill") {
    for (const auto& [key, o] : st.args) {
      // Anything but a constant numeric shape of rank 0 or 1 is passed over, and the answer is
      // then "not known at load", not an error.
      if (key != "shape" || o.kind != Operand::Kind::constant || !o.constant.data ||
          o.constant.dtype == DType::string || o.constant.rank() > 1) {
        continue;
      }
      Shape shape;
      for (std::int64_t k = 0; k < o.constant.count(); ++k) {
        // A negative entry has no meaning as a size here, so the estimate falls back to the
        // declared type.
        if (o.constant.at(k) < 0) return std::nullopt;
        shape.push_back(o.constant.intAt(k));
      }
      return shape;
    }
    return std::nullopt;
  }
  if (!broadcastsOperands(op)) return std::nullopt;
  Shape out;
  for (const auto& [key, o] : st.args) {
    const Shape* shape = nullptr;
    if (o.kind == Operand::Kind::constant && o.constant.dtype != DType::string) {
      shape = &o.constant.shape;
    } else if (o.kind == Operand::Kind::slot && slotShapes[o.slot]) {
      shape = &*slotShapes[o.slot];
    }
    // One operand of unknown shape, a list included, leaves the whole result unknown, because that
    // operand might enlarge any dimension.
    if (!shape) return std::nullopt;
    // Shapes are aligned at their last dimension, so the shorter one gains leading ones. With out
    // at {4, 1} and an operand of {2, 1, 5}, out is padded to {1, 4, 1} and the loop below makes
    // it {2, 4, 5}.
    if (shape->size() > out.size()) out.insert(out.begin(), shape->size() - out.size(), 1);
    const std::size_t skip = out.size() - shape->size();
    for (std::size_t k = 0; k < shape->size(); ++k) {
      std::int64_t& d = out[skip + k];
      const std::int64_t e = (*shape)[k];
      if (d == 1) {
        d = e;
      } else if (e != 1 && e != d) {
        return std::nullopt;  // the prediction names the mismatch
      }
    }
  }
  return out;
}

// What a name in scope stands for: a slot filled at prediction time, or a value already known at
// load. isConst decides which of the other two fields counts; slot stays -1 for a constant.
struct Binding {
  int slot = -1;
  Tensor constant;
  bool isConst = false;
};

}  // namespace

// Units are powers of two and change at 2^30 bytes: 3 * 2^29 bytes print as "1.5 GB" and 2^19
// bytes as "0.5 MB".
std::string bytesText(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1ull << 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1ull << 20));
  }
  return text;
}

namespace {

// -1 when no RewritesSetting is active on the thread, else 0 or 1.
thread_local int rewritesOverride = -1;

// The static is initialised once, on first use and safely across threads. The warning is therefore
// printed at most once, and a later change of the environment has no effect.
const RewritesVariable& rewritesVariable() {
  static const RewritesVariable parsed = [] {
    RewritesVariable v = parseRewritesVariable(std::getenv("PARLUNE_COREML_REWRITES"));
    if (v.warning) std::fprintf(stderr, "%s\n", v.warning->c_str());
    return v;
  }();
  return parsed;
}

// Atomic because one thread may set it while others read it through rewritesChecked.
std::atomic<bool> checkedByTests{false};

}  // namespace

// Matching is exact, so "OFF" is neither word and yields a warning with the defaults kept. A null
// value, meaning an unset variable, gives the defaults silently. The warning is returned and not
// printed, which leaves the caller to decide where it goes.
RewritesVariable parseRewritesVariable(const char* value) {
  RewritesVariable v;
  if (!value) return v;
  const std::string text = value;
  if (text == "off") {
    v.enabled = false;
  } else if (text == "check") {
    v.checked = true;
  } else {
    v.warning = "warning: PARLUNE_COREML_REWRITES is \"" + foundation::printableText(text) +
                "\", which is neither \"off\" nor \"check\": model rewrites stay on, unchecked";
  }
  return v;
}

// A setting active on this thread wins in both directions: it can turn rewrites on even when the
// environment says "off".
bool rewritesEnabled() {
  if (rewritesOverride >= 0) return rewritesOverride != 0;
  return rewritesVariable().enabled;
}

// Either source is enough, so setRewritesChecked(false) does not cancel a check requested through
// the environment.
bool rewritesChecked() { return checkedByTests.load() || rewritesVariable().checked; }

void setRewritesChecked(bool checked) { checkedByTests = checked; }

// The former override is kept in the object and put back by the destructor, so settings can nest.
// They must end in reverse order of creation and on the thread that made them, since the override
// is local to the thread.
RewritesSetting::RewritesSetting(bool enabled) : previous_(rewritesOverride) {
  rewritesOverride = enabled ? 1 : 0;
}

RewritesSetting::~RewritesSetting() { rewritesOverride = previous_; }

// "ios16" gives 16 directly, and "CoreML6" gives 6 + 10 = 16. A tag in neither form, or a version
// outside 15 to kNewestOpset, is treated as the newest opset.
int opsetVersion(const std::string& tag) {
  auto numberAfter = [&](const std::string& prefix) -> int {
    if (tag.size() <= prefix.size() || tag.compare(0, prefix.size(), prefix) != 0) return -1;
    int v = 0;
    for (std::size_t k = prefix.size(); k < tag.size(); ++k) {
      // v is tested before it is multiplied, so it can reach at most 1000 * 10 + 9 = 10009 and a
      // long run of digits cannot overflow it.
      if (tag[k] < '0' || tag[k] > '9' || v > 1000) return -1;
      v = v * 10 + (tag[k] - '0');
    }
    return v;
  };
  int v = numberAfter("ios");
  if (v < 0) {
    v = numberAfter("CoreML");
    if (v >= 0) v += 10;
  }
  return v >= 15 && v <= kNewestOpset ? v : kNewestOpset;
}

// Checks come before conversion: strings against numbers, then the shape, and only then a change
// between float and integer storage. A declared dimension below 0 accepts any size, so [?, 4]
// takes [2, 4] but not [2, 5].
Tensor conformToType(Tensor value, const TypeSpec& type, const std::string& what) {
  if (type.kind == TypeSpec::Kind::other) return value;
  if (type.dtype == DType::string || value.dtype == DType::string) {
    if (type.dtype != value.dtype) {
      throw MLModelError(MLModelError::Code::generic,
                         what + ": a string and a number value are mixed");
    }
    return value;
  }
  if (type.rankKnown) {
    bool ok = type.dims.size() == value.shape.size();
    for (std::size_t k = 0; ok && k < type.dims.size(); ++k) {
      if (type.dims[k] >= 0 && type.dims[k] != value.shape[k]) ok = false;
    }
    if (!ok) {
      throw MLModelError(MLModelError::Code::generic,
                         what + ": produced shape " + shapeText(value.shape) +
                             " does not match the declared " + shapeText(type.dims));
    }
  }
  if (isFloat(type.dtype) != value.holdsFloats()) {
    value = isFloat(type.dtype) ? value.asFloats() : value.asInts();
  }
  // Within the float or the integer family the storage is the same, so a new label is all that is
  // needed.
  value.dtype = type.dtype;
  if (type.dtype == DType::boolean && !value.holdsFloats()) {
    // Booleans are 0 or 1 whatever produced them.
    std::int64_t n = value.count();
    bool clean = true;
    for (std::int64_t k = 0; k < n && clean; ++k) clean = value.i()[k] == 0 || value.i()[k] == 1;
    if (!clean) {
      // The normalised values go into a fresh tensor, because the storage of the old one may be
      // shared with other tensors. The scan above spares this copy when the values are already 0
      // or 1.
      Tensor b = Tensor::make(DType::boolean, value.shape);
      for (std::int64_t k = 0; k < n; ++k) b.i()[k] = value.i()[k] != 0;
      value = b;
    }
  }
  return value;
}

namespace {

// Names a block reads that it does not define (at any depth), in order of first use.
void collectCaptures(const std::vector<Statement>& statements,
                     const std::vector<std::pair<std::string, TypeSpec>>& inputs,
                     const std::vector<std::string>& outputs, std::set<std::string>& defined,
                     std::vector<std::string>& used) {
  // The block's own inputs count as defined before its first statement, so reading them is no
  // capture.
  for (const auto& [name, t] : inputs) defined.insert(name);
  std::function<void(const Expr&)> visit = [&](const Expr& e) {
    if (e.kind == Expr::Kind::ref) {
      if (!defined.count(e.name) && std::find(used.begin(), used.end(), e.name) == used.end()) {
        used.push_back(e.name);
      }
    }
    for (const auto& item : e.items) visit(item);
  };
  for (const auto& st : statements) {
    for (const auto& [k, e] : st.args) visit(e);
    for (const auto& [k, e] : st.attributes) visit(e);
    for (const auto& b : st.blocks) {
      // A nested block works on a copy of the defined names: it sees what precedes it, but its own
      // definitions do not leak to its siblings. The list of used names is shared, which brings
      // captures from any depth up to the caller.
      std::set<std::string> inner = defined;
      collectCaptures(b.statements, b.inputs, b.outputs, inner, used);
    }
    // Added only after the statement's arguments and blocks were visited, so a name read before
    // its definition in the block still counts as coming from outside.
    for (const auto& [name, t] : st.outputs) defined.insert(name);
  }
  // A block may return an outer value that none of its statements reads, so the outputs are
  // searched as well.
  for (const auto& name : outputs) {
    if (!defined.count(name) && std::find(used.begin(), used.end(), name) == used.end()) {
      used.push_back(name);
    }
  }
}

// Names that only the function's own compression operations (constexpr_) read: those decode
// them once, so their blobs may stay in the weight file whatever their size. A scale or
// palette read out of it would be held a second time beside the file.
std::set<std::string> readOnlyByCompression(const Function& fn) {
  std::set<std::string> compression, other;
  std::function<void(const Expr&, bool)> use = [&](const Expr& e, bool byCompression) {
    if (e.kind == Expr::Kind::ref) (byCompression ? compression : other).insert(e.name);
    for (const auto& item : e.items) use(item, byCompression);
  };
  std::function<void(const std::vector<Statement>&, bool)> visit =
      [&](const std::vector<Statement>& statements, bool nested) {
        for (const auto& st : statements) {
          // Inside a nested block even a constexpr_ read counts as an ordinary one; only the
          // function's top-level statements qualify.
          const bool byCompression = !nested && st.op.rfind("constexpr_", 0) == 0;
          for (const auto& [k, e] : st.args) use(e, byCompression);
          for (const auto& [k, e] : st.attributes) use(e, byCompression);
          for (const auto& b : st.blocks) {
            visit(b.statements, true);
            other.insert(b.outputs.begin(), b.outputs.end());
          }
        }
      };
  visit(fn.statements, false);
  other.insert(fn.outputs.begin(), fn.outputs.end());
  // One ordinary reader is enough to disqualify a name: a scale used by a constexpr_ operation and
  // also by a mul is dropped from the result.
  for (const auto& name : other) compression.erase(name);
  return compression;
}

}  // namespace

// Plans in passes: inputs, an early memory check for spread literals, statements in order,
// outputs, rewrites, lifetimes, then the memory estimate. Names are entered as statements are met,
// so a use must follow its definition. `nested` marks a block compiled by recursion and only lifts
// the demand for a known input rank, since a captured value may be declared without one.
std::shared_ptr<CompiledFunction> compileFunction(const Program& program, const Function& fn,
                                                  std::shared_ptr<WeightFile> weights,
                                                  const std::string& modelName, bool nested) {
  const UnpinnedScope unpinned;
  const CoreShare share(CoreShare::Kind::load);
  // Constants folded here, and weights prepared, may run on the team.
  const CallerOnlyScope onTheTeam(false);
  auto cf = std::make_shared<CompiledFunction>();
  const bool rewrite = rewritesEnabled();
  cf->rewritten = rewrite;
  if (!rewrite) cf->memory = std::make_shared<FunctionMemory>(false);
  cf->modelName = modelName;
  cf->functionName = fn.name;
  cf->weights = weights;
  // slotTypes remembers the declared type of each slot beside these bindings, because a block that
  // captures a slot needs that type for its extra input.
  std::map<std::string, Binding> names;
  std::map<int, TypeSpec> slotTypes;
  int nextSlot = 0;
  const int opset = opsetVersion(fn.opset);

  std::map<std::string, std::string> flexible;
  auto flexIt = fn.attributes.find("FlexibleShapeInformation");
  if (flexIt != fn.attributes.end() && flexIt->second.kind == Expr::Kind::dict) {
    const auto& items = flexIt->second.items;
    // The dictionary is a flat list of key, value, key, value, hence the step of two. Pairs that
    // are not both string literals are passed over.
    for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
      if (items[k].kind == Expr::Kind::literal && items[k + 1].kind == Expr::Kind::literal &&
          items[k].value.dtype == DType::string && items[k + 1].value.dtype == DType::string) {
        flexible[items[k].value.text] = items[k + 1].value.text;
      }
    }
  }

  for (const auto& [name, type] : fn.inputs) {
    if (names.count(name)) loadError(modelName, "input \"" + name + "\" is declared twice");
    if (type.kind != TypeSpec::Kind::tensor && type.kind != TypeSpec::Kind::state) {
      loadError(modelName, "input \"" + name + "\" must be a tensor or a state");
    }
    if (!type.rankKnown && !nested)
      loadError(modelName, "input \"" + name + "\" needs a known rank");
    Binding b;
    // Inputs, states and step results draw from one counter and a number is not used again, so the
    // final count is the size the slot array needs.
    b.slot = nextSlot++;
    names[name] = b;
    slotTypes[b.slot] = type;
    if (type.kind == TypeSpec::Kind::state) {
      for (auto d : type.dims) {
        if (d < 1) loadError(modelName, "state \"" + name + "\" needs a fixed shape");
      }
      // A state has a slot like any other name, so operands resolve to it in the same way, but it
      // stays out of the inputs. The argument checks below find it by that slot number.
      cf->states.push_back({name, b.slot, type});
      continue;
    }
    InputSpec in;
    in.name = name;
    in.slot = b.slot;
    in.type = type;
    in.constraint.dataType = arrayTypeFor(type.dtype);
    bool flexibleDims = false;
    for (auto d : type.dims) {
      // The default shape takes 1 for each dimension left open: [?, 128] becomes {1, 128}, unless
      // flexible shape information below replaces it.
      in.constraint.shape.push_back(d < 0 ? 1 : d);
      flexibleDims |= d < 0;
    }
    auto f = flexible.find(name);
    if (f != flexible.end()) {
      if (!parseFlexible(f->second, in.constraint.shapeConstraint, type.dims.size())) {
        loadError(modelName, "bad flexible shape information for input \"" + name + "\"");
      }
      // The default must itself satisfy the constraint: it is the first enumerated shape, or the
      // lower bound of each range. parseFlexible guarantees at least one shape in the first case
      // and one range per dimension in the second.
      if (in.constraint.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated) {
        in.constraint.shape = in.constraint.shapeConstraint.enumeratedShapes.front();
      } else {
        for (std::size_t k = 0; k < type.dims.size(); ++k) {
          in.constraint.shape[k] =
              in.constraint.shapeConstraint.sizeRangeForDimension[k].lowerBound;
        }
      }
    } else if (flexibleDims) {
      in.constraint.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
      // Without explicit information the type alone gives the ranges: [?, 128] becomes 1 to
      // unbounded and 128 to 128.
      for (auto d : type.dims) {
        in.constraint.shapeConstraint.sizeRangeForDimension.push_back(d < 0 ? MLSizeRange{1, -1}
                                                                            : MLSizeRange{d, d});
      }
    }
    cf->inputs.push_back(std::move(in));
  }

  // Constants are counted as they are made, and refused before a weight is read when they
  // would not fit in memory.
  const std::uint64_t memoryLimit = programMemoryLimit();
  std::uint64_t constantBytes = 0;
  // Call this before reading or spreading a constant, so that the refusal comes ahead of the
  // allocation. Each call of compileFunction, nested ones included, starts a total of its own.
  auto countConstant = [&](std::uint64_t bytes, const std::string& what) {
    constantBytes = addBytes(constantBytes, bytes);
    if (constantBytes > memoryLimit) {
      loadError(modelName, what + ": the program's constants need " + bytesText(constantBytes) +
                               ", more than the " + bytesText(memoryLimit) +
                               " of memory available");
    }
  };

  // A constant written as one value for a large shape is made only when the program can hold
  // it: with the largest value a step declares (alive at once with every constant in the
  // estimate below), it must fit before any of it is made.
  {
    std::uint64_t broadcastBytes = 0;
    std::uint64_t largest = 0;
    std::string largestStep;
    std::function<void(const Expr&)> visit = [&](const Expr& e) {
      if (broadcastLiteral(e)) broadcastBytes = addBytes(broadcastBytes, declaredBytes(e.type));
      for (const auto& item : e.items) visit(item);
    };
    for (const auto& stmt : fn.statements) {
      for (const auto& [key, e] : stmt.args) visit(e);
      for (const auto& [key, e] : stmt.attributes) visit(e);
      // A const output is no step result, and its spread literal is already in broadcastBytes, so
      // counting it here would count it twice. Blocks are not entered either: their own
      // compilation repeats this check.
      if (stmt.op == "const") continue;
      for (const auto& [name, type] : stmt.outputs) {
        if (declaredBytes(type) > largest) {
          largest = declaredBytes(type);
          largestStep = stmt.op + " \"" + name + "\" (line " + std::to_string(stmt.line) + ")";
        }
      }
    }
    const std::uint64_t needed = addBytes(broadcastBytes, largest);
    // With 3 GB of spread literals, a largest step value of 2 GB and a limit of 4 GB, 5 GB are
    // needed and the load stops here. A program without such literals is left to the estimate at
    // the end.
    if (broadcastBytes > 0 && !largestStep.empty() && needed > memoryLimit) {
      loadError(modelName, largestStep + ": the program needs " + bytesText(needed) +
                               " at once, more than the " + bytesText(memoryLimit) +
                               " of memory available");
    }
  }

  const std::set<std::string> compressionInputs = readOnlyByCompression(fn);
  // Yields the value of a literal or a weight reference and refuses other expressions. A plain
  // literal already sits in memory from the parser and is returned as it stands; the other two
  // kinds are counted before they are made or read.
  auto constantFrom = [&](const Expr& e, const std::string& what,
                          bool forCompression = false) -> Tensor {
    if (broadcastLiteral(e)) {
      countConstant(declaredBytes(e.type), what);
      return broadcastValue(e.value, e.type.dims);
    }
    if (e.kind == Expr::Kind::literal) return e.value;
    if (e.kind == Expr::Kind::blob) {
      countConstant(declaredBytes(e.type), what);
      if (!weights)
        loadError(modelName, what + " refers to weights, but weights/weight.bin is missing");
      const std::string prefix = "@model_path/";
      // "@model_path/weights/weight.bin" is the one path accepted, because a single weight file
      // was opened for the whole program.
      if (e.blobPath.rfind(prefix, 0) != 0 ||
          e.blobPath.substr(prefix.size()) != "weights/weight.bin") {
        loadError(modelName, what + " names an unsupported weight file \"" + e.blobPath + "\"");
      }
      try {
        // The last argument is the size from which values may stay in the weight file: 1 for a
        // compression operand, which leaves practically any of them there, and the usual minimum
        // for others.
        return weights->read(e.blobOffset, e.type, what, true,
                             forCompression ? 1 : kPackedConstantMinimum);
      } catch (const MLModelError& err) {
        loadError(modelName, err.description());
      }
    }
    loadError(modelName, what + " is not a constant value");
  };

  // `forCompression`: the operand of a compression operation (constexpr_), whose weight file
  // values may stay there at any size.
  std::function<Operand(const Expr&, const std::string&, bool)> operandFrom =
      [&](const Expr& e, const std::string& what, bool forCompression) -> Operand {
    Operand op;
    switch (e.kind) {
      case Expr::Kind::ref: {
        auto it = names.find(e.name);
        // Only earlier definitions are in names, so a forward reference fails here just like a
        // misspelt name.
        if (it == names.end())
          loadError(modelName, what + " uses undefined value \"" + e.name + "\"");
        if (it->second.isConst) {
          op.kind = Operand::Kind::constant;
          op.constant = it->second.constant;
        } else {
          op.kind = Operand::Kind::slot;
          op.slot = it->second.slot;
        }
        return op;
      }
      case Expr::Kind::list:
        op.kind = Operand::Kind::list;
        for (const auto& item : e.items) {
          op.items.push_back(operandFrom(item, what, forCompression));
        }
        return op;
      case Expr::Kind::dict:
        // loadError does not return, so control cannot fall into the default case.
        loadError(modelName, what + " cannot take a dictionary");
      default:
        op.kind = Operand::Kind::constant;
        op.constant = constantFrom(e, what, forCompression);
        return op;
    }
  };

  // Looks through nested lists, so one slot at any depth makes the step non-constant. A step
  // without arguments counts as constant.
  auto allConstant = [](const Step& st) {
    std::function<bool(const Operand&)> isConst = [&](const Operand& o) {
      if (o.kind == Operand::Kind::slot) return false;
      if (o.kind == Operand::Kind::list) {
        return std::all_of(o.items.begin(), o.items.end(), isConst);
      }
      return true;
    };
    return std::all_of(st.args.begin(), st.args.end(),
                       [&](const auto& a) { return isConst(a.second); });
  };

  for (const auto& stmt : fn.statements) {
    ++cf->planningWork;
    std::string where = "model.mil line " + std::to_string(stmt.line) + ": " + stmt.op + " \"" +
                        (stmt.outputs.empty() ? "" : stmt.outputs[0].first) + "\"";
    for (const auto& [outName, t] : stmt.outputs) {
      // Names are defined once, which lets each slot have a single producing step and makes a
      // lookup independent of later statements.
      if (names.count(outName)) loadError(modelName, where + " redefines \"" + outName + "\"");
    }
    if (stmt.op == "const") {
      const Expr* val = nullptr;
      auto a = stmt.attributes.find("val");
      if (a != stmt.attributes.end()) val = &a->second;
      // A val passed as an argument replaces one given as an attribute.
      for (const auto& [k, v] : stmt.args) {
        if (k == "val") val = &v;
      }
      if (!val || stmt.outputs.size() != 1)
        loadError(modelName, where + " needs one output and a val");
      Binding b;
      b.isConst = true;
      try {
        b.constant = conformToType(
            constantFrom(*val, where, compressionInputs.count(stmt.outputs[0].first) != 0),
            stmt.outputs[0].second, where);
      } catch (const MLModelError& e) {
        // constantFrom may already have wrapped the error with the model's name; such an error
        // passes through unchanged, while one from conformToType gets the prefix now.
        if (e.description().rfind("Error loading model", 0) == 0) throw;
        loadError(modelName, e.description());
      }
      // A const produces no step and takes no slot: later statements embed the value in their
      // operands.
      names[stmt.outputs[0].first] = b;
      continue;
    }
    const OpSpec* spec = findOp(stmt.op);
    if (!spec) {
      loadError(modelName, "model.mil line " + std::to_string(stmt.line) +
                               ": unsupported operation \"" + stmt.op + "\"");
    }
    int nOut = static_cast<int>(stmt.outputs.size());
    if (nOut < spec->minOutputs || nOut > spec->maxOutputs) {
      loadError(modelName, where + " has " + std::to_string(nOut) + " outputs");
    }
    Step st;
    st.spec = spec;
    st.varName = stmt.outputs.empty() ? stmt.op : stmt.outputs[0].first;
    st.line = stmt.line;
    st.opset = opset;
    std::set<std::string> seen;
    // Older opsets pass some operations' inputs as attributes (the compression operations
    // of ios16); other attributes are the compiler's annotations and are skipped.
    std::vector<std::pair<std::string, Expr>> stmtArgs = stmt.args;
    for (const auto& attribute : stmt.attributes) {
      const std::string& key = attribute.first;
      bool isInput = std::any_of(spec->required.begin(), spec->required.end(),
                                 [&](const char* r) { return key == r; }) ||
                     std::any_of(spec->optional.begin(), spec->optional.end(),
                                 [&](const char* r) { return key == r; });
      // An explicit argument wins over an attribute of the same name, which also keeps the test
      // for repeated arguments from tripping over the pair.
      bool given = std::any_of(stmtArgs.begin(), stmtArgs.end(),
                               [&](const auto& a) { return a.first == key; });
      if (isInput && !given) stmtArgs.emplace_back(key, attribute.second);
    }
    for (const auto& arg : stmtArgs) {
      const std::string& key = arg.first;
      const Expr& e = arg.second;
      bool known = std::any_of(spec->required.begin(), spec->required.end(),
                               [&](const char* r) { return key == r; }) ||
                   std::any_of(spec->optional.begin(), spec->optional.end(),
                               [&](const char* r) { return key == r; });
      if (!known) loadError(modelName, where + " has unknown argument \"" + key + "\"");
      if (!seen.insert(key).second)
        loadError(modelName, where + " repeats argument \"" + key + "\"");
      Operand operand = operandFrom(e, where, stmt.op.rfind("constexpr_", 0) == 0);
      // Just these two arguments name the state itself. Other operations work on what read_state
      // returns, an ordinary value in a slot of its own.
      bool stateAllowed = (stmt.op == "read_state" && key == "input") ||
                          (stmt.op == "coreml_update_state" && key == "state");
      std::function<bool(const Operand&)> usesState = [&](const Operand& o) {
        if (o.kind == Operand::Kind::slot) {
          return std::any_of(cf->states.begin(), cf->states.end(),
                             [&](const StateSpec& s) { return s.slot == o.slot; });
        }
        return std::any_of(o.items.begin(), o.items.end(), usesState);
      };
      // The comparison refuses both mistakes: an ordinary tensor where a state is required, and a
      // state, even inside a list, where a value is required.
      if (usesState(operand) != stateAllowed) {
        loadError(modelName,
                  where + (stateAllowed ? " needs a state for \"" : " cannot take a state as \"") +
                      key + "\"");
      }
      st.args.emplace_back(key, std::move(operand));
    }
    for (const char* r : spec->required) {
      if (!seen.count(r))
        loadError(modelName, where + " lacks argument \"" + std::string(r) + "\"");
    }
    for (const auto& [outName, t] : stmt.outputs) {
      st.outTypes.push_back(t);
      st.outNames.push_back(outName);
    }
    bool controlFlow = stmt.op == "cond" || stmt.op == "while_loop";
    // Refuses control flow without exactly two blocks, and also a block attached to any other
    // operation.
    if (controlFlow != !stmt.blocks.empty() || (controlFlow && stmt.blocks.size() != 2)) {
      loadError(modelName,
                where + (controlFlow ? " needs two nested blocks" : " cannot take nested blocks"));
    }
    for (std::size_t k = 0; k < stmt.blocks.size(); ++k) {
      const Block& block = stmt.blocks[k];
      Function sub;
      sub.name = fn.name + "/" + (block.name.empty() ? st.varName : block.name);
      sub.opset = fn.opset;
      // A loop body that declares no inputs receives the loop variables under the names the
      // condition gave them.
      sub.inputs = k == 1 && block.inputs.empty() && stmt.op == "while_loop" ? stmt.blocks[0].inputs
                                                                             : block.inputs;
      std::size_t own = sub.inputs.size();
      if (stmt.op == "cond" && own != 0) loadError(modelName, where + ": branches take no inputs");
      if (stmt.op == "while_loop") {
        std::size_t count = 0;
        for (const auto& arg : stmtArgs) {
          if (arg.first == "loop_vars")
            count = arg.second.kind == Expr::Kind::list ? arg.second.items.size() : 1;
        }
        // A lone loop variable that is not written as a list counts as one. The count is compared
        // before captures are added, as those are extra inputs and not loop variables.
        if (own != count) {
          loadError(modelName, where + ": a block takes " + std::to_string(own) + " inputs for " +
                                   std::to_string(count) + " loop variables");
        }
      }
      sub.statements = block.statements;
      sub.outputs = block.outputs;
      std::set<std::string> defined;
      std::vector<std::string> captures;
      collectCaptures(sub.statements, sub.inputs, sub.outputs, defined, captures);
      std::vector<Statement> constants;
      for (const auto& name : captures) {
        auto it = names.find(name);
        if (it == names.end()) continue;  // the block's planning names it as undefined
        // A captured constant is not passed in at run time. It is rebuilt as a const statement
        // inside the block, so the block's own planning can fold with it.
        if (it->second.isConst) {
          Statement c;
          c.op = "const";
          c.line = block.line;
          Expr value;
          value.kind = Expr::Kind::literal;
          value.value = it->second.constant;
          TypeSpec t;
          t.dtype = value.value.dtype;
          t.kind = t.dtype == DType::string ? TypeSpec::Kind::scalar : TypeSpec::Kind::tensor;
          t.dims = value.value.shape;
          c.outputs.push_back({name, t});
          c.attributes["val"] = value;
          constants.push_back(std::move(c));
          continue;
        }
        for (const auto& state : cf->states) {
          if (state.slot == it->second.slot)
            loadError(modelName, where + ": a nested block cannot read state \"" + name + "\"");
        }
        // A captured slot becomes an extra input after the block's own inputs, in order of first
        // use, with the type the outer slot was declared with.
        sub.inputs.push_back({name, slotTypes[it->second.slot]});
        // When both branches of a cond read x, each block gets an input x but the step carries a
        // single "capture:x". Being an ordinary argument, it makes the step count as a reader of
        // x, so x is not released before the blocks have run.
        if (std::none_of(st.args.begin(), st.args.end(),
                         [&](const auto& a) { return a.first == "capture:" + name; })) {
          Operand o;
          o.kind = Operand::Kind::slot;
          o.slot = it->second.slot;
          st.args.emplace_back("capture:" + name, std::move(o));
        }
      }
      // The constants go to the front because names resolve in order: they must be defined before
      // the first statement that uses them.
      sub.statements.insert(sub.statements.begin(), constants.begin(), constants.end());
      st.blocks.push_back(compileFunction(program, sub, weights, modelName, true));
    }

    bool fold = rewrite && spec->foldable && allConstant(st);
    for (const auto& t : st.outTypes) {
      // The limit is 2^24 elements of 4 bytes, 64 MB. An output without a fixed shape counts as 0
      // and passes, so the element limit set around the kernel below catches it if it turns out
      // too large.
      if (declaredBytes(t) > static_cast<std::uint64_t>(kFoldElementLimit) * 4) fold = false;
    }
    std::vector<Tensor> tmp(nOut);
    if (fold) {
      // The trial run uses a copy of the step that writes to positions 0 to nOut - 1 of tmp. No
      // real slot number is spent, and the original step is still intact if folding is given up.
      Step folded = st;
      for (int k = 0; k < nOut; ++k) folded.outSlots.push_back(k);
      OpContext ctx(folded, tmp, nullptr);
      ThreadElementLimit small(kFoldElementLimit);
      try {
        spec->kernel(ctx);
      } catch (const MLModelError& e) {
        // Too large to keep as a constant: the predictions compute it.
        if (!small.exceeded()) loadError(modelName, "model.mil: " + e.description());
        fold = false;
      }
    }
    if (fold) {
      for (int k = 0; k < nOut; ++k) {
        countConstant(static_cast<std::uint64_t>(tmp[k].count()) * 4, where);
        Binding b;
        b.isConst = true;
        b.constant = tmp[k];
        // The result is now a constant like any other, so a later statement that reads it can be
        // folded in turn.
        names[stmt.outputs[k].first] = b;
      }
      continue;
    }
    // Slots are given out only once the arguments are resolved and folding is ruled out, so a
    // statement cannot read its own output and folded values leave no slot behind.
    for (int k = 0; k < nOut; ++k) {
      Binding b;
      b.slot = nextSlot++;
      st.outSlots.push_back(b.slot);
      names[stmt.outputs[k].first] = b;
      slotTypes[b.slot] = stmt.outputs[k].second;
    }
    cf->steps.push_back(std::move(st));
  }

  // Each value's declared type, looked up once per output: a program returning every one of
  // its many values is planned in time linear in its length.
  std::vector<const TypeSpec*> slotType(static_cast<std::size_t>(nextSlot), nullptr);
  // The table holds pointers into cf->inputs and cf->steps, so it is built once both are complete;
  // growing either vector would leave the pointers dangling.
  for (const auto& in : cf->inputs) slotType[in.slot] = &in.type;
  for (const auto& st : cf->steps) {
    ++cf->planningWork;
    for (std::size_t k = 0; k < st.outSlots.size(); ++k) slotType[st.outSlots[k]] = &st.outTypes[k];
  }
  std::set<std::string> outSeen;
  for (const auto& outName : fn.outputs) {
    ++cf->planningWork;
    auto it = names.find(outName);
    if (it == names.end()) loadError(modelName, "output \"" + outName + "\" is not defined");
    if (!outSeen.insert(outName).second)
      loadError(modelName, "output \"" + outName + "\" is listed twice");
    OutputSpec o;
    o.name = outName;
    if (it->second.isConst) {
      // Stored expanded, so a constant output is ready for the caller even when its values were
      // packed.
      o.constant = it->second.constant.dense();
      o.type.dtype = o.constant.dtype;
      o.type.dims = o.constant.shape;
    } else {
      o.slot = it->second.slot;
      if (slotType[o.slot]) o.type = *slotType[o.slot];
      if (o.type.kind == TypeSpec::Kind::state) loadError(modelName, "a state cannot be an output");
    }
    if (o.type.dtype == DType::string)
      loadError(modelName, "output \"" + outName + "\" is a string");
    cf->outputs.push_back(std::move(o));
  }

  // Both passes change the arguments of steps, so they must come before the last reads are worked
  // out. A release list made earlier could name the wrong step.
  expandUnreadPacked(*cf);
  if (rewrite) fuseSteps(*cf);

  // Release each value after the step that reads it last.
  std::vector<int> lastUse(nextSlot, -1);
  std::function<void(const Operand&, int)> mark = [&](const Operand& o, int stepIndex) {
    // Steps are marked in order, so the highest index remains: a value read by steps 3 and 5 is
    // released after step 5. Captures are arguments too and count as reads.
    if (o.kind == Operand::Kind::slot) lastUse[o.slot] = stepIndex;
    for (const auto& item : o.items) mark(item, stepIndex);
  };
  for (std::size_t s = 0; s < cf->steps.size(); ++s) {
    for (const auto& [k, o] : cf->steps[s].args) mark(o, static_cast<int>(s));
  }
  std::set<int> keep;
  for (const auto& o : cf->outputs) keep.insert(o.slot);
  for (const auto& st : cf->states) keep.insert(st.slot);
  std::set<int> inputSlots;
  for (const auto& in : cf->inputs) inputSlots.insert(in.slot);
  for (int slot = 0; slot < nextSlot; ++slot) {
    if (lastUse[slot] >= 0 && !keep.count(slot)) {
      Step& last = cf->steps[lastUse[slot]];
      last.releaseAfter.push_back(slot);
      // The caller's input arrays are read in place and never written.
      if (rewrite && !inputSlots.count(slot)) last.dying.push_back(slot);
    }
  }
  cf->slotCount = nextSlot;

  // The values alive at once, from their declared types (or the shapes their operands give
  // them), with the constants: a program that cannot fit in memory is refused now, naming the
  // op where it would need the most.
  std::vector<std::uint64_t> slotBytes(static_cast<std::size_t>(nextSlot), 0);
  std::vector<std::optional<Shape>> slotShapes(static_cast<std::size_t>(nextSlot));
  std::uint64_t live = 0;
  for (const auto& in : cf->inputs) {
    slotBytes[in.slot] = declaredBytes(in.type);
    if (fixedShape(in.type)) slotShapes[in.slot] = in.type.dims;
    // Inputs are live from the start, so they are counted before the first step.
    live = addBytes(live, slotBytes[in.slot]);
  }
  auto refuse = [&](const std::string& where, std::uint64_t needed) {
    loadError(modelName, where + ": the program needs " + bytesText(needed) +
                             " at once, more than the " + bytesText(memoryLimit) +
                             " of memory available");
  };
  for (const auto& st : cf->steps) {
    // Computed from the operands' shapes before the loop below records shapes for this step's own
    // outputs.
    const std::optional<Shape> produced = producedShape(st, slotShapes);
    for (std::size_t k = 0; k < st.outSlots.size(); ++k) {
      const int slot = st.outSlots[k];
      slotBytes[slot] = declaredBytes(st.outTypes[k]);
      if (fixedShape(st.outTypes[k])) slotShapes[slot] = st.outTypes[k].dims;
      if (k == 0 && produced) {
        // The larger of the two sizes counts, and the produced shape is what later steps see, so a
        // type declared too small does not hide memory further down the chain.
        slotBytes[slot] = std::max(slotBytes[slot], shapeBytes(*produced));
        slotShapes[slot] = produced;
      }
      // The outputs are added before the released inputs are taken off, as both exist while the
      // kernel runs: a 100 MB input and a 100 MB output need 200 MB at that moment.
      live = addBytes(live, slotBytes[slot]);
    }
    const std::uint64_t needed = addBytes(live, constantBytes);
    if (needed > memoryLimit) {
      refuse(std::string(st.spec->name) + " \"" + st.varName + "\" (line " +
                 std::to_string(st.line) + ")",
             needed);
    }
    // live is unsigned, so the amount taken off is capped at what is left; an uncapped subtraction
    // could wrap to a huge value.
    for (int slot : st.releaseAfter) live -= std::min(live, slotBytes[slot]);
  }
  // The prediction copies each output into an array of its own while the values still live.
  std::uint64_t needed = addBytes(live, constantBytes);
  for (const auto& o : cf->outputs) {
    // A constant output is counted again on top of constantBytes, because its copy is separate
    // from the constant that stays loaded.
    needed = addBytes(needed, o.slot >= 0 ? slotBytes[o.slot] : shapeBytes(o.constant.shape));
    if (needed > memoryLimit) refuse("output \"" + o.name + "\"", needed);
  }
  return cf;
}

// The slots must be numbered as in compileFunction, with the inputs already in place. Steps run
// strictly in order, and values are emptied along the way, so afterwards only outputs and others
// not on a release list can still be found there.
void CompiledFunction::execute(std::vector<Tensor>& slots, MLState* state,
                               const platform::CancellationToken* token) const {
  // Each step's scope below sizes this thread's team before its kernel (ours or oneDNN's)
  // starts a region; the workers are made where a kernel asks for the team.
  const UnpinnedScope unpinned;
  const CoreShare share(CoreShare::Kind::prediction);
  for (const auto& st : steps) {
    OpContext ctx(st, slots, state, token);
    // Cancellation is looked at before each step, so a request made during a kernel takes effect
    // at the next step unless the kernel checks as well.
    ctx.checkCancellation();
    {
      // Small steps (all of a small network's) run here without waking the team.
      const CallerOnlyScope where(estimateStepWork(st, slots) < kCallerOnlyWork);
      st.spec->kernel(ctx);
    }
    for (int slot : st.outSlots) {
      // A value counts as produced if it has data, is packed or is a string. Testing here names
      // the step at fault, where a later reader would only find an empty operand.
      if (!slots[slot].data && !slots[slot].packed && slots[slot].dtype != DType::string) {
        ctx.fail("produced no value");
      }
    }
    // Dropping the tensor gives up the slot's hold on the storage. It happens after the kernel,
    // which may still read or reuse the value through dyingInput.
    for (int slot : st.releaseAfter) slots[slot] = Tensor();
  }
  // A packed value (a large constexpr_ result computed here) leaves the function expanded.
  for (const auto& o : outputs) {
    if (o.slot >= 0 && slots[o.slot].packed && !slots[o.slot].data) {
      slots[o.slot] = slots[o.slot].dense();
    }
  }
}

// ---- OpContext ------------------------------------------------------------------------

const Operand* OpContext::find(const char* name) const {
  // Looked up several times per op of every prediction: the first letter rules most out.
  for (const auto& [k, o] : step_.args) {
    // Comparing the first character is valid even for an empty string, where both forms give the
    // terminating null.
    if (k[0] == name[0] && k == name) return &o;
  }
  return nullptr;
}

const Tensor& OpContext::resolve(const Operand& op) const {
  if (op.kind == Operand::Kind::list) fail("a list where a single value is expected");
  const Tensor& t = op.kind == Operand::Kind::slot ? slots_[op.slot] : op.constant;
  if (!t.packed || t.data) return t;
  // A kernel that reads values in memory gets them expanded for the time of the step.
  for (const auto& e : expanded_) {
    if (e.first == &t) return *e.second;
  }
  // Each copy has its own allocation, so references returned earlier stay valid while the list
  // grows. They end with this context.
  expanded_.emplace_back(&t, std::make_unique<Tensor>(t.dense()));
  return *expanded_.back().second;
}

// Lets a kernel that can read packed values get at them without the expansion that resolve would
// make. Null covers an absent argument, a list and a value already in memory, so the kernel then
// turns to in().
const Tensor* OpContext::packedArg(const char* name) const {
  const Operand* o = find(name);
  if (!o || o->kind == Operand::Kind::list) return nullptr;
  const Tensor& t = o->kind == Operand::Kind::slot ? slots_[o->slot] : o->constant;
  return t.packed && !t.data ? &t : nullptr;
}

bool OpContext::has(const char* name) const { return find(name) != nullptr; }

// For required arguments. A packed value passes the data test because resolve has expanded it by
// then.
const Tensor& OpContext::in(const char* name) const {
  const Operand* o = find(name);
  if (!o) fail(std::string("missing argument ") + name);
  const Tensor& t = resolve(*o);
  if (t.dtype == DType::string || !t.data) fail(std::string(name) + " must be a tensor");
  return t;
}

const Tensor* OpContext::opt(const char* name) const { return find(name) ? &in(name) : nullptr; }

std::vector<const Tensor*> OpContext::list(const char* name) const {
  const Operand* o = find(name);
  if (!o) fail(std::string("missing argument ") + name);
  std::vector<const Tensor*> out;
  // A single operand is accepted as a list of one, so kernels need not tell the two spellings
  // apart.
  if (o->kind != Operand::Kind::list) {
    out.push_back(&in(name));
    return out;
  }
  for (const auto& item : o->items) {
    const Tensor& t = resolve(item);
    if (t.dtype == DType::string || !t.data) fail(std::string(name) + " must hold tensors");
    out.push_back(&t);
  }
  return out;
}

// The fallback applies only when the argument is absent; one that is present but holds several
// elements fails. The element count is tested and not the rank, so a one-element vector serves as
// well as a scalar.
std::int64_t OpContext::getInt(const char* name, std::int64_t fallback) const {
  const Tensor* t = opt(name);
  if (!t) return fallback;
  if (t->dtype == DType::string || t->count() != 1)
    fail(std::string(name) + " must be one integer");
  return t->intAt(0);
}

double OpContext::getFloat(const char* name, double fallback) const {
  const Tensor* t = opt(name);
  if (!t) return fallback;
  if (t->dtype == DType::string || t->count() != 1) fail(std::string(name) + " must be one number");
  return t->at(0);
}

bool OpContext::getBool(const char* name, bool fallback) const {
  const Tensor* t = opt(name);
  if (!t) return fallback;
  if (t->dtype == DType::string || t->count() != 1)
    fail(std::string(name) + " must be one boolean");
  return t->at(0) != 0;
}

std::string OpContext::getString(const char* name, const std::string& fallback) const {
  // Goes through find and resolve, as opt() ends in in(), which refuses strings.
  const Operand* o = find(name);
  if (!o) return fallback;
  const Tensor& t = resolve(*o);
  if (t.dtype != DType::string) fail(std::string(name) + " must be a string");
  return t.text;
}

std::vector<std::int64_t> OpContext::getInts(const char* name) const {
  const Operand* o = find(name);
  if (!o) fail(std::string("missing argument ") + name);
  std::vector<std::int64_t> out;
  // Two spellings are accepted: a list whose items hold one element each, or a single tensor of
  // rank 0 or 1. The list {2, 3} and the vector [2, 3] both give 2, 3.
  if (o->kind == Operand::Kind::list) {
    for (const auto& item : o->items) {
      const Tensor& t = resolve(item);
      if (t.dtype == DType::string || !t.data || t.count() != 1)
        fail(std::string(name) + " must hold integers");
      out.push_back(t.intAt(0));
    }
    return out;
  }
  const Tensor& t = resolve(*o);
  if (t.dtype == DType::string || !t.data || t.rank() > 1)
    fail(std::string(name) + " must be a list of integers");
  std::int64_t n = t.count();
  for (std::int64_t k = 0; k < n; ++k) out.push_back(t.intAt(k));
  return out;
}

// Run at load, so that constants which kernels read in memory are expanded once and not by resolve
// in every prediction. The map is keyed by the packed source, which lets several steps share one
// expanded copy.
void expandUnreadPacked(CompiledFunction& function) {
  std::map<const PackedValues*, Tensor> expanded;
  std::function<void(Operand&)> expand = [&](Operand& o) {
    for (auto& item : o.items) expand(item);
    if (o.kind != Operand::Kind::constant || !o.constant.packed || o.constant.data) return;
    auto it = expanded.find(o.constant.packed.get());
    if (it == expanded.end())
      it = expanded.emplace(o.constant.packed.get(), o.constant.dense()).first;
    Tensor dense = it->second;
    // Operands with the same packed source may carry different shapes or element types, so each
    // keeps its own labels on the shared values.
    dense.shape = o.constant.shape;
    dense.dtype = o.constant.dtype;
    o.constant = std::move(dense);
  };
  for (auto& st : function.steps) {
    for (auto& [name, o] : st.args) {
      // Decided for each argument of each step: the same constant may stay packed for one reader
      // and be expanded for another.
      if (!readsPacked(st, name)) expand(o);
    }
  }
}

namespace {

// True when conformToType would only relabel the element type: the common case, checked
// without building the value's description.
bool conformsAsIs(const Tensor& value, const TypeSpec& type) {
  if (type.kind == TypeSpec::Kind::other) return true;
  if (type.dtype == DType::string || value.dtype == DType::string) return false;
  // Booleans take the long way, because conformToType has to look at the values to make them 0 or
  // 1. The tests here must stay at least as strict as those there, or a mismatched value would
  // slip through with a new label.
  if (type.dtype == DType::boolean || isFloat(type.dtype) != value.holdsFloats()) return false;
  if (!type.rankKnown) return true;
  if (type.dims.size() != value.shape.size()) return false;
  for (std::size_t k = 0; k < type.dims.size(); ++k) {
    if (type.dims[k] >= 0 && type.dims[k] != value.shape[k]) return false;
  }
  return true;
}

}  // namespace

void OpContext::setOutput(int k, Tensor t) {
  const TypeSpec& type = step_.outTypes[k];
  Tensor& slot = slots_[step_.outSlots[k]];
  if (conformsAsIs(t, type)) {
    if (type.kind != TypeSpec::Kind::other) t.dtype = type.dtype;
    slot = std::move(t);
    return;
  }
  // The description for error messages is put together only on this path, which keeps string
  // building out of the common case.
  slot = conformToType(std::move(t), type,
                       step_.spec->name + std::string(" \"") + step_.outNames[k] + "\"");
}

// Offers the storage of an argument that this step reads last, so the result can be written over
// it. An empty tensor means the kernel must allocate. Shape and number family must match exactly,
// since the storage is taken as it is.
Tensor OpContext::dyingInput(const char* name, const Shape& shape, bool floats) const {
  const Operand* o = find(name);
  if (!o || o->kind != Operand::Kind::slot) return {};
  if (std::find(step_.dying.begin(), step_.dying.end(), o->slot) == step_.dying.end()) return {};
  const Tensor& t = slots_[o->slot];
  // Held by the slot alone (no view, no caller's array), and the whole of its storage.
  if (!t.storage || t.storage.use_count() != 1 || t.data != t.storage.get() || t.stateBuffer ||
      t.dtype == DType::string || t.holdsFloats() != floats || t.shape != shape) {
    return {};
  }
  return t;
}

void OpContext::checkCancellation() const {
  // Without a token the prediction simply cannot be cancelled.
  if (token_ && token_->isCancelled()) {
    throw MLModelError(MLModelError::Code::predictionCancelled, "The prediction was cancelled.");
  }
}

void OpContext::fail(const std::string& message) const {
  // The message may quote a string argument of the program's text.
  throw MLModelError(MLModelError::Code::generic,
                     std::string(step_.spec->name) + " \"" + step_.varName + "\" (line " +
                         std::to_string(step_.line) + "): " + foundation::printableText(message));
}

}  // namespace coreml::mil
