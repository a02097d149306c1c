/*
 * Converts the backbone description between JSON text and LFM3AudioPackConfig, and derives the
 * ways through the stages from it. load() reads the file, passes the text to decode(), which
 * builds the nested parts with the local helpers, and runs validate() on the result. decode()
 * alone can return a config that validate() would refuse, so a caller that relies on those checks
 * must use load() or call validate() itself. The remaining methods compute their result from the
 * fields on each call and change nothing.
 */
#include "ASR/LFM3/LFM3AudioPackConfig.h"

#include <nlohmann/json.hpp>
#include <set>

#include "ASR/LFM3/LFM3AudioError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/FileManager.h"
#include "foundation/JsonEncoder.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

using foundation::Json;
using foundation::JsonValue;
using Config = LFM3AudioPackConfig;

// The braces fill Rope by position, so these two values must stay in the order in which the struct
// declares them.
Config::Rope decodeRope(const JsonValue& v) {
  return {v.decode<double>("theta"), v.decode<std::int64_t>("pairs")};
}

Config::Function decodeFunction(const JsonValue& v) {
  Config::Function f;
  f.name = v.decode<std::string>("name");
  f.q = v.decode<std::int64_t>("q");
  // An absent "span" or "calls" stays empty here instead of getting a default. callPlans()
  // supplies the fallback, and encoded() can still leave the key out.
  f.span = v.decodeIfPresent<std::int64_t>("span");
  f.role = v.decode<std::string>("role");
  f.calls = v.decodeIfPresent<std::vector<std::string>>("calls");
  return f;
}

Config::Stage decodeStage(const JsonValue& v) {
  Config::Stage stage;
  stage.package = v.decode<std::string>("package");
  for (const auto& element : v.member("functions").elements()) {
    stage.functions.push_back(decodeFunction(element));
  }
  return stage;
}

Config decodeConfig(const JsonValue& v) {
  Config c;
  c.hiddenSize = v.decode<std::int64_t>("hidden_size");
  c.vocabSize = v.decode<std::int64_t>("vocab_size");
  c.headDim = v.decode<std::int64_t>("head_dim");
  c.cacheLen = v.decode<std::int64_t>("cache_len");
  c.fifoLen = v.decode<std::int64_t>("fifo_len");
  c.slidingWindow = v.decode<std::int64_t>("sliding_window");
  // Names are taken as they come, so further ropes are kept; it is validate() that insists on
  // "full" and "sliding".
  for (const auto& [name, rope] : v.member("rope").members()) c.rope[name] = decodeRope(rope);
  const auto embedding = v.member("embedding");
  c.embedding = {embedding.decode<std::string>("file"),
                 embedding.decode<std::vector<std::int64_t>>("shape")};
  for (const auto& element : v.member("stages").elements())
    c.stages.push_back(decodeStage(element));
  const auto prefill = v.member("prefill");
  c.prefill = {prefill.decode<std::vector<std::int64_t>>("buckets"),
               prefill.decode<bool>("pad_first")};
  // "topk" may be missing as a whole, but once it is present its three values are all required.
  if (const auto topk = v.memberIfPresent("topk")) {
    c.topk = Config::TopK{topk->decode<std::int64_t>("k"), topk->decode<std::int64_t>("chunks"),
                          topk->decode<std::int64_t>("chunk_size")};
  }
  c.head = {v.member("head").decode<std::string>("package")};
  return c;
}

}  // namespace

LFM3AudioPackConfig LFM3AudioPackConfig::decode(std::string_view json) {
  const Json root = foundation::parseJson(json);
  return decodeConfig(JsonValue(root));
}

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& url) {
  if (!foundation::FileManager::fileExists(url)) {
    throw LFM3AudioError::modelNotFound(url.filename().string());
  }
  auto config = decode(foundation::FileManager::readFile(url));
  // Runs after decoding, so a missing key is reported as a decoding failure and not as an
  // unexpected config.
  config.validate();
  return config;
}

std::string LFM3AudioPackConfig::encoded() const {
  Json root = Json::object();
  root["hidden_size"] = hiddenSize;
  root["vocab_size"] = vocabSize;
  root["head_dim"] = headDim;
  root["cache_len"] = cacheLen;
  root["fifo_len"] = fifoLen;
  root["sliding_window"] = slidingWindow;
  Json ropes = Json::object();
  // Each inner pair starts with a string, which makes nlohmann build an object from the braces,
  // not an array of arrays.
  for (const auto& [name, r] : rope) ropes[name] = Json{{"theta", r.theta}, {"pairs", r.pairs}};
  root["rope"] = ropes;
  root["embedding"] = Json{{"file", embedding.file}, {"shape", embedding.shape}};
  Json stageList = Json::array();
  for (const auto& stage : stages) {
    Json functionList = Json::array();
    for (const auto& f : stage.functions) {
      Json function = Json::object();
      function["name"] = f.name;
      function["q"] = f.q;
      // Written only when set, so that decoding the output again yields an empty optional and not
      // an invented value.
      if (f.span) function["span"] = *f.span;
      function["role"] = f.role;
      if (f.calls) function["calls"] = *f.calls;
      functionList.push_back(function);
    }
    stageList.push_back(Json{{"package", stage.package}, {"functions", functionList}});
  }
  root["stages"] = stageList;
  root["prefill"] = Json{{"buckets", prefill.buckets}, {"pad_first", prefill.padFirst}};
  if (topk) {
    root["topk"] = Json{{"k", topk->k}, {"chunks", topk->chunks}, {"chunk_size", topk->chunkSize}};
  }
  root["head"] = Json{{"package", head.package}};
  return foundation::JsonEncoder{}.encode(root);
}

// Only the last stage is scanned, because each of its functions stands for one complete path: its
// call list names the function to run in every stage. Functions with roles other than "decode" and
// "prefill" start no path and are skipped.
std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
  std::vector<CallPlan> plans;
  // decode() accepts an empty stage list, and back() on an empty vector would be undefined.
  if (stages.empty()) return plans;
  std::set<std::vector<std::string>> seen;
  for (const auto& function : stages.back().functions) {
    if (function.role != "decode" && function.role != "prefill") continue;
    // Without a call list the function's own name is used for each stage: with three stages, a
    // function "a" gives {"a", "a", "a"}.
    auto calls = function.calls.value_or(std::vector<std::string>(stages.size(), function.name));
    // Duplicates are judged by the call list alone, so the first function in file order decides q
    // and span. The set stores its own copy, which leaves `calls` free to be moved into the plan
    // below.
    if (!seen.insert(calls).second) continue;
    // A function without a span reaches up to the full cache length.
    plans.push_back({function.q, function.span.value_or(cacheLen), std::move(calls)});
  }
  return plans;
}

void LFM3AudioPackConfig::validate() const {
  // The three conditions share one message, so the error does not tell which of them failed.
  const bool expected =
      hiddenSize == 2048 && rope.contains("full") && rope.contains("sliding") && !stages.empty();
  if (!expected) throw LFM3AudioError::invalidModel("unexpected backbone pack config");
}

std::string LFM3AudioPackConfig::description() const {
  std::string packages;
  // The parentheses are needed because + binds tighter than ?:. The comma is added only once there
  // is text before it, so "a" and "b" give "a,b".
  for (const auto& stage : stages) packages += (packages.empty() ? "" : ",") + stage.package;
  return "hiddenSize=" + std::to_string(hiddenSize) + " vocabSize=" + std::to_string(vocabSize) +
         " headDim=" + std::to_string(headDim) + " cacheLen=" + std::to_string(cacheLen) +
         " fifoLen=" + std::to_string(fifoLen) + " slidingWindow=" + std::to_string(slidingWindow) +
         " stages=[" + packages + "] prefill.buckets=" + configfield::list(prefill.buckets) +
         " prefill.padFirst=" + configfield::flag(prefill.padFirst) +
         " topk=" + (topk ? std::to_string(topk->k) : std::string("none")) +
         " head=" + head.package;
}

}  // namespace drovan
