#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "GrammarFixture.h"
#include "fst/GrammarError.h"
#include "fst/GrammarStore.h"
#include "fst/embedded_grammars.h"
#include "fst/engine/engine.h"

namespace textproc::fst {
namespace {

using testing::FixtureArc;
using testing::FixtureFst;
using testing::FixtureState;
using testing::fst_bytes;
using testing::gzip_member;
using testing::kNotFinal;
using testing::string_map;

std::shared_ptr<const WeightedGrammar> load(const FixtureFst& fst) {
  const auto member = gzip_member("t.fst", fst_bytes(fst));
  auto result = load_grammar(member.data(), member.size());
  EXPECT_TRUE(result.grammar) << result.detail;
  return result.grammar;
}

int b(char c) { return static_cast<unsigned char>(c); }

TEST(GrammarEngineTest, AppliesTheLowestWeightPathForTheWholeText) {
  auto g = load(string_map({{"12", "twelve", 1.0f}, {"12", "one two", 0.5f}, {"1", "one", 0.0f}}));
  EXPECT_EQ(apply_grammar(*g, "12"), "one two");
  EXPECT_EQ(apply_grammar(*g, "1"), "one");
  // A prefix or an extension of an accepted text is not accepted, and nothing partial comes out.
  EXPECT_EQ(apply_grammar(*g, "123"), std::nullopt);
  EXPECT_EQ(apply_grammar(*g, ""), std::nullopt);
  EXPECT_EQ(apply_grammar(*g, "2"), std::nullopt);
}

TEST(GrammarEngineTest, EmptyTextAndEmptyOutputs) {
  // The empty text is accepted only when the grammar maps it, and an empty best output is no
  // result.
  EXPECT_EQ(apply_grammar(*load(string_map({{"", "nothing"}})), ""), "nothing");
  EXPECT_EQ(apply_grammar(*load(string_map({{"abc", ""}})), "abc"), std::nullopt);
  EXPECT_EQ(apply_grammar(*load(string_map({{"abc", "x"}})), std::string_view("ab\0c", 4)),
            std::nullopt);
  // Deleting and inserting through empty labels.
  EXPECT_EQ(apply_grammar(*load(string_map({{"abc", "z"}})), "abc"), "z");
  EXPECT_EQ(apply_grammar(*load(string_map({{"a", "xyz"}})), "a"), "xyz");
  // A grammar with no states accepts nothing.
  FixtureFst empty;
  empty.start = -1;
  EXPECT_EQ(apply_grammar(*load(empty), "a"), std::nullopt);
}

TEST(GrammarEngineTest, OutputCutInsideACharacterEndsWithAReplacementCharacter) {
  auto g = load(string_map({{"a", "x\xC3"}, {"b", "\xC3\xA9\xFF!"}, {"c", "\xE2\x82"}}));
  EXPECT_EQ(apply_grammar(*g, "a"), "x\xEF\xBF\xBD");
  EXPECT_EQ(apply_grammar(*g, "b"), "\xC3\xA9\xEF\xBF\xBD!");
  EXPECT_EQ(apply_grammar(*g, "c"), "\xEF\xBF\xBD");  // one replacement for one cut sequence
}

// Two final states reached with the same total: the lower-numbered one wins, and the
// numbering follows the grammar's arc order.
TEST(GrammarEngineTest, EqualTotalsPreferTheLowestNumberedFinalState) {
  for (bool x_first : {true, false}) {
    FixtureFst fst;
    fst.states.resize(3);
    FixtureArc to_x{b('a'), b('x'), 1.0f, 1}, to_y{b('a'), b('y'), 1.0f, 2};
    fst.states[0].arcs = x_first ? std::vector{to_x, to_y} : std::vector{to_y, to_x};
    fst.states[1].final_weight = 0;
    fst.states[2].final_weight = 0;
    EXPECT_EQ(apply_grammar(*load(fst), "a"), x_first ? "x" : "y");
  }
  // A final weight counts: the same arcs, but the state reached through "x" costs more to end in.
  FixtureFst fst;
  fst.states.resize(3);
  fst.states[0].arcs = {{b('a'), b('x'), 1.0f, 1}, {b('a'), b('y'), 1.0f, 2}};
  fst.states[1].final_weight = 0.25f;
  fst.states[2].final_weight = 0;
  EXPECT_EQ(apply_grammar(*load(fst), "a"), "y");
}

// Two arcs into one state with the same total: the predecessor found first stays. The
// library's epsilon removal hands each state's arcs back in reverse order, so among equal
// totals into one state the grammar's later arc is found first.
TEST(GrammarEngineTest, EqualTotalsKeepThePredecessorFoundFirst) {
  for (bool x_first : {true, false}) {
    FixtureFst fst;
    fst.states.resize(2);
    FixtureArc x{b('a'), b('x'), 0.5f, 1}, y{b('a'), b('y'), 0.5f, 1};
    fst.states[0].arcs = x_first ? std::vector{x, y} : std::vector{y, x};
    fst.states[1].final_weight = 0;
    EXPECT_EQ(apply_grammar(*load(fst), "a"), x_first ? "y" : "x");
  }
  // Diamond: 0 -a:p-> 1 -b:q-> 3 and 0 -a:r-> 2 -b:s-> 3. After the reversal the depth-first
  // search explores state 1 first, so state 2 comes earlier in processing order and "rs"
  // reaches state 3 first.
  FixtureFst fst;
  fst.states.resize(4);
  fst.states[0].arcs = {{b('a'), b('p'), 0, 1}, {b('a'), b('r'), 0, 2}};
  fst.states[1].arcs = {{b('b'), b('q'), 0, 3}};
  fst.states[2].arcs = {{b('b'), b('s'), 0, 3}};
  fst.states[3].final_weight = 0;
  EXPECT_EQ(apply_grammar(*load(fst), "ab"), "rs");
  // A strictly better branch wins whatever the order.
  fst.states[1].arcs[0].weight = -0.5f;
  EXPECT_EQ(apply_grammar(*load(fst), "ab"), "pq");
}

TEST(GrammarEngineTest, ApplyingNeverChangesTheSharedGrammar) {
  auto g = load(string_map({{"one", "1"}, {"two", "2"}}));
  const auto before = g->known_properties();
  EXPECT_EQ(g->stored_properties(), 3u);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ok[t] += apply_grammar(*g, i % 2 ? "one" : "two") == (i % 2 ? "1" : "2");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
  EXPECT_EQ(g->known_properties(), before);
}

// The engine builds the composition itself; it must be the library's machine state for state,
// arc for arc and bit for bit, for fixture grammars and for every grammar the program carries.
TEST(GrammarEngineTest, OwnCompositionMatchesTheLibrarys) {
  FixtureFst loops = string_map({{"ab", "x"}, {"a", "yy"}, {"", "e"}});
  loops.states[0].arcs.insert(loops.states[0].arcs.begin(),
                              FixtureArc{0, b('z'), 0.25f, 0});  // an output loop
  loops.states[1].arcs.insert(loops.states[1].arcs.begin(),
                              FixtureArc{0, 0, 0, 0});  // an empty arc back
  FixtureFst stored = string_map({{"aa", "b"}, {"a", "c"}});
  stored.properties =
      3 | 0x0000000010000000ULL | 0x0000000800000000ULL;  // input-sorted, acyclic known
  FixtureFst duplicates;  // arcs that differ only in weight merge into one
  duplicates.states.resize(2);
  duplicates.states[0].arcs = {
      {b('a'), b('x'), 1.0f, 1}, {b('a'), b('y'), 0.2f, 1}, {b('a'), b('x'), 0.5f, 1}};
  duplicates.states[1].arcs = {{0, 0, 0.1f, 0}};
  duplicates.states[1].final_weight = 0;
  std::vector<std::shared_ptr<const WeightedGrammar>> grammars = {load(loops), load(stored),
                                                                  load(duplicates)};
  for (const auto& e : embedded_grammars())
    grammars.push_back(GrammarStore::builtin().get(e.file_name));
  const std::vector<std::string> texts = {
      "",
      "a",
      "ab",
      "aab",
      "abab",
      "aaa",
      "ba",
      "12",
      "The 3 cats, 25 dogs.",
      "Größe 12 €",
      "東京 2024年",
      "नमस्ते 5",
      " tokens {  name: \"a\"  } ",
      " tokens {  cardinal { integer: \"25\"  }  } ",
      "a b  c",
      "On 12/25/2024 at 3:30 pm I paid $5.50 for 2.5 kg, the 3rd time.",
      "Am 3. Mai 2024 um 14:30 Uhr kostete es 12,50 €.",
      "El 1º de mayo, 1.000 personas.",
      "Le 21 juin à 18h, 3,5 km.",
      "२५ रुपये, 1,50,000 लोग",
      "2024年5月3日に25人が来た。"};
  int accepted = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const auto& text : texts) {
      const auto own = describe_composition(*grammars[i], text, false);
      EXPECT_EQ(own, describe_composition(*grammars[i], text, true))
          << "grammar " << i << " text " << text;
      accepted += own != "empty";
    }
  }
  // The comparison means something only on machines that are not empty.
  EXPECT_GT(accepted, 40);
}

struct BadGrammar {
  const char* name;
  std::vector<unsigned char> member;
  GrammarLoadFailure failure;
};

std::vector<unsigned char> member_of(const FixtureFst& fst) {
  return gzip_member("t.fst", fst_bytes(fst));
}

std::vector<BadGrammar> bad_grammars() {
  const FixtureFst good = string_map({{"ab", "xy"}});
  const std::string good_bytes = fst_bytes(good);
  std::vector<BadGrammar> cases;
  auto add_fst = [&](const char* name, FixtureFst fst) {
    cases.push_back({name, member_of(fst), GrammarLoadFailure::openfst});
  };
  auto add_bytes = [&](const char* name, const std::string& bytes) {
    cases.push_back({name, gzip_member("t.fst", bytes), GrammarLoadFailure::openfst});
  };

  auto member = gzip_member("t.fst", good_bytes);
  cases.push_back({"empty member", {}, GrammarLoadFailure::gzip});
  cases.push_back({"not gzip", {'h', 'e', 'l', 'l', 'o'}, GrammarLoadFailure::gzip});
  cases.push_back(
      {"truncated member", {member.begin(), member.end() - 5}, GrammarLoadFailure::gzip});
  auto bad_crc = member;
  bad_crc.at(bad_crc.size() - 6) ^= 0x55;
  cases.push_back({"wrong checksum", bad_crc, GrammarLoadFailure::gzip});
  auto trailing = member;
  trailing.push_back(0);
  cases.push_back({"data after the member", trailing, GrammarLoadFailure::gzip});

  add_bytes("bad magic", "\x01\x02\x03\x04" + good_bytes.substr(4));
  add_bytes("constant layout", fst_bytes(good, "const"));
  add_bytes("log arcs", fst_bytes(good, "vector", "log"));
  add_bytes("version 1", fst_bytes(good, "vector", "standard", 1));
  add_bytes("truncated states", good_bytes.substr(0, good_bytes.size() - 3));
  add_bytes("trailing bytes", good_bytes + "xyz");
  add_bytes("header only", good_bytes.substr(0, 20));

  FixtureFst f = good;
  f.states[1].arcs[0].next = static_cast<int32_t>(f.states.size());
  add_fst("arc target past the state count", f);
  f = good;
  f.states[1].arcs[0].next = -1;
  add_fst("negative arc target", f);
  f = good;
  f.states[0].arcs[0].olabel = 256;
  add_fst("label past a byte", f);
  f = good;
  f.states[0].arcs[0].ilabel = -3;
  add_fst("negative label", f);
  f = good;
  f.start = 7;
  add_fst("start past the state count", f);
  f = good;
  f.states[0].arcs = {{b('b'), b('x'), 0, 1}, {b('a'), b('x'), 0, 1}};
  add_fst("arcs not sorted by input label", f);
  f = good;
  f.states[0].arcs[0].weight = std::numeric_limits<float>::quiet_NaN();
  add_fst("weight not a number", f);

  // A state count far beyond what the bytes can hold must fail before anything is allocated.
  std::string huge = good_bytes;
  const int64_t many = int64_t{1} << 40;
  std::memcpy(&huge[4 + 4 + 6 + 4 + 8 + 4 + 4 + 8 + 8], &many, sizeof many);
  add_bytes("state count beyond the data", huge);
  return cases;
}

TEST(GrammarEngineTest, BadStoredGrammarsAreErrorsNotCrashes) {
  for (const auto& c : bad_grammars()) {
    auto result = load_grammar(c.member.empty() ? nullptr : c.member.data(), c.member.size());
    EXPECT_FALSE(result.grammar) << c.name;
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_FALSE(result.detail.empty()) << c.name;
  }
}

TEST(GrammarEngineTest, StoreLoadsEachGrammarOnceAndRemembersFailures) {
  const auto good = gzip_member("good.fst", fst_bytes(string_map({{"a", "b"}})));
  auto broken = good;
  broken[broken.size() / 2] ^= 0xFF;
  FixtureFst past = string_map({{"a", "b"}});
  past.states[0].arcs[0].next = 99;
  const auto bad_target = member_of(past);
  GrammarStore store({{"good.fst", good}, {"broken.fst", broken}, {"target.fst", bad_target}});

  EXPECT_TRUE(store.carries("good.fst"));
  EXPECT_FALSE(store.carries("missing.fst"));
  EXPECT_EQ(store.get("missing.fst"), nullptr);
  EXPECT_EQ(store.loads(), 0u);

  std::vector<std::thread> threads;
  std::vector<const WeightedGrammar*> seen(8, nullptr);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = store.get("good.fst").get(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.loads(), 1u);
  for (auto* g : seen) EXPECT_EQ(g, seen[0]);

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      store.get("broken.fst");
      ADD_FAILURE() << "corrupt member loaded";
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.errorCase(), GrammarError::Case::invalidGzip);
      EXPECT_EQ(e.description(), "bundled grammar is valid gzip");
      EXPECT_EQ(e.grammar(), "broken.fst");
    }
    try {
      store.get("target.fst");
      ADD_FAILURE() << "arc target past the state count loaded";
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.errorCase(), GrammarError::Case::invalidOpenFst);
      EXPECT_EQ(e.description(), "bundled grammar is valid OpenFST binary");
      EXPECT_EQ(e.detail(), "arc target out of range");
    }
  }
  EXPECT_EQ(store.loads(), 3u);
}

}  // namespace
}  // namespace textproc::fst
