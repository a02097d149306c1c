/*
 * Loads a compiled model folder and runs predictions on it. load() parses model.mil, picks a
 * function, compiles it with the optional weights and fills the description from metadata.json and
 * the function's own signature. The prediction() overloads end in run(), which takes the state's
 * lock and hands over to runFunction(); that checks the inputs, places them in numbered slots,
 * executes, and copies the outputs into arrays. When load() has also kept a plain function,
 * compiled with rewrites off, run() executes both and compares their results.
 */
#include "coreml/MLModel.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModelError.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"
#include "mil/OpsCommon.h"
#include "mil/RegularFile.h"
#include "mil/WeightFile.h"

namespace coreml {

namespace fs = std::filesystem;
using mil::DType;
using mil::Tensor;

namespace {

// Upper bounds of 512 MiB for model.mil and 16 MiB for metadata.json, which readFile() compares
// with the file's size before reading it into memory.
constexpr std::uintmax_t kMaxProgramBytes = 512ull << 20;
constexpr std::uintmax_t kMaxMetadataBytes = 16ull << 20;

std::string modelNameOf(const fs::path& url) {
  fs::path p = url;
  // A path that ends in a separator has an empty filename, so "a/Net.mlmodelc/" first steps up to
  // "a/Net.mlmodelc"; the stem is then "Net" in both spellings.
  if (p.filename().empty()) p = p.parent_path();
  return p.stem().string();
}

[[noreturn]] void loadFailure(const std::string& model, const std::string& what) {
  throw MLModelError(MLModelError::Code::io, "Error loading model \"" + model + "\": " + what);
}

// Returns the whole content or throws an io error that names the model: errors from opening and
// from reading are caught separately and rethrown through loadFailure(). The size test sits
// between the two, so an oversized file is refused before readAll() runs.
std::string readFile(const fs::path& path, std::uintmax_t limit, const std::string& model) {
  const std::string name = path.filename().string();
  std::optional<mil::RegularFile> file;
  try {
    file.emplace(path, name);
  } catch (const MLModelError& e) {
    loadFailure(model, e.description());
  }
  if (file->size() > limit) loadFailure(model, name + " is too large");
  try {
    return file->readAll();
  } catch (const MLModelError& e) {
    loadFailure(model, e.description());
  }
}

// Negative dimensions, which stand for sizes not fixed by the program, print as a question mark:
// {1, -1, 8} becomes "[1, ?, 8]".
std::string shapeText(const std::vector<std::int64_t>& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) {
    out += (k ? ", " : "") + (s[k] < 0 ? std::string("?") : std::to_string(s[k]));
  }
  return out + "]";
}

// Chooses the public array type for a program type. Whatever is not one of the three float types
// falls to int32, and runFunction() relies on that split when it picks asFloats() or asInts() for
// an output.
MLMultiArrayDataType outputArrayType(DType d) {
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

bool isFloatArray(MLMultiArrayDataType t) { return t != MLMultiArrayDataType::int32; }

// metadata.json as compilers write it: an array holding one object with the author,
// licence, version, description and creator-defined entries beside keys this runtime has no
// use for (schemas, availability, an operation histogram, …), which are skipped. The model's
// features come from the program itself.
void readMetadata(const fs::path& path, const std::string& model, MLModelDescription& d) {
  // The file is optional. With an error_code, exists() returns false instead of throwing, so a
  // path that cannot be queried is treated like an absent one and the description stays without
  // metadata.
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::string text = readFile(path, kMaxMetadataBytes, model);
  auto bad = [&](const std::string& what) {
    throw MLModelError(MLModelError::Code::io,
                       "Error loading model \"" + model + "\": metadata.json " + what);
  };
  nlohmann::json j;
  try {
    foundation::JsonReader::Options limits;
    limits.maxBytes = kMaxMetadataBytes;
    limits.maxDepth = 64;
    j = foundation::JsonReader(limits).read(text);
  } catch (const foundation::JsonError& e) {
    bad("is not valid JSON (" + e.detail() + ")");
  }
  if (j.is_array()) {
    if (j.empty()) return;
    // The assignment operator of nlohmann::json takes its argument by value, so the element is
    // copied before the array that owns it is replaced.
    j = j[0];
  }
  if (!j.is_object()) bad("must hold an object");
  // Absent keys are skipped, but a key that is present with another type fails the load, and that
  // includes an explicit null.
  for (const char* key : {"author", "license", "version", "shortDescription"}) {
    if (j.contains(key)) {
      if (!j[key].is_string()) bad(std::string("\"") + key + "\" must be a string");
      d.metadata[key] = j[key].get<std::string>();
    }
  }
  if (j.contains("userDefinedMetadata")) {
    const auto& u = j["userDefinedMetadata"];
    if (!u.is_object()) bad("\"userDefinedMetadata\" must be an object");
    for (auto it = u.begin(); it != u.end(); ++it) {
      if (!it.value().is_string()) bad("\"userDefinedMetadata\" values must be strings");
      d.creatorDefinedMetadata[it.key()] = it.value().get<std::string>();
    }
  }
}

[[noreturn]] void inputError(const std::string& message) {
  throw MLModelError(MLModelError::Code::featureType, message);
}

// Refuses an input whose shape the program does not accept. An enumerated constraint needs an
// exact match with one listed shape, and a range constraint is tested dimension by dimension. With
// an unspecified constraint the declared dimensions decide: a fixed one must be equal, a negative
// one takes any size.
void checkInputShape(const mil::InputSpec& in, const MLMultiArray& a) {
  const auto& shape = a.shape();
  auto mismatch = [&](const std::string& expected) {
    inputError("Input \"" + in.name + "\" has shape " + shapeText(shape) +
               ", but the model expects " + expected + ".");
  };
  const auto& sc = in.constraint.shapeConstraint;
  // The rank is compared first because the loops below use one index for the shape, the declared
  // dimensions and the size ranges.
  if (shape.size() != in.type.dims.size()) mismatch(shapeText(in.type.dims));
  if (sc.type == MLMultiArrayShapeConstraintType::enumerated) {
    for (const auto& s : sc.enumeratedShapes) {
      if (s == shape) return;
    }
    std::string all;
    for (const auto& s : sc.enumeratedShapes) all += (all.empty() ? "" : " or ") + shapeText(s);
    mismatch("one of " + all);
  }
  if (sc.type == MLMultiArrayShapeConstraintType::range) {
    for (std::size_t k = 0; k < shape.size(); ++k) {
      const auto& r = sc.sizeRangeForDimension[k];
      // A negative upper bound means no upper limit: with bounds 1 and -1 a size of 7 passes and 0
      // is refused, and the message shows the range as "1...". With bounds 1 and 8 a size of 9 is
      // refused.
      if (shape[k] < r.lowerBound || (r.upperBound >= 0 && shape[k] > r.upperBound)) {
        std::string text = "[";
        for (std::size_t j = 0; j < sc.sizeRangeForDimension.size(); ++j) {
          const auto& rr = sc.sizeRangeForDimension[j];
          text += (j ? ", " : "") + std::to_string(rr.lowerBound) + "..." +
                  (rr.upperBound < 0 ? std::string("") : std::to_string(rr.upperBound));
        }
        mismatch(text + "]");
      }
    }
  }
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (in.type.dims[k] >= 0 && sc.type == MLMultiArrayShapeConstraintType::unspecified &&
        shape[k] != in.type.dims[k]) {
      mismatch(shapeText(in.type.dims));
    }
  }
}

// An empty input (a 0 dimension) may only be passed on unchanged: to an output, directly or
// through identity. The kernels are written for tensors holding elements, so an operation
// that would compute with one is refused here, naming the input, instead of being run.
void refuseComputedEmptyInputs(const mil::CompiledFunction& fn,
                               const std::vector<std::shared_ptr<MLMultiArray>>& arrays) {
  // owner[slot] holds the index of the empty input whose value the slot currently carries, or -1
  // when it carries none.
  std::vector<int> owner(static_cast<std::size_t>(fn.slotCount), -1);
  bool any = false;
  for (std::size_t k = 0; k < fn.inputs.size(); ++k) {
    if (arrays[k]->count() != 0) continue;
    owner[static_cast<std::size_t>(fn.inputs[k].slot)] = static_cast<int>(k);
    any = true;
  }
  if (!any) return;
  auto refuse = [&](int k) {
    inputError("Input \"" + fn.inputs[k].name + "\" has shape " + shapeText(arrays[k]->shape()) +
               " and holds no element, but the model computes with it; an empty input can only "
               "be passed on unchanged.");
  };
  // Finds the first empty input that an operand refers to, looking through nested item lists, and
  // returns -1 if there is none. The lambda receives itself as a parameter because it has no name
  // to call for the recursion.
  auto emptyOwner = [&](const mil::Operand& op, const auto& self) -> int {
    if (op.kind == mil::Operand::Kind::slot) {
      return op.slot >= 0 ? owner[static_cast<std::size_t>(op.slot)] : -1;
    }
    for (const auto& item : op.items) {
      int k = self(item, self);
      if (k >= 0) return k;
    }
    return -1;
  };
  // Follows the empty inputs through the steps in list order. Say input 0 is empty and sits in
  // slot 2: an identity step that reads slot 2 as x and writes slot 5 sets owner[5] to 0, so a
  // later step that takes slot 5 as an operand of a computation is refused with the name of input
  // 0.
  for (const auto& step : fn.steps) {
    // Forwarding needs exactly one output and no nested blocks; this also guarantees that
    // outSlots[0] exists when forwarded is used below.
    const bool identity = step.spec && std::string(step.spec->name) == "identity" &&
                          step.outSlots.size() == 1 && step.blocks.empty();
    int forwarded = -1;
    for (const auto& [name, op] : step.args) {
      int k = emptyOwner(op, emptyOwner);
      if (k < 0) continue;
      if (!identity || name != "x") refuse(k);
      forwarded = k;
    }
    // A slot is reused once its value is released: what a step writes is no longer the input.
    for (int out : step.outSlots) {
      if (out >= 0) owner[static_cast<std::size_t>(out)] = -1;
    }
    // Recorded after the loop above has cleared the outputs, which would otherwise erase the entry
    // at once.
    if (forwarded >= 0 && step.outSlots[0] >= 0) {
      owner[static_cast<std::size_t>(step.outSlots[0])] = forwarded;
    }
  }
}

// Makes the tensor for one input. A contiguous float32 array is borrowed: the aliasing shared_ptr
// points at the elements but shares ownership of the array, so the caller's memory lives as long
// as the tensor's storage does. Other layouts and types are copied into a new tensor, as floats or
// as int32 values. The dtype stays the declared one even when the borrowed elements are 32-bit
// floats, so for inputs it records the program's type, not the memory layout.
Tensor tensorFromArray(const std::shared_ptr<MLMultiArray>& a, DType declared) {
  Tensor t;
  t.dtype = declared;
  t.shape = a->shape();
  if (mil::isFloat(declared)) {
    if (a->dataType() == MLMultiArrayDataType::float32 && a->isContiguous()) {
      // Inputs are never written by the kernels: read the caller's memory in place.
      t.storage = std::shared_ptr<void>(a, a->dataPointer());
      t.data = a->dataPointer();
      return t;
    }
    Tensor c = Tensor::make(declared, a->shape());
    a->copyToFloats(c.f());
    return c;
  }
  Tensor c = Tensor::make(declared, a->shape());
  a->copyToInt32(c.i());
  return c;
}

}  // namespace

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const fs::path& url,
                                       std::shared_ptr<MLModelConfiguration> configuration) {
  std::string name = modelNameOf(url);
  std::error_code ec;
  // Given an error_code, the filesystem queries answer false for a path they cannot examine
  // instead of throwing, so such failures reach the caller as an MLModelError that names the
  // model.
  if (!fs::is_directory(url, ec)) {
    throw MLModelError(MLModelError::Code::io, "Error loading model \"" + name +
                                                   "\": " + url.string() + " is not a folder");
  }
  fs::path milPath = url / "model.mil";
  // Anything else by that name is refused by the read, naming it.
  if (!fs::exists(milPath, ec)) {
    throw MLModelError(MLModelError::Code::io,
                       "Error loading model \"" + name +
                           "\": the folder holds no model.mil (not a compiled ML program)");
  }
  if (!configuration) configuration = std::make_shared<MLModelConfiguration>();
  // Stays in scope until load() is left by return or by exception, so it spans the parsing and
  // both compilations below.
  const mil::OpenMpSettingScope callersSetting;
  std::string text = readFile(milPath, kMaxProgramBytes, name);
  mil::Program program;
  try {
    program = mil::parseProgram(text);
  } catch (const MLModelError& e) {
    throw MLModelError(MLModelError::Code::io,
                       "Error loading model \"" + name + "\": " + e.description());
  }
  // Without a configured name the lookup is for "main", and a program with exactly one function is
  // then accepted whatever that function is called. A configured name gets no such fallback: a
  // misspelt one ends in the error that lists the functions present.
  std::string fname = configuration->functionName.value_or("main");
  const mil::Function* fn = program.function(fname);
  // The pointer leads into program, which must therefore outlive the compilations below.
  if (!fn && !configuration->functionName && program.functions.size() == 1)
    fn = &program.functions[0];
  if (!fn) {
    std::string have;
    for (const auto& f : program.functions) have += (have.empty() ? "" : ", ") + f.name;
    throw MLModelError(MLModelError::Code::io, "Error loading model \"" + name +
                                                   "\": no function \"" + fname +
                                                   "\" (the program has: " + have + ")");
  }
  std::shared_ptr<mil::WeightFile> weights;
  fs::path weightPath = url / "weights" / "weight.bin";
  // A folder without this file is accepted; compileFunction() then receives a null weights
  // pointer.
  if (fs::exists(weightPath, ec)) {
    try {
      weights = mil::WeightFile::open(weightPath);
    } catch (const MLModelError& e) {
      throw MLModelError(MLModelError::Code::io,
                         "Error loading model \"" + name + "\": " + e.description());
    }
  }
  std::shared_ptr<MLModel> model(new MLModel());
  model->url_ = url;
  model->functionName_ = fn->name;
  model->configuration_ = configuration;
  model->function_ = mil::compileFunction(program, *fn, weights, name);
  // The reference version is built only when checking is on and the first compilation reports
  // itself as rewritten. Its presence alone switches run() to the comparing path, so leaving
  // plainFunction_ null keeps predictions at a single run. The setting object must stay alive
  // across the second compileFunction() call.
  if (mil::rewritesChecked() && model->function_->rewritten) {
    mil::RewritesSetting plain(false);
    model->plainFunction_ = mil::compileFunction(program, *fn, weights, name);
  }
  readMetadata(url / "metadata.json", name, model->description_);

  auto& d = model->description_;
  // Every input is published as a multi-array because runFunction() refuses any other kind of
  // value.
  for (const auto& in : model->function_->inputs) {
    MLFeatureDescription fd;
    fd.name = in.name;
    fd.type = MLFeatureType::multiArray;
    fd.multiArrayConstraint = in.constraint;
    d.inputDescriptionsByName[in.name] = fd;
  }
  for (const auto& st : model->function_->states) {
    MLFeatureDescription fd;
    fd.name = st.name;
    fd.type = MLFeatureType::state;
    // Uses the same dimensions and type as makeState() allocates and runFunction() later demands,
    // so the three places must change together.
    fd.stateConstraint = MLStateConstraint{st.type.dims, outputArrayType(st.type.dtype)};
    d.stateDescriptionsByName[st.name] = fd;
  }
  for (const auto& out : model->function_->outputs) {
    MLFeatureDescription fd;
    fd.name = out.name;
    fd.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.dataType = outputArrayType(out.type.dtype);
    // A size that the program leaves open is negative there and is published as 0: {1, -1} becomes
    // {1, 0}.
    for (auto v : out.type.dims) c.shape.push_back(v < 0 ? 0 : v);
    fd.multiArrayConstraint = c;
    d.outputDescriptionsByName[out.name] = fd;
    // Keeps the order in which the compiled function lists its outputs.
    d.outputNames.push_back(out.name);
  }
  return model;
}

// Does no compiling: a folder that already holds model.mil is copied to a new temporary folder,
// and other input ends in the generic error at the bottom. The copy belongs to the caller, as
// nothing here removes it later.
fs::path MLModel::compileModel(const fs::path& url) {
  std::string name = modelNameOf(url);
  std::error_code ec;
  if (fs::is_directory(url, ec) && fs::is_regular_file(url / "model.mil", ec)) {
    // Already compiled: hand back a private copy, as a compiler would.
    std::random_device rd;
    // Two random numbers in the folder name make a clash between calls or processes unlikely.
    fs::path dir = fs::temp_directory_path() /
                   ("coreml-compiled-" + std::to_string(rd()) + std::to_string(rd()));
    // The result is not tested at this point: if the folder could not be made, the copy into it
    // fails as well and sets ec, which is tested after it.
    fs::create_directories(dir, ec);
    fs::path target = dir / (name + ".mlmodelc");
    fs::copy(url, target, fs::copy_options::recursive, ec);
    if (ec) {
      throw MLModelError(MLModelError::Code::io,
                         "Compiling model \"" + name + "\" failed: " + ec.message());
    }
    return target;
  }
  throw MLModelError(MLModelError::Code::generic,
                     "Compiling model \"" + name +
                         "\" is not supported on this platform: only compiled "
                         "model folders (.mlmodelc) can be loaded.");
}

// Lists names that can be set as the configuration's functionName, in program order. Only
// model.mil is read and parsed; weights, metadata and compilation are not involved, so a model can
// be listed here and still fail in load().
std::vector<std::string> MLModel::functionNames(const fs::path& url) {
  std::string name = modelNameOf(url);
  std::string text = readFile(url / "model.mil", kMaxProgramBytes, name);
  mil::Program program;
  try {
    program = mil::parseProgram(text);
  } catch (const MLModelError& e) {
    throw MLModelError(MLModelError::Code::io,
                       "Error loading model \"" + name + "\": " + e.description());
  }
  std::vector<std::string> out;
  for (const auto& f : program.functions) out.push_back(f.name);
  return out;
}

// Allocates one buffer for each state the function declares. MLMultiArray::make() hands out zeroed
// memory, so a new state starts at zero, and two states from the same model share no buffers.
std::shared_ptr<MLState> MLModel::makeState() const {
  if (function_->states.empty()) {
    throw MLModelError(MLModelError::Code::generic,
                       "Model \"" + modelNameOf(url_) + "\" declares no state.");
  }
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
  for (const auto& st : function_->states) {
    buffers[st.name] = MLMultiArray::make(st.type.dims, outputArrayType(st.type.dtype));
  }
  return std::make_shared<MLState>(std::move(buffers));
}

// The prediction() overloads differ only in whether a state and a cancellation token are given;
// run() receives null for the one left out.
std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
  return run(input, nullptr, options, nullptr);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(
    const MLFeatureProvider& input, const MLPredictionOptions& options,
    const platform::CancellationToken& token) const {
  return run(input, nullptr, options, &token);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       MLState& state,
                                                       const MLPredictionOptions& options) const {
  return run(input, &state, options, nullptr);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(
    const MLFeatureProvider& input, MLState& state, const MLPredictionOptions& options,
    const platform::CancellationToken& token) const {
  return run(input, &state, options, &token);
}

namespace {

// The caller holds the state's lock.
std::shared_ptr<MLState> copyOfState(const MLState& state) {
  // Each buffer is copied into new memory of the same shape and type, so the plain run cannot
  // disturb the caller's state. Null entries are left out of the copy.
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
  for (const auto& [name, buffer] : state.buffers()) {
    if (!buffer) continue;
    auto copy = MLMultiArray::make(buffer->shape(), buffer->dataType());
    auto values = buffer->toFloats();
    copy->copyFromFloats(values.data());
    buffers[name] = copy;
  }
  return std::make_shared<MLState>(std::move(buffers));
}

// Float values agree to 1e-5 of their size (at least 1): what one rounding order gives
// against another through a few dozen operations.
void expectSameValues(const std::string& model, const std::string& what, const MLMultiArray& got,
                      const MLMultiArray& plain) {
  auto fail = [&](const std::string& detail) {
    throw MLModelError(MLModelError::Code::generic, "Model \"" + model + "\": " + what +
                                                        " differs with rewrites off: " + detail);
  };
  // Equal shapes also mean equally long value lists, which the shared index below depends on.
  if (got.shape() != plain.shape()) {
    fail("shape " + shapeText(got.shape()) + " against " + shapeText(plain.shape()));
  }
  const auto a = got.toFloats(), b = plain.toFloats();
  for (std::size_t k = 0; k < a.size(); ++k) {
    // NaN compares unequal to everything, itself included, so a matching pair has to be accepted
    // explicitly.
    if (std::isnan(a[k]) && std::isnan(b[k])) continue;
    // Settles equal infinities, whose difference is NaN and would fail the tolerance test.
    if (a[k] == b[k]) continue;
    // Written as a negated "within tolerance" so that a NaN difference, for example one NaN
    // against a number, counts as a mismatch. With a plain value of 200 the allowance is 0.002;
    // with 0.01 it stays at 1e-5.
    if (!(std::fabs(a[k] - b[k]) <= 1e-5f * std::max(1.0f, std::fabs(b[k])))) {
      fail("element " + std::to_string(k) + " is " + std::to_string(a[k]) + " against " +
           std::to_string(b[k]));
    }
  }
}

}  // namespace

std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                const MLPredictionOptions& options,
                                                const platform::CancellationToken* token) const {
  const mil::OpenMpSettingScope callersSetting;
  // Held for the whole prediction, and in check mode across both runs and the comparison:
  // another prediction on the state in between would make the two disagree.
  std::unique_lock<std::mutex> stateLock;
  // Taken only when the function declares states. A state passed to a stateless model is ignored,
  // so stateLock also tells the code below whether a state takes part.
  if (state && !function_->states.empty()) stateLock = std::unique_lock<std::mutex>(state->mutex());
  if (!plainFunction_) return runFunction(*function_, input, state, options, token);
  // The plain run first, on a copy of the state and without the output backings: a caller's
  // backing may be one of its inputs (a recurrent state fed back in place).
  std::shared_ptr<MLState> plainState;
  if (stateLock) plainState = copyOfState(*state);
  // If this run throws, the prediction ends here, before the caller's state or output backings
  // have been written.
  auto plain = runFunction(*plainFunction_, input, plainState.get(), {}, token);
  auto result = runFunction(*function_, input, state, options, token);
  const std::string name = modelNameOf(url_);
  for (const auto& out : function_->outputs) {
    auto a = result->featureValue(out.name), b = plain->featureValue(out.name);
    // runFunction() leaves string outputs out of its result, so a missing value on either side is
    // skipped and not reported as a difference.
    if (!a || !b || !a->multiArrayValue() || !b->multiArrayValue()) continue;
    expectSameValues(name, "output \"" + out.name + "\"", *a->multiArrayValue(),
                     *b->multiArrayValue());
  }
  if (plainState) {
    // Both runs began from equal state values, so the buffers they leave behind must agree as well
    // as the outputs.
    for (const auto& [stateName, buffer] : state->buffers()) {
      auto other = plainState->buffers().find(stateName);
      if (buffer && other != plainState->buffers().end()) {
        expectSameValues(name, "state \"" + stateName + "\"", *buffer, *other->second);
      }
    }
  }
  return result;
}

// Runs one compiled function from named features to named features. Inputs are checked one after
// another before memory is leased, then slots are filled, executed and read back. The outputs are
// copied into arrays of their own or into the caller's backings, so the result does not refer to
// the slots.
std::shared_ptr<MLFeatureProvider> MLModel::runFunction(
    const mil::CompiledFunction& function, const MLFeatureProvider& input, MLState* state,
    const MLPredictionOptions& options, const platform::CancellationToken* token) const {
  auto cancelled = [&] {
    if (token && token->isCancelled()) {
      throw MLModelError(MLModelError::Code::predictionCancelled, "The prediction was cancelled.");
    }
  };
  // Polled once before any work; from then on the token is in the hands of execute().
  cancelled();
  const auto& fn = function;
  std::vector<std::shared_ptr<MLMultiArray>> arrays;
  std::vector<const std::vector<std::int64_t>*> shapes;
  arrays.reserve(fn.inputs.size());
  shapes.reserve(fn.inputs.size());
  for (const auto& in : fn.inputs) {
    auto value = input.featureValue(in.name);
    if (!value) inputError("Required input feature \"" + in.name + "\" was not provided.");
    auto array = value->multiArrayValue();
    if (!array) inputError("Input \"" + in.name + "\" must be a multi-array.");
    // Only the split between float and integer is enforced. A float64 array may feed an fp16
    // input, because tensorFromArray() converts it, but an int32 array for a float input is an
    // error.
    bool wantFloat = mil::isFloat(in.type.dtype);
    if (wantFloat != isFloatArray(array->dataType())) {
      inputError("Input \"" + in.name + "\" has data type " +
                 std::to_string(static_cast<long>(array->dataType())) + " (" +
                 dataTypeName(array->dataType()) + "), but the model expects " +
                 dataTypeName(in.constraint.dataType) + ".");
    }
    checkInputShape(in, *array);
    // This is the address of the shape inside the array object, so moving the shared_ptr on the
    // next line leaves it valid, and arrays keeps the object alive.
    shapes.push_back(&array->shape());
    arrays.push_back(std::move(array));
  }
  refuseComputedEmptyInputs(fn, arrays);
  // Declared before the tensors of the run, so that it ends after them.
  auto memory = fn.memory->lease(shapes);
  std::vector<Tensor> slots(static_cast<std::size_t>(fn.slotCount));
  for (std::size_t k = 0; k < fn.inputs.size(); ++k) {
    slots[fn.inputs[k].slot] = tensorFromArray(arrays[k], fn.inputs[k].type.dtype);
  }
  if (!fn.states.empty()) {
    if (!state) {
      throw MLModelError(MLModelError::Code::generic,
                         "Model \"" + modelNameOf(url_) +
                             "\" is stateful: predict with a state from makeState().");
    }
    for (const auto& st : fn.states) {
      auto it = state->buffers().find(st.name);
      if (it == state->buffers().end() || !it->second) {
        throw MLModelError(MLModelError::Code::generic, "The state lacks \"" + st.name + "\".");
      }
      const auto& buf = it->second;
      // The buffer is used in place without conversion, so an equal element count is not enough:
      // shape and type must both be exactly as declared.
      if (buf->shape() != st.type.dims || buf->dataType() != outputArrayType(st.type.dtype)) {
        throw MLModelError(MLModelError::Code::generic,
                           "State \"" + st.name + "\" does not match the model's declaration.");
      }
      // The slot refers to the state's own memory, not to a copy, so values written through it
      // outlast this prediction.
      Tensor t;
      t.dtype = st.type.dtype;
      t.shape = st.type.dims;
      t.stateBuffer = buf;
      t.data = buf->dataPointer();
      slots[st.slot] = t;
    }
  }
  fn.execute(slots, state, token);

  std::map<std::string, std::shared_ptr<MLFeatureValue>> outputs;
  for (const auto& out : fn.outputs) {
    // A negative slot marks an output whose value is stored in the output entry itself.
    const Tensor& t = out.slot >= 0 ? slots[out.slot] : out.constant;
    if (t.dtype == DType::string) continue;
    MLMultiArrayDataType type = outputArrayType(out.type.dtype);
    std::shared_ptr<MLMultiArray> array;
    auto backing = options.outputBackings.find(out.name);
    // A null backing counts as none. A real one is compared with the tensor's actual shape, not
    // with the declared dimensions, since those may leave sizes open.
    if (backing != options.outputBackings.end() && backing->second) {
      array = backing->second;
      if (array->shape() != t.shape || array->dataType() != type) {
        throw MLModelError(MLModelError::Code::generic,
                           "Output backing for \"" + out.name + "\" has shape " +
                               shapeText(array->shape()) + " and data type " +
                               std::to_string(static_cast<long>(array->dataType())) +
                               ", but the output has shape " + shapeText(t.shape) +
                               " and data type " + std::to_string(static_cast<long>(type)) + ".");
      }
    } else {
      std::vector<std::int64_t> shape = t.shape;
      // The multi-array constructor refuses a shape without dimensions.
      if (shape.empty()) shape = {1};  // a scalar output becomes a one-element array
      array = MLMultiArray::make(shape, type);
    }
    // The copy narrows values to the array's type where needed and follows its strides, so a
    // backing may have gaps between its rows.
    if (isFloatArray(type)) {
      Tensor f = t.asFloats();
      array->copyFromFloats(f.f());
    } else {
      Tensor i = t.asInts();
      array->copyFromInt32(i.i());
    }
    outputs[out.name] = MLFeatureValue::make(array);
  }
  // Reached only after execution and the output copies have succeeded; an exception on the way
  // leaves the lease without this call.
  memory.completed();
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

}  // namespace coreml
