/*
 * Converts transcription results and their timings to and from JSON, and groups token pieces into
 * timed words. Reading goes through small helpers that check the JSON kind before converting, so a
 * wrong type throws instead of being coerced. Optional parts are written only when set and read
 * only when present, which keeps "not set" apart from "empty" across a round trip. Rescoring
 * yields a changed copy and leaves the original result as it was.
 */
#include "ASR/Types/ASRResult.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ASR/Types/WordTiming.h"

namespace drovan {

namespace {

// Strict typed reads: nlohmann's get<> converts between number kinds and would accept a
// float for an integer key, so the kinds are checked here.
const nlohmann::ordered_json& requireKey(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
  // at() throws out_of_range for a missing key, so absence and a wrong type both surface as
  // nlohmann::json exceptions.
  return j.at(key);
}
std::string readString(const nlohmann::ordered_json& j, const char* key) {
  const auto& v = requireKey(j, key);
  if (!v.is_string())
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a string",
                                             &v);
  return v.get<std::string>();
}
double readNumber(const nlohmann::ordered_json& j, const char* key) {
  const auto& v = requireKey(j, key);
  // Integers pass as well, so a time written as 3 reads as 3.0.
  if (!v.is_number())
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a number",
                                             &v);
  return v.get<double>();
}
int readInteger(const nlohmann::ordered_json& j, const char* key) {
  const auto& v = requireKey(j, key);
  // The check goes by the JSON kind, not the value: 5 is accepted, while 5.0 is a float and is
  // refused.
  if (!v.is_number_integer())
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an integer",
                                             &v);
  return v.get<int>();
}
// Unlike the readers above, this one takes the array itself, because its callers have already
// looked up the optional key; `key` serves only the error messages.
std::vector<std::string> readStrings(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_array())
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an array",
                                             &v);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string())
      throw nlohmann::json::type_error::create(
          302, std::string("\"") + key + "\" holds a non-string", &e);
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool startsWithWordMark(const std::string& s) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the string. The three bytes are "▁" in UTF-8.
  return (!s.empty() && s[0] == ' ') || s.rfind("\xE2\x96\x81", 0) == 0;
}

std::string trimSpacesAndTabs(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TokenTiming& t) {
  j = nlohmann::ordered_json::object();
  j["token"] = t.token;
  j["tokenId"] = t.tokenId;
  j["startTime"] = t.startTime;
  j["endTime"] = t.endTime;
  j["confidence"] = t.confidence;
}

void from_json(const nlohmann::ordered_json& j, TokenTiming& t) {
  // Fields are filled directly, so an exception partway leaves `t` with the earlier fields already
  // overwritten. The reader of ASRResult avoids this by parsing into a local first.
  t.token = readString(j, "token");
  t.tokenId = readInteger(j, "tokenId");
  t.startTime = readNumber(j, "startTime");
  t.endTime = readNumber(j, "endTime");
  t.confidence = static_cast<float>(readNumber(j, "confidence"));
}

void to_json(nlohmann::ordered_json& j, const WordTiming& w) {
  j = nlohmann::ordered_json::object();
  j["word"] = w.word;
  j["startTime"] = w.startTime;
  j["endTime"] = w.endTime;
}

void from_json(const nlohmann::ordered_json& j, WordTiming& w) {
  w.word = readString(j, "word");
  w.startTime = readNumber(j, "startTime");
  w.endTime = readNumber(j, "endTime");
}

void to_json(nlohmann::ordered_json& j, const ASRResult& r) {
  j = nlohmann::ordered_json::object();
  j["text"] = r.text;
  j["confidence"] = r.confidence;
  j["duration"] = r.duration;
  j["processingTime"] = r.processingTime;
  // An unset optional leaves its key out altogether, whereas a set but empty list is written as
  // []. The reader relies on this to restore the same state.
  if (r.tokenTimings) j["tokenTimings"] = *r.tokenTimings;
  if (r.performanceMetrics) j["performanceMetrics"] = r.performanceMetrics->get();
  if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
  if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
  if (r.ctcReplacements) {
    auto& reps = j["ctcReplacements"] = nlohmann::ordered_json::array();
    for (const auto& rep : *r.ctcReplacements) reps.push_back(rep.get());
  }
}

void from_json(const nlohmann::ordered_json& j, ASRResult& r) {
  // Everything is parsed into a local and moved to `r` at the very end, so a malformed document
  // throws without changing the caller's result.
  ASRResult out;
  out.text = readString(j, "text");
  out.confidence = static_cast<float>(readNumber(j, "confidence"));
  out.duration = readNumber(j, "duration");
  out.processingTime = readNumber(j, "processingTime");
  // find() is reached only after readString has established that `j` is an object. A missing key
  // leaves the optional unset, but a key holding null is present and fails the array check.
  if (auto it = j.find("tokenTimings"); it != j.end()) {
    if (!it->is_array())
      throw nlohmann::json::type_error::create(302, "\"tokenTimings\" is not an array", &*it);
    std::vector<TokenTiming> timings;
    for (const auto& e : *it) {
      TokenTiming t;
      from_json(e, t);
      timings.push_back(std::move(t));
    }
    out.tokenTimings = std::move(timings);
  }
  if (auto it = j.find("performanceMetrics"); it != j.end()) {
    if (!it->is_object())
      throw nlohmann::json::type_error::create(302, "\"performanceMetrics\" is not an object",
                                               &*it);
    out.performanceMetrics = *it;
  }
  if (auto it = j.find("ctcDetectedTerms"); it != j.end())
    out.ctcDetectedTerms = readStrings(*it, "ctcDetectedTerms");
  if (auto it = j.find("ctcAppliedTerms"); it != j.end())
    out.ctcAppliedTerms = readStrings(*it, "ctcAppliedTerms");
  if (auto it = j.find("ctcReplacements"); it != j.end()) {
    if (!it->is_array())
      throw nlohmann::json::type_error::create(302, "\"ctcReplacements\" is not an array", &*it);
    std::vector<foundation::JsonBox> reps;
    for (const auto& e : *it) {
      if (!e.is_object())
        throw nlohmann::json::type_error::create(302, "\"ctcReplacements\" holds a non-object", &e);
      reps.push_back(e);
    }
    out.ctcReplacements = std::move(reps);
  }
  r = std::move(out);
}

ASRResult ASRResult::withRescoring(
    std::string newText, std::optional<std::vector<std::string>> detected,
    std::optional<std::vector<std::string>> applied,
    std::optional<std::vector<nlohmann::ordered_json>> replacements) const {
  ASRResult copy = *this;
  // The text and all three ctc fields are replaced together, so passing nullopt clears what an
  // earlier rescoring left. Confidence, durations and token timings carry over unchanged, and the
  // timings therefore still describe the tokens from before the rescoring.
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  if (replacements) {
    // emplace() drops any copied list and starts an empty one, so an empty `replacements` ends as
    // a set, empty list and not as an unset one.
    copy.ctcReplacements.emplace();
    for (auto& rep : *replacements) copy.ctcReplacements->emplace_back(std::move(rep));
  } else {
    copy.ctcReplacements.reset();
  }
  return copy;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0, end = 0;
  // Closes the word gathered so far, using the start of its first piece and the end of its last.
  // Text that trims to nothing is dropped, which also makes the call before the first word
  // harmless.
  auto finish = [&] {
    std::string trimmed = trimSpacesAndTabs(current);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
  };
  for (const auto& t : tokens) {
    // Skipped pieces neither close nor extend a word, so a "<blank>" between "▁he" and "llo" still
    // gives "hello", and its time span is not used.
    if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
    bool marked = startsWithWordMark(t.token);
    // An unmarked piece starts a word when nothing has been gathered. After a lone "▁", `current`
    // is empty, so a following "hello" takes this path and the word starts at the time of "hello",
    // not of the mark.
    if (!marked && !current.empty()) {
      current += t.token;
      end = t.endTime;
      continue;
    }
    finish();
    // Only the marker is cut off: one byte for a space, three for "▁". For "▁he" (0.0 to 0.2),
    // "llo" (0.2 to 0.4) and "▁you" (0.5 to 0.7), the words are "hello" from 0.0 to 0.4 and "you"
    // from 0.5 to 0.7.
    if (t.token[0] == ' ')
      current = t.token.substr(1);
    else if (marked)
      current = t.token.substr(3);
    else
      current = t.token;
    start = t.startTime;
    end = t.endTime;
  }
  // No further mark closes the last word, so it has to be added here.
  finish();
  return words;
}

}  // namespace drovan
