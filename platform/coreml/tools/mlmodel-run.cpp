// mlmodel-run: runs one prediction of a compiled model folder on inputs read from .npy
// files and writes every output as .npy; optionally times repeated predictions.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/CpuThreads.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// A type of its own lets main answer a mistake on the command line with the usage text and exit
// status 2, while other failures end with status 1.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* kUsage =
    "usage: mlmodel-run MODEL.mlmodelc [--function NAME] --in NAME=FILE.npy ... --out DIR "
    "[--threads N --warmup W --runs R]";

// Loads one .npy file as a multi-array of the same shape, going in order through magic, version,
// header length, header text and values. Each part is checked before the next is read, and a
// mismatch throws runtime_error with the path in it. A path that doesn't exist passes the test
// below and fails at the open instead.
std::shared_ptr<MLMultiArray> readNpy(const fs::path& path) {
  // Opening a pipe without a writer blocks for ever, and a device may never end.
  if (foundation::FileManager::fileExists(path) && !foundation::FileManager::isRegularFile(path)) {
    throw std::runtime_error(path.string() + " is not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  char magic[8];
  // The eight bytes are six of magic, then the major and minor version. The major one decides how
  // wide the header length is; the minor one is not looked at.
  if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    throw std::runtime_error(path.string() + " is not a .npy file");
  }
  std::uint32_t headerLen = 0;
  if (magic[6] == 1) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2))
      throw std::runtime_error(path.string() + ": truncated header");
    headerLen = b[0] | (b[1] << 8);
  } else if (magic[6] == 2 || magic[6] == 3) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4))
      throw std::runtime_error(path.string() + ": truncated header");
    // The length is little-endian. The top byte is widened to unsigned first, because shifting a
    // value of 128 or more by 24 would reach the sign bit of an int.
    headerLen = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  } else {
    throw std::runtime_error(path.string() + ": unsupported .npy version");
  }
  // A four-byte length could ask for almost 4 GiB, so the header is held to 1 MiB before the
  // string is allocated.
  if (headerLen > (1u << 20)) throw std::runtime_error(path.string() + ": header too large");
  std::string header(headerLen, '\0');
  if (!in.read(header.data(), headerLen))
    throw std::runtime_error(path.string() + ": truncated header");
  // Finds a key by text search instead of parsing the Python dict, and returns the index just past
  // its colon. For {'descr': '<f4' the key is at 1 and the colon at 8, so it returns 9; the quotes
  // are then found at 10 and 14, leaving <f4.
  auto field = [&](const std::string& key) {
    auto p = header.find("'" + key + "'");
    if (p == std::string::npos) throw std::runtime_error(path.string() + ": header lacks " + key);
    p = header.find(':', p);
    if (p == std::string::npos) throw std::runtime_error(path.string() + ": bad header");
    return p + 1;
  };
  std::size_t dp = header.find_first_of("'\"", field("descr"));
  std::size_t de = header.find_first_of("'\"", dp + 1);
  if (dp == std::string::npos || de == std::string::npos)
    throw std::runtime_error(path.string() + ": bad descr");
  std::string descr = header.substr(dp + 1, de - dp - 1);
  std::size_t fp = header.find_first_not_of(' ', field("fortran_order"));
  if (header.compare(fp, 4, "True") == 0)
    throw std::runtime_error(path.string() + ": Fortran order is not supported");
  std::size_t sp = header.find('(', field("shape"));
  std::size_t se = header.find(')', sp);
  if (sp == std::string::npos || se == std::string::npos)
    throw std::runtime_error(path.string() + ": bad shape");
  std::vector<std::int64_t> shape;
  std::stringstream ss(header.substr(sp + 1, se - sp - 1));
  std::string item;
  // Blank items are skipped, so the trailing comma of a one-element tuple such as (3, ) adds no
  // dimension.
  while (std::getline(ss, item, ',')) {
    const std::size_t first = item.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::size_t last = item.find_last_not_of(' ');
    const std::string_view digits(item.data() + first, last - first + 1);
    long long v = 0;
    // The whole item has to be digits: 3L stops early and is refused, and a number too large for
    // long long sets ec.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size())
      throw std::runtime_error(path.string() + ": shape dimension '" + std::string(digits) +
                               "' is not a whole number");
    // Refusing zero here also keeps the size check further down from dividing by zero.
    if (v < 1) throw std::runtime_error(path.string() + ": dimensions must be positive");
    shape.push_back(v);
  }
  // An empty tuple is NumPy's scalar, which still holds one value, so it becomes shape (1).
  if (shape.empty()) shape.push_back(1);
  MLMultiArrayDataType type;
  std::size_t esize;
  if (descr == "<f4" || descr == "=f4") {
    type = MLMultiArrayDataType::float32;
    esize = 4;
  } else if (descr == "<f2" || descr == "=f2") {
    type = MLMultiArrayDataType::float16;
    esize = 2;
  } else if (descr == "<i4" || descr == "=i4") {
    type = MLMultiArrayDataType::int32;
    esize = 4;
  } else {
    throw std::runtime_error(path.string() + ": data type " + descr +
                             " is not float32, float16 or int32");
  }
  // The values must be in the file before memory is taken for them.
  const auto start = in.tellg();
  in.seekg(0, std::ios::end);
  const auto available = static_cast<std::uint64_t>(in.tellg() - start);
  in.seekg(start);
  // Dividing what is available, rather than multiplying first, keeps a huge shape from
  // overflowing. For float32 of shape (2, 3) with 20 bytes left, 4 fits in 20 / 2, making 8, but 8
  // exceeds 20 / 3 = 6, so needed becomes 21 and the file is refused.
  std::uint64_t needed = esize;
  for (std::int64_t dimension : shape) {
    if (needed > available / static_cast<std::uint64_t>(dimension)) {
      needed = available + 1;
      break;
    }
    needed *= static_cast<std::uint64_t>(dimension);
  }
  if (needed > available)
    throw std::runtime_error(path.string() + ": fewer values than its shape needs");
  auto array = MLMultiArray::make(shape, type);
  std::size_t bytes = static_cast<std::size_t>(array->count()) * esize;
  if (!in.read(static_cast<char*>(array->dataPointer()), static_cast<std::streamsize>(bytes))) {
    throw std::runtime_error(path.string() + ": fewer values than its shape needs");
  }
  return array;
}

// Writes a version 1.0 .npy file. int32 arrays keep their type; the others go through toFloats and
// are stored as float32, so a float16 output is widened.
void writeNpy(const fs::path& path, const MLMultiArray& a) {
  bool isInt = a.dataType() == MLMultiArrayDataType::int32;
  std::string shape = "(";
  for (std::size_t k = 0; k < a.shape().size(); ++k) {
    if (k) shape += ", ";
    shape += std::to_string(a.shape()[k]);
  }
  // Python reads (3) as a plain number, so a single dimension needs the comma to be a tuple.
  if (a.shape().size() == 1) shape += ",";
  shape += ")";
  std::string header = std::string("{'descr': '") + (isInt ? "<i4" : "<f4") +
                       "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads with spaces so that the values start at a multiple of 64 bytes, counting the 10 bytes
  // before the header and the closing newline. A float array of shape (1, 3) has 59 characters of
  // header: the total is 70, 58 spaces are added, and the values start at 128.
  std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write("\x93NUMPY\x01\x00", 8);
  unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                          static_cast<unsigned char>(header.size() >> 8)};
  out.write(reinterpret_cast<const char*>(len), 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  if (isInt) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(a.count()));
    a.copyToInt32(v.data());
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  } else {
    std::vector<float> v = a.toFloats();
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Parses an option's number and refuses anything below min, which may be 0 as for --warmup.
// Comparing used with the length rejects text such as 8x, where stol would stop after the 8.
long positive(const std::string& opt, const std::string& v, long min) {
  try {
    std::size_t used = 0;
    long n = std::stol(v, &used);
    if (used != v.size() || n < min)
      throw Usage(opt + " needs a whole number of at least " + std::to_string(min));
    // stol reports text without a number and values out of range as logic_error, which is turned
    // into Usage here. The Usage thrown above is a runtime_error, so it passes this handler
    // untouched.
    return n;
  } catch (const std::logic_error&) {
    throw Usage(opt + " needs a whole number of at least " + std::to_string(min));
  }
}

int run(int argc, char** argv) {
  std::string model, function, outDir;
  std::vector<std::pair<std::string, std::string>> inputs;
  long threads = 0, warmup = 0, runs = 0;
  bool timing = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't see the value again as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--function")
      function = value();
    else if (a == "--in") {
      std::string v = value();
      // Splits at the first equals sign, so the file name may contain more of them but the input
      // name may not.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        throw Usage("--in needs NAME=FILE.npy");
      inputs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--out")
      outDir = value();
    else if (a == "--threads") {
      threads = positive(a, value(), 1);
      timing = true;
    } else if (a == "--warmup") {
      warmup = positive(a, value(), 0);
      timing = true;
    } else if (a == "--runs") {
      runs = positive(a, value(), 1);
      timing = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    } else if (!a.empty() && a[0] == '-')
      throw Usage("unknown option " + a);
    else if (model.empty())
      model = a;
    else
      throw Usage("unexpected argument " + a);
  }
  if (model.empty()) throw Usage("no model folder given");
  // A timing run may leave out --out, since its result is the line on standard output.
  if (!timing && outDir.empty()) throw Usage("--out DIR is required");
  if (timing && runs == 0) runs = 1;
  if (threads > 0) coreml::setCpuThreadCount(static_cast<int>(threads));

  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
  for (const auto& [name, file] : inputs) {
    // Tested before the file is read, so a repeated name is refused rather than replacing the
    // earlier array.
    if (arrays.count(name)) throw Usage("input " + name + " given twice");
    arrays[name] = readNpy(file);
  }
  auto config = std::make_shared<coreml::MLModelConfiguration>();
  config->computeUnits = coreml::MLComputeUnits::cpuOnly;
  if (!function.empty()) config->functionName = function;
  // The clock starts after the inputs are read, so load_ms covers the model load alone.
  auto t0 = std::chrono::steady_clock::now();
  auto mlmodel = coreml::MLModel::load(model, config);
  double loadMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  coreml::MLDictionaryFeatureProvider provider(arrays);
  // One state object, made only when the model declares states, is handed to all the predictions
  // below, timed ones included.
  std::shared_ptr<coreml::MLState> state;
  if (!mlmodel->modelDescription().stateDescriptionsByName.empty()) state = mlmodel->makeState();
  auto predict = [&] {
    return state ? mlmodel->prediction(provider, *state) : mlmodel->prediction(provider);
  };
  // This first prediction supplies the written outputs and is not timed. With --warmup 3 --runs 5
  // the model therefore predicts nine times.
  auto result = predict();
  if (!outDir.empty()) {
    fs::create_directories(outDir);
    for (const auto& name : result->featureNames()) {
      auto a = result->featureValue(name)->multiArrayValue();
      // Outputs that hold no multi-array are passed over without an error.
      if (a) writeNpy(fs::path(outDir) / (name + ".npy"), *a);
    }
  }
  if (timing) {
    for (long k = 0; k < warmup; ++k) predict();
    // The line is built up as one JSON object and printed after the last run, which keeps output
    // out of the measured times.
    std::string line = "{\"load_ms\": " + std::to_string(loadMs) + ", \"predict_ms\": [";
    for (long k = 0; k < runs; ++k) {
      auto s = std::chrono::steady_clock::now();
      predict();
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
      line += (k ? ", " : "") + std::to_string(ms);
    }
    std::cout << line << "]}" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  coreml::settleThreadWaitPolicy(argv);
  try {
    return run(argc, argv);
  } catch (const Usage& e) {
    // This handler has to stand before the one for std::exception, which would otherwise catch
    // Usage too.
    std::cerr << "mlmodel-run: " << e.what() << "\n" << kUsage << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Line breaks become spaces so that a failure takes up a single line of standard error.
    for (auto& c : msg) {
      if (c == '\n') c = ' ';
    }
    std::cerr << "mlmodel-run: " << msg << std::endl;
    return 1;
  }
}
