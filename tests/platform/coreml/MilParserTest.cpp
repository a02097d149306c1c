// The text and blob readers refuse malformed input with clear errors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"
#include "coreml/WeightBlobFormat.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"

using namespace coreml_test;
using coreml::MLModelError;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

// Runs the callable and hands back the description of the MLModelError it threw, or an empty
// string when it finished normally. Other exception types pass through and fail the calling test.
// Since a search for a non-empty text in an empty string finds nothing, the checks below also fail
// when the expected refusal did not happen.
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
  // The raw string needs its own MIL delimiter because the text holds a closing parenthesis
  // followed by a quote, as at the end of the range literal, which would end a plain raw string
  // early.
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
  // Asserted rather than expected, since the lines below index into the list and would read past
  // its end if parsing had produced nothing.
  ASSERT_EQ(p.functions.size(), 1u);
  const auto& f = p.functions[0];
  EXPECT_EQ(f.opset, "ios18");
  ASSERT_EQ(f.inputs.size(), 2u);
  // An unknown dimension, written as a question mark, is held as -1, so [1, ?] becomes {1, -1}.
  EXPECT_EQ(f.inputs[0].second.dims, (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(f.inputs[1].second.kind, coreml::mil::TypeSpec::Kind::state);
  // The four are the axes constant, split, the k constant and concat; the comment line inside the
  // body adds no statement.
  ASSERT_EQ(f.statements.size(), 4u);
  // One statement may declare several typed results before the equals sign; split yields a and b
  // here, and both belong to the same statement.
  EXPECT_EQ(f.statements[1].outputs.size(), 2u);
  // The hexadecimal float -0x1p-2 means -(1 * 2^-2) = -0.25. That value is exact in binary, so
  // plain equality is sound.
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
      // A damaged file's bytes are quoted escaped, never sent to the terminal as they are.
      {"program(1.0) { func main() { \x1b]0;title\x07\x1b[2J } -> (); }",
       "near \"\\x1B]0;title\\x07\\x1B[2J"},
      {"program(1.0) { func main() { \xc2\x9b"
       "31m\xff } -> (); }",
       "near \"\\u{9B}31m\\xFF"},
  };
  for (const auto& c : cases) {
    std::string msg = errorOf([&] { coreml::mil::parseProgram(c.text); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.text << " -> " << msg;
    EXPECT_EQ(msg.find_first_of("\x1b\x07"), std::string::npos) << msg;
  }
  // Deep nesting is refused, not recursed into.
  std::string deep = "program(1.0) { func main() { tensor<fp32, [1]> c = const()[val = " +
                     std::string(10000, '(') + "]; } -> (c); }";
  // Ten thousand open parentheses would take as many nested calls in a recursive reader, so the
  // refusal has to come from a depth limit before the stack runs out.
  EXPECT_NE(errorOf([&] { coreml::mil::parseProgram(deep); }).find("nesting"), std::string::npos);
}

TEST(MilParserTest, LoadRejectsUndefinedNamesAndBadArguments) {
  TempDir dir;
  // Wraps the body in a program with one input x of shape [2] and one output y, saves it as
  // model.mil in its own model folder and returns that folder. A body must therefore define y. The
  // temporary stream closes at the end of its statement, so the file is complete before anything
  // loads it.
  auto write = [&](const std::string& name, const std::string& body) {
    auto folder = dir.path() / (name + ".mlmodelc");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "model.mil")
        << "program(1.3) {\n func main<ios18>(tensor<fp32, [2]> x) {\n"
        << body << "\n } -> (y);\n}\n";
    return folder;
  };
  // These programs are well formed as text; the error comes from loading, where names and
  // arguments are checked. Here z is neither an input nor an earlier result.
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
  // Two different things are called y here: the missing one is the second operand of add, not the
  // result the statement declares.
  EXPECT_NE(errorOf([&] {
              coreml::MLModel::load(
                  write("M", "tensor<fp32, [2]> y = add(x = x)[name = string(\"y\")];"));
            }).find("lacks argument \"y\""),
            std::string::npos);
  // Both statements are valid alone; only the second definition of the same name makes the program
  // wrong.
  EXPECT_NE(
      errorOf([&] {
        coreml::MLModel::load(write("R",
                                    "tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];\n"
                                    "tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];"));
      }).find("redefines"),
      std::string::npos);
  // A declared shape that the computation contradicts fails the prediction clearly.
  auto folder = write("S", "tensor<fp32, [3]> y = relu(x = x)[name = string(\"y\")];");
  // Loading happens outside errorOf, so it must succeed: an error here would fail the test. The
  // mismatch is expected only at prediction, where relu of a [2] input gives [2] against the
  // declared [3].
  auto model = coreml::MLModel::load(folder);
  coreml::MLDictionaryFeatureProvider p({{"x", floats({2}, {1, 2})}});
  EXPECT_NE(errorOf([&] { model->prediction(p); }).find("does not match the declared [3]"),
            std::string::npos);
}

// Writes one valid model that adds a four-element constant to x, then damages single fields of its
// weight file and checks which error each one brings. The patched positions follow the file's
// layout: a 64-byte file header, then the blob record at 64 with its marker at 64, data type at
// 68, byte size at 72 and data offset at 80.
TEST(MilParserTest, WeightFileIsValidated) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {4});
  w.output("y", w.op("add", {{"x", x}, {"y", w.blobConstant({1, 2, 3, 4}, {4})}}));
  auto folder = dir.path() / "W.mlmodelc";
  w.write(folder);
  const std::string good = w.weightBytes();
  // Replaces only the weight file and loads the model again; model.mil stays as written. The file
  // keeps the last bytes it was given, which matters for the final check of this test.
  auto loadWith = [&](const std::string& bytes) {
    std::ofstream(folder / "weights" / "weight.bin", std::ios::binary | std::ios::trunc) << bytes;
    return errorOf([&] { coreml::MLModel::load(folder); });
  };
  // The untouched bytes must load without error; otherwise the refusals below could come from
  // something other than the damage.
  EXPECT_EQ(loadWith(good), "");
  // At 140 bytes the record can still be read, but the 16 bytes of data it describes no longer
  // fit.
  EXPECT_NE(loadWith(good.substr(0, 140)).find("past the file"), std::string::npos);
  // Returns a copy of the good bytes with the first width bytes of v written at the given
  // position, so damage does not add up between checks. With width 4 this takes the low half of v
  // on a little-endian host. The position plus width must lie within the file.
  auto patched = [&](std::size_t at, std::uint64_t v, int width) {
    std::string b = good;
    std::memcpy(&b[at], &v, width);
    return b;
  };
  // A cut at 100 falls within the record that starts at 64, so the record itself is out of reach,
  // unlike the cut at 140, which loses only data.
  EXPECT_NE(loadWith(good.substr(0, 100)).find("outside the file"), std::string::npos);
  EXPECT_NE(loadWith(good.substr(0, 10)).find("header"), std::string::npos);
  EXPECT_NE(loadWith(patched(64, 0x12345678, 4)).find("no blob record"), std::string::npos);
  // Code 1 is a type the reader knows but not the declared fp32, while 99 below is no known type;
  // the two cases must give different errors.
  EXPECT_NE(loadWith(patched(68, 1, 4)).find("does not match the declared fp32"),
            std::string::npos);
  EXPECT_NE(loadWith(patched(68, 99, 4)).find("unknown blob data type"), std::string::npos);
  // Four fp32 values take 4 * 4 = 16 bytes, so a record claiming 8 contradicts the declared shape.
  EXPECT_NE(loadWith(patched(72, 8, 8)).find("declared shape needs 16"), std::string::npos);
  // The offset is 2^64 - 5. Adding the size of 16 in 64 bits wraps round to 11, which looks like a
  // position inside the file, so this catches a bounds check that adds before comparing.
  EXPECT_NE(loadWith(patched(80, ~0ull - 4, 8)).find("past the file"), std::string::npos);
  // Data inside the file's header (a zeroed offset) is refused, not read as weights.
  for (std::uint64_t offset : {0, 8, 63}) {
    EXPECT_NE(loadWith(patched(80, offset, 8)).find("inside the file header"), std::string::npos)
        << offset;
  }
  EXPECT_NE(loadWith(patched(4, 7, 4)).find("version"), std::string::npos);
  // A BLOBFILE offset that points nowhere.
  std::string mil;
  {
    // The inner scope closes the input stream before the same file is opened for writing further
    // down.
    std::ifstream in(folder / "model.mil");
    mil.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto pos = mil.find("uint64(64)");
  // Stops the test here if the offset text is missing, because replace would throw on a position
  // past the end.
  ASSERT_NE(pos, std::string::npos);
  // Puts the good weights back, as the last loadWith call left a file with a wrong version, whose
  // error would hide the one sought here.
  std::ofstream(folder / "weights" / "weight.bin", std::ios::binary | std::ios::trunc) << good;
  // The 10 characters of uint64(64) give way to the largest 64-bit value, 2^64 - 1, so adding any
  // record size to it would wrap round.
  std::ofstream(folder / "model.mil", std::ios::trunc)
      << mil.replace(pos, 10, "uint64(18446744073709551615)");
  EXPECT_NE(errorOf([&] { coreml::MLModel::load(folder); }).find("outside the file"),
            std::string::npos);
}

// These cases only parse. Nothing is loaded or run, so the weight paths need not exist and made-up
// attributes such as unknown_hint can stand in the text.
TEST(MilParserTest, ReadsBothDialects) {
  using coreml::mil::Expr;
  using coreml::mil::Program;
  using coreml::mil::TypeSpec;
  struct Case {
    const char* name;
    const char* text;
    // Looks into the parsed program. An ASSERT inside such a lambda leaves only the lambda, so the
    // remaining cases still run.
    std::function<void(const Program&)> check;
  } cases[] = {
      {"older: every literal typed as a tensor",
       R"MIL(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3304.5.2"}, {"coremltools-version", "7.2"}})]
{
    func main<ios16>(tensor<fp32, [1, 4]> x) {
            tensor<int32, []> axis = const()[name = tensor<string, []>("axis"), val = tensor<int32, []>(-1)];
            tensor<fp32, []> half = const()[name = tensor<string, []>("half"), val = tensor<fp32, []>(0x1.8p-1)];
            tensor<fp32, [4, 4]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [8]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(4294967360))), lut = tensor<fp32, [16]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(128))), name = tensor<string, []>("w"), shape = tensor<uint32, [2]>([4, 4])];
    } -> (half);
})MIL",
       [](const Program& p) {
         EXPECT_EQ(p.version, "1.0");
         // Dictionary entries are kept as one flat list of keys and values, so two pairs make 4
         // items.
         EXPECT_EQ(p.attributes.at("buildInfo").items.size(), 4u);
         const auto& st = p.functions.at(0).statements;
         EXPECT_EQ(st.at(0).attributes.at("val").value.i()[0], -1);
         EXPECT_EQ(st.at(0).attributes.at("name").value.text, "axis");
         // 0x1.8p-1 is 1.5 * 2^-1 = 0.75, again exact in binary.
         EXPECT_EQ(st.at(1).attributes.at("val").value.f()[0], 0.75f);
         const auto& lut = st.at(2).attributes;
         EXPECT_EQ(lut.at("indices").kind, Expr::Kind::blob);
         // The offset is 2^32 + 64. Cut to 32 bits it would turn into 64, a believable but wrong
         // place, so this guards the full width.
         EXPECT_EQ(lut.at("indices").blobOffset, 4294967360ull);
         EXPECT_EQ(lut.at("lut").blobOffset, 128u);
         // The count is the number of elements in the literal [4, 4], which is 2, not the 16 that
         // the shape describes.
         EXPECT_EQ(lut.at("shape").value.count(), 2);
       }},
      {"newer: bare scalars, states, function attributes with nested and empty tuples",
       R"MIL(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3400.58.2"}})]
{
    func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [1, 2]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 2]}}), ("RangeDims", {{"x", [[1, 1], [2, 100]]}}))), nothing = tuple<>(()), future = foo<bar>((1, (2, 3)))] {
            string mode = const()[name = string("mode"), val = string("nearest")];
            tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, ?]> y = relu(x = x)[name = string("y"), unknown_hint = dict<string, fp32>({{"a", fp32(0x1p+0)}}), another = (1, "two", [3.5])];
    } -> (y);
    func second<ios17>(tensor<int32, [3]> z) {
    } -> (z);
})MIL",
       [](const Program& p) {
         EXPECT_EQ(p.version, "1.3");
         ASSERT_EQ(p.functions.size(), 2u);
         const auto& f = p.functions[0];
         EXPECT_EQ(f.opset, "ios18");
         EXPECT_EQ(p.functions[1].opset, "ios17");
         EXPECT_EQ(f.inputs.at(1).second.kind, TypeSpec::Kind::state);
         // A tuple is read into the same list kind as other grouped values, whatever type is
         // written in front of it.
         EXPECT_EQ(f.attributes.at("FlexibleShapeInformation").kind, Expr::Kind::list);
         EXPECT_EQ(f.attributes.at("nothing").items.size(), 0u);
         EXPECT_EQ(f.statements.at(0).attributes.at("val").value.text, "nearest");
         EXPECT_EQ(f.statements.at(1).attributes.at("val").blobOffset, 64u);
         EXPECT_EQ(f.statements.at(2).op, "relu");
       }},
      {"nested blocks of control flow",
       R"MIL(program(1.3)
{
    func main<ios18>(tensor<bool, []> p, tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = cond(pred = p)[name = string("c")] then() {
                    tensor<fp32, [2]> a = relu(x = x)[name = string("a")];
            } -> (a) else() {
                    tensor<fp32, [2]> b = neg(x = x)[name = string("b")];
            } -> (b);
            tensor<int32, []> n = const()[name = string("n"), val = int32(0)];
            tensor<int32, []> i, tensor<fp32, [2]> acc = while_loop(loop_vars = (n, x))[name = string("w")] (tensor<int32, []> i_in, tensor<fp32, [2]> acc_in) {
                    tensor<bool, []> more = less(x = i_in, y = int32(3))[name = string("more")];
            } -> (more) (tensor<int32, []> i_in, tensor<fp32, [2]> acc_in) {
                    tensor<int32, []> i_next = add(x = i_in, y = int32(1))[name = string("i_next")];
                    tensor<fp32, [2]> acc_next = add(x = acc_in, y = acc_in)[name = string("acc_next")];
            } -> (i_next, acc_next);
    } -> (y, acc);
})MIL",
       [](const Program& p) {
         const auto& st = p.functions.at(0).statements;
         ASSERT_EQ(st.at(0).blocks.size(), 2u);
         EXPECT_EQ(st.at(0).blocks[0].name, "then");
         EXPECT_EQ(st.at(0).blocks[1].outputs, (std::vector<std::string>{"b"}));
         // The loop is statement 2, after cond and the constant n. Its blocks follow the order of
         // the text: the condition first, with two inputs, then the body, with two statements.
         ASSERT_EQ(st.at(2).blocks.size(), 2u);
         EXPECT_EQ(st.at(2).blocks[0].inputs.size(), 2u);
         EXPECT_EQ(st.at(2).blocks[1].statements.size(), 2u);
         EXPECT_EQ(st.at(2).outputs.size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.check(coreml::mil::parseProgram(c.text));
    } catch (const MLModelError& e) {
      // Turns a parse error into a failure that shows its description and the case name from the
      // trace, and lets the loop go on to the next case.
      ADD_FAILURE() << e.description();
    }
  }
}

TEST(MilParserTest, RunsNestedBlocksOfControlFlow) {
  // Branches and a loop body read outer values (an input and a constant) besides their own.
  const char* text = R"MIL(program(1.3)
{
    func main<ios18>(tensor<bool, [1]> p, tensor<fp32, [2]> x) {
            tensor<fp32, [2]> two = const()[name = string("two"), val = tensor<fp32, [2]>([2, 2])];
            tensor<fp32, [2]> y = cond(pred = p)[name = string("c")] then() {
                    tensor<fp32, [2]> a = mul(x = x, y = two)[name = string("a")];
            } -> (a) else() {
                    tensor<fp32, [2]> b = mul(x = x, y = fp32(-0x1p+0))[name = string("b")];
            } -> (b);
            tensor<int32, []> n = const()[name = string("n"), val = int32(0)];
            tensor<int32, []> i, tensor<fp32, [2]> acc = while_loop(loop_vars = (n, x))[name = string("w")] (tensor<int32, []> i_in, tensor<fp32, [2]> acc_in) {
                    tensor<bool, []> more = less(x = i_in, y = int32(3))[name = string("more")];
            } -> (more) (tensor<int32, []> i_in, tensor<fp32, [2]> acc_in) {
                    tensor<int32, []> i_next = add(x = i_in, y = int32(1))[name = string("i_next")];
                    tensor<fp32, [2]> scaled = mul(x = acc_in, y = two)[name = string("scaled")];
                    tensor<fp32, [2]> acc_next = add(x = scaled, y = x)[name = string("acc_next")];
            } -> (i_next, acc_next);
    } -> (y, i, acc);
})MIL";
  TempDir dir;
  auto folder = dir.path() / "Flow.mlmodelc";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.mil") << text;
  // The model has no weights folder, since its constants are all written inline in the text.
  auto model = coreml::MLModel::load(folder);
  // One loaded model serves both predictions, so each branch of cond is taken once and nothing
  // from the first run may leak into the second.
  for (bool p : {true, false}) {
    coreml::MLDictionaryFeatureProvider in(
        {{"p", ints({1}, {p ? 1 : 0})}, {"x", floats({2}, {1, -3})}});
    auto r = model->prediction(in);
    // The then branch doubles x = {1, -3} to {2, -6}; the else branch multiplies it by -1, giving
    // {-1, 3}.
    EXPECT_EQ(out(r, "y"), (p ? std::vector<float>{2, -6} : std::vector<float>{-1, 3}));
    // The counter starts at 0 and the body runs while it is below 3, so it ends at 3. The
    // condition is tested before each pass.
    EXPECT_EQ(out(r, "i"), std::vector<float>{3});
    // acc = 2 * acc + x, three times: 15 x.
    EXPECT_EQ(out(r, "acc"), (std::vector<float>{15, -45}));
  }
}

// Planning work grows with the program's length alone: n readers of one value, each
// returned as an output, plan with about four times the work at 4n, as a chain does (a lookup
// per output once scanned every step).
TEST(MilParserTest, PlanningGrowsLinearlyWithTheReadersOfOneValue) {
  // Builds a program of n additions in one of two forms. As a chain, y0 reads x, y1 reads y0 and
  // so on, and only the last is returned. Otherwise each addition reads x and all are returned, so
  // n = 2 ends in (y0, y1).
  auto program = [](int n, bool chain) {
    std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n";
    std::string outputs;
    std::string previous = "x";
    for (int k = 0; k < n; ++k) {
      const std::string name = "y" + std::to_string(k);
      text += "        tensor<fp32, [1, 4]> " + name + " = add(x = " + (chain ? previous : "x") +
              ", y = fp32(1))[name = string(\"" + name + "\")];\n";
      if (!chain) outputs += (outputs.empty() ? "" : ", ") + name;
      previous = name;
    }
    return text + "    } -> (" + (chain ? previous : outputs) + ");\n}\n";
  };
  // Compares the planner's own work figure rather than elapsed time, so the result does not hang
  // on how busy the machine is.
  auto work = [&](int n, bool chain) {
    auto parsed = coreml::mil::parseProgram(program(n, chain));
    return coreml::mil::compileFunction(parsed, parsed.functions[0], nullptr, "Scaling")
        ->planningWork;
  };
  for (bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "readers returned");
    const auto atN = work(500, chain);
    const auto at4N = work(2000, chain);
    // Asks for at least one unit of work per statement; without it, a figure stuck at zero would
    // pass the ratio check below.
    EXPECT_GE(atN, 500u);
    // Four times the statements may cost at most 4.5 times the work, which leaves room for a fixed
    // overhead or slight unevenness; quadratic growth would come to about 16 times. Multiplying
    // before dividing keeps the half that 9 / 2 would lose in integers.
    EXPECT_LE(at4N, atN * 9 / 2) << atN << " at n, " << at4N << " at 4n";
  }
}
