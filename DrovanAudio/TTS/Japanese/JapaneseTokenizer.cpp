/*
 * Finds the words of a text as the cheapest path through a lattice of candidates. The text is
 * decoded once into code points with their character class. `buildLattice` then walks the
 * positions left to right, gathers lexicon and unknown-word candidates where an earlier node ends,
 * and links each to its cheapest predecessor. `tokenize` picks the best node at the text end and
 * follows the `previous` links back. A candidate covers at least one code point, so the nodes
 * ending at a position are complete before the walk gets there. `reset` must run before
 * `buildLattice`, which needs the decoded points and the start node.
 */
#include "TTS/Japanese/JapaneseTokenizer.h"

#include <algorithm>
#include <array>

#include "foundation/Unicode.h"

namespace drovan {
namespace {

struct CodePoint {
  std::int64_t start = 0;  // byte offset
  std::int32_t length = 0;
  char32_t value = 0;
  JapaneseMecabDictionary::CharInfo info;
};

struct Candidate {
  std::int64_t byteLength = 0;
  std::int64_t leftID = 0;
  std::int64_t rightID = 0;
  std::int64_t cost = 0;
  std::int64_t featureOffset = 0;
  bool isUnknown = false;
  std::int64_t endIndex = -1;  // code-point index of the end; -1 inside a code point
};

// Packed to 40 bytes: a long text makes millions. Context ids are u16 and categories 8-bit
// in the files; a feature offset is u32.
struct Node {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t cost = 0;  // best path from the text start through this node
  // Index into `nodes`. It stays -1 in the start node alone, because other nodes are created only
  // where a predecessor exists.
  std::int64_t previous = -1;
  std::uint32_t featureOffset = 0;
  std::uint16_t rightID = 0;
  std::uint8_t charType = 0;
  bool isUnknown = false;
};
static_assert(sizeof(Node) == 40);

// Decodes well-formed UTF-8 into code points with their byte ranges.
void decodeCodePoints(std::string_view bytes, const JapaneseMecabDictionary& dictionary,
                      std::vector<CodePoint>& points) {
  points.clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = std::uint8_t(bytes[i]);
    // The lead byte alone gives the length, which relies on `tokenize` having repaired the text
    // first. For example, E3 81 82 has length 3 and yields 3, then 0xC1, then U+3042 as six bits
    // are added per following byte.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, bytes.size() - i);
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k)
      value = value << 6 | (std::uint8_t(bytes[i + k]) & 0x3F);
    points.push_back({std::int64_t(i), std::int32_t(length), value, dictionary.charInfo(value)});
    i += length;
  }
}

}  // namespace

// The working state of one call. The end map (position → the nodes ending there, in the order
// they were added) is kept per code-point index rather than per byte offset: only code-point
// starts and the text end are ever looked up, so a node ending inside a code point (a key of
// an odd byte length) can never be continued and is left out. Each position's list is threaded
// through `links`, as a node carried over white space belongs to several lists.
struct JapaneseTokenizer::Lattice {
  struct Link {
    std::int64_t node = 0;
    std::int64_t next = -1;
  };

  // Starts over for `text`, keeping the memory of earlier calls.
  void reset(std::string_view text, const JapaneseMecabDictionary& dictionary) {
    decodeCodePoints(text, dictionary, points);
    // One slot more than there are code points: the last one collects the nodes that end at the
    // text end.
    head.assign(points.size() + 1, -1);
    tail.assign(points.size() + 1, -1);
    nodes.clear();
    links.clear();
    // Node 0 is the start of the text, with cost 0 and right context 0. Listing it at position 0
    // gives the first words a predecessor; without it every position would be skipped.
    nodes.push_back(Node{});
    append(0, 0);
  }

  // Counts capacity rather than size, since `clear` empties the vectors but keeps their memory.
  std::size_t capacityBytes() const {
    return points.capacity() * sizeof(CodePoint) + nodes.capacity() * sizeof(Node) +
           (head.capacity() + tail.capacity()) * sizeof(std::int64_t) +
           links.capacity() * sizeof(Link);
  }

  // Adds at the tail so that a list reads back in insertion order, which decides ties between
  // equally cheap predecessors. Links are indexes because `links` may reallocate as it grows.
  void append(std::int64_t position, std::int64_t node) {
    const auto at = std::size_t(position);
    links.push_back({node, -1});
    const std::int64_t link = std::int64_t(links.size()) - 1;
    if (tail[at] < 0) {
      head[at] = link;
    } else {
      links[std::size_t(tail[at])].next = link;
    }
    tail[at] = link;
  }

  void nodesEndingAt(std::int64_t position, std::vector<std::int64_t>& out) const {
    out.clear();
    for (std::int64_t link = head[std::size_t(position)]; link >= 0;
         link = links[std::size_t(link)].next) {
      out.push_back(links[std::size_t(link)].node);
    }
  }

  std::vector<CodePoint> points;
  std::vector<Node> nodes;
  std::vector<std::int64_t> head;
  std::vector<std::int64_t> tail;
  std::vector<Link> links;
};

JapaneseTokenizer::Workspace::Workspace() : lattice_(std::make_unique<Lattice>()) {}
JapaneseTokenizer::Workspace::~Workspace() = default;
JapaneseTokenizer::Workspace::Workspace(Workspace&&) noexcept = default;
JapaneseTokenizer::Workspace& JapaneseTokenizer::Workspace::operator=(Workspace&&) noexcept =
    default;

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {
  // The same category name is looked up at every unknown position: do it once.
  std::vector<std::string> names = dictionary_->categoryNames();
  // Put last so that its index equals the number of category names, the slot `buildLattice` falls
  // back to.
  names.push_back("DEFAULT");
  for (const std::string& name : names) {
    unknownEntries_.push_back(dictionary_->unknown().exactLookup(name));
  }
}

namespace {
// One counter per thread, so concurrent `tokenize` calls don't race on it. It only grows, so a
// measurement is the difference between two readings.
thread_local std::uint64_t scanSteps = 0;
}  // namespace

std::uint64_t JapaneseTokenizer::scanStepsForTesting() { return scanSteps; }

void JapaneseTokenizer::buildLattice(std::string_view bytes, Lattice& lattice) const {
  const JapaneseMecabDictionary& dictionary = *dictionary_;
  const std::vector<CodePoint>& points = lattice.points;
  const auto count = std::int64_t(points.size());
  // Accepts `count` as well and maps it to the text size, so a word that ends with the text needs
  // no special case.
  auto byteStart = [&](std::int64_t index) {
    return index < count ? points[std::size_t(index)].start : std::int64_t(bytes.size());
  };

  // Per category, the last same-category run found: [runStart, runEnd) in code points.
  std::array<std::int64_t, 32> runStart;
  std::array<std::int64_t, 32> runEnd;
  runStart.fill(-1);
  runEnd.fill(-1);
  // Returns the end of the run of code points that carry the category's bit, or `index` itself if
  // this one does not. Membership is tested on the type mask, not on the default category. With
  // ten such characters from index 0, the first call takes ten steps and stores [0, 10); calls at
  // 1 to 9 return 10 at once, as a run ends at the same place seen from anywhere inside it.
  auto sameCategoryRunEnd = [&](std::int64_t index, int category) {
    // The mask has 32 bits, and a larger shift would be undefined.
    if (category > 31) return index;
    const std::uint32_t bit = 1u << category;
    const auto c = std::size_t(category);
    if (runStart[c] <= index && index < runEnd[c]) return runEnd[c];
    std::int64_t end = index;
    while (end < count && (points[std::size_t(end)].info.type & bit) != 0) {
      ++end;
      ++scanSteps;
    }
    if (end > index) {
      runStart[c] = index;
      runEnd[c] = end;
    }
    return end;
  };

  std::vector<std::int64_t> prevs;
  std::vector<JapaneseMecabDictionary::Entry> entries;
  std::vector<Candidate> candidates;
  std::vector<std::int64_t> lengths;  // as end indexes
  for (std::int64_t index = 0; index < count; ++index) {
    const CodePoint& point = points[std::size_t(index)];
    lattice.nodesEndingAt(index, prevs);
    // No node ends here, so a word starting here could not be joined to the text before it.
    if (prevs.empty()) continue;
    if (foundation::isWhitespace(point.value)) {
      // Passes the same nodes on to the next position without changing their `end`, so the space
      // costs nothing and stays out of the surface. Leading space moves the start node along in
      // the same way.
      for (std::int64_t node : prevs) lattice.append(index + 1, node);
      continue;
    }

    candidates.clear();
    entries.clear();
    dictionary.system().appendLookup(bytes, std::size_t(point.start), entries);
    for (const auto& entry : entries) {
      const std::int64_t end = point.start + entry.byteLength;
      std::int64_t endIndex = index;
      // Finds the first code point at or after the end of the key. If its start differs from that
      // end, the key stops inside a code point; the candidate then gets -1 and its node is not
      // linked to any position.
      while (endIndex < count && byteStart(endIndex) < end) {
        ++endIndex;
        ++scanSteps;
      }
      candidates.push_back({entry.byteLength, entry.leftID, entry.rightID, entry.cost,
                            entry.featureOffset, false,
                            byteStart(endIndex) == end ? endIndex : -1});
    }

    const JapaneseMecabDictionary::CharInfo& info = point.info;
    const int category = info.defaultType;
    if (candidates.empty() || info.invoke) {
      lengths.clear();
      // Candidates end at code points: a set of end indexes is a set of byte lengths.
      auto addEnd = [&](std::int64_t endIndex) {
        if (std::find(lengths.begin(), lengths.end(), endIndex) == lengths.end()) {
          lengths.push_back(endIndex);
        }
      };
      // The run is measured only if the class groups or asks for leading characters. With `group`
      // set and `length` 2, a run of five gives the ends index+5, index+1 and index+2; a run of
      // two gives index+2 and index+1, the repeated index+2 being dropped.
      const std::int64_t runEndIndex =
          info.group || info.length > 0 ? sameCategoryRunEnd(index, category) : index;
      if (info.group && runEndIndex > index) addEnd(runEndIndex);
      for (std::int64_t k = 0; k < info.length && index + k < runEndIndex; ++k) {
        addEnd(index + k + 1);
      }
      // Falls back to a single code point so that a character matching neither rule still gets a
      // length to try.
      if (lengths.empty()) addEnd(index + 1);

      const std::size_t names = dictionary.categoryNames().size();
      const auto& unknown =
          unknownEntries_[std::size_t(category) < names ? std::size_t(category) : names];
      for (std::int64_t endIndex : lengths) {
        for (const auto& entry : unknown) {
          candidates.push_back({byteStart(endIndex) - point.start, entry.leftID, entry.rightID,
                                entry.cost, entry.featureOffset, true, endIndex});
        }
      }
    }

    for (const Candidate& candidate : candidates) {
      // The word cost is the same for each predecessor, so the previous path and the connection
      // decide. Paths of 100 and 120 with connections of 50 and 10 and a word cost of 30 total 180
      // and 160, so the second wins. The strict comparison keeps the earlier node on a tie.
      std::int64_t best = -1;
      std::int64_t bestCost = 0;
      for (std::int64_t prev : prevs) {
        const Node& previous = lattice.nodes[std::size_t(prev)];
        const std::int64_t cost = previous.cost + candidate.cost +
                                  dictionary.connectionCost(previous.rightID, candidate.leftID);
        if (best < 0 || cost < bestCost) {
          best = prev;
          bestCost = cost;
        }
      }
      const std::int64_t end = point.start + candidate.byteLength;
      lattice.nodes.push_back(
          {point.start, end, bestCost, best, std::uint32_t(candidate.featureOffset),
           std::uint16_t(candidate.rightID), std::uint8_t(category), candidate.isUnknown});
      if (candidate.endIndex >= 0) {
        lattice.append(candidate.endIndex, std::int64_t(lattice.nodes.size()) - 1);
      }
    }
  }
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
  Workspace workspace;
  return tokenize(text, workspace);
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text,
                                                                 Workspace& workspace) const {
  // The pointer is null in a moved-from workspace and after an earlier call gave its memory back.
  if (!workspace.lattice_) workspace.lattice_ = std::make_unique<Lattice>();
  Lattice& lattice = *workspace.lattice_;
  // A destructor does this so that it also happens on the early returns and on exceptions. The
  // returned words own their strings and don't depend on the lattice. At 40 bytes each, nodes
  // alone pass the limit at about 1.68 million.
  struct GiveBackLargeMemory {
    Workspace& workspace;
    ~GiveBackLargeMemory() {
      if (workspace.lattice_->capacityBytes() > Workspace::kRetainedBytes) {
        workspace.lattice_.reset();
      }
    }
  } giveBack{workspace};

  // Declared at function scope because `text` may view it until the surfaces are cut out. Node
  // offsets then refer to the repaired text.
  std::string repaired;
  if (!foundation::isValidUtf8(text)) {
    repaired = foundation::decodeUtf8Lossy(text);
    text = repaired;
  }
  if (text.empty()) return {};

  lattice.reset(text, *dictionary_);
  buildLattice(text, lattice);

  std::vector<std::int64_t> ends;
  lattice.nodesEndingAt(std::int64_t(lattice.points.size()), ends);
  std::int64_t last = -1;
  std::int64_t lastTotal = 0;
  for (std::int64_t candidate : ends) {
    // The start node gets this far only if the text is all white space, and it is not a word.
    if (candidate == 0) continue;
    const Node& node = lattice.nodes[std::size_t(candidate)];
    // The text end has no node of its own; it is charged as a connection to left context 0.
    const std::int64_t total = node.cost + dictionary_->connectionCost(node.rightID, 0);
    if (last < 0 || total < lastTotal) {
      last = candidate;
      lastTotal = total;
    }
  }
  if (last < 0) return {};

  std::vector<std::int64_t> path;
  // Stops before node 0, so the start node stays out of the path. Indexes are gathered last word
  // first, hence the reverse walk below.
  for (std::int64_t index = last; index >= 1; index = lattice.nodes[std::size_t(index)].previous) {
    path.push_back(index);
  }

  std::vector<Word> words;
  words.reserve(path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Node& node = lattice.nodes[std::size_t(*it)];
    Word word;
    word.surface = foundation::decodeUtf8Lossy(
        text.substr(std::size_t(node.start), std::size_t(node.end - node.start)));
    // An unknown word's feature offset belongs to the unknown lexicon, so looking it up in the
    // system lexicon would return unrelated text.
    if (!node.isUnknown) {
      auto columns = dictionary_->system().feature(node.featureOffset);
      word.pron = std::move(columns[1]);
      word.kana = std::move(columns[2]);
    }
    word.charType = node.charType;
    word.isUnknown = node.isUnknown;
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace drovan
