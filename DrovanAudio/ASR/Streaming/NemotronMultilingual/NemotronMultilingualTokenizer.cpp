/*
 * Turns token ids into text by joining the pieces of a shared base vocabulary and taking the
 * language tags out on the way. decode() makes one pass over the ids: a tag can only set the
 * detected language, while the other pieces go into one string that is trimmed and rid of doubled
 * blanks at the end. The lookup of a tag by language reads the same id set and vocabulary.
 */
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"

#include "ASR/Tokenization/Tokenizer.h"

namespace drovan {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<Id> langTagTokenIds)
    : base_(std::make_shared<const Tokenizer>(vocabPath)),
      langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const Id> ids) const {
  NemotronMultilingualDecoded decoded;
  std::string joined;
  for (const Id id : ids) {
    const auto piece = base_->piece(id);
    // Tested before the piece is used, so a tag id is dropped even when it has no piece.
    if (langTagTokenIds_.count(id)) {
      if (!decoded.detectedLanguage && piece) decoded.detectedLanguage = languageCode(*piece);
      continue;
    }
    if (piece) joined += *piece;
  }
  const std::string trimmed = Tokenizer::finishText(std::move(joined));
  std::string& text = decoded.text;
  text.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c == ' ' && !text.empty() && text.back() == ' ') continue;
    text.push_back(c);
  }
  return decoded;
}

std::optional<std::string> NemotronMultilingualTokenizer::rawToken(Id id) const {
  return base_->piece(id);
}

std::optional<NemotronMultilingualTokenizer::Id> NemotronMultilingualTokenizer::langTagTokenId(
    std::string_view language) const {
  std::string wanted;
  wanted.reserve(language.size() + 2);
  wanted.append("<").append(language).append(">");
  for (const Id id : langTagTokenIds_) {
    // An id without a piece gives an empty optional, which equals no string.
    if (base_->piece(id) == wanted) return id;
  }
  return std::nullopt;
}

std::string NemotronMultilingualTokenizer::languageCode(std::string_view tagPiece) {
  if (tagPiece.size() > 1 && tagPiece.front() == '<' && tagPiece.back() == '>') {
    return std::string(tagPiece.substr(1, tagPiece.size() - 2));
  }
  return std::string(tagPiece);
}

}  // namespace drovan
