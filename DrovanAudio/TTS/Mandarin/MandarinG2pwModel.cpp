/*
 * Chooses readings for characters with several pronunciations by scoring them with a Core ML
 * model. disambiguate() encodes the text once, and for each target it builds a mask of the
 * catalogue labels allowed for the character and calls scores(). When dictionary readings are
 * given, readingGroups() first maps the labels to readings, and the scores are added up per
 * reading; otherwise the best single label wins. The constructor that takes a model checks its
 * inputs and outputs first, because mask and scores are indexed by catalogue label.
 */
#include "TTS/Mandarin/MandarinG2pwModel.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelDescription.h"
#include "coreml/MLMultiArray.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// The names must match the keys that scores() fills in, since validateModelSignature() checks the
// model against this list.
constexpr const char* kInputs[] = {"input_ids",    "attention_mask", "token_type_ids",
                                   "phoneme_mask", "char_ids",       "position_ids"};

// Labels read as another for one character: the catalogue's 得 "ㄉㄞ3" is the reading ㄉㄟ3.
std::optional<std::string> alias(const std::string& character, const std::string& label) {
  if (character == "得" && label == "ㄉㄞ3") return std::string("ㄉㄟ3");
  return std::nullopt;
}

// Decoding and encoding again gives one spelling per base and tone, without erhua, so labels and
// dictionary readings can be compared as strings. A label that cannot be decoded gives nothing.
std::optional<std::string> canonicalReading(const std::string& label) {
  auto syllable = MandarinBopomofoMap::decode(label);
  if (!syllable) return std::nullopt;
  return MandarinBopomofoMap::encode(syllable->base, syllable->tone, false);
}

// readingOfLabel covers each candidate with a catalogue label, while labelOfReading lists only
// readings reached by a direct match or an alias. dictReading is the first dictionary reading in
// the same canonical spelling.
struct Groups {
  std::map<int, std::string> readingOfLabel;
  std::map<std::string, std::string> labelOfReading;
  std::string dictReading;
};

// Returns nothing when the model could not improve on the dictionary, and the caller then saves
// the inference.
std::optional<Groups> readingGroups(const std::string& character,
                                    const std::vector<MandarinPinyinNormalizer::Syllable>& readings,
                                    const std::vector<int>& candidates,
                                    const MandarinPolyphoneCatalog& catalog) {
  if (readings.empty()) return std::nullopt;
  auto dict = MandarinBopomofoMap::encode(readings[0].base, readings[0].tone, false);
  if (!dict) return std::nullopt;
  std::set<std::string> allowed;
  for (const auto& r : readings) {
    // Each reading is also accepted in tone 5. Readings with tones 2 and 4 on one base allow tones
    // 2, 4 and 5 of that base.
    for (int tone : {r.tone, 5}) {
      if (auto e = MandarinBopomofoMap::encode(r.base, tone, false)) allowed.insert(*e);
    }
  }
  Groups groups;
  groups.dictReading = *dict;
  bool matched = false;
  for (int i : candidates) {
    auto label = catalog.bopomofo(i);
    if (!label) continue;
    const auto decoded = MandarinBopomofoMap::decode(*label);
    const auto reading = canonicalReading(*label);
    if (reading && allowed.count(*reading)) {
      groups.readingOfLabel[i] = *reading;
      // Assignment lets a direct match replace an alias stored earlier, and emplace below keeps an
      // alias from replacing a direct match.
      groups.labelOfReading[*reading] = *label;
    } else if (auto a = alias(character, *label); a && canonicalReading(*a)) {
      const std::string aliased = *canonicalReading(*a);
      groups.readingOfLabel[i] = aliased;
      groups.labelOfReading.emplace(aliased, *a);
    } else {
      // A label the dictionary does not know counts in favour of the dictionary's own pick, so it
      // cannot introduce a foreign reading.
      groups.readingOfLabel[i] = *dict;
    }
    if ((reading && *reading == *dict) || (decoded && decoded->base == readings[0].base)) {
      matched = true;
    }
  }
  std::set<std::string> distinct;
  for (const auto& [i, r] : groups.readingOfLabel) distinct.insert(r);
  // Without a label on the base of the first reading, catalogue and dictionary do not describe the
  // same character. With fewer than two distinct readings there is nothing to choose.
  if (!matched || distinct.size() < 2) return std::nullopt;
  return groups;
}

}  // namespace

MandarinG2pwModel::InferenceError::InferenceError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.MandarinG2pwModel.InferenceError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(
    const std::string& name) {
  return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(
    const std::string& message) {
  return {Kind::shapeMismatch, "g2pW shape mismatch: " + message};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::signatureMismatch(
    const std::string& message) {
  return {Kind::signatureMismatch, "g2pW model signature mismatch: " + message};
}

// Returns the sequence length the model declares, or nothing when input_ids has no fixed shape.
// For a shape of 1 by 512 the result is 512.
std::optional<int> MandarinG2pwModel::validateModelSignature(
    const coreml::MLModelDescription& description, std::size_t labelCount) {
  for (const char* name : kInputs) {
    if (!description.inputDescriptionsByName.count(name)) {
      throw InferenceError::signatureMismatch(std::string("missing input '") + name + "'");
    }
  }
  auto probs = description.outputDescriptionsByName.find("probs");
  if (probs == description.outputDescriptionsByName.end()) {
    throw InferenceError::signatureMismatch("missing output 'probs'");
  }
  // The last dimension must equal the number of labels, since a score is looked up by label index.
  // A model that declares no output shape passes this check.
  if (const auto& constraint = probs->second.multiArrayConstraint;
      constraint && !constraint->shape.empty() &&
      constraint->shape.back() != static_cast<std::int64_t>(labelCount)) {
    throw InferenceError::signatureMismatch(
        "model emits " + std::to_string(constraint->shape.back()) +
        " labels but POLYPHONIC_CHARS.txt defines " + std::to_string(labelCount));
  }
  const auto& ids = description.inputDescriptionsByName.at("input_ids").multiArrayConstraint;
  if (!ids || ids->shape.empty()) return std::nullopt;
  const std::int64_t length = ids->shape.back();
  if (length < 2 || length > std::numeric_limits<int>::max()) {
    throw InferenceError::signatureMismatch("input 'input_ids' declares sequence length " +
                                            std::to_string(length) +
                                            ", which cannot hold [CLS] and [SEP]");
  }
  return static_cast<int>(length);
}

// The delegated constructor must run first, because the check needs the label count from catalog_.
// A length declared by the model overrides the argument.
MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model,
                                     MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : MandarinG2pwModel(std::move(tokenizer), std::move(catalog), maxLength) {
  if (!model) throw InferenceError::signatureMismatch("no model");
  const auto declared =
      validateModelSignature(model->modelDescription(), catalog_->labels().size());
  if (declared) maxLength_ = *declared;
  model_ = std::move(model);
}

// Takes maxLength as given, with no model to compare it to.
MandarinG2pwModel::MandarinG2pwModel(MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : tokenizer_(std::make_shared<const MandarinBertTokenizer>(std::move(tokenizer))),
      catalog_(std::make_shared<const MandarinPolyphoneCatalog>(std::move(catalog))),
      maxLength_(maxLength) {}

// Runs one prediction for one character. The encoded text is the same for all targets of a call;
// only the mask, the character id and the token position change.
std::vector<float> MandarinG2pwModel::scores(const MandarinBertTokenizer::Encoded& encoded,
                                             const std::vector<float>& phonemeMask, int charId,
                                             int positionId) {
  const auto length = static_cast<std::int64_t>(encoded.inputIds.size());
  // All three lists are copied with the length of inputIds, so the tokenizer must deliver them
  // equally long.
  auto ints = [length](const std::vector<std::int32_t>& values) {
    auto array = coreml::MLMultiArray::make({1, length}, coreml::MLMultiArrayDataType::int32);
    array->copyFromInt32(values.data());
    return array;
  };
  auto mask = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(phonemeMask.size())},
                                         coreml::MLMultiArrayDataType::float32);
  mask->copyFromFloats(phonemeMask.data());
  const coreml::MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"input_ids", ints(encoded.inputIds)},
          {"attention_mask", ints(encoded.attentionMask)},
          {"token_type_ids", ints(encoded.tokenTypeIds)},
          {"phoneme_mask", mask},
          {"char_ids", ml::int32Scalar(charId)},
          {"position_ids", ml::int32Scalar(positionId)}});
  const auto output = model_->prediction(input);
  const auto probs = output ? ml::arrayFeature(*output, "probs") : nullptr;
  if (!probs) throw InferenceError::missingOutput("probs");
  return probs->toFloats();
}

// The lock is held for the whole call, so calls from several threads run one after another. The
// result contains only characters for which a label was chosen, and a missing entry leaves the
// decision to the caller.
std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                           const std::vector<int>& targets,
                                                           const Readings& dictReadings) {
  std::lock_guard lock(mutex_);
  std::map<int, std::string> result;
  if (targets.empty()) return result;
  const auto encoded = tokenizer_->encode(chars, maxLength_);
  const auto& catalog = *catalog_;
  const auto labelCount = static_cast<int>(catalog.labels().size());

  for (int t : targets) {
    // Skips positions outside the text and characters for which the encoding holds no token
    // position.
    if (t < 0 || t >= static_cast<int>(chars.size()) ||
        t >= static_cast<int>(encoded.tokenPositionForChar.size())) {
      continue;
    }
    const std::string& c = chars[std::size_t(t)];
    const auto* candidates = catalog.candidates(c);
    const auto charId = catalog.index(c);
    if (!candidates || candidates->empty() || !charId) continue;

    std::optional<Groups> groups;
    auto readings = dictReadings.find(t);
    if (readings != dictReadings.end()) {
      groups = readingGroups(c, readings->second, *candidates, catalog);
      // Dictionary readings exist but leave no real choice, which differs from a target without
      // readings: that one continues with groups empty.
      if (!groups) continue;
    }

    std::vector<float> mask(std::size_t(labelCount), 0.0f);
    for (int i : *candidates) {
      if (i >= 0 && i < labelCount) mask[std::size_t(i)] = 1.0f;
    }
    const auto s = scores(encoded, mask, *charId, encoded.tokenPositionForChar[std::size_t(t)]);
    const auto scoreCount = static_cast<int>(s.size());

    if (!groups) {
      int chosen = candidates->front();
      double best = -std::numeric_limits<double>::infinity();
      for (int i : *candidates) {
        // A NaN score fails the comparison and is never chosen. If no score qualifies, the first
        // candidate stays.
        if (i >= 0 && i < scoreCount && s[std::size_t(i)] > best) {
          best = s[std::size_t(i)];
          chosen = i;
        }
      }
      if (auto label = catalog.bopomofo(chosen)) result[t] = *label;
      continue;
    }

    std::map<std::string, double> totals;
    // Adds up the scores of labels that share a reading. With 0.3 and 0.25 for one reading and 0.4
    // for another, the first wins with 0.55 although the second has the highest single score.
    // Scores that are not finite are left out, so one of them cannot spoil a total.
    for (const auto& [i, reading] : groups->readingOfLabel) {
      totals.emplace(reading, 0.0);
      if (i >= 0 && i < scoreCount && std::isfinite(s[std::size_t(i)])) {
        totals[reading] += s[std::size_t(i)];
      }
    }
    // Readings in scalar order after NFC; the first of equal totals wins.
    std::vector<std::pair<std::u32string, std::string>> order;
    for (const auto& [reading, total] : totals) {
      order.push_back({foundation::unicodeScalars(foundation::nfc(reading)), reading});
    }
    std::sort(order.begin(), order.end());
    std::string bestReading;
    double bestTotal = -std::numeric_limits<double>::infinity();
    for (const auto& [key, reading] : order) {
      // The strict comparison makes the sorted order decide between equal totals, so the result
      // does not depend on the order of the labels.
      if (bestReading.empty() || totals[reading] > bestTotal) {
        bestReading = reading;
        bestTotal = totals[reading];
      }
    }
    // Agreement with the dictionary is reported as no entry. Otherwise the stored label is
    // returned rather than the canonical reading, and for an alias that is the corrected label.
    if (bestReading != groups->dictReading) {
      auto label = groups->labelOfReading.find(bestReading);
      if (label != groups->labelOfReading.end()) result[t] = label->second;
    }
  }
  return result;
}

}  // namespace drovan
