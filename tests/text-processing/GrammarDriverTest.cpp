#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GrammarFixture.h"
#include "fst/GrammarStore.h"
#include "fst/driver.h"
#include "fst/mod.h"
#include "nemo_text_processing.h"

namespace textproc::fst {
namespace {

using testing::Mapping;

TaggedField text(std::string key, std::string value) {
  return {std::move(key), Val::Text(std::move(value))};
}
TaggedField group(std::string key, std::vector<TaggedField> fields) {
  return {std::move(key), Val::Fields(std::move(fields))};
}
TaggedField keep_order() { return {"preserve_order", Val::PreserveOrder()}; }

TEST(GrammarDriverTest, ParseTaggedReadsTheClassifierForm) {
  struct Case {
    const char* input;
    std::vector<TaggedField> expected;
  };
  const std::vector<Case> cases = {
      {R"(tokens { cardinal { integer: "23" } })",
       {group("tokens", {group("cardinal", {text("integer", "23")})})}},
      {R"(tokens { name: "a" } tokens { name: "b" })",
       {group("tokens", {text("name", "a")}), group("tokens", {text("name", "b")})}},
      {R"(tokens { money { integer: "5" currency: "$" preserve_order: true } })",
       {group("tokens",
              {group("money", {text("integer", "5"), text("currency", "$"), keep_order()})})}},
      // A quote not followed by a space stays in the value; the end of the text ends a value.
      {R"(tokens { name: "5"x" } )", {group("tokens", {text("name", "5\"x")})}},
      {R"(name: "open)", {text("name", "open")}},
      {R"(name: bare" x: "y")", {text("name", "bare"), text("x", "y")}},
      // Any Unicode white space separates; a key without ":" or "{" opens a group in place.
      {"tokens\u3000{\u00A0name:\t\"x\" }", {group("tokens", {text("name", "x")})}},
      {R"(tokens name: "x" })", {group("tokens", {text("name", "x")})}},
      {"preserve_order:true tokens {}", {keep_order(), group("tokens", {})}},
      // Unreadable rests are ignored.
      {R"(} tokens { name: "x" })", {}},
      {R"(tokens { name: "x" } ? more: "y")", {group("tokens", {text("name", "x")})}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tagged(c.input), c.expected) << c.input;

  // Deep or endless nesting ends without exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a { ";
  EXPECT_FALSE(parse_tagged(deep).empty());
  EXPECT_FALSE(parse_tagged(std::string(200000, 'a') + " b c d").empty());
}

TEST(GrammarDriverTest, PermutationsComeInLexicographicOrderOfPositions) {
  const std::vector<TaggedField> abc = {text("a", "1"), text("b", "2"), text("c", "3")};
  std::vector<std::string> orders;
  for (const auto& order : permute_fields(abc)) {
    std::string keys;
    for (const auto& f : order) keys += f.key;
    orders.push_back(keys);
  }
  EXPECT_EQ(orders, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));
  EXPECT_EQ(permute_fields({text("a", "1")}).size(), 1u);
  EXPECT_EQ(permute_fields({}).size(), 1u);
}

TEST(GrammarDriverTest, CandidatesAreSerializedExactlyAndInOrder) {
  EXPECT_EQ(serialize_candidates({group("tokens", {group("cardinal", {text("integer", "23")})})}),
            std::vector<std::string>{" tokens {  cardinal { integer: \"23\"  }  } "});

  const auto money =
      group("tokens", {group("money", {text("integer", "5"), text("currency", "$")})});
  EXPECT_EQ(serialize_candidates({money}),
            (std::vector<std::string>{" tokens {  money { integer: \"5\" currency: \"$\"  }  } ",
                                      " tokens {  money { currency: \"$\" integer: \"5\"  }  } "}));
  const auto kept = group("m", {text("b", "2"), keep_order(), text("a", "1")});
  EXPECT_EQ(serialize_candidates({kept}),
            std::vector<std::string>{" m { b: \"2\" preserve_order: true a: \"1\"  } "});

  // Two groups side by side: the first group's choices vary slowest, and orders of the outer
  // list come before everything else.
  const std::vector<TaggedField> nested = {group("x", {text("p", "1"), text("q", "2")}),
                                           group("y", {text("r", "3"), text("s", "4")})};
  const auto all = serialize_candidates(nested);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], R"( x { p: "1" q: "2"  }  y { r: "3" s: "4"  } )");
  EXPECT_EQ(all[1], R"( x { p: "1" q: "2"  }  y { s: "4" r: "3"  } )");
  EXPECT_EQ(all[2], R"( x { q: "2" p: "1"  }  y { r: "3" s: "4"  } )");
  EXPECT_EQ(all[4], R"( y { r: "3" s: "4"  }  x { p: "1" q: "2"  } )");

  // One at a time gives the same list, and stops at the first accepted candidate.
  std::vector<std::string> seen;
  EXPECT_TRUE(for_each_candidate(nested, [&](const std::string& c) {
    seen.push_back(c);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + 3));

  // Many fields: trying candidates lazily does not build the n! list first.
  std::vector<TaggedField> many;
  for (int i = 0; i < 12; ++i) many.push_back(text("k" + std::to_string(i), "v"));
  int tried = 0;
  EXPECT_TRUE(for_each_candidate({group("tokens", many)},
                                 [&](const std::string&) { return ++tried == 10; }));
}

TEST(GrammarDriverTest, PunctuationSpacingFollowsTheReference) {
  struct Case {
    const char* reference;
    const char* output;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Hi , there", "Hi, there", "Hi , there"},  // the input's space before a mark returns
      {"Hi, there", "Hi , there", "Hi, there"},   // a space the input lacks goes
      {"a-b", "a - b", "a-b"},                    // both sides
      {"(x) y", "( x ) y", "(x) y"},
      {"1.5 and 2", "one point five and two", "one point five and two"},  // no mark left to pair
      {"a, b, c", "a, b, c", "a, b, c"},
      // Unequal counts: only marks whose neighbour matches on one side are paired.
      {"x , y", "x, y, z", "x , y, z"},
      {"é , ü", "é, ü", "é , ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore_punctuation_spacing(c.reference, c.output), c.expected)
        << c.reference << " | " << c.output;
  }
}

// A grammar store over fixture grammars (the members must outlive the store).
struct FixtureStore {
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> members;
  std::unique_ptr<GrammarStore> store;

  explicit FixtureStore(const std::map<std::string, std::vector<Mapping>>& grammars) {
    std::vector<GrammarMember> list;
    names.reserve(grammars.size());
    members.reserve(grammars.size());
    for (const auto& [name, pairs] : grammars) {
      names.push_back(name);
      members.push_back(testing::gzip_member(name, testing::fst_bytes(testing::string_map(pairs))));
      list.push_back({names.back(), members.back()});
    }
    store = std::make_unique<GrammarStore>(std::move(list));
  }
  std::shared_ptr<const WeightedGrammar> get(const char* name) const { return store->get(name); }
};

// The verbalizer inputs the driver writes for a one-text-field token and for a group token.
std::string name_token(const std::string& value) { return " tokens { name: \"" + value + "\"  } "; }
std::string group_token(const std::string& group, const std::string& fields) {
  return " tokens {  " + group + " { " + fields + "  }  } ";
}

const std::vector<Mapping> kVerbalizer = {
    {name_token("Hi"), "Hi"},
    {name_token(","), ","},
    {name_token("!"), "!"},
    {name_token("dogs"), "dogs"},
    {name_token("\""), "\""},
    {name_token("hi"), "hi"},
    {group_token("cardinal", "integer: \"23\""), "twenty  three "},
    {group_token("money", "integer: \"5\" currency: \"$\""), "five dollars"},
};

// The classifier's and the post-processor's fixtures for the driver tests.
const std::vector<Mapping> kClassifier = {
    {"Hi , 23 dogs!",
     R"(tokens { name: "Hi" } tokens { name: "," } tokens { cardinal { integer: "23" } } tokens { name: "dogs" } tokens { name: "!" })"},
    {"$5 dogs", R"(tokens { money { currency: "$" integer: "5" } } tokens { name: "dogs" })"},
    {"$5 Hi",
     R"(tokens { money { currency: "$" integer: "5" preserve_order: true } } tokens { name: "Hi" })"},
    {"``hi", R"(tokens { name: """ } tokens { name: "hi" })"},
    {"Hi hi", R"(tokens { name: "Hi" } tokens { unknown: "x" } tokens { name: "hi" })"}};
const std::vector<Mapping> kPostProcessor = {{"Hi hi", "HI HI"}};

TEST(GrammarDriverTest, NormalizesThroughClassifierVerbalizerAndPostProcessor) {
  FixtureStore fx({
      {"classify", kClassifier},
      {"verbalize", kVerbalizer},
      {"post", kPostProcessor},
  });
  const auto c = fx.get("classify"), v = fx.get("verbalize"), p = fx.get("post");

  // Doubled spaces collapse, the space before "!" goes and the input's space before "," returns.
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "Hi , 23 dogs!", " "),
            "Hi , twenty three dogs!");
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "$5 dogs", ""), "five dollarsdogs");
  // The verbalizer only knows the other order of the money fields...
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "$5 dogs", " "), "five dollars dogs");
  // ...which a preserve_order marker forbids, so that token is dropped.
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "$5 Hi", " "), "Hi");
  // A token no candidate verbalizes is dropped; the post-processor rewrites the sentence.
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "Hi hi", " "), "Hi hi");
  EXPECT_EQ(normalize_with_grammars(*c, *v, p.get(), "Hi hi", " "), "HI HI");
  EXPECT_EQ(normalize_with_grammars(*c, *v, p.get(), "$5 dogs", " "), "five dollars dogs");
  // Double back-quotes in the input count as a straight quote for the spacing pass.
  EXPECT_EQ(normalize_with_grammars(*c, *v, nullptr, "``hi", " "), "\"hi");
  // Text the classifier rejects comes back byte for byte.
  for (const char* rejected : {"  unknown text  ", "", "Hi , 23 dogs"}) {
    EXPECT_EQ(normalize_with_grammars(*c, *v, p.get(), rejected, " "), rejected);
  }
}

// The spoken text with what the verbalized tokens wrote between brackets.
std::string shown(const SpokenText& spoken) {
  if (spoken.verbalized.size() != spoken.text.size()) return "(no flags) " + spoken.text;
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < spoken.text.size(); ++i) {
    if (spoken.verbalized[i] != inside) out += inside ? "]" : "[";
    inside = spoken.verbalized[i];
    out += spoken.text[i];
  }
  return inside ? out + "]" : out;
}

// Each byte of the spoken text is flagged by the token that wrote it: a class the verbalizer
// read (true) or a name token passing the text through (false), wherever the spacing passes
// move it; the text is the plain driver's, byte for byte.
TEST(GrammarDriverTest, TheSpokenTextSaysWhichTokensWroteIt) {
  FixtureStore fx({
      {"classify", kClassifier},
      {"verbalize", kVerbalizer},
      {"post", kPostProcessor},
  });
  const auto c = fx.get("classify"), v = fx.get("verbalize"), p = fx.get("post");
  struct Case {
    const char* text;
    const char* separator;
    const WeightedGrammar* post;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // The verbalizer's doubled space collapses into its own, the separator after it goes, and
      // the space the input has before "," comes back as the name token's.
      {"Hi , 23 dogs!", " ", nullptr, "Hi , [twenty three ]dogs!"},
      {"$5 dogs", "", nullptr, "[five dollars]dogs"},
      {"$5 dogs", " ", p.get(), "[five dollars] dogs"},  // the post-processor left it alone
      {"``hi", " ", nullptr, "\"hi"},
      {"Hi hi", " ", nullptr, "Hi hi"},
      // Rewritten by the post-processor: nothing is known of its bytes.
      {"Hi hi", " ", p.get(), "(no flags) HI HI"},
      // Rejected: the text as it came, passed through.
      {"  unknown text  ", " ", nullptr, "  unknown text  "},
      {"", " ", nullptr, ""},
  };
  for (const auto& k : cases) {
    const SpokenText spoken = normalize_with_grammars_marked(*c, *v, k.post, k.text, k.separator);
    EXPECT_EQ(spoken.text, normalize_with_grammars(*c, *v, k.post, k.text, k.separator)) << k.text;
    EXPECT_EQ(shown(spoken), k.expected) << k.text;
  }
}

TEST(GrammarDriverTest, HindiJapaneseAndChineseFrontEnds) {
  const std::string two =
      R"(tokens { cardinal { integer: "1" } } tokens { cardinal { integer: "2" } })";
  auto digits = [](const char* one, const char* two) {
    return std::vector<Mapping>{{group_token("cardinal", "integer: \"1\""), one},
                                {group_token("cardinal", "integer: \"2\""), two}};
  };
  FixtureStore fx({
      {"hi_classify.fst", {{"12", two}}},
      {"hi_verbalize.fst", digits("एक", "दो")},
      {"hi_postprocess.fst", {{"एक दो", "एक-दो"}}},
      {"ja_classify.fst", {{"12", two}}},
      {"ja_verbalize.fst", digits("いち", "に")},
      {"ja_postprocess.fst", {{"いちに", "never used"}}},
      {"zh_classify.fst", {{"12", two}}},
      {"zh_verbalize.fst", digits("一", "二")},
      {"en_classify.fst", {{"12", two}}},
      {"en_verbalize.fst", digits("one", "two")},
  });
  EXPECT_EQ(normalize(*fx.store, Language::hi, "12"), "एक-दो");
  EXPECT_EQ(normalize(*fx.store, Language::ja, "12"), "いちに");
  EXPECT_EQ(normalize(*fx.store, Language::zh, "12"), "一二");
  EXPECT_EQ(normalize(*fx.store, Language::zh, " 3 "), " 3 ");
  // The same through the marked entry: both tokens are numbers; the Hindi post-processor
  // rewrote its sentence, so nothing is known of its bytes.
  const std::string japanese = "いちに";
  EXPECT_EQ(normalize_marked(*fx.store, Language::ja, "12"),
            (SpokenText{japanese, std::vector<bool>(japanese.size(), true)}));
  EXPECT_EQ(normalize_marked(*fx.store, Language::zh, " 3 "),
            (SpokenText{" 3 ", std::vector<bool>(3, false)}));
  EXPECT_EQ(normalize_marked(*fx.store, Language::hi, "12"), (SpokenText{"एक-दो", {}}));
  EXPECT_EQ(normalize_marked(*fx.store, Language::de, "12"), std::nullopt);
  // English needs its post-processor too; German has nothing here.
  EXPECT_EQ(normalize(*fx.store, Language::en, "12"), std::nullopt);
  EXPECT_EQ(normalize(*fx.store, Language::de, "12"), std::nullopt);
  // The first call of a language loaded all of its grammars, nothing else.
  EXPECT_EQ(fx.store->loads(), 7u);
}

// Every language whose grammars the program carries, from several threads at once through the
// C interface: each call gives the same text as a single call, and nothing is lost.
TEST(GrammarDriverTest, ExportedFunctionFromSeveralThreads) {
  const std::vector<const char*> codes = {"en", "de", "es", "fr", "hi", "ja", "zh"};
  const std::vector<const char*> inputs = {"I have 2 cats, and 3 dogs.",
                                           "",
                                           "  spaced  out  ",
                                           "Größe 12 , ok?",
                                           "東京 2024年",
                                           "नमस्ते 5"};
  auto call = [](const char* input, const char* code) {
    char* out = nemo_tn_fst(input, code);
    std::optional<std::string> s;
    if (out != nullptr) s = out;
    nemo_free_string(out);
    return s;
  };
  std::vector<std::optional<std::string>> expected;
  for (const char* code : codes)
    for (const char* input : inputs) {
      expected.push_back(call(input, code));
      EXPECT_EQ(expected.back().has_value(), grammars_available(*language_from_code(code))) << code;
    }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        std::size_t k = 0;
        for (const char* code : codes)
          for (const char* input : inputs) mismatches[t] += call(input, code) != expected[k++];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace textproc::fst
