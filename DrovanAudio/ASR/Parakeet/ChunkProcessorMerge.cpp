// Joining the token streams of overlapping windows, and the clean-ups of the joined stream.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "ASR/Parakeet/ChunkProcessor.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Tokens = ChunkProcessor::Tokens;
using IndexedToken = ChunkProcessor::IndexedToken;

// Joins two windows' token streams and removes words repeated in another letter case. The
// vocabulary yields the boundary ids and the case-folded id map, both optional, and the merge does
// without whichever is absent. mergeOverlappingWindowTokens collects the tokens near the seam,
// aligns them through alignOverlap, writes one token per aligned pair, fills the gaps between
// pairs from one side and lets appendAfterAlignment add the rest of the right window. With too few
// tokens or no alignment it cuts both streams at the midpoint instead. dropCaseVariantRepeats
// works on whole words and expects tokens in time order.
constexpr double kFrameSeconds = ChunkProcessor::secondsPerFrame;
// The SentencePiece word-start mark. It takes three bytes in UTF-8, so it is stripped by its size,
// not as one char.
constexpr std::string_view kWordMark = "\u2581";

bool startsWord(std::string_view piece) {
  return piece.starts_with(kWordMark) || piece.starts_with(" ");
}

double startTime(const ChunkProcessor::WindowToken& t) { return t.timestamp * kFrameSeconds; }
// A token is taken to last one frame here, whatever its duration field says.
double endTime(const ChunkProcessor::WindowToken& t) { return startTime(t) + kFrameSeconds; }

bool inSet(const std::optional<ChunkProcessor::TokenIdSet>& set, int id) {
  return set && set->count(id) > 0;
}

bool isSentenceEnd(char32_t c) { return c == U'.' || c == U'?' || c == U'!' || c == U':'; }

// Strips only the ends: "(don't)," becomes "don't", and text made of punctuation alone becomes
// empty.
std::u32string trimmedCore(const std::u32string& text) {
  auto strip = [](char32_t c) {
    return foundation::isPunctuation(c) || foundation::isWhitespace(c);
  };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && strip(text[b])) ++b;
  while (e > b && strip(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

bool ChunkProcessor::containsWordCharacter(std::string_view piece) {
  for (char32_t c : foundation::unicodeScalars(piece))
    if (!foundation::isPunctuation(c) && !foundation::isSymbol(c)) return true;
  return false;
}

std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::boundaryTokenIds(
    const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  TokenIdSet ids;
  for (const auto& [id, piece] : vocabulary) {
    // An empty piece has no word character, so without this skip it would count as a boundary.
    if (piece.empty()) continue;
    // Pieces made only of punctuation or symbols count as boundaries too, so a cut may fall
    // directly before a comma.
    if (startsWord(piece) || !containsWordCharacter(piece)) ids.insert(id);
  }
  return ids;
}

std::optional<ChunkProcessor::CanonicalIdMap> ChunkProcessor::caseFoldedTokenIdMap(
    const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  // Ascending ids make the choice among several lower-case pieces of one group repeatable.
  std::map<int, const std::string*> ordered;
  for (const auto& [id, piece] : vocabulary) ordered.emplace(id, &piece);
  std::map<std::string, std::vector<int>> groups;
  std::vector<std::string> order;
  for (const auto& [id, piece] : ordered) {
    auto key = foundation::lowercased(*piece);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(id);
  }
  CanonicalIdMap map;
  for (const auto& key : order) {
    const auto& ids = groups[key];
    // Ids without a case variant are left out, so a failed lookup means that only the id itself
    // can match.
    if (ids.size() < 2) continue;
    // The lowest id represents the group unless one of its pieces is already lower case: "The" as
    // 10 and "the" as 20 both map to 20, while "THE" as 10 and "The" as 20 both map to 10.
    int canonical = *std::min_element(ids.begin(), ids.end());
    for (int id : ids) {
      if (*ordered[id] == key) {
        canonical = id;
        break;
      }
    }
    for (int id : ids) map[id] = canonical;
  }
  if (map.empty()) return std::nullopt;
  return map;
}

namespace {

using Alignment = std::vector<std::pair<std::size_t, std::size_t>>;  // (left, right) positions

// The first index at or after `from` whose token starts a word; `fallback` when none does.
std::size_t nextWordStart(const Tokens& tokens, std::size_t from, std::size_t fallback,
                          const std::optional<ChunkProcessor::TokenIdSet>& boundary) {
  for (std::size_t i = from; i < tokens.size(); ++i)
    if (inSet(boundary, tokens[i].token)) return i;
  return fallback;
}

// Without an alignment: A up to the midpoint of the overlap, B from it, both cuts moved
// forward to a word start when the boundaries are known.
Tokens cutAtMidpoint(const Tokens& A, const Tokens& B, double mid,
                     const std::optional<ChunkProcessor::TokenIdSet>& boundary) {
  auto firstFrom = [mid](const Tokens& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (startTime(tokens[i]) >= mid) return i;
    return tokens.size();
  };
  std::size_t k = firstFrom(A);
  std::size_t m = firstFrom(B);
  if (boundary) {
    // If no later word start exists, A is kept to its end so that its last word stays whole. A cut
    // at 0 stays there, as nothing of A is kept.
    if (k > 0 && k < A.size()) k = nextWordStart(A, k, A.size(), boundary);
    // Without a later word start the cut stays at m; moving it to the end would lose the rest of
    // B.
    if (m < B.size()) m = nextWordStart(B, m, m, boundary);
  }
  Tokens joined(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(k));
  joined.insert(joined.end(), B.begin() + static_cast<std::ptrdiff_t>(m), B.end());
  return joined;
}

// The longest contiguous run of matching pairs (ties keep the earliest) when it covers half
// the left region (at least three tokens' worth), else the longest common subsequence.
Alignment alignOverlap(
    const std::vector<IndexedToken>& L, const std::vector<IndexedToken>& R,
    const std::function<bool(const IndexedToken&, const IndexedToken&)>& isMatch) {
  std::size_t bestI = 0, bestJ = 0, bestLength = 0;
  for (std::size_t i = 0; i < L.size(); ++i) {
    for (std::size_t j = 0; j < R.size(); ++j) {
      std::size_t n = 0;
      while (i + n < L.size() && j + n < R.size() && isMatch(L[i + n], R[j + n])) ++n;
      // Strictly greater, so the first of several equally long runs wins.
      if (n > bestLength) {
        bestLength = n;
        bestI = i;
        bestJ = j;
      }
    }
  }
  Alignment alignment;
  // Integer division sets the bar: two or three left tokens need a run of 1, four need 2, nine
  // need 4.
  if (bestLength > 0 && bestLength >= std::max<std::size_t>(3, L.size()) / 2) {
    // These are positions in L and R; the merge turns them into positions in A and B through each
    // entry's index.
    for (std::size_t n = 0; n < bestLength; ++n) alignment.emplace_back(bestI + n, bestJ + n);
    return alignment;
  }
  for (const auto& m : ChunkProcessor::longestCommonSubsequenceMatches(L, R, isMatch))
    alignment.emplace_back(static_cast<std::size_t>(m.leftStartIndex),
                           static_cast<std::size_t>(m.rightStartIndex));
  return alignment;
}

// Whether an aligned pair takes the right window's timing: unless the right token sits within
// five frames of its window's decoding start and no nearer the left window's end than that.
bool takesRightTiming(int leftTimestamp, int rightTimestamp,
                      const std::optional<ChunkProcessor::SeamBounds>& seamBounds) {
  if (!seamBounds) return false;
  const int dR = rightTimestamp - seamBounds->second.decodeStart;
  const int dL = seamBounds->first.end - leftTimestamp;
  // With dR = 3, a left token 10 frames before its window's end keeps the left timing, and one 2
  // frames before it takes the right. With dR = 8 the right timing is taken whatever dL is.
  return !(dR <= 5 && dL >= dR);
}

// After the last aligned pair (left token `lastA`, right token `u`): the rest of B, starting
// at a word start so that the word of the last aligned token comes from one window.
void appendAfterAlignment(Tokens& out, const Tokens& A, const Tokens& B, std::size_t lastA,
                          std::size_t u,
                          const std::optional<ChunkProcessor::TokenIdSet>& boundary) {
  const std::size_t w = u + 1;
  if (w >= B.size()) return;
  if (!boundary || inSet(boundary, B[w].token)) {
    out.insert(out.end(), B.begin() + static_cast<std::ptrdiff_t>(w), B.end());
    return;
  }
  // B[w] continues the word of the last aligned token: complete that word from one window.
  std::optional<std::size_t> c;
  // Searches back from the aligned token itself, so c is the start of the word that B[w]
  // continues.
  for (std::size_t p = u + 1; p-- > 0;)
    if (inSet(boundary, B[p].token)) {
      c = p;
      break;
    }
  std::optional<std::size_t> lastStart;
  for (std::size_t p = out.size(); p-- > 0;)
    if (inSet(boundary, out[p].token)) {
      lastStart = p;
      break;
    }
  if (c && lastStart) {
    // Replaces the unfinished word as a whole: if out ends in "▁trans" "c" and B reads "▁trans"
    // "c" "ribe", out is cut before "▁trans" and B is copied from there. The word then has B's
    // timestamps too.
    out.resize(*lastStart);
    out.insert(out.end(), B.begin() + static_cast<std::ptrdiff_t>(*c), B.end());
    return;
  }
  // One side has no word start to go back to, so A finishes the word and B resumes at its next
  // word start, or at w if there is none.
  for (std::size_t p = lastA + 1; p < A.size() && !inSet(boundary, A[p].token); ++p)
    out.push_back(A[p]);
  const std::size_t from = nextWordStart(B, w, w, boundary);
  out.insert(out.end(), B.begin() + static_cast<std::ptrdiff_t>(from), B.end());
}

}  // namespace

ChunkProcessor::Tokens ChunkProcessor::mergeOverlappingWindowTokens(
    const Tokens& A, const Tokens& B, const std::optional<TokenIdSet>& boundary,
    const std::optional<CanonicalIdMap>& canonical,
    const std::optional<SeamBounds>& seamBounds) const {
  if (A.empty()) return B;
  if (B.empty()) return A;
  const double O = overlapSeconds_;
  const double aEnd = endTime(A.back());
  const double bStart = startTime(B.front());
  // The streams do not overlap in time, so nothing can be duplicated and plain joining is enough.
  if (aEnd <= bStart) {
    Tokens joined = A;
    joined.insert(joined.end(), B.begin(), B.end());
    return joined;
  }

  // The overlap region of each side.
  std::vector<IndexedToken> L;
  std::vector<IndexedToken> R;
  // Both regions reach one overlap length past the shared span. With O = 2 s, B starting at 10 s
  // and A ending at 12 s, L takes tokens ending after 8 s, R those starting before 14 s, and the
  // midpoint is 11 s.
  for (std::size_t i = 0; i < A.size(); ++i)
    if (endTime(A[i]) > bStart - O) L.push_back({i, A[i], startTime(A[i]), endTime(A[i])});
  for (std::size_t j = 0; j < B.size(); ++j)
    if (startTime(B[j]) < aEnd + O) R.push_back({j, B[j], startTime(B[j]), endTime(B[j])});
  const double mid = (aEnd + bStart) / 2;
  if (L.size() <= 1 || R.size() <= 1) return cutAtMidpoint(A, B, mid, boundary);

  const double tolerance = O / 2;
  const bool useCanonical = canonical && !canonical->empty();
  auto isMatch = [&](const IndexedToken& l, const IndexedToken& r) {
    bool same = l.token.token == r.token.token;
    if (!same && useCanonical) {
      auto a = canonical->find(l.token.token);
      auto b = canonical->find(r.token.token);
      // Both ids need an entry; comparing two missing ones would make unrelated tokens equal.
      same = a != canonical->end() && b != canonical->end() && a->second == b->second;
    }
    // The time limit, half the overlap, keeps a word that is really spoken twice from pairing with
    // the wrong occurrence when the two are further apart.
    return same && std::abs(l.start - r.start) < tolerance;
  };
  const Alignment alignment = alignOverlap(L, R, isMatch);
  if (alignment.empty()) return cutAtMidpoint(A, B, mid, boundary);

  // A before the alignment, then each aligned pair once with the larger gap between it and
  // the next pair, the gap's tokens kept between the two pairs' frames.
  Tokens out;
  const std::size_t a0 = L[alignment.front().first].index;
  out.insert(out.end(), A.begin(), A.begin() + static_cast<std::ptrdiff_t>(a0));
  for (std::size_t k = 0; k < alignment.size(); ++k) {
    const std::size_t ak = L[alignment[k].first].index;
    const std::size_t bk = R[alignment[k].second].index;
    // The id and confidence stay A's even when the timing comes from B, so a case-variant pair
    // keeps A's spelling here.
    WindowToken aligned = A[ak];
    if (takesRightTiming(A[ak].timestamp, B[bk].timestamp, seamBounds)) {
      aligned.timestamp = B[bk].timestamp;
      aligned.duration = B[bk].duration;
    }
    out.push_back(aligned);
    if (k + 1 == alignment.size()) break;

    const std::size_t aNext = L[alignment[k + 1].first].index;
    const std::size_t bNext = R[alignment[k + 1].second].index;
    // Pairs rise strictly on both sides, so these unsigned subtractions cannot wrap.
    const std::size_t gapLeft = aNext - ak - 1;
    const std::size_t gapRight = bNext - bk - 1;
    // Only one side fills the gap, as using both could repeat words. Two tokens in A against three
    // in B keep B's three; a tie keeps A's.
    const bool fromLeft = gapLeft >= gapRight;
    const Tokens& source = fromLeft ? A : B;
    const std::size_t first = (fromLeft ? ak : bk) + 1;
    const std::size_t count = fromLeft ? gapLeft : gapRight;
    if (count == 0) continue;
    // The next aligned token's emitted timestamp bounds the filled tokens from above.
    const int nextTimestamp = takesRightTiming(A[aNext].timestamp, B[bNext].timestamp, seamBounds)
                                  ? B[bNext].timestamp
                                  : A[aNext].timestamp;
    const int ek = aligned.timestamp;
    // If the pair took B's timing, A's gap tokens move with it: A's 100 against B's 103 shifts a
    // token at 102 to 105. Tokens from B need no shift.
    const int shift = fromLeft ? ek - A[ak].timestamp : 0;
    for (std::size_t g = 0; g < count; ++g) {
      WindowToken t = source[first + g];
      // Clamped between the two emitted pair timestamps; the outer min lets the next pair's win if
      // the two are out of order. Without seam bounds the timestamps stay untouched.
      if (seamBounds) t.timestamp = std::min(nextTimestamp, std::max(ek, t.timestamp + shift));
      out.push_back(t);
    }
  }

  appendAfterAlignment(out, A, B, L[alignment.back().first].index, R[alignment.back().second].index,
                       boundary);
  return out;
}

// Raises a timestamp to the running maximum and reorders nothing: 10, 14, 12, 15 becomes 10, 14,
// 14, 15.
ChunkProcessor::Tokens ChunkProcessor::makeTimestampsMonotonic(Tokens tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i)
    tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
  return tokens;
}

ChunkProcessor::Tokens ChunkProcessor::dropCaseVariantRepeats(const Tokens& tokens,
                                                              const Vocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() < 2) return tokens;
  const auto F = static_cast<int>(std::round(overlapSeconds_ / kFrameSeconds));
  auto pieceOf = [&](int id) -> std::string {
    auto it = vocabulary.find(id);
    // An unknown id gives an empty piece, which adds no text and stays with the current word.
    return it == vocabulary.end() ? std::string() : it->second;
  };

  struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::u32string core;
    int startTimestamp = 0;
    bool endsSentence = false;
  };
  std::vector<Word> words;
  std::string text;
  // Relies on text holding exactly this word's pieces, so it must run before the next word's first
  // piece is added, and once more after the loop for the last word.
  auto close = [&](Word& word) {
    const auto scalars = foundation::unicodeScalars(text);
    word.core = trimmedCore(scalars);
    word.endsSentence = !scalars.empty() && isSentenceEnd(scalars.back());
    text.clear();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string piece = pieceOf(tokens[i].token);
    if (i == 0 || startsWord(piece)) {
      if (!words.empty()) close(words.back());
      // Begin and end form a half-open token range; end grows as continuation pieces arrive.
      words.push_back({i, i, {}, tokens[i].timestamp, false});
    }
    words.back().end = i + 1;
    if (piece.starts_with(kWordMark))
      text += piece.substr(kWordMark.size());
    else if (piece.starts_with(" "))
      text += piece.substr(1);
    else
      text += piece;
  }
  close(words.back());

  std::vector<bool> keep(words.size(), true);
  // The latest word still kept, against which the next one is compared.
  std::optional<std::size_t> partner;
  for (std::size_t c = 0; c < words.size(); ++c) {
    const Word& cw = words[c];
    if (partner) {
      const Word& pw = words[*partner];
      const std::string cCore = foundation::utf8String(cw.core);
      const std::string pCore = foundation::utf8String(pw.core);
      const std::string cLower = foundation::lowercased(cCore);
      // The cores must differ only in case, so an exact repeat such as "the the" stays. A word
      // after a sentence end also stays, as in "No. no", and so does one starting more than F
      // frames later.
      if (!cCore.empty() && !pCore.empty() && cCore != pCore &&
          cLower == foundation::lowercased(pCore) && foundation::isLetter(cw.core.front()) &&
          !pw.endsSentence && cw.startTimestamp - pw.startTimestamp <= F) {
        // The all-lower-case form wins: "Hello hello" and "hello Hello" both leave "hello". If
        // neither is all lower case, the earlier word stays.
        if (cCore != cLower) {
          keep[c] = false;
        } else {
          keep[*partner] = false;
          // The kept word becomes the partner, so a third variant in a row is compared with it and
          // not with the dropped one.
          partner = c;
        }
        continue;
      }
    }
    partner = c;
  }
  Tokens out;
  // Whole token ranges are copied, so a dropped word takes its attached punctuation with it.
  for (std::size_t w = 0; w < words.size(); ++w)
    if (keep[w])
      out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[w].begin),
                 tokens.begin() + static_cast<std::ptrdiff_t>(words[w].end));
  return out;
}

}  // namespace drovan
