/*
 * Loads a BERT vocabulary and encodes lists of characters into id, mask and type arrays of one
 * fixed length. load turns line numbers into ids and passes the map to the constructor, which
 * resolves the four special tokens once, so encode can use them without a lookup. encode also
 * records the index each character landed on, which lets a caller go from a character to its place
 * in the arrays.
 */
#include "TTS/Mandarin/MandarinBertTokenizer.h"

#include <algorithm>

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// std::all_of is true for an empty range, so without the first test an empty string would count as
// white space.
bool isWhiteSpace(const std::string& character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(),
                                         [](char32_t c) { return foundation::isWhitespace(c); });
}

}  // namespace

// The kind doubles as the numeric code of the base error, so reordering the enum changes the
// codes.
MandarinBertTokenizer::LoadError::LoadError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.MandarinBertTokenizer.LoadError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(
    const std::string& token) {
  return {Kind::missingSpecialToken,
          "BERT vocab is missing required special token '" + token + "'"};
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(
    const std::filesystem::path& url) {
  return {Kind::emptyVocab, "BERT vocab at " + url.string() + " is empty"};
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab)
    : vocab_(std::move(vocab)) {
  // Searches the member, since the parameter has been moved from by now. The ids are resolved in
  // the order below, so the error names the first token missing.
  auto special = [this](const std::string& token) {
    auto found = vocab_.find(token);
    if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
    return found->second;
  };
  clsId_ = special("[CLS]");
  sepId_ = special("[SEP]");
  padId_ = special("[PAD]");
  unkId_ = special("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
  const std::string text = foundation::FileManager::readFile(vocabURL);
  if (!foundation::isValidUtf8(text)) {
    throw foundation::FileError(foundation::FileError::Code::fileReadCorruptFile,
                                "The file \"" + vocabURL.filename().string() +
                                    "\" couldn't be opened because it is not valid UTF-8 text.");
  }
  if (text.empty()) throw LoadError::emptyVocab(vocabURL);
  std::unordered_map<std::string, std::int32_t> vocab;
  std::size_t position = 0;
  // The <= lets the loop run once more when the text ends in a line feed, and the empty piece
  // found then ends it at the break below. "a\nb\n" thus gives a=0 and b=1, the same as "a\nb".
  for (std::int32_t index = 0; position <= text.size(); ++index) {
    std::size_t stop = text.find('\n', position);
    const bool last = stop == std::string::npos;
    if (last) stop = text.size();
    std::string piece = text.substr(position, stop - position);
    position = stop + 1;
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    // A blank line inside the file is kept as an empty token, since skipping it would shift the
    // ids of the lines after it. A repeated token takes the id of its later line.
    if (piece.empty() && last) break;
    vocab[std::move(piece)] = index;
  }
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int maxLength) const {
  if (maxLength < 2) {
    throw KokoroAneError::inputProcessingFailed("MandarinBertTokenizer: maximum length " +
                                                std::to_string(maxLength) +
                                                " leaves no room for [CLS] and [SEP]");
  }
  const auto n = static_cast<std::size_t>(maxLength);
  Encoded out;
  out.inputIds.reserve(n);
  out.inputIds.push_back(clsId_);
  for (const auto& character : chars) {
    if (isWhiteSpace(character)) {
      // White space gets no token of its own; it is given the index the next token will take, or
      // that of [SEP] when none follows.
      out.tokenPositionForChar.push_back(static_cast<int>(out.inputIds.size()));
      continue;
    }
    // Keeps one slot for [SEP]; the subtraction cannot wrap because n is at least 2. With
    // maxLength 4 there is room for two characters. Those from here on get no position, so
    // tokenPositionForChar can be shorter than chars.
    if (out.inputIds.size() > n - 2) break;
    out.tokenPositionForChar.push_back(static_cast<int>(out.inputIds.size()));
    auto found = vocab_.find(character);
    out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
  }
  out.inputIds.push_back(sepId_);
  const std::size_t k = out.inputIds.size();
  // Filled before the padding, so that the ones cover [CLS] through [SEP] and the resize below
  // adds zeros. For 你, a space and 好 with maxLength 6 the positions are 1, 2, 2 and the mask is 1
  // 1 1 1 0 0.
  out.attentionMask.assign(k, 1);
  out.inputIds.resize(n, padId_);
  out.attentionMask.resize(n, 0);
  out.tokenTypeIds.assign(n, 0);
  return out;
}

}  // namespace drovan
