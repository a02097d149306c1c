#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Mandarin/MandarinG2pwModel.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelDescription.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace g2pw_model_test {
namespace {

using MandarinPinyinNormalizer::Syllable;

coreml::MLFeatureDescription feature(const std::string& name, std::vector<std::int64_t> shape) {
  coreml::MLFeatureDescription description;
  description.name = name;
  if (!shape.empty()) {
    coreml::MLMultiArrayConstraint constraint;
    constraint.shape = std::move(shape);
    description.multiArrayConstraint = constraint;
  }
  return description;
}

coreml::MLModelDescription signature(std::vector<std::int64_t> idsShape, std::int64_t labels) {
  coreml::MLModelDescription d;
  d.inputDescriptionsByName["input_ids"] = feature("input_ids", idsShape);
  for (const char* name :
       {"attention_mask", "token_type_ids", "phoneme_mask", "char_ids", "position_ids"}) {
    d.inputDescriptionsByName[name] = feature(name, {});
  }
  d.outputDescriptionsByName["probs"] = feature("probs", {1, labels});
  return d;
}

std::string mismatch(const coreml::MLModelDescription& d, std::size_t labels) {
  try {
    MandarinG2pwModel::validateModelSignature(d, labels);
  } catch (const MandarinG2pwModel::InferenceError& error) {
    EXPECT_EQ(error.errorCase(), MandarinG2pwModel::InferenceError::Kind::signatureMismatch);
    return error.description();
  }
  return "accepted";
}

TEST(MandarinG2pwModelTest, SignatureCheck) {
  EXPECT_EQ(MandarinG2pwModel::validateModelSignature(signature({1, 64}, 11), 11), 64);
  EXPECT_EQ(MandarinG2pwModel::validateModelSignature(signature({}, 11), 11), std::nullopt);
  EXPECT_EQ(mismatch(signature({1, 64}, 10), 11),
            "g2pW model signature mismatch: model emits 10 labels but POLYPHONIC_CHARS.txt "
            "defines 11");
  auto missing = signature({1, 64}, 11);
  missing.inputDescriptionsByName.erase("input_ids");
  missing.inputDescriptionsByName.erase("char_ids");
  EXPECT_EQ(mismatch(missing, 11), "g2pW model signature mismatch: missing input 'input_ids'");
  auto noProbs = signature({1, 64}, 11);
  noProbs.outputDescriptionsByName.clear();
  EXPECT_EQ(mismatch(noProbs, 11), "g2pW model signature mismatch: missing output 'probs'");
  // A declared length that cannot hold [CLS] and [SEP] is refused here, at construction,
  // rather than failing at the first polyphone.
  for (std::int64_t length : {1, 0}) {
    EXPECT_NE(mismatch(signature({1, length}, 11), 11), "accepted") << length;
  }
}

// Scores come from a constant table per character id, as the fake classifier gathers them.
class TableModel : public MandarinG2pwModel {
 public:
  TableModel(MandarinPolyphoneCatalog catalog, std::map<int, std::vector<float>> table,
             int maxLength = 16)
      : MandarinG2pwModel(
            MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}}),
            std::move(catalog), maxLength),
        table_(std::move(table)) {}
  int predictions = 0;
  bool fail = false;

 protected:
  std::vector<float> scores(const MandarinBertTokenizer::Encoded&, const std::vector<float>&,
                            int charId, int) override {
    ++predictions;
    if (fail) throw InferenceError::missingOutput("probs");
    return table_.at(charId);
  }

 private:
  std::map<int, std::vector<float>> table_;
};

// Labels sort as: 0 ㄉㄜ5, 1 ㄉㄞ3, 2 ㄏㄤ2, 3 ㄒㄧㄥ2, 4 ㄓㄨㄥ1, 5 ㄓㄨㄥ4.
// Characters sort as: 0 中, 1 得, 2 行.
MandarinPolyphoneCatalog testCatalog() {
  return MandarinPolyphoneCatalog(
      "行\tㄒㄧㄥ2\n行\tㄏㄤ2\n中\tㄓㄨㄥ1\n中\tㄓㄨㄥ4\n得\tㄉㄜ5\n得\tㄉㄞ3\n");
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MandarinG2pwModelTest, PlainChoiceTiesAndNaN) {
  TableModel model(testCatalog(), {{2, {0, 0, 0.9f, 0.1f, 0, 0}},
                                   {0, {0, 0, 0, 0, 0.5f, 0.5f}},
                                   {1, {kNaN, kNaN, 0, 0, 0, 0}}});
  const std::vector<std::string> chars = {"行", "中", "得", "好"};
  EXPECT_TRUE(model.disambiguate(chars, {}, {}).empty());
  EXPECT_EQ(model.predictions, 0);
  const auto answer = model.disambiguate(chars, {0, 1, 2, 3, 7, -1}, {});
  EXPECT_EQ(answer, (std::map<int, std::string>{{0, "ㄏㄤ2"}, {1, "ㄓㄨㄥ1"}, {2, "ㄉㄜ5"}}));
  EXPECT_EQ(model.predictions, 3);  // 好 is outside the catalogue; 7 and -1 are out of range
}

TEST(MandarinG2pwModelTest, ReadingGroupsAliasAndLengthLimit) {
  TableModel model(
      testCatalog(),
      {{2, {0, 0, 0.9f, 0.1f, 0, 0}}, {0, {0, 0, 0, 0, 0.9f, 0.1f}}, {1, {0.1f, 0.8f, 0, 0, 0, 0}}},
      4);
  const std::vector<std::string> chars = {"行", "中", "得"};
  MandarinG2pwModel::Readings readings = {
      {0, {Syllable{"xing", 2}, Syllable{"hang", 2}}},
      {1, {Syllable{"zhong", 1}, Syllable{"zhong", 4}}},
  };
  // 行: the model prefers hang over the dictionary's xing. 中: the best is the dictionary's
  // own reading, so no answer.
  EXPECT_EQ(model.disambiguate(chars, {0, 1}, readings),
            (std::map<int, std::string>{{0, "ㄏㄤ2"}}));

  // 得: ㄉㄞ3 stands for ㄉㄟ3 through the alias; the answer is the alias.
  const std::vector<std::string> de = {"得"};
  EXPECT_EQ(model.disambiguate(de, {0}, {{0, {Syllable{"de", 5}, Syllable{"dei", 3}}}}),
            (std::map<int, std::string>{{0, "ㄉㄟ3"}}));

  // Readings that match no candidate: skipped without a prediction.
  const int before = model.predictions;
  EXPECT_TRUE(model.disambiguate({"行"}, {0}, {{0, {Syllable{"ma", 1}}}}).empty());
  EXPECT_EQ(model.predictions, before);

  // With maxLength 4 only two characters get tokens; the third is skipped.
  EXPECT_TRUE(model.disambiguate(chars, {2}, {}).empty());
  EXPECT_EQ(model.predictions, before);

  model.fail = true;
  EXPECT_THROW(model.disambiguate(chars, {0}, {}), MandarinG2pwModel::InferenceError);
}

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

// A classifier whose "probs" row is gathered by "char_ids" from a constant table; every
// other input takes part through a zero added to the result.
void writeClassifier(const std::filesystem::path& folder, std::int64_t length,
                     const std::vector<std::vector<float>>& rows, std::int64_t emitted) {
  MilWriter w;
  const auto labels = static_cast<std::int64_t>(rows.front().size());
  std::vector<Var> inputs = {w.input("input_ids", DataType::int32, {1, length}),
                             w.input("attention_mask", DataType::int32, {1, length}),
                             w.input("token_type_ids", DataType::int32, {1, length}),
                             w.input("phoneme_mask", DataType::float32, {1, labels}),
                             w.input("position_ids", DataType::int32, {1})};
  auto charIds = w.input("char_ids", DataType::int32, {1});
  std::vector<float> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  auto table = w.constant(flat, {static_cast<std::int64_t>(rows.size()), labels});
  Var probs = w.op("gather", {{"x", table}, {"indices", charIds}, {"axis", MilWriter::i(0)}},
                   Out{DataType::float32, std::nullopt});
  for (const auto& input : inputs) {
    auto asFloat = w.op("cast", {{"x", input}, {"dtype", MilWriter::s("fp32")}},
                        Out{DataType::float32, std::nullopt});
    auto sum = w.op("reduce_sum", {{"x", asFloat}, {"keep_dims", MilWriter::b(false)}},
                    Out{DataType::float32, std::nullopt});
    auto zero =
        w.op("mul", {{"x", sum}, {"y", MilWriter::f(0.0)}}, Out{DataType::float32, std::nullopt});
    probs = w.op("add", {{"x", probs}, {"y", zero}}, Out{DataType::float32, std::nullopt});
  }
  w.output("probs", probs, std::vector<std::int64_t>{1, emitted});
  w.write(folder);
}

MandarinBertTokenizer tinyTokenizer() {
  return MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 4}});
}

TEST(MandarinG2pwModelTest, CoreMLClassifierEndToEnd) {
  foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "g2pw");
  const std::vector<std::vector<float>> rows = {
      {0, 0, 0, 0, 0.9f, 0.1f}, {0.1f, 0.8f, 0, 0, 0, 0}, {0, 0, 0.9f, 0.1f, 0, 0}};
  const auto good = folder.path() / "g2pw.mlmodelc";
  writeClassifier(good, 16, rows, 6);
  auto model = std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(good), tinyTokenizer(),
                                                   testCatalog(), 512);
  EXPECT_EQ(model->maxLength(), 16);
  EXPECT_EQ(model->disambiguate({"行", "走"}, {0}, {}), (std::map<int, std::string>{{0, "ㄏㄤ2"}}));

  MandarinPinyinDict dict({}, {{U'行', {"xíng", "háng"}}, {U'走', {"zǒu"}}});
  EXPECT_EQ(MandarinG2P(dict, std::nullopt, model).phonemize("行走"), "ㄏㄤ2/ㄗㄡ3");

  // Five labels emitted against a catalogue of six is refused.
  const auto narrow = folder.path() / "narrow.mlmodelc";
  writeClassifier(narrow, 16, rows, 5);
  try {
    MandarinG2pwModel refused(coreml::MLModel::load(narrow), tinyTokenizer(), testCatalog());
    ADD_FAILURE();
  } catch (const MandarinG2pwModel::InferenceError& error) {
    EXPECT_EQ(error.description(),
              "g2pW model signature mismatch: model emits 5 labels but POLYPHONIC_CHARS.txt "
              "defines 6");
  }

  // A model declaring a sequence length of one is refused at construction; the pipeline is
  // then built without it and reads from its dictionary alone.
  const auto tiny = folder.path() / "tiny.mlmodelc";
  writeClassifier(tiny, 1, rows, 6);
  std::shared_ptr<MandarinG2pwModel> loaded;
  try {
    loaded = std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(tiny), tinyTokenizer(),
                                                 testCatalog());
    ADD_FAILURE();
  } catch (const MandarinG2pwModel::InferenceError& error) {
    EXPECT_EQ(error.errorCase(), MandarinG2pwModel::InferenceError::Kind::signatureMismatch);
  }
  EXPECT_EQ(MandarinG2P(dict, std::nullopt, loaded).phonemize("行走"), "ㄒ应2/ㄗㄡ3");
}

}  // namespace
}  // namespace g2pw_model_test
}  // namespace drovan
