// Where a re-decoded window joins the tokens a stream already holds, decided word by word.
#include "ASR/Parakeet/WordSeam.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Shared/Utils/StringUtils.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// SentencePiece vocabularies mark a word start with U+2581. It takes three bytes in UTF-8, so
// prefix tests and strips go by kBoundary.size(), not by one character.
const std::string kBoundary = "\u2581";

// A plain space counts as a word start too. An empty piece has neither prefix and gives false.
bool hasWordStartPrefix(std::string_view piece) {
  return piece.substr(0, kBoundary.size()) == kBoundary || piece.substr(0, 1) == " ";
}

// The platform's "whitespaces" set: space separators and the tab.
bool isBlankScalar(char32_t c) {
  // A line feed is a control character, not a space separator, so trimming leaves it in place.
  return c == U'\t' ||
         foundation::generalCategory(c) == foundation::GeneralCategory::spaceSeparator;
}

std::u32string trimmedScalars(std::string_view text) {
  std::u32string s = foundation::unicodeScalars(text);
  std::size_t b = 0, e = s.size();
  while (b < e && isBlankScalar(s[b])) ++b;
  while (e > b && isBlankScalar(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// False for an empty string as well, so callers test for emptiness separately.
bool hasNonPunctuationScalar(const std::u32string& scalars) {
  return std::any_of(scalars.begin(), scalars.end(),
                     [](char32_t c) { return !foundation::isPunctuation(c); });
}

// Empty after trimming, or holding a letter-like scalar: the piece continues a word.
bool continuesWord(std::string_view piece) {
  // Callers rule out a word-start prefix first. The piece 's continues a word because of its
  // letter, while a comma or a lone apostrophe does not.
  auto t = trimmedScalars(piece);
  return t.empty() || hasNonPunctuationScalar(t);
}

// Matching byte by byte cannot hit the middle of another character, because UTF-8 sequences do not
// overlap that way.
std::string withoutEveryBoundary(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.substr(i, kBoundary.size()) == kBoundary) {
      i += kBoundary.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

// Marks that can sit inside a word, as in don't or twenty-one. The whole trimmed piece must be the
// mark.
bool isJoiner(const std::u32string& scalars) {
  return scalars == U"'" || scalars == U"\u2019" || scalars == U"-";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

int distance(int a, int b) { return std::abs(a - b); }

}  // namespace

bool WordSeam::isPunctuationPiece(std::string_view piece) {
  // Only one leading boundary is removed. A bare boundary leaves nothing, so it is not punctuation
  // and pieceStartsWord accepts it as a word start.
  if (piece.substr(0, kBoundary.size()) == kBoundary) piece.remove_prefix(kBoundary.size());
  auto t = trimmedScalars(piece);
  return !t.empty() && !hasNonPunctuationScalar(t);
}

bool WordSeam::pieceStartsWord(const std::vector<std::string>& pieces, std::size_t index) {
  if (index >= pieces.size()) return false;
  const std::string& piece = pieces[index];
  if (!hasWordStartPrefix(piece)) return false;
  if (!isPunctuationPiece(piece)) return true;
  // Prefixed punctuation starts a word only as a joiner glued to the next piece: a boundary with
  // an apostrophe before "tis" does, a boundary with a comma does not, nor does a joiner in last
  // place.
  if (!isJoiner(trimmedScalars(withoutEveryBoundary(piece)))) return false;
  return index + 1 < pieces.size() && !hasWordStartPrefix(pieces[index + 1]) &&
         !isPunctuationPiece(pieces[index + 1]);
}

// Returns the exclusive end of the word whose first piece is at `after`. For a valid index that is
// at least after + 1, which keeps the loops in wordSpans and resolveWordSeam moving. With the
// pieces don, apostrophe, t and comma, starting from 0, the joiner takes the t with it and the
// result is 3, the index of the comma.
std::size_t WordSeam::wordEndIndex(const std::vector<std::string>& pieces, std::size_t after) {
  std::size_t j = after + 1;
  while (j < pieces.size()) {
    if (hasWordStartPrefix(pieces[j])) return j;
    if (continuesWord(pieces[j])) {
      ++j;
      continue;
    }
    // A joiner belongs to the word only when a continuing piece follows directly, so a trailing
    // hyphen or closing quote ends the word.
    if (isJoiner(trimmedScalars(pieces[j])) && j + 1 < pieces.size() &&
        !hasWordStartPrefix(pieces[j + 1]) && continuesWord(pieces[j + 1])) {
      j += 2;
      continue;
    }
    return j;
  }
  return pieces.size();
}

// Continuation and punctuation pieces ahead of the first word start are passed over. Without a
// word start the result is empty.
std::vector<std::string> WordSeam::firstWordPieces(const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieceStartsWord(pieces, i)) continue;
    const std::size_t end = wordEndIndex(pieces, i);
    return std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                                    pieces.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return {};
}

// Builds the text that word comparisons use, so case, apostrophe style and outer punctuation do
// not matter: Don, a curly apostrophe, t and a comma become "don't". Boundaries turn into spaces,
// which keeps two words apart when a range holds more than one. Punctuation alone gives an empty
// string.
std::string WordSeam::normalizedWord(std::span<const std::string> pieces) {
  std::string joined;
  for (const auto& p : pieces) joined += p;
  std::u32string scalars;
  for (char32_t c : foundation::unicodeScalars(foundation::lowercased(joined))) {
    if (c == U'\u2581') c = U' ';
    if (c == U'\u2019') c = U'\'';
    scalars += c;
  }
  auto strip = [](char32_t c) { return isBlankScalar(c) || foundation::isPunctuation(c); };
  std::size_t b = 0, e = scalars.size();
  while (b < e && strip(scalars[b])) ++b;
  while (e > b && strip(scalars[e - 1])) --e;
  return foundation::utf8String(scalars.substr(b, e - b));
}

std::vector<WordSeam::WordSpan> WordSeam::wordSpans(const std::vector<std::string>& pieces,
                                                    const std::vector<int>& timestamps,
                                                    std::size_t limit) {
  // Taking the smallest of the three keeps every index valid when the lists differ in length. A
  // word that runs past the limit is cut there, so its text holds only pieces before the limit.
  const std::size_t n = std::min({timestamps.size(), pieces.size(), limit});
  std::vector<WordSpan> spans;
  std::size_t i = 0;
  while (i < n) {
    if (!pieceStartsWord(pieces, i)) {
      ++i;
      continue;
    }
    const std::size_t end = std::min(n, wordEndIndex(pieces, i));
    spans.push_back({normalizedWord(std::span<const std::string>(pieces.data() + i, end - i)),
                     timestamps[i], i});
    i = end;
  }
  return spans;
}

bool WordSeam::wordsSimilar(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::size_t ca = foundation::graphemeCount(a), cb = foundation::graphemeCount(b);
  // A prefix counts only when both words have more than one character; otherwise "a" would match
  // every word that begins with it.
  if (std::min(ca, cb) > 1 && (startsWith(a, b) || startsWith(b, a))) return true;
  // At most half of the longer word may differ: "cat" and "cut" pass with 3 >= 2, "a" and "and"
  // fail with 3 < 4.
  return std::max(ca, cb) >= 2 * StringUtils::levenshteinDistance(a, b);
}

namespace {

using Pieces = std::vector<std::string>;
using Frames = std::vector<int>;

// The count of leading current pieces that continue a word begun before the window.
std::size_t continuationLength(const Pieces& CP) {
  const std::size_t m = CP.size();
  // Follows the joiner rule of wordEndIndex, but without a word start of its own to begin from.
  // Stand-alone punctuation ends the run, and the result is the full length when every piece
  // continues a word.
  std::size_t k = 0;
  while (k < m) {
    const std::string& p = CP[k];
    if (hasWordStartPrefix(p)) break;
    if (continuesWord(p)) {
      ++k;
      continue;
    }
    if (isJoiner(trimmedScalars(p)) && k + 1 < m && !hasWordStartPrefix(CP[k + 1]) &&
        !WordSeam::isPunctuationPiece(CP[k + 1])) {
      k += 2;
      continue;
    }
    break;
  }
  return k;
}

// A cut proposed by aligning the current words after the one at `wordEnd` with the previous
// words (the previous tail last): the previous word just before the aligned pair, when it
// lies within two frames of `onset`.
std::optional<int> cutByAlignment(const std::vector<WordSeam::WordSpan>& prevWords,
                                  const std::vector<WordSeam::WordSpan>& curWords,
                                  const std::string& prevTail, int refTs, std::size_t wordEnd,
                                  int onset, int tolerance) {
  // Candidate i stands i + 1 words after the unmatched word, a distance the step back below relies
  // on.
  std::vector<std::pair<std::string, int>> candidates;
  for (const auto& span : curWords)
    if (span.index >= wordEnd && span.timestamp <= refTs + tolerance)
      candidates.emplace_back(span.text, span.timestamp);
  std::vector<std::pair<std::string, int>> prevList;
  for (const auto& span : prevWords) prevList.emplace_back(span.text, span.timestamp);
  // The tail goes last, so prevList has one entry more than prevWords.
  prevList.emplace_back(prevTail, refTs);
  std::optional<std::pair<std::size_t, std::size_t>> decided;  // (candidate i, prevList j)
  // The earliest candidate that matches decides, paired with its latest match among the previous
  // words.
  for (std::size_t i = 0; i < candidates.size() && !decided; ++i)
    for (std::size_t j = prevList.size(); j-- > 0;)
      if (prevList[j].first == candidates[i].first &&
          distance(prevList[j].second, candidates[i].second) <= tolerance) {
        decided = std::make_pair(i, j);
        break;
      }
  if (!decided) return std::nullopt;
  // Steps back i + 1 words from the match to the place of the unmatched word. With previous words
  // the, cat, a tail sat and a window bat, sat, the match is i = 0, j = 2, which gives 1, the word
  // cat. The largest j is the tail, so the result stays inside prevWords; it is signed because it
  // can fall below zero.
  const auto at =
      static_cast<long long>(decided->second) - 1 - static_cast<long long>(decided->first);
  if (at >= 0 && distance(prevWords[static_cast<std::size_t>(at)].timestamp, onset) <= 2)
    return static_cast<int>(prevWords[static_cast<std::size_t>(at)].index);
  return std::nullopt;
}

// A cut proposed by the previous word nearest to `onset` (ties to the later word), when it
// is near, nearer than the restart, and similar to `word`.
std::optional<int> cutByNearestWord(const std::vector<WordSeam::WordSpan>& prevWords,
                                    const std::string& word, int refTs, int onset, int slack) {
  if (prevWords.empty()) return std::nullopt;
  const WordSeam::WordSpan* nearest = nullptr;
  int nearestDistance = std::numeric_limits<int>::max();
  for (const auto& span : prevWords) {
    const int d = distance(span.timestamp, onset);
    if (d <= nearestDistance) {
      nearest = &span;
      nearestDistance = d;
    }
  }
  // The strict comparison means that an onset equally near to the restart proposes no cut here and
  // falls to the tail decision.
  if (nearestDistance <= slack && nearestDistance < distance(refTs, onset) &&
      WordSeam::wordsSimilar(word, nearest->text))
    return static_cast<int>(nearest->index);
  return std::nullopt;
}

// Whether the decoder suppressed a word equal to the previous tail near the restart.
bool suppressedEchoOfTail(const WordSeam::Arguments& args, const std::string& tailText, int refTs,
                          int tolerance) {
  // Lists of unequal length cannot be placed in time and count as no echo. When an echo is found,
  // resolveWordSeam does not skip the repeated tail word by its text, and only the id check in
  // endOfHeldWords can still drop it.
  if (args.suppressedPieces.size() != args.suppressedTimestamps.size()) return false;
  bool echo = false;
  for (const auto& span : WordSeam::wordSpans(args.suppressedPieces, args.suppressedTimestamps,
                                              args.suppressedPieces.size()))
    if (span.text == tailText && distance(span.timestamp, refTs) <= tolerance) echo = true;
  return echo;
}

// Past the current word at `wordStart` and, after a previous list ending in punctuation, the
// punctuation pieces that follow it.
std::size_t afterRepeatedTailWord(const Pieces& CP, const Pieces& PP, std::size_t wordStart) {
  const std::size_t m = CP.size();
  std::size_t k = WordSeam::wordEndIndex(CP, wordStart);
  // Punctuation is skipped only when the previous list already ends in some. With "world" and a
  // full stop held, a repeated "world" and its full stop both go; with "world" alone held, this
  // step leaves the window's full stop in place.
  if (!WordSeam::isPunctuationPiece(PP.back())) return k;
  while (k < m) {
    std::string_view piece = CP[k];
    if (piece.substr(0, kBoundary.size()) == kBoundary) piece.remove_prefix(kBoundary.size());
    auto t = trimmedScalars(piece);
    // A joiner that opens the next word stops the skip, so that word keeps its first piece.
    if (t.empty() || hasNonPunctuationScalar(t) || WordSeam::pieceStartsWord(CP, k)) break;
    ++k;
  }
  return k;
}

// From `from`, the end of the current words (and stray punctuation) whose every token the
// first `keptCount` previous tokens already hold near the same frame.
std::size_t endOfHeldWords(const WordSeam::Arguments& args, std::size_t from, std::size_t keptCount,
                           int refTs, int lastKeptTs) {
  const auto& P = args.previousTokens;
  const auto& PT = args.previousTimestamps;
  const auto& C = args.currentTokens;
  const auto& CT = args.currentTimestamps;
  const auto& CP = args.currentPieces;
  const std::size_t m = C.size();
  std::size_t j = from;
  while (j < m) {
    if (WordSeam::isPunctuationPiece(CP[j]) && !WordSeam::pieceStartsWord(CP, j) &&
        CT[j] <= refTs) {
      ++j;
      continue;
    }
    // A start later than the last kept frame plus the slack is new speech: with 40 and a slack of
    // 5, a token at 46 ends the scan.
    if (CT[j] > lastKeptTs + args.onsetSlack) break;
    // A piece that does not start a word is checked by itself.
    const std::size_t e = WordSeam::pieceStartsWord(CP, j) ? WordSeam::wordEndIndex(CP, j) : j + 1;
    if (keptCount == 0) break;
    // A word goes whole or stays whole, so one token without a match keeps all of it. Id and frame
    // must both match, but the order of the tokens is not compared.
    bool allMatch = true;
    for (std::size_t i = j; i < e && allMatch; ++i) {
      bool found = false;
      for (std::size_t t = 0; t < keptCount && !found; ++t)
        found = P[t] == C[i] && distance(PT[t], CT[i]) <= args.matchTolerance;
      allMatch = found;
    }
    if (!allMatch) break;
    j = e;
  }
  return j;
}

}  // namespace

// Decides in three steps. A walk over the window's words looks for a cut before the restart, then
// the first remaining word may replace the tail, which is everything from restartIndex on, and
// last the window loses the words that the kept tokens hold. k moves through all three, and
// whatever lies before it is dropped from the window.
std::pair<int, int> WordSeam::resolveWordSeam(const Arguments& args) {
  const auto& P = args.previousTokens;
  const auto& PT = args.previousTimestamps;
  const auto& PP = args.previousPieces;
  const auto& C = args.currentTokens;
  const auto& CT = args.currentTimestamps;
  const auto& CP = args.currentPieces;
  const std::size_t n = P.size(), m = C.size();
  const int M = args.restartIndex;
  // Needs at least one token before the restart, a non-empty window and parallel lists of equal
  // length. Otherwise nothing is dropped on either side.
  if (M < 1 || static_cast<std::size_t>(M) >= n || PT.size() != n || PP.size() != n || m < 1 ||
      CT.size() != m || CP.size() != m)
    return {0, 0};
  const int slack = args.onsetSlack, tolerance = args.matchTolerance;
  const int refTs = PT[static_cast<std::size_t>(M)];
  const int lastPrevTs = PT[n - 1];
  // Previous tokens are given up only when this holds, so a window that adds nothing later cannot
  // shorten the stream. With a last frame of 100 and a slack of 5, some token must lie at 106 or
  // later.
  const bool reachesPast = *std::max_element(CT.begin(), CT.end()) > lastPrevTs + slack;

  const std::size_t k0 = continuationLength(CP);
  // Stops at the restart, so the tail is compared only through prevTail, which may hold several
  // words joined by spaces.
  const auto prevWords = wordSpans(PP, PT, static_cast<std::size_t>(M));
  const std::span<const std::string> tailPieces(PP.data() + M, n - static_cast<std::size_t>(M));
  const std::string prevTail = normalizedWord(tailPieces);
  const auto curWords = wordSpans(CP, CT, m);

  // Walk the current words that repeat previous ones, looking for where to cut the previous
  // tokens.
  int best = -1;
  std::optional<int> cut;
  std::size_t k = k0;
  while (k < m) {
    if (isPunctuationPiece(CP[k]) && !pieceStartsWord(CP, k) && CT[k] <= refTs) {
      ++k;
      continue;
    }
    if (!pieceStartsWord(CP, k)) break;
    const std::size_t w = wordEndIndex(CP, k);
    const std::string word = normalizedWord(std::span<const std::string>(CP.data() + k, w - k));
    if (CT[k] > refTs + slack || word.empty()) break;

    bool repeated = false;
    for (auto it = prevWords.rbegin(); it != prevWords.rend(); ++it) {
      if (it->text == word && distance(it->timestamp, CT[k]) <= tolerance) {
        // Remembers the furthest word the window has repeated. A cut at or before it would remove
        // a word whose copy in the window has already been skipped, so such a proposal ends the
        // walk below.
        best = std::max(best, static_cast<int>(it->index));
        repeated = true;
        break;
      }
    }
    if (repeated) {
      k = w;
      continue;
    }
    // A word that extends or shortens the tail is left to the tail decision, with k still pointing
    // at it.
    if (!prevTail.empty() && (startsWith(word, prevTail) || startsWith(prevTail, word))) break;

    std::optional<int> proposed =
        cutByAlignment(prevWords, curWords, prevTail, refTs, w, CT[k], tolerance);
    if (!proposed) proposed = cutByNearestWord(prevWords, word, refTs, CT[k], slack);
    if (!proposed) break;
    const int q = *proposed;
    if (q <= best) break;
    // A cut must leave the first token and the stable tokens alone. When it cannot be made, the
    // previous wording stands and the window's word is passed over.
    if (q < 1 || q < args.stableTokenCount || !reachesPast) {
      k = w;
      continue;
    }
    // k stays on this word, so the window's version takes the place of the previous tokens from q
    // on.
    cut = q;
    break;
  }

  // Without a cut, whether the window's first word replaces the previous tail.
  const std::string& tailText = prevTail;
  std::optional<std::size_t> ws;
  for (std::size_t i = k; i < m; ++i)
    if (pieceStartsWord(CP, i)) {
      ws = i;
      break;
    }
  const std::string firstWord = normalizedWord(firstWordPieces(
      std::vector<std::string>(CP.begin() + static_cast<std::ptrdiff_t>(k), CP.end())));
  bool keepTail = true;
  if (!cut) {
    // The first word must start near the held tokens and differ from the tail. If it extends the
    // tail, as "world" does "wor", it replaces it. Any other word does so only if the window
    // opened on a word or punctuation, or began before the tail; a window that opens inside a word
    // at or after the restart keeps the tail.
    const bool cutsTail = reachesPast && ws && CT[*ws] <= lastPrevTs + slack &&
                          !firstWord.empty() && !tailText.empty() && firstWord != tailText &&
                          (startsWith(firstWord, tailText) || k0 == 0 || CT[0] < refTs);
    keepTail = !cutsTail;
  }

  int dropPrevious;
  std::size_t keptCount;
  if (!cut && keepTail) {
    dropPrevious = 0;
    keptCount = n;
  } else {
    // Without a cut the tail alone goes. With n = 10 and a restart at 8 that drops 2 tokens, while
    // a cut at 5 drops 5 and keeps 5.
    const int cutPoint = cut.value_or(M);
    dropPrevious = static_cast<int>(n) - cutPoint;
    keptCount = static_cast<std::size_t>(cutPoint);
  }
  // Taken after the cut, so that words replacing the dropped tokens are measured against what
  // remains.
  const int lastKeptTs = keptCount > 0 ? PT[keptCount - 1] : -1;

  // A kept tail that the window repeats word for word is dropped from the window instead.
  if (!cut && keepTail && ws && firstWord == tailText &&
      !suppressedEchoOfTail(args, tailText, refTs, tolerance) &&
      distance(CT[*ws], refTs) <= tolerance)
    k = afterRepeatedTailWord(CP, PP, *ws);

  return {dropPrevious, static_cast<int>(endOfHeldWords(args, k, keptCount, refTs, lastKeptTs))};
}

}  // namespace drovan
