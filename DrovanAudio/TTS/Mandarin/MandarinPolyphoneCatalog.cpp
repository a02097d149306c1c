/*
 * Parses the polyphone list into two sorted tables, characters and labels, and maps each character
 * to the label positions it may take. The constructor first collects every line and only then
 * assigns positions, because a label's position depends on the whole sorted set. Map keys are NFC
 * while the tables keep the spelling first seen, so the lookups by character normalize their
 * argument before searching. Label numbers go the other way, back to bopomofo text, optionally
 * with the tone written as a digit.
 */
#include "TTS/Mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <map>

#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Wider than the column separators: it also covers spaces such as U+3000, which are stripped at
// the ends of a line but do not divide its columns.
bool isTrimmable(char32_t scalar) {
  return scalar == U'\t' ||
         foundation::generalCategory(scalar) == foundation::GeneralCategory::spaceSeparator;
}

std::u32string trimmed(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isTrimmable(text[begin])) ++begin;
  while (end > begin && isTrimmable(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

bool isColumnSeparator(char32_t scalar) { return scalar == U'\t' || scalar == U' '; }

// Scalar-by-scalar numeric order; a proper prefix first.
bool scalarLess(const std::string& a, const std::string& b) {
  return foundation::unicodeScalars(a) < foundation::unicodeScalars(b);
}

}  // namespace

// The base class is initialized before message_, so the text is read for the full message before
// it is moved from.
MandarinPolyphoneCatalog::LoadError::LoadError(std::string message)
    : platform::Error("DrovanAudio.MandarinPolyphoneCatalog.LoadError", 0,
                      "POLYPHONIC_CHARS.txt parse error: " + message),
      message_(std::move(message)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(
    const std::string& message) {
  return LoadError(message);
}

// Works in three steps: read the lines into NFC-keyed collections, number the sorted labels, then
// translate each character's label keys into those numbers. An empty text gives an empty catalog.
MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
  // Keyed by NFC; the first spelling seen is the one kept.
  std::map<std::string, std::string> seenChars;
  std::map<std::string, std::string> seenLabels;
  // Holds characters in order of first appearance; slotOfChar gives the position of each one here,
  // so its lines need not be adjacent.
  std::vector<std::pair<std::string, std::vector<std::string>>> labelsOfChar;
  std::unordered_map<std::string, std::size_t> slotOfChar;

  const std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t position = 0;
  while (position <= scalars.size()) {
    std::size_t stop = scalars.find_first_of(U"\r\n", position);
    if (stop == std::u32string::npos) stop = scalars.size();
    const std::u32string line =
        trimmed(std::u32string_view(scalars).substr(position, stop - position));
    // Steps over one line-break scalar. A CRLF pair therefore yields an extra empty line, which is
    // skipped below, and at the end of the text this moves past size() and ends the loop.
    position = stop + 1;
    if (line.empty() || line.front() == U'#') continue;

    const std::string lineText = foundation::utf8String(line);
    const std::size_t gap =
        std::find_if(line.begin(), line.end(), isColumnSeparator) - line.begin();
    const std::size_t after =
        std::find_if_not(line.begin() + gap, line.end(), isColumnSeparator) - line.begin();
    // A line with a single column has no separator, so gap equals line.size() and the line is
    // refused.
    if (gap == 0 || gap == line.size() || after == line.size()) {
      throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + lineText + "'");
    }
    const std::string character = foundation::utf8String(line.substr(0, gap));
    // Counts grapheme clusters, not scalars, so a character followed by a variation selector still
    // passes.
    if (foundation::graphemeCount(character) != 1) {
      throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
    }
    // The label is the whole rest of the line, inner spaces included. Trimming again removes a
    // wide space left after the separators; the label cannot become empty, since the line already
    // ends in a scalar that is not trimmable.
    const std::string label = foundation::utf8String(trimmed(line.substr(after)));

    const std::string charKey = foundation::nfc(character);
    seenChars.emplace(charKey, character);
    const std::string labelKey = foundation::nfc(label);
    seenLabels.emplace(labelKey, label);
    auto [slot, added] = slotOfChar.emplace(charKey, labelsOfChar.size());
    if (added) labelsOfChar.push_back({charKey, {}});
    // Stores the key, not a number, because positions are unknown until all labels are sorted.
    labelsOfChar[slot->second].second.push_back(labelKey);
  }

  std::vector<std::pair<std::string, std::string>> sortedLabels(seenLabels.begin(),
                                                                seenLabels.end());
  // The map is ordered by NFC key, but the class index follows the kept spelling, hence the second
  // sort. Changing this order would shift every index the model's output is read with.
  std::sort(sortedLabels.begin(), sortedLabels.end(),
            [](const auto& a, const auto& b) { return scalarLess(a.second, b.second); });
  std::unordered_map<std::string, int> positionOfLabel;
  for (const auto& [key, label] : sortedLabels) {
    positionOfLabel.emplace(key, static_cast<int>(labels_.size()));
    labels_.push_back(label);
  }

  for (const auto& [charKey, labelKeys] : labelsOfChar) {
    std::vector<int> indices;
    for (const auto& labelKey : labelKeys) {
      const int index = positionOfLabel.at(labelKey);
      // A repeated line adds no second candidate. Candidates stay in file order, not in index
      // order.
      if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
        indices.push_back(index);
      }
    }
    candidatesByChar_.emplace(charKey, std::move(indices));
  }

  std::vector<std::pair<std::string, std::string>> sortedChars(seenChars.begin(), seenChars.end());
  std::sort(sortedChars.begin(), sortedChars.end(),
            [](const auto& a, const auto& b) { return scalarLess(a.second, b.second); });
  for (const auto& [key, character] : sortedChars) {
    charIndex_.emplace(key, static_cast<int>(chars_.size()));
    chars_.push_back(character);
  }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
  const std::string bytes = foundation::FileManager::readFile(fileURL);
  // Checked before parsing, so that bad bytes are reported as a file error and not as a malformed
  // line.
  if (!foundation::isValidUtf8(bytes)) {
    throw foundation::FileError(foundation::FileError::Code::fileReadCorruptFile,
                                "The file \"" + fileURL.filename().string() +
                                    "\" couldn't be opened because it is not valid UTF-8 text.");
  }
  return MandarinPolyphoneCatalog(bytes);
}

// The pointer refers into this catalog and must not outlive it; an unknown character gives null.
const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
  auto found = candidatesByChar_.find(foundation::nfc(character));
  return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<int> MandarinPolyphoneCatalog::index(std::string_view character) const {
  auto found = charIndex_.find(foundation::nfc(character));
  if (found == charIndex_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(long label) const {
  // The size is cast to long so that the comparison stays signed, and the range is checked before
  // the index is converted to an unsigned type.
  if (label < 0 || label >= static_cast<long>(labels_.size())) return std::nullopt;
  return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(long label) const {
  auto found = bopomofo(label);
  if (!found) return std::nullopt;
  return toneDigitForm(*found);
}

// Looks only at the last grapheme cluster: "ㄉㄟˇ" loses its mark and becomes "ㄉㄟ3", while the
// unmarked "ㄉㄟ" becomes "ㄉㄟ1". An empty label stays empty and gets no digit.
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
  if (label.empty()) return std::string(label);
  const auto characters = foundation::graphemeClusters(label);
  const std::string last = foundation::nfc(characters.back());
  if (last.size() == 1 && last[0] >= '1' && last[0] <= '5') return std::string(label);
  // Cuts by the byte length of the cluster as written, since its NFC form may differ in length.
  const std::string_view body = label.substr(0, label.size() - characters.back().size());
  if (last == "\u02CA") return std::string(body) + "2";
  if (last == "\u02C7") return std::string(body) + "3";
  if (last == "\u02CB") return std::string(body) + "4";
  if (last == "\u02D9") return std::string(body) + "5";
  return std::string(label) + "1";
}

}  // namespace drovan
