// A compiled folder as compilers write it loads with only model.mil required; folders that
// break the format fail at load with an error naming the file and the fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"

using namespace coreml_test;
using coreml::MLModel;
using coreml::MLModelError;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

// Returns the error text, or an empty string when the folder loads, so callers use "" to assert
// success. Any other exception type escapes and fails the test.
std::string loadError(const fs::path& folder) {
  try {
    MLModel::load(folder);
  } catch (const MLModelError& e) {
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. It applies the io code check to all the failing loads in these tests.
    EXPECT_EQ(e.errorCode(), MLModelError::Code::io) << e.description();
    return e.description();
  }
  return "";
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// bytes are flushed before the caller loads the folder.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ModelFolderTest, MetadataAsCompilersWriteIt) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 2});
  w.output("y", w.op("relu", {{"x", x}}));
  auto folder = dir.path() / "Meta.mlmodelc";
  w.write(folder);
  // Only model.mil is required.
  fs::remove(folder / "coremldata.bin");
  fs::remove_all(folder / "analytics");
  fs::remove(folder / "metadata.json");
  // An empty result means that the load succeeded without the three removed items.
  EXPECT_EQ(loadError(folder), "");

  // The schemas disagree with the program on purpose: features come from the program.
  put(folder / "metadata.json", R"JSON([
  {
    "metadataOutputVersion" : "3.0",
    "shortDescription" : "A tiny model",
    "author" : "Someone",
    "license" : "MIT",
    "version" : "2.1",
    "inputSchema" : [{"name" : "other", "type" : "MultiArray", "shape" : "[9]", "dataType" : "Float16"}],
    "outputSchema" : [],
    "stateSchema" : [],
    "specificationVersion" : 9,
    "availability" : {"macOS" : "15.0", "iOS" : "18.0"},
    "mlProgramOperationTypeHistogram" : {"Ios18.relu" : 1},
    "modelType" : {"name" : "MLModelType_mlProgram"},
    "userDefinedMetadata" : {"sample_rate" : "16000"},
    "somethingNew" : {"nested" : [1, {"deeper" : null}]}
  }
])JSON");
  // The metadata also holds an unknown key with nested values and a null, which must not stop the
  // load.
  auto model = MLModel::load(folder);
  const auto& d = model->modelDescription();
  EXPECT_EQ(d.metadata.at("shortDescription"), "A tiny model");
  EXPECT_EQ(d.metadata.at("license"), "MIT");
  EXPECT_EQ(d.metadata.at("version"), "2.1");
  // Entries under "userDefinedMetadata" in the file surface as `creatorDefinedMetadata`.
  EXPECT_EQ(d.creatorDefinedMetadata.at("sample_rate"), "16000");
  // The file's schema names one input "other" of shape [9]; the program declares "x" of shape {1,
  // 2}, and that is what must appear.
  ASSERT_EQ(d.inputDescriptionsByName.size(), 1u);
  EXPECT_EQ(d.inputDescriptionsByName.count("x"), 1u);
  EXPECT_EQ(d.inputDescriptionsByName.at("x").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 2}));

  // The first row is 614400 opening brackets: a parser that recursed without a depth limit could
  // exhaust the stack, whereas this must come back as an ordinary error.
  struct Case {
    const char* what;
    std::string text;
    const char* expect;
  } cases[] = {
      {"deep nesting", std::string(600 * 1024, '['), "metadata.json is not valid JSON"},
      {"not JSON", "{\"author\": ", "metadata.json is not valid JSON"},
      {"author not a string", "[{\"author\": 3}]", "\"author\" must be a string"},
  };
  for (const auto& c : cases) {
    put(folder / "metadata.json", c.text);
    std::string msg = loadError(folder);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
    // The folder is Meta.mlmodelc, and the message is expected to give its name without the
    // extension.
    EXPECT_NE(msg.find("Error loading model \"Meta\""), std::string::npos) << c.what;
  }
}

TEST(ModelFolderTest, BrokenFoldersFailAtLoadNamingFileAndFault) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {5});
  // Record 0 at 64 holds five uint4 values (3 bytes of data at 128).
  auto q = w.blobConstantInts({1, 2, 3, 4, 5}, {5}, DataType::uint4);
  // The uint4 constant is cast to float32 so that it can be added to `x`.
  auto asFloat = w.op("cast", {{"x", q}, {"dtype", MilWriter::s("fp32")}},
                      {DataType::float32, std::vector<std::int64_t>{5}});
  w.output("y", w.op("add", {{"x", x}, {"y", asFloat}}));
  auto folder = dir.path() / "Broken.mlmodelc";
  w.write(folder);
  const std::string weights = w.weightBytes();
  const std::string program = slurp(folder / "model.mil");
  // The undamaged folder must load first; otherwise the failures below could not be put down to
  // the damage each row makes.
  ASSERT_EQ(loadError(folder), "");

  // Returns a copy of the good weights with `width` bytes of `v` written at `at`, low-order bytes
  // first on a little-endian host. The rows use the record at 64: sentinel at 64 and type code at
  // 68, four bytes each, then data size at 72 and data offset at 80, eight bytes each.
  auto patched = [&](std::size_t at, std::uint64_t v, int width) {
    std::string b = weights;
    std::memcpy(&b[at], &v, width);
    return b;
  };
  std::string unknownOp = program;
  // Replaces the three letters of the first "add(" and keeps the bracket, so the text still reads
  // as a call, now to an operation that does not exist.
  unknownOp.replace(unknownOp.find("add("), 3, "frobnicate");
  // All fragments in `expect` must occur in the message. Five uint4 values take 20 bits, so 3
  // bytes: a size of 2 falls short, and cutting the file to 129 bytes leaves one data byte of the
  // three at 128.
  struct Case {
    const char* what;
    std::string weights;
    std::string program;
    std::vector<const char*> expect;
  } cases[] = {
      {"bad sentinel", patched(64, 0xCAFEF00D, 4), program, {"weight.bin", "bad sentinel"}},
      {"blob past the end", patched(80, 4096, 8), program, {"weight.bin", "past the file"}},
      {"truncated data", weights.substr(0, 129), program, {"weight.bin", "past the file"}},
      {"sub-byte size", patched(72, 2, 8), program, {"weight.bin", "needs 3", "5 uint4 values"}},
      {"unknown type code",
       patched(68, 99, 4),
       program,
       {"weight.bin", "unknown blob data type 99"}},
      {"type against declaration",
       patched(68, 9, 4),
       program,
       {"weight.bin", "uint1 does not match the declared uint4"}},
      {"header", weights.substr(0, 20), program, {"weight.bin", "header"}},
      {"unknown operation",
       weights,
       unknownOp,
       {"model.mil line", "unsupported operation \"frobnicate\""}},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for each row, so damage from the previous one does not carry over.
    put(folder / "weights" / "weight.bin", c.weights);
    put(folder / "model.mil", c.program);
    std::string msg = loadError(folder);
    for (const char* e : c.expect) {
      EXPECT_NE(msg.find(e), std::string::npos) << c.what << ": " << msg;
    }
  }
}

// A pipe in place of a file of the folder is refused by name at once: opened for reading, a
// pipe without a writer would hold the load for ever.
TEST(ModelFolderTest, PipesInPlaceOfItsFilesAreRefusedWithoutWaiting) {
  struct Case {
    const char* file;
    const char* expect;
  } cases[] = {
      {"weights/weight.bin", "weight.bin is not a regular file"},
      {"model.mil", "model.mil is not a regular file"},
      {"metadata.json", "metadata.json is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh folder per row means that one file at a time is a pipe. The model uses a blob
    // constant so that weight.bin is needed.
    TempDir dir;
    MilWriter w;
    auto x = w.input("x", DataType::float32, {2});
    w.output("y", w.op("add", {{"x", x}, {"y", w.blobConstant({1, 2}, {2})}}));
    const auto folder = dir.path() / "Piped.mlmodelc";
    w.write(folder);
    const auto pipe = folder / c.file;
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Loading on another thread lets this one notice a blocked load. The lambda borrows `folder`,
    // which stays alive because get() below waits for the load to finish.
    auto load = std::async(std::launch::async, [&] { return loadError(folder); });
    // One second separates a prompt refusal from a load stuck in open or read.
    if (load.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      // Non-fatal on purpose: returning here would leave the future's destructor waiting for a
      // load that cannot end.
      ADD_FAILURE() << "the load waits on the pipe";
      // Give the waiting reader a writer and an end, so that the test itself ends.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when nobody has the pipe open for reading, hence the
      // test. Closing the only writer gives the reader end of file.
      if (writer >= 0) ::close(writer);
    }
    const std::string msg = load.get();
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    EXPECT_NE(msg.find("Error loading model \"Piped\""), std::string::npos) << msg;
  }
}
