/*
 * Turns a model's JSON configuration into checked geometry and back. Decoding first brings the
 * member names to one spelling, then reads the members by type and ends in validate, so a result
 * that comes back has passed the range checks. Validation runs from single values to relations
 * between them and then to derived sizes, because the later arithmetic relies on the earlier
 * bounds.
 */
#include "Diarizer/LSEEND/LSEENDMetadata.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Diarizer/LSEEND/LSEENDError.h"

namespace drovan {
namespace {

// Every size derived from the metadata is used as a 32-bit count somewhere (mel front end,
// array shapes); anything larger is not a model this diarizer can run.
constexpr std::int64_t kLargestSize = std::numeric_limits<std::int32_t>::max();

// Drops underscores and capitalises the letter after them: "enc_n_layers" becomes "encNLayers".
// Leading underscores vanish without capitalising anything, and a name already in camel case
// passes through unchanged.
std::string camelFromSnake(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

std::int64_t integerMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw std::invalid_argument(std::string("Missing member ") + name);
  // A number written with a fraction, such as 16.0, is parsed as floating point and refused here
  // rather than truncated.
  if (!it->is_number_integer()) {
    throw std::invalid_argument(std::string("Member ") + name + " is not an integer");
  }
  return it->get<std::int64_t>();
}

// Products and sums of sizes; nullopt-like -1 on overflow or beyond the largest size.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
  // The running result is checked after every factor, so it stays within 32-bit range and overflow
  // is caught at the step that causes it. A factor of -1 from a failed inner product makes the
  // outer one fail too; a zero factor is allowed and gives 0.
  std::int64_t result = 1;
  for (std::int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(result, f, &result) || result > kLargestSize) return -1;
  }
  return result;
}

}  // namespace

// Doubles from 1 until the window fits: 400 gives 512, and 512 stays 512. The second loop
// condition stops the doubling at 2^31 for huge windows, a value validate then refuses as too
// large.
std::int64_t LSEENDMetadata::nFFT() const noexcept {
  if (winLength <= 0) return 0;
  std::int64_t n = 1;
  while (n < winLength && n <= kLargestSize) n <<= 1;
  return n;
}

// The keys are the camel-case names fromJSON looks up, so the text can be decoded again.
std::string LSEENDMetadata::toJSON() const {
  nlohmann::json j = {{"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
                      {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
                      {"maxNspks", maxNspks},       {"hopLength", hopLength},
                      {"winLength", winLength},     {"nMels", nMels},
                      {"contextSize", contextSize}, {"subsampling", subsampling},
                      {"convDelay", convDelay},     {"nUnits", nUnits},
                      {"nHeads", nHeads},           {"encNLayers", encNLayers},
                      {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}};
  return j.dump();
}

LSEENDMetadata LSEENDMetadata::fromJSON(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text);
  if (!parsed.is_object()) throw std::invalid_argument("The configuration is not a JSON object");
  // Members are copied under their camel-case names so that the lookups below need one spelling.
  // If both spellings occur, the snake-case value wins: the parser's object iterates in sorted key
  // order, capitals sort before '_', and the later assignment overwrites.
  nlohmann::json object = nlohmann::json::object();
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    object[camelFromSnake(it.key())] = it.value();

  LSEENDMetadata m;
  m.chunkSize = integerMember(object, "chunkSize");
  auto duration = object.find("frameDurationSeconds");
  if (duration == object.end()) throw std::invalid_argument("Missing member frameDurationSeconds");
  // Unlike the other members, this one may be an integer or a fraction; it is narrowed to float.
  if (!duration->is_number()) {
    throw std::invalid_argument("Member frameDurationSeconds is not a number");
  }
  m.frameDurationSeconds = duration->get<float>();
  m.maxSpeakers = integerMember(object, "maxSpeakers");
  m.sampleRate = integerMember(object, "sampleRate");
  m.maxNspks = integerMember(object, "maxNspks");
  m.hopLength = integerMember(object, "hopLength");
  m.winLength = integerMember(object, "winLength");
  m.nMels = integerMember(object, "nMels");
  m.contextSize = integerMember(object, "contextSize");
  m.subsampling = integerMember(object, "subsampling");
  m.convDelay = integerMember(object, "convDelay");
  m.nUnits = integerMember(object, "nUnits");
  m.nHeads = integerMember(object, "nHeads");
  m.encNLayers = integerMember(object, "encNLayers");
  m.decNLayers = integerMember(object, "decNLayers");
  m.convKernelSize = integerMember(object, "convKernelSize");
  m.validate();
  return m;
}

void LSEENDMetadata::validate() const {
  auto fail = [](const std::string& why) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND model metadata: " + why);
  };
  const std::pair<const char*, std::int64_t> positive[] = {
      {"chunkSize", chunkSize},
      {"maxSpeakers", maxSpeakers},
      {"sampleRate", sampleRate},
      {"maxNspks", maxNspks},
      {"hopLength", hopLength},
      {"winLength", winLength},
      {"nMels", nMels},
      {"subsampling", subsampling},
      {"nUnits", nUnits},
      {"nHeads", nHeads},
      {"encNLayers", encNLayers},
      {"decNLayers", decNLayers},
      {"convKernelSize", convKernelSize},
      // The convolution window state holds 2 x convDelay frames: an empty tensor is no model.
      {"convDelay", convDelay}};
  // These bounds come first because the checks below depend on them: nHeads is a divisor, and
  // values limited to 32 bits keep the 64-bit sums that follow from overflowing.
  for (const auto& [name, value] : positive) {
    if (value < 1 || value > kLargestSize) fail(std::string(name) + " must be positive");
  }
  if (contextSize < 0 || contextSize > kLargestSize) fail("contextSize must not be negative");
  if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
    fail("frameDurationSeconds must be positive");
  }
  if (nUnits % nHeads != 0) fail("nHeads must divide nUnits");
  // With subsampling 10, a contextSize of 9 gives 0 and passes, while 7 gives -2 and is refused.
  if (contextSize - subsampling + 1 < 0) fail("the mel right context is negative");
  const std::int64_t fft = nFFT();
  if (fft > kLargestSize) fail("winLength is too large");
  // A winLength of 400 has an FFT size of 512, so a hopLength of 160 leaves 256 - 160 = 96 samples
  // and passes; a hopLength above 256 is refused.
  if (fft / 2 - hopLength < 0) fail("the audio right context is negative");
  const std::int64_t head = headDim();
  const std::int64_t chunkMel = product({chunkSize - 1, subsampling});
  // The same sum as melFrames(), but with the product checked: chunkSize 10, subsampling 10 and
  // contextSize 7 give 90 + 14 + 1 = 105 frames.
  const std::int64_t frames = chunkMel < 0 ? -1 : chunkMel + 2 * contextSize + 1;
  const std::int64_t flush = product({hopLength, contextSize + product({convDelay, subsampling})});
  // An entry of -1 marks a size that does not fit. The flush entries test the convDelay product
  // again because, inside the sum with contextSize, its -1 could be hidden: 7 + -1 is 6, which
  // looks like a valid factor.
  const std::int64_t sizes[] = {
      frames > kLargestSize ? -1 : frames,
      frames < 0 ? -1 : product({frames, nMels}),
      product({chunkSize, subsampling, hopLength}),
      product({convDelay, subsampling}) < 0 ? -1 : flush,
      flush < 0                        ? -1
      : flush + fft / 2 > kLargestSize ? -1
                                       : flush + fft / 2,
      product({chunkSize, maxSpeakers}),
      chunkSize + convDelay > kLargestSize ? -1 : chunkSize + convDelay,
      product({encNLayers, nHeads, head, head}),
      product({decNLayers, maxNspks, nHeads, head, head}),
      product({encNLayers, convKernelSize, nUnits}),
      product({nUnits, 2, convDelay}),
  };
  for (std::int64_t size : sizes) {
    if (size < 0) fail("the derived sizes are too large");
  }
}

}  // namespace drovan
