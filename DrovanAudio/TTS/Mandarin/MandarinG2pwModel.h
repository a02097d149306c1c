#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TTS/Mandarin/MandarinBertTokenizer.h"
#include "TTS/Mandarin/MandarinPinyinNormalizer.h"
#include "TTS/Mandarin/MandarinPolyphoneCatalog.h"
#include "platform/Error.h"

namespace coreml {
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace drovan {

// Chooses the reading of polyphonic characters from their sentence with the g2pW classifier:
// a BERT encoding of the sentence scored against every catalogue label for one target
// character at a time, restricted to the labels that character can take. Calls are
// serialized; nothing changes after construction.
class MandarinG2pwModel {
 public:
  class InferenceError : public platform::Error {
   public:
    enum class Kind { missingOutput, shapeMismatch, signatureMismatch };
    static InferenceError missingOutput(const std::string& name);
    static InferenceError shapeMismatch(const std::string& message);
    static InferenceError signatureMismatch(const std::string& message);
    Kind errorCase() const noexcept { return kind_; }

   private:
    InferenceError(Kind kind, std::string description);
    Kind kind_;
  };

  using Readings = std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>>;

  // Checks the signature (throws InferenceError::signatureMismatch); the sequence length the
  // model declares for "input_ids" replaces maxLength.
  MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                    MandarinPolyphoneCatalog catalog,
                    int maxLength = MandarinBertTokenizer::defaultMaxLength);
  virtual ~MandarinG2pwModel() = default;

  // The declared "input_ids" sequence length, or nothing. A declared length below 2 cannot
  // hold [CLS] and [SEP] and is refused like any other signature fault.
  static std::optional<int> validateModelSignature(const coreml::MLModelDescription& description,
                                                   std::size_t labelCount);

  // Target position → chosen label. Positions without an answer are absent. Prediction
  // failures are thrown and end the whole call.
  virtual std::map<int, std::string> disambiguate(const std::vector<std::string>& chars,
                                                  const std::vector<int>& targets,
                                                  const Readings& dictReadings);

  int maxLength() const noexcept { return maxLength_; }
  const MandarinPolyphoneCatalog& catalog() const noexcept { return *catalog_; }

 protected:
  // For stand-ins that answer without a model.
  MandarinG2pwModel() = default;
  MandarinG2pwModel(MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                    int maxLength);

  // One prediction: the label scores for one target, in catalogue order.
  virtual std::vector<float> scores(const MandarinBertTokenizer::Encoded& encoded,
                                    const std::vector<float>& phonemeMask, int charId,
                                    int positionId);

 private:
  std::shared_ptr<coreml::MLModel> model_;
  std::shared_ptr<const MandarinBertTokenizer> tokenizer_;
  std::shared_ptr<const MandarinPolyphoneCatalog> catalog_;
  int maxLength_ = MandarinBertTokenizer::defaultMaxLength;
  std::mutex mutex_;
};

}  // namespace drovan
