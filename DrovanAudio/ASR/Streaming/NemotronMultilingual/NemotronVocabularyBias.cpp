/*
 * Works out, from custom terms and the token vocabulary, which tokens to boost before the next
 * decode step. make() brings both to the same normalized form, puts the terms in a trie and finds
 * once which tokens can begin a term. During a decode, observe() appends each emitted piece to a
 * short tail, and currentCandidates() follows the suffixes of that tail through the trie to find
 * terms already under way. The list is cached until the tail changes.
 */
#include "ASR/Streaming/NemotronMultilingual/NemotronVocabularyBias.h"

#include <algorithm>
#include <cmath>

#include "foundation/Unicode.h"

namespace drovan {

namespace {

constexpr char32_t kWordMark = U'\u2581';

bool isCJK(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::u32string normalized(const std::string& text) {
  return foundation::unicodeScalars(foundation::nfc(foundation::lowercased(text)));
}

// The term's weight when it is a usable per-token bonus, else the default.
float effectiveWeight(const CustomVocabularyTerm& term, float defaultWeight) {
  // A weight that is too high is replaced, not clamped: with a default of 4.5, a weight of 7.0
  // gives 4.5. Zero and negative weights pass here, and make() then drops the term.
  if (term.weight && !std::isnan(*term.weight) &&
      *term.weight <= NemotronVocabularyBias::maxTermWeight) {
    return *term.weight;
  }
  return defaultWeight;
}

// Counts grapheme clusters, not scalars or bytes: "a b" has two characters and is refused, "ab c"
// has three and is kept.
bool usableVariant(const std::string& variant) {
  std::size_t characters = 0;
  for (const auto& cluster : foundation::graphemeClusters(variant)) {
    const auto scalars = foundation::unicodeScalars(cluster);
    if (!scalars.empty() && !foundation::isWhitespace(scalars.front())) ++characters;
  }
  const bool cjk = NemotronVocabularyBias::containsCJKScalar(foundation::unicodeScalars(variant));
  return characters >= (cjk ? 2u : 3u);
}

}  // namespace

bool NemotronVocabularyBias::containsCJKScalar(const std::u32string& scalars) {
  for (const char32_t c : scalars) {
    if (isCJK(c)) return true;
  }
  return false;
}

std::u32string NemotronVocabularyBias::pieceForm(const std::string& variant) {
  const auto scalars = normalized(variant);
  std::u32string form;
  // The first scalar decides for the whole variant: "New York" becomes "▁new▁york", while a
  // variant that begins with a CJK character gets no mark even before later words.
  const bool marks = scalars.empty() || !isCJK(scalars.front());
  bool wordStart = true;
  for (const char32_t c : scalars) {
    if (foundation::isWhitespace(c)) {
      wordStart = true;
      continue;
    }
    if (marks && wordStart) form.push_back(kWordMark);
    wordStart = false;
    form.push_back(c);
  }
  return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(
    const std::vector<CustomVocabularyTerm>& terms,
    const std::map<std::int64_t, std::string>& vocabulary, float defaultWeight) {
  std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
  for (const auto& term : terms) {
    const float weight = effectiveWeight(term, defaultWeight);
    // Written this way round so that a NaN default weight is refused too.
    if (!(weight > 0.0f)) continue;
    std::vector<std::string> variants = {term.text};
    if (term.aliases) variants.insert(variants.end(), term.aliases->begin(), term.aliases->end());
    for (const auto& variant : variants) {
      if (!usableVariant(variant)) continue;
      auto form = pieceForm(variant);
      if (form.size() < 2) continue;
      bias->entries_.push_back({std::move(form), weight});
    }
  }
  if (bias->entries_.empty()) return nullptr;
  for (const auto& entry : bias->entries_) {
    bias->tailCap_ = std::max(bias->tailCap_, entry.form.size());
  }
  for (const auto& [id, piece] : vocabulary) {
    // Such pieces enter neither map, so observe() ignores them and they do not interrupt a term
    // the tail has begun.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
    auto p = normalized(piece);
    bias->idsByPiece_[p].push_back(id);
    bias->pieceById_[id] = std::move(p);
  }
  // Each node on a form's path lists the entry, so the node reached by a suffix of the tail gives
  // every term that begins with it.
  for (std::size_t e = 0; e < bias->entries_.size(); ++e) {
    TrieNode* node = &bias->root_;
    for (const char32_t c : bias->entries_[e].form) {
      auto& child = node->children[c];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
      node->entries.push_back(e);
    }
  }
  // The ordered map leaves freshStart_ sorted by id, which the binary search in
  // currentCandidates() needs.
  std::map<std::int64_t, float> fresh;
  for (const auto& entry : bias->entries_) bias->addCandidates(entry, 0, fresh);
  for (const auto& [id, boost] : fresh) bias->freshStart_.push_back({id, boost});
  return bias;
}

void NemotronVocabularyBias::addCandidates(const Entry& entry, std::size_t matched,
                                           std::map<std::int64_t, float>& into) const {
  const auto& f = entry.form;
  std::u32string prefix;
  std::size_t letters = 0;
  // Offers the pieces that equal the next part of the form. For "▁new" begun afresh, "▁n" is too
  // short, while "▁ne" and "▁new" count; with "▁ne" already matched, "w" does.
  for (std::size_t k = matched; k < f.size(); ++k) {
    prefix.push_back(f[k]);
    if (f[k] != kWordMark) ++letters;
    if (prefix.size() == 1 && prefix.front() == kWordMark) continue;
    if (matched == 0 && f.front() == kWordMark && letters < 2) continue;
    const auto ids = idsByPiece_.find(prefix);
    if (ids == idsByPiece_.end()) continue;
    for (const auto id : ids->second) {
      // When several terms want one token, the largest boost counts; boosts are not added up.
      auto [it, inserted] = into.emplace(id, entry.boost);
      if (!inserted && it->second < entry.boost) it->second = entry.boost;
    }
  }
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::currentCandidates() {
  if (cached_) return *cached_;
  // Continuations of what the tail began; every term can always be begun afresh as well.
  std::map<std::int64_t, float> continuations;
  const std::size_t length = tail_.size();
  // Tries every start, since a term may begin anywhere in the tail, even inside a piece.
  for (std::size_t start = length - std::min(tailCap_, length); start < length; ++start) {
    const TrieNode* node = &root_;
    for (std::size_t i = start; i < length && node; ++i) {
      const auto child = node->children.find(tail_[i]);
      node = child == node->children.end() ? nullptr : child->second.get();
    }
    if (!node) continue;
    for (const auto e : node->entries) addCandidates(entries_[e], length - start, continuations);
  }
  std::vector<Candidate> list = freshStart_;
  for (const auto& [id, boost] : continuations) {
    const auto it =
        std::lower_bound(freshStart_.begin(), freshStart_.end(), id,
                         [](const Candidate& c, std::int64_t v) { return c.tokenId < v; });
    // The list begins as a copy of freshStart_, so an index found there is valid here. The list
    // itself cannot be searched, as appended ids break its order.
    if (it != freshStart_.end() && it->tokenId == id) {
      auto& kept = list[static_cast<std::size_t>(it - freshStart_.begin())];
      kept.boost = std::max(kept.boost, boost);
    } else {
      list.push_back({id, boost});
    }
  }
  cached_ = std::move(list);
  return *cached_;
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
  const auto piece = pieceById_.find(tokenId);
  if (piece == pieceById_.end()) return;
  tail_ += piece->second;
  if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
  cached_.reset();
}

void NemotronVocabularyBias::reset() {
  tail_.clear();
  cached_.reset();
}

void NemotronVocabularyBias::restoreContext(std::u32string context) {
  tail_ = std::move(context);
  cached_.reset();
}

}  // namespace drovan
