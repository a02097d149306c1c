/*
 * Writes phonemes from text in four steps: prepareCharacters() cuts the text into characters and
 * notes the full-width mark behind each, SegmentBuilder groups them into typed segments,
 * wordStartFlags() decides where prosodic words begin, and Assembler builds the output. Segments,
 * marks and flags are parallel lists that share one index. Without a polyphone model the builder
 * calls back at each punctuation or literal segment, and the group is written and cleared at once.
 * With a model the segments stay until its answers have replaced dictionary picks in place.
 * Assembler holds syllables back until their group ends, so flush() must run once more at the end.
 */
#include "TTS/Mandarin/MandarinG2P.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <variant>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "TTS/Mandarin/MandarinNumberNormalizer.h"
#include "TTS/Mandarin/MandarinToneSandhi.h"
#include "TTS/Mandarin/MandarinWordBoundaries.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/Unicode.h"

namespace drovan {

using MandarinPinyinNormalizer::Syllable;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("MandarinG2P");
  return instance;
}

// Pointers to these keys travel through Prepared and PunctuationSegment into Assembler, so the
// table must stay static and unchanged after it is built. The spaces in the values are requests
// rather than fixed output: prepareCharacters() merges them with spaces already there.
const std::unordered_map<std::string, std::string>& fullWidthPunctuation() {
  static const std::unordered_map<std::string, std::string> table = {
      {"，", ", "},      {"、", ", "},     {"。", ". "},      {"．", ". "},      {"！", "! "},
      {"？", "? "},      {"；", "; "},     {"：", ": "},      {"（", " ("},      {"）", ") "},
      {"／", "/"},       {"«", " \u201C"}, {"《", " \u201C"}, {"「", " \u201C"}, {"『", " \u201C"},
      {"【", " \u201C"}, {"»", "\u201D "}, {"》", "\u201D "}, {"」", "\u201D "}, {"』", "\u201D "},
      {"】", "\u201D "}};
  return table;
}

// Readings are kept as the dictionary spells them and normalized at each use. A phrase holds one
// reading list for the whole word; a character outside a phrase holds just its first reading.
struct PinyinSegment {
  std::vector<std::string> readings;
  std::string word;
};
// Made from custom lexicon entries, whose syllables need no normalizing. The word is empty on each
// segment after the first of an entry, so its characters are not counted twice.
struct SyllablesSegment {
  std::vector<Syllable> syllables;
  std::string word;
};
struct PunctuationSegment {
  std::string text;
  const std::string* source;  // the full-width key in fullWidthPunctuation(), or null
};
struct LiteralSegment {
  std::string text;
};
// Takes the place of a one-character PinyinSegment once the polyphone model has chosen, which
// keeps all segment indices valid.
struct DisambiguatedSegment {
  Syllable syllable;
  std::string hanzi;
};
using Segment = std::variant<PinyinSegment, SyllablesSegment, PunctuationSegment, LiteralSegment,
                             DisambiguatedSegment>;

// segmentIdx points into SegmentBuilder::segments and charPos into Prepared::chars. The first
// holds only while segments are not cleared, which is why targets are recorded only when
// atGroupEnd is unset.
struct PolyphoneTarget {
  std::size_t segmentIdx;
  int charPos;
};

// An empty string gives 0, which build() then handles like an ASCII character.
char32_t firstScalar(const std::string& character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return scalars.empty() ? U'\0' : scalars[0];
}

// All scalars must be white space, so a CR LF cluster counts as one white-space character, while
// an empty string does not count.
bool isWhiteSpaceCharacter(const std::string& character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(),
                                         [](char32_t c) { return foundation::isWhitespace(c); });
}

std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count; ++i) text += chars[i];
  return text;
}

// sources[i] is the key of fullWidthPunctuation() that made chars[i], or null: a pointer into
// the process-wide table rather than a copy of the string, to keep long texts small.
struct Prepared {
  std::vector<std::string> chars;
  std::vector<const std::string*> sources;
};

Prepared prepareCharacters(const std::string& text) {
  Prepared prepared;
  // Merges runs of white space into one space and never starts the text with one. For "，" followed
  // by a typed space, the mark adds "," and " ", and the typed space then adds nothing.
  auto appendSpace = [&prepared] {
    if (!prepared.chars.empty() && !isWhiteSpaceCharacter(prepared.chars.back())) {
      prepared.chars.push_back(" ");
      prepared.sources.push_back(nullptr);
    }
  };
  const auto& table = fullWidthPunctuation();
  // Each byte gives at most one character (a full-width mark of three bytes gives two), so
  // one reservation holds them all: growing by doubling moved every character again and
  // touched fresh pages at each step, the dominant cost on long text.
  prepared.chars.reserve(text.size());
  prepared.sources.reserve(text.size());
  // The clusters are cut from pieces of about 64 KiB, each ending between two ASCII
  // characters (other than CR LF), where a cluster always ends; a list of the whole text's
  // clusters would be another copy of it.
  constexpr std::size_t kPiece = 1 << 16;
  // The cast matters where char is signed: a byte of a multi-byte character would be negative and
  // pass the comparison as ASCII.
  const auto isAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = std::min(text.size(), begin + kPiece);
    // Moves the end forward until both neighbours are ASCII, so no cluster is split. Text without
    // such a pair, for example a long run of Chinese characters alone, becomes a single piece up
    // to its end.
    while (end < text.size() && !(isAscii(text[end - 1]) && isAscii(text[end]) &&
                                  !(text[end - 1] == '\r' && text[end] == '\n'))) {
      ++end;
    }
    for (auto& c :
         foundation::graphemeClusters(std::string_view(text).substr(begin, end - begin))) {
      if (auto found = table.find(c); found != table.end()) {
        // Walks the replacement one cluster at a time: "（" stands for " (", so the space goes
        // through appendSpace() without a source, and "(" is stored with a pointer to "（".
        for (const auto& f : foundation::graphemeClusters(found->second)) {
          if (f == " ") {
            appendSpace();
          } else {
            prepared.chars.push_back(f);
            prepared.sources.push_back(&found->first);
          }
        }
      } else if (isWhiteSpaceCharacter(c)) {
        appendSpace();
      } else {
        prepared.chars.push_back(std::move(c));
        prepared.sources.push_back(nullptr);
      }
    }
    begin = end;
  }
  // A final "。" has become "." and " ", and the space is dropped here. Both lists shrink together
  // to keep their indices aligned.
  while (!prepared.chars.empty() && isWhiteSpaceCharacter(prepared.chars.back())) {
    prepared.chars.pop_back();
    prepared.sources.pop_back();
  }
  // Reached for empty text and for text of white space alone, so later stages can rely on at least
  // one character.
  if (prepared.chars.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  return prepared;
}

// Holds references only, so the dictionary, the HMM, the lexicon and the Prepared text must
// outlive it. Characters wait in two buffers, literal_ for ASCII text and run_ for characters
// without a phrase match. When both are filled, literal_ is the earlier text, because an ASCII
// character flushes the run before it is stored.
class SegmentBuilder {
 public:
  SegmentBuilder(const MandarinPinyinDict& dict, const std::optional<MandarinJiebaHmm>& hmm,
                 const MandarinCustomLexicon& lexicon, const Prepared& prepared)
      : dict_(dict),
        hmm_(hmm),
        lexicon_(lexicon),
        chars_(prepared.chars),
        sources_(prepared.sources) {}

  void build() {
    if (!atGroupEnd) {
      // At most one segment per character, except for custom-lexicon words.
      segments.reserve(chars_.size());
      marks.reserve(chars_.size());
    }
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    // The lower bound of 2 also keeps a negative count from turning into a huge unsigned window.
    const std::size_t window = static_cast<std::size_t>(std::max(dict_.maxPhraseCharCount(), 2));
    for (std::size_t i = 0; i < chars_.size();) {
      const std::string& c = chars_[i];
      // The order of the tests sets the priority. Punctuation comes first because an ASCII mark
      // would otherwise be taken as literal text, and the custom lexicon comes before the
      // dictionary so that its entries win.
      if (punctuation.count(c)) {
        flushRun();
        flushLiteral();
        add(PunctuationSegment{c, sources_[i]}, false);
        i += 1;
      } else if (firstScalar(c) < 0x80) {
        flushRun();
        literal_ += c;
        i += 1;
      } else if (auto match = lexicon_.longestMatch(chars_, i)) {
        flushRun();
        flushLiteral();
        // The lexicon reading replaces both dictionary and polyphone lookup for these characters,
        // since no target is recorded for them.
        addLexiconMatch(match->tokens, joined(chars_, i, std::size_t(match->length)));
        i += std::size_t(match->length);
      } else if (i + 1 >= chars_.size() || !matchPhrase(i, window)) {
        // No dictionary phrase starts here, so the character waits for the HMM to place it in a
        // word with its neighbours.
        addToRun(i);
        i += 1;
      } else {
        // matchPhrase appended the phrase and moved i_.
        i = nextIndex_;
      }
    }
    flushRun();
    flushLiteral();
  }

  std::vector<Segment> segments;
  std::vector<bool> marks;
  std::vector<PolyphoneTarget> targets;
  // When set, called after each punctuation or literal segment, which ends a group of syllables:
  // the caller may then finish the segments so far and clear them (targets are not recorded).
  std::function<void()> atGroupEnd;

 private:
  // Keeps segments and marks the same length. The callback must come last, because it consumes and
  // clears both lists; after a punctuation or literal segment a caller may not assume that earlier
  // segments still exist.
  void add(Segment segment, bool mark) {
    const bool endsGroup = std::holds_alternative<PunctuationSegment>(segment) ||
                           std::holds_alternative<LiteralSegment>(segment);
    segments.push_back(std::move(segment));
    marks.push_back(mark);
    if (endsGroup && atGroupEnd) atGroupEnd();
  }

  // Tries the longest key first, so a four-character phrase beats a two-character phrase at its
  // start. Pending text is flushed only after a hit, so a miss leaves the buffers as they were,
  // and on success nextIndex_ holds the first character after the phrase.
  bool matchPhrase(std::size_t i, std::size_t window) {
    for (std::size_t n = std::min(chars_.size() - i, window); n >= 2; --n) {
      const std::string key = joined(chars_, i, n);
      if (const auto* readings = dict_.phrase(key)) {
        flushRun();
        flushLiteral();
        add(PinyinSegment{*readings, key}, true);
        nextIndex_ = i + n;
        return true;
      }
    }
    return false;
  }

  void addToRun(std::size_t i) {
    // Remembers where the run began in chars_, so that flushRun() can turn positions in the run
    // back into positions in the text.
    if (run_.empty()) runStart_ = i;
    run_.push_back(chars_[i]);
  }

  void flushLiteral() {
    if (literal_.empty()) return;
    add(LiteralSegment{literal_}, false);
    literal_.clear();
  }

  void flushRun() {
    if (run_.empty()) return;
    // Pending ASCII text came before this run and has to be emitted ahead of it.
    flushLiteral();
    std::vector<std::string> words;
    if (hmm_) {
      words = hmm_->segment(joined(run_, 0, run_.size()));
    } else {
      // Without an HMM each character is a word of its own, and joining characters is left to the
      // prosodic word rules.
      words = run_;
    }
    std::size_t offset = 0;
    for (const auto& word : words) {
      const auto wordChars = foundation::graphemeClusters(word);
      const auto* phrase = wordChars.size() > 1 ? dict_.phrase(word) : nullptr;
      if (phrase) {
        add(PinyinSegment{*phrase, word}, true);
      } else {
        for (std::size_t j = 0; j < wordChars.size(); ++j) {
          const auto* readings =
              dict_.single(static_cast<std::uint32_t>(firstScalar(wordChars[j])));
          if (readings && !readings->empty()) {
            // Recorded before add(), so segments.size() is the index the new segment will get. In
            // a run that starts at character 5 with words of two and one characters, the third
            // character gets position 5 + 2 + 0 = 7.
            if (readings->size() > 1 && !atGroupEnd) {
              targets.push_back({segments.size(), static_cast<int>(runStart_ + offset + j)});
            }
            // The first reading is the default pick. Only the first character of the word is
            // marked, so the others stay attached to it.
            add(PinyinSegment{{readings->front()}, wordChars[j]}, j == 0);
          } else {
            // A character the dictionary cannot read passes through unchanged. As a literal it
            // also ends the syllable group, even in the middle of a word.
            add(LiteralSegment{wordChars[j]}, false);
          }
        }
      }
      offset += wordChars.size();
    }
    run_.clear();
  }

  // Splits one entry into alternating segments, joining neighbouring tokens of the same kind. Two
  // syllables, a bopomofo token and one more syllable give three segments: syllables with the
  // word, a literal, and syllables with an empty word. Only the first is marked as a word start.
  void addLexiconMatch(const std::vector<MandarinCustomLexicon::Token>& tokens,
                       const std::string& word) {
    std::vector<Syllable> pendingSyllables;
    std::string pendingBopomofo;
    bool made = false;
    auto emit = [&](Segment segment) {
      add(std::move(segment), !made);
      made = true;
    };
    auto flushSyllables = [&] {
      if (pendingSyllables.empty()) return;
      emit(SyllablesSegment{pendingSyllables, made ? std::string() : word});
      pendingSyllables.clear();
    };
    for (const auto& token : tokens) {
      if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
        flushSyllables();
        pendingBopomofo += token.bopomofo;
      } else {
        if (!pendingBopomofo.empty()) {
          emit(LiteralSegment{pendingBopomofo});
          pendingBopomofo.clear();
        }
        pendingSyllables.push_back(token.syllable);
      }
    }
    flushSyllables();
    if (!pendingBopomofo.empty()) emit(LiteralSegment{pendingBopomofo});
  }

  const MandarinPinyinDict& dict_;
  const std::optional<MandarinJiebaHmm>& hmm_;
  const MandarinCustomLexicon& lexicon_;
  const std::vector<std::string>& chars_;
  const std::vector<const std::string*>& sources_;
  std::string literal_;
  std::vector<std::string> run_;
  std::size_t runStart_ = 0;
  std::size_t nextIndex_ = 0;
};

// Gathers marked segments into words, group by group, and lets MandarinWordBoundaries choose which
// of them start a prosodic word. The result has one flag per segment, and those for punctuation
// and literals stay false.
std::vector<bool> wordStartFlags(const std::vector<Segment>& segments,
                                 const std::vector<bool>& marks) {
  std::vector<bool> flags(segments.size(), false);
  std::vector<MandarinWordBoundaries::Word> words;
  std::vector<std::size_t> firstSegment;
  bool open = false;
  auto endGroup = [&] {
    const auto starts = MandarinWordBoundaries::startFlags(words);
    for (std::size_t w = 0; w < starts.size(); ++w) {
      if (starts[w]) flags[firstSegment[w]] = true;
    }
    words.clear();
    firstSegment.clear();
    open = false;
  };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::vector<std::string> text;
    std::vector<int> tones;
    if (const auto* p = std::get_if<PinyinSegment>(&segments[i])) {
      text = foundation::graphemeClusters(p->word);
      for (const auto& r : p->readings)
        tones.push_back(MandarinPinyinNormalizer::normalize(r).tone);
    } else if (const auto* s = std::get_if<SyllablesSegment>(&segments[i])) {
      text = foundation::graphemeClusters(s->word);
      for (const auto& syllable : s->syllables) tones.push_back(syllable.tone);
    } else if (const auto* d = std::get_if<DisambiguatedSegment>(&segments[i])) {
      text = {d->hanzi};
      tones = {d->syllable.tone};
    } else {
      endGroup();
      continue;
    }
    // Marks of true, false, true give two words, the first made of two segments. The test of open
    // starts a word after a group end even without a mark, so words.back() always exists below.
    if (marks[i] || !open) {
      words.push_back({});
      firstSegment.push_back(i);
      open = true;
    }
    auto& word = words.back();
    word.text.insert(word.text.end(), text.begin(), text.end());
    word.tones.insert(word.tones.end(), tones.begin(), tones.end());
  }
  endGroup();
  return flags;
}

// Collects the syllables of a group and writes them in flush(), because erhua and tone sandhi need
// the neighbours of a syllable. pending_, flags_ and hanzi_ keep equal lengths; pendingChars_ is
// separate and serves only as context for the erhua test.
class Assembler {
 public:
  void pinyin(const PinyinSegment& segment, bool flag) {
    std::vector<Syllable> syllables;
    for (const auto& r : segment.readings)
      syllables.push_back(MandarinPinyinNormalizer::normalize(r));
    const auto wordChars = foundation::graphemeClusters(segment.word);
    // Only a final "er" can be a suffix, and the characters must match the syllables one to one.
    // pendingChars_ must not yet contain this word, because the test takes it as the text before.
    if (!syllables.empty() && wordChars.size() == syllables.size() &&
        syllables.back().base == "er" && MandarinErhua::isSuffix(wordChars, pendingChars_)) {
      syllables.back().isErhuaSuffix = true;
    }
    append(syllables, flag);
    if (wordChars.size() == syllables.size()) {
      hanzi_.insert(hanzi_.end(), wordChars.begin(), wordChars.end());
    } else {
      // With unequal counts no character can be matched to a syllable, so empty entries fill the
      // gap and keep hanzi_ aligned.
      hanzi_.resize(pending_.size());
    }
    pendingChars_.insert(pendingChars_.end(), wordChars.begin(), wordChars.end());
  }

  void syllables(const SyllablesSegment& segment, bool flag) {
    append(segment.syllables, flag);
    hanzi_.resize(pending_.size());
    // Characters before a lexicon entry are no longer the direct neighbours of what follows, so
    // they must not count as context for a later 儿.
    pendingChars_.clear();
  }

  void disambiguated(const DisambiguatedSegment& segment, bool flag) {
    Syllable syllable = segment.syllable;
    // The model replaced the segment that pinyin() would have checked, so the suffix test is made
    // here for the new syllable.
    if (!syllable.isErhuaSuffix && syllable.base == "er" &&
        MandarinErhua::isSuffix({segment.hanzi}, pendingChars_)) {
      syllable.isErhuaSuffix = true;
    }
    append({syllable}, flag);
    hanzi_.push_back(segment.hanzi);
    pendingChars_.push_back(segment.hanzi);
  }

  void literal(const LiteralSegment& segment) {
    flush();
    out_ += segment.text;
  }

  // The flush comes first, so that the offset recorded below is that of the mark itself, after the
  // syllables before it. White space is written without an entry in the map.
  void punctuation(const PunctuationSegment& segment) {
    flush();
    const auto scalars = foundation::unicodeScalars(segment.text);
    if (!scalars.empty() && !foundation::isWhitespace(scalars[0])) {
      // Offsets only grow, so each key goes in at the end without a search of the map.
      sources_.insert_or_assign(
          sources_.end(), scalarsWritten(),
          segment.source ? *segment.source : foundation::graphemeClusters(segment.text).front());
    }
    out_ += segment.text;
  }

  // Runs erhua before tone sandhi, so sandhi sees the syllables as they will be spoken. A group
  // with flags true, false, true is written as two syllables, "/", and one syllable.
  void flush() {
    if (!pending_.empty()) {
      // The folding of 儿 removes "er" syllables only, and the others keep their order: the
      // tone changes of 不 and 一 need the characters of the others only.
      std::vector<std::string> others;
      // Characters are saved before merge() shortens pending_, since the old indices no longer fit
      // afterwards. If merge() folds the 儿 of 花儿不, the saved 花 and 不 go back to the two syllables
      // left; an "er" that remains gets an empty character.
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].base != "er") others.push_back(std::move(hanzi_[i]));
      }
      MandarinErhua::merge(pending_, flags_);
      std::vector<std::string> characters(pending_.size());
      for (std::size_t i = 0, k = 0; i < pending_.size(); ++i) {
        if (pending_[i].base != "er") characters[i] = std::move(others[k++]);
      }
      MandarinToneSandhi::apply(pending_, characters);
      bool wrote = false;
      bool carry = false;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Syllable& s = pending_[i];
        // A word start on a dropped syllable passes to the next one written, so the "/" is not
        // lost. Testing wrote keeps a group from beginning with "/".
        carry = carry || flags_[i];
        auto encoded = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua);
        if (!encoded) {
          logger().warning("Mandarin G2P dropped untranslatable syllable '" + s.base +
                           std::to_string(s.tone) + "'");
          continue;
        }
        if (wrote && carry) out_ += '/';
        out_ += *encoded;
        wrote = true;
        carry = false;
      }
    }
    pending_.clear();
    flags_.clear();
    hanzi_.clear();
    pendingChars_.clear();
  }

  std::string out_;
  MandarinG2P::PunctuationSources sources_;

 private:
  // The scalar length of out_, counting only what was written since the last call: a
  // recount of the whole output at every mark made long texts quadratic.
  std::int64_t scalarsWritten() {
    // Counting from counted_ is correct because out_ only grows, and by whole strings, so the cut
    // never falls inside a UTF-8 sequence.
    scalars_ += static_cast<std::int64_t>(
        foundation::unicodeScalars(std::string_view(out_).substr(counted_)).size());
    counted_ = out_.size();
    return scalars_;
  }

  void append(const std::vector<Syllable>& syllables, bool flag) {
    for (std::size_t i = 0; i < syllables.size(); ++i) {
      pending_.push_back(syllables[i]);
      // Only the first syllable of a segment can carry the word start; the others belong to the
      // same word.
      flags_.push_back(i == 0 && flag);
    }
  }

  std::vector<Syllable> pending_;
  std::vector<bool> flags_;
  std::vector<std::string> hanzi_;  // the character each pending syllable reads, if known
  std::vector<std::string> pendingChars_;
  std::size_t counted_ = 0;  // bytes of out_ counted in scalars_
  std::int64_t scalars_ = 0;
};

}  // namespace

// An empty g2pw selects the streaming path in phonemizeImpl(), and an empty jiebaHmm makes each
// unmatched character a word.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(std::make_shared<const std::optional<MandarinJiebaHmm>>(std::move(jiebaHmm))),
      g2pw_(std::move(g2pw)) {}

// jiebaHmm_ still points to an optional, an empty one, so that jiebaHmm() and phonemizeImpl() can
// dereference it without a test.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)),
      dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(std::make_shared<const std::optional<MandarinJiebaHmm>>()) {}

std::string MandarinG2P::phonemize(std::string_view text) const {
  return phonemizeImpl(text).phonemes;
}

// Character positions refer to the prepared text after number normalization, not to the input.
// Offsets in the result count scalars of the phoneme string.
MandarinG2P::Result MandarinG2P::phonemizeImpl(std::string_view text) const {
  const std::string normalized = MandarinNumberNormalizer::normalize(text);
  const Prepared prepared = prepareCharacters(normalized);

  SegmentBuilder builder(*dict_, *jiebaHmm_, customLexicon, prepared);
  std::vector<Segment>& segments = builder.segments;
  Assembler assembler;
  // Word starts, then the output, for the segments built so far; a group of syllables never
  // reaches across punctuation or literal text, so each group may be finished on its own.
  const auto assemble = [&](const std::vector<bool>& flags) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::visit(
          [&](const auto& segment) {
            using T = std::decay_t<decltype(segment)>;
            if constexpr (std::is_same_v<T, PinyinSegment>) {
              assembler.pinyin(segment, flags[i]);
            } else if constexpr (std::is_same_v<T, SyllablesSegment>) {
              assembler.syllables(segment, flags[i]);
            } else if constexpr (std::is_same_v<T, DisambiguatedSegment>) {
              assembler.disambiguated(segment, flags[i]);
            } else if constexpr (std::is_same_v<T, LiteralSegment>) {
              assembler.literal(segment);
            } else {
              assembler.punctuation(segment);
            }
          },
          segments[i]);
    }
  };
  // Word starts come from the dictionary picks.
  const auto finishGroup = [&] {
    // The flags must be ready before assemble() reads them by index, and both lists are cleared
    // afterwards so that the next group starts again at 0.
    const std::vector<bool> flags = wordStartFlags(segments, builder.marks);
    assemble(flags);
    segments.clear();
    builder.marks.clear();
  };
  // Without a polyphone model nothing needs the whole text at once: each group is finished
  // as soon as it ends, so long texts hold no segment list of their own length.
  if (!g2pw_) builder.atGroupEnd = finishGroup;
  builder.build();
  if (!g2pw_) {
    // Writes what follows the last punctuation or literal segment; with nothing left it does
    // nothing.
    finishGroup();
  } else {
    const std::vector<bool> flags = wordStartFlags(segments, builder.marks);
    if (!builder.targets.empty()) {
      std::vector<int> positions;
      std::map<int, std::vector<Syllable>> dictReadings;
      // Collects for each target all dictionary readings in their order. The first is the one
      // flushRun() picked, and the model code relies on that when it takes readings[0] as the
      // dictionary's choice.
      for (const auto& target : builder.targets) {
        positions.push_back(target.charPos);
        const auto& character = prepared.chars[std::size_t(target.charPos)];
        if (const auto* readings = dict_->single(std::uint32_t(firstScalar(character)))) {
          auto& list = dictReadings[target.charPos];
          for (const auto& r : *readings) list.push_back(MandarinPinyinNormalizer::normalize(r));
        }
      }
      // The answer is complete before the first segment changes, so a failure in disambiguate()
      // leaves all dictionary picks in place.
      try {
        const auto answer = g2pw_->disambiguate(prepared.chars, positions, dictReadings);
        for (const auto& target : builder.targets) {
          auto label = answer.find(target.charPos);
          // No entry means that the model skipped the character or agreed with the dictionary.
          if (label == answer.end()) continue;
          const auto& hanzi = prepared.chars[std::size_t(target.charPos)];
          if (auto syllable = MandarinBopomofoMap::decode(label->second)) {
            segments[target.segmentIdx] = DisambiguatedSegment{*syllable, hanzi};
          } else {
            logger().warning("g2pW label '" + label->second + "' for '" + hanzi +
                             "' is not a known syllable — keeping dict pick");
          }
        }
      } catch (const platform::Error& error) {
        logger().warning("g2pW disambiguation failed (" + error.description() +
                         ") — falling back to dict pick");
      } catch (const std::exception& error) {
        logger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                         ") — falling back to dict pick");
      }
    }
    assemble(flags);
  }
  // Text that ends in a syllable has no closing mark to trigger the last flush.
  assembler.flush();
  // Happens when each syllable was dropped as untranslatable and nothing else was written.
  if (assembler.out_.empty()) {
    throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                std::string(text) + "'");
  }
  return {std::move(assembler.out_), std::move(assembler.sources_)};
}

// Stops at the first match, so one ideograph in a long foreign text is enough. Marks such as "，"
// and "。" lie outside the ranges, and text made only of them gives false.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  for (char32_t s : foundation::unicodeScalars(text)) {
    if ((s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) ||
        (s >= 0xF900 && s <= 0xFAFF) || (s >= 0x20000 && s <= 0x2FA1F) ||
        (s >= 0x30000 && s <= 0x3134F) || s == 0x3007) {
      return true;
    }
  }
  return false;
}

}  // namespace drovan
