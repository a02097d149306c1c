// The text and blob readers refuse malformed input with clear errors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"
#include "coreml/WeightBlobFormat.h"
#include "mil/MilParser.h"

using namespace coreml_test;
using coreml::MLModelError;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MLModelError& e) {
    return e.description();
  }
  return "";
}

}  // namespace

TEST(MilParserTest, ParsesTypedStatementsTuplesAndLiterals) {
  const char* text = R"MIL(program(1.3)
[buildInfo = dict<string, string>({{"tool", "tests"}})]
{
    func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [2]>> s) [FlexibleShapeInformation = dict<string, string>({{"x", "range([1,1],[1,-1])"}})] {
            tensor<int32, [2]> axes = const()[name = string("axes"), val = tensor<int32, [2]>([0, -1])];
            // a comment
            tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> b = split(x = x, num_splits = int32(2), axis = int32(-1))[name = string("sp")];
            tensor<fp32, []> k = const()[name = string("k"), val = fp32(-0x1p-2)];
            tensor<fp32, [1, ?]> y = concat(values = (a, b), axis = int32(1), interleave = false)[name = string("y")];
    } -> (y);
})MIL";
  auto p = coreml::mil::parseProgram(text);
  ASSERT_EQ(p.functions.size(), 1u);
  const auto& f = p.functions[0];
  EXPECT_EQ(f.opset, "ios18");
  ASSERT_EQ(f.inputs.size(), 2u);
  EXPECT_EQ(f.inputs[0].second.dims, (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(f.inputs[1].second.kind, coreml::mil::TypeSpec::Kind::state);
  ASSERT_EQ(f.statements.size(), 4u);
  EXPECT_EQ(f.statements[1].outputs.size(), 2u);
  EXPECT_EQ(f.statements[2].attributes.at("val").value.f()[0], -0.25f);
  EXPECT_EQ(f.outputs, (std::vector<std::string>{"y"}));
}

TEST(MilParserTest, MalformedProgramsNameTheLine) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"", "line 1"},
      {"program(1.0) {", "closing the program"},
      {"program(1.0) { func main() { } -> (); } trailing", "end of the program"},
      {"program(1.0) {\n func main(tensor<fp33, [1]> x) { } -> (x); }", "line 2"},
      {"program(1.0) { func main() { tensor<fp32, [2]> c = const()[val = tensor<fp32, [2]>([1, 2, "
       "3])]; } -> (c); }",
       "2 values"},
      {"program(1.0) { func main() { tensor<int32, [1]> c = const()[val = tensor<int32, "
       "[1]>([1.5])]; } -> (c); }",
       "int32"},
      {"program(1.0) { func main() { tensor<fp32, [2]> c = const()[val = tensor<fp32, [2]>([[1], "
       "[2, 3]])]; } -> (c); }",
       "rectangular"},
      {"program(1.0) { func main() { x = \"unterminated } -> (); }", "expected"},
  };
  for (const auto& c : cases) {
    std::string msg = errorOf([&] { coreml::mil::parseProgram(c.text); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.text << " -> " << msg;
  }
  // Deep nesting is refused, not recursed into.
  std::string deep = "program(1.0) { func main() { tensor<fp32, [1]> c = const()[val = " +
                     std::string(10000, '(') + "]; } -> (c); }";
  EXPECT_NE(errorOf([&] { coreml::mil::parseProgram(deep); }).find("nesting"), std::string::npos);
}

TEST(MilParserTest, LoadRejectsUndefinedNamesAndBadArguments) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& body) {
    auto folder = dir.path() / (name + ".mlmodelc");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "model.mil")
        << "program(1.3) {\n func main<ios18>(tensor<fp32, [2]> x) {\n"
        << body << "\n } -> (y);\n}\n";
    return folder;
  };
  EXPECT_NE(errorOf([&] {
              coreml::MLModel::load(
                  write("U", "tensor<fp32, [2]> y = relu(x = z)[name = string(\"y\")];"));
            }).find("undefined value \"z\""),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              coreml::MLModel::load(write(
                  "A", "tensor<fp32, [2]> y = relu(x = x, beta = fp32(1))[name = string(\"y\")];"));
            }).find("unknown argument \"beta\""),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              coreml::MLModel::load(
                  write("M", "tensor<fp32, [2]> y = add(x = x)[name = string(\"y\")];"));
            }).find("lacks argument \"y\""),
            std::string::npos);
  EXPECT_NE(
      errorOf([&] {
        coreml::MLModel::load(write("R",
                                    "tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];\n"
                                    "tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];"));
      }).find("redefines"),
      std::string::npos);
  // A declared shape that the computation contradicts fails the prediction clearly.
  auto folder = write("S", "tensor<fp32, [3]> y = relu(x = x)[name = string(\"y\")];");
  auto model = coreml::MLModel::load(folder);
  coreml::MLDictionaryFeatureProvider p({{"x", floats({2}, {1, 2})}});
  EXPECT_NE(errorOf([&] { model->prediction(p); }).find("does not match the declared [3]"),
            std::string::npos);
}

TEST(MilParserTest, WeightFileIsValidated) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {4});
  w.output("y", w.op("add", {{"x", x}, {"y", w.blobConstant({1, 2, 3, 4}, {4})}}));
  auto folder = dir.path() / "W.mlmodelc";
  w.write(folder);
  const std::string good = w.weightBytes();
  auto loadWith = [&](const std::string& bytes) {
    std::ofstream(folder / "weights" / "weight.bin", std::ios::binary | std::ios::trunc) << bytes;
    return errorOf([&] { coreml::MLModel::load(folder); });
  };
  EXPECT_EQ(loadWith(good), "");
  EXPECT_NE(loadWith(good.substr(0, 140)).find("past the file"), std::string::npos);
  auto patched = [&](std::size_t at, std::uint64_t v, int width) {
    std::string b = good;
    std::memcpy(&b[at], &v, width);
    return b;
  };
  EXPECT_NE(loadWith(good.substr(0, 100)).find("outside the file"), std::string::npos);
  EXPECT_NE(loadWith(good.substr(0, 10)).find("header"), std::string::npos);
  EXPECT_NE(loadWith(patched(64, 0x12345678, 4)).find("no blob record"), std::string::npos);
  EXPECT_NE(loadWith(patched(68, 1, 4)).find("does not match the declared fp32"),
            std::string::npos);
  EXPECT_NE(loadWith(patched(68, 99, 4)).find("unknown blob data type"), std::string::npos);
  EXPECT_NE(loadWith(patched(72, 8, 8)).find("declared shape needs 16"), std::string::npos);
  EXPECT_NE(loadWith(patched(80, ~0ull - 4, 8)).find("past the file"), std::string::npos);
  EXPECT_NE(loadWith(patched(4, 7, 4)).find("version"), std::string::npos);
  // A BLOBFILE offset that points nowhere.
  std::string mil;
  {
    std::ifstream in(folder / "model.mil");
    mil.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto pos = mil.find("uint64(64)");
  ASSERT_NE(pos, std::string::npos);
  std::ofstream(folder / "weights" / "weight.bin", std::ios::binary | std::ios::trunc) << good;
  std::ofstream(folder / "model.mil", std::ios::trunc)
      << mil.replace(pos, 10, "uint64(18446744073709551615)");
  EXPECT_NE(errorOf([&] { coreml::MLModel::load(folder); }).find("outside the file"),
            std::string::npos);
}
