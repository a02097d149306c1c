/*
 * Holds the start, transition and emission log probabilities of a four-state word labelling model
 * and cuts text into words with them. The tables are built from vectors or from raw file bytes;
 * both ways check every size before copying, and both key emissions by NFC form, which emission()
 * also applies to its argument. label() scores the characters from left to right, remembering for
 * each state the best predecessor, then walks back from the last character to fix the states.
 * segment() calls label() and closes a word at every end or single state.
 */
#include "TTS/Mandarin/MandarinJiebaHmm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Four bytes of scalar plus four binary32 values of four bytes each: 4 + 4 * 4 = 20.
constexpr std::size_t kRecordSize = 20;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Building the value from single bytes gives the same result on any host byte order and needs no
// alignment. There is no bounds check, so the caller must have made sure that four bytes follow
// the offset.
std::uint32_t readU32(std::string_view bytes, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

double readF32(std::string_view bytes, std::size_t offset) {
  return static_cast<double>(std::bit_cast<float>(readU32(bytes, offset)));
}

void writeU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void writeF32(std::string& out, double value) {
  // Narrowing to float loses precision for tables given as doubles, but finite values that were
  // read from the files come back bit for bit.
  writeU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

std::string hex(std::uint32_t value) {
  std::ostringstream text;
  text << std::uppercase << std::hex << value;
  return text.str();
}

using State = JiebaHmmState;

// Allowed previous states of each state, the preferred one first.
constexpr std::array<std::array<State, 2>, 4> kPrevious = {{
    {State::end, State::single},    // begin
    {State::middle, State::begin},  // middle
    {State::begin, State::middle},  // end
    {State::single, State::end},    // single
}};

constexpr int idx(State state) { return static_cast<int>(state); }

}  // namespace

std::optional<JiebaHmmState> JiebaHmmStates::fromRawValue(int rawValue) {
  // The raw value is used as an index into four-element arrays, so anything outside 0 to 3 must be
  // refused before the cast.
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.MandarinJiebaHmmTables.LoadError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(
    const std::string& name) {
  return {Kind::truncated, "Jieba HMM table " + name + " is truncated"};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(
    const std::string& name, long expected, long actual) {
  return {Kind::wrongSize, "Jieba HMM table " + name + " has size " + std::to_string(actual) +
                               " bytes, expected " + std::to_string(expected)};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongShape(
    const std::string& name, long expected, long actual) {
  return {Kind::wrongShape, "Jieba HMM table " + name + " has " + std::to_string(actual) +
                                " values, expected " + std::to_string(expected)};
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(
    const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
    const std::unordered_map<std::string, std::vector<double>>& emit) {
  if (start.size() != 4) throw LoadError::wrongShape("start", 4, long(start.size()));
  if (trans.size() != 4) throw LoadError::wrongShape("trans", 4, long(trans.size()));
  for (std::size_t p = 0; p < 4; ++p) {
    // The destination row is a fixed array of four, so the length has to be checked before the
    // copy; a longer row would write past it.
    if (trans[p].size() != 4) {
      throw LoadError::wrongShape("trans row " + std::to_string(p), 4, long(trans[p].size()));
    }
    std::copy(trans[p].begin(), trans[p].end(), trans_[p].begin());
  }
  std::copy(start.begin(), start.end(), start_.begin());
  emit_.reserve(emit.size());
  for (const auto& [character, row] : emit) {
    if (row.size() != 4) throw LoadError::wrongShape("emit " + character, 4, long(row.size()));
    emit_[foundation::nfc(character)] = {row[0], row[1], row[2], row[3]};
  }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData,
                                               std::string_view transData,
                                               std::string_view emitData) {
  if (startData.size() != 16) throw LoadError::wrongSize("start", 16, long(startData.size()));
  if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, long(transData.size()));
  // Empty data passes this check and yields a table without emissions, in which every character
  // scores unknownCharLogProb.
  if (emitData.size() % kRecordSize != 0) {
    throw LoadError::truncated("emit (size not a multiple of " + std::to_string(kRecordSize) + ")");
  }
  for (std::size_t s = 0; s < 4; ++s) start_[s] = readF32(startData, 4 * s);
  for (std::size_t p = 0; p < 4; ++p) {
    // Rows are the previous state and columns the next one: middle (1) to end (2) is read at 16 *
    // 1 + 4 * 2 = 24.
    for (std::size_t s = 0; s < 4; ++s) trans_[p][s] = readF32(transData, 16 * p + 4 * s);
  }
  emit_.reserve(emitData.size() / kRecordSize);
  for (std::size_t offset = 0; offset < emitData.size(); offset += kRecordSize) {
    const std::uint32_t scalar = readU32(emitData, offset);
    // Values above the Unicode range and surrogates have no UTF-8 form, so they are refused before
    // the conversion to a key.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      throw LoadError::truncated("emit codepoint U+" + hex(scalar));
    }
    Emission row;
    for (std::size_t s = 0; s < 4; ++s) row[s] = readF32(emitData, offset + 4 + 4 * s);
    // Two scalars can fold to one key, as U+F900 does with U+8C48; the later record then replaces
    // the earlier one.
    emit_[foundation::nfc(foundation::utf8String(std::u32string(1, char32_t(scalar))))] = row;
  }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
  // The constructor takes views of these strings and copies the numbers out, so they need to live
  // only until it returns.
  const std::string start = foundation::FileManager::readFile(directory / "jieba_hmm_start.bin");
  const std::string trans = foundation::FileManager::readFile(directory / "jieba_hmm_trans.bin");
  const std::string emit = foundation::FileManager::readFile(directory / "jieba_hmm_emit.bin");
  return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
  Encoded out;
  for (double value : start_) writeF32(out.start, value);
  for (const auto& row : trans_) {
    for (double value : row) writeF32(out.trans, value);
  }
  std::vector<std::pair<char32_t, const Emission*>> records;
  records.reserve(emit_.size());
  for (const auto& [character, row] : emit_) {
    const std::u32string scalars = foundation::unicodeScalars(character);
    records.push_back({scalars.empty() ? U'\0' : scalars[0], &row});
  }
  // The map iterates in no defined order; sorting by scalar puts the records in ascending order
  // whatever the hashing did.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.emit.reserve(records.size() * kRecordSize);
  for (const auto& [scalar, row] : records) {
    writeU32(out.emit, static_cast<std::uint32_t>(scalar));
    for (double value : *row) writeF32(out.emit, value);
  }
  return out;
}

MandarinJiebaHmmTables::Emission MandarinJiebaHmmTables::emission(
    std::string_view character) const {
  auto found = emit_.find(foundation::nfc(character));
  if (found != emit_.end()) return found->second;
  // The value is so large that ordinary log probabilities vanish beside it in a double: -3.14e38 +
  // -2.5 is still -3.14e38. Finite candidates leading to an unknown character therefore tie, and
  // the order in kPrevious decides between them.
  return {unknownCharLogProb, unknownCharLogProb, unknownCharLogProb, unknownCharLogProb};
}

MandarinJiebaHmm::Labelling MandarinJiebaHmm::label(std::string_view text) const {
  Labelling labelling;
  labelling.characters = foundation::graphemeClusters(text);
  const std::size_t n = labelling.characters.size();
  // Everything below uses n - 1, which would wrap around for an empty text.
  if (n == 0) return labelling;
  // A lone character has no transition to weigh, so it is a word of its own without consulting the
  // tables.
  if (n == 1) {
    labelling.states = {State::single};
    return labelling;
  }
  const auto& characters = labelling.characters;
  const auto& start = tables_.start();
  const auto& trans = tables_.trans();

  using Row = std::array<double, 4>;
  // Minus infinity marks a state that cannot be reached; adding finite log probabilities leaves it
  // unreachable.
  std::vector<Row> score(n, Row{kMinusInfinity, kMinusInfinity, kMinusInfinity, kMinusInfinity});
  std::vector<std::array<State, 4>> back(n,
                                         {State::begin, State::begin, State::begin, State::begin});
  std::vector<std::array<bool, 4>> tied(n, {false, false, false, false});

  const auto first = tables_.emission(characters[0]);
  // A text cannot open inside a word, so middle and end keep minus infinity at the first position.
  for (State s : {State::begin, State::single}) score[0][idx(s)] = start[idx(s)] + first[idx(s)];
  back[0] = {State::begin, State::middle, State::end, State::single};

  for (std::size_t i = 1; i < n; ++i) {
    const auto emission = tables_.emission(characters[i]);
    for (State s : JiebaHmmStates::allCases) {
      // Only two predecessors are tried per state, so 8 of the 16 transitions are ever read; begin
      // to begin, for one, has no effect whatever the table says.
      const auto& candidates = kPrevious[idx(s)];
      double best = kMinusInfinity;
      State bestState = candidates[0];
      std::optional<double> firstScore;
      for (State p : candidates) {
        // The grouping matters: floating-point addition is not associative, and another order
        // could round differently and change which candidates compare equal.
        const double candidate = emission[idx(s)] + (score[i - 1][idx(p)] + trans[idx(p)][idx(s)]);
        // Two candidates at minus infinity also compare equal and count as a tie.
        if (firstScore && candidate == *firstScore) tied[i][idx(s)] = true;
        if (!firstScore) firstScore = candidate;
        // The strict comparison keeps the first listed predecessor when both score the same, so
        // the order within kPrevious is the tie-break rule.
        if (candidate > best) {
          best = candidate;
          bestState = p;
        }
      }
      score[i][idx(s)] = best;
      back[i][idx(s)] = bestState;
    }
  }

  const double endScore = score[n - 1][idx(State::end)];
  const double singleScore = score[n - 1][idx(State::single)];
  // The last character must close a word, so only end and single compete here, and equal scores go
  // to end.
  State state = (singleScore > endScore || std::isnan(singleScore) || std::isnan(endScore))
                    ? State::single
                    : State::end;
  labelling.tieOnPath = endScore == singleScore;
  labelling.states.assign(n, state);
  // Follows the stored predecessors backwards. With end last in a three-character text,
  // back[2][end] = middle and back[1][middle] = begin give begin, middle, end: one word. Ties are
  // gathered only from the states passed on the way, so one on a discarded path leaves tieOnPath
  // alone.
  for (std::size_t i = n - 1; i >= 1; --i) {
    const State current = labelling.states[i];
    labelling.tieOnPath = labelling.tieOnPath || tied[i][idx(current)];
    labelling.states[i - 1] = back[i][idx(current)];
  }
  return labelling;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
  Labelling labelling = label(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t k = 0; k < labelling.characters.size(); ++k) {
    word += labelling.characters[k];
    // States begin, end, single give two words, the first of two characters and the second of one.
    if (labelling.states[k] == State::end || labelling.states[k] == State::single) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  // A path never ends inside a word; should the tables hold NaNs, keep the rest anyway.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace drovan
