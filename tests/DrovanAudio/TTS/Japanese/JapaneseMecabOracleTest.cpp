// Checks against real MeCab data. scripts/deps/78-g2p-oracles.sh lays it out in .deps/oracles
// (tests/support/mecab/prepare-mecab-check.sh does the same in a scratch folder and prints the
// variables); without it every test skips, and fails under CI. The variables, when set, win:
//   DROVAN_MECAB_PROGRAM     the mecab program, run with -r, -d and -Owakati
//   DROVAN_MECAB_RC          a mecabrc for it
//   DROVAN_MECAB_NAIST       a compiled UTF-8 dictionary folder (open-jtalk's naist-jdic, with
//                            a dicrc): the reader and the surfaces of the lattice
//   DROVAN_MECAB_IPADIC      ipadic compiled with features "part of speech,pronunciation,
//                            reading", plus "ja_words.txt": whole phoneme strings
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "TTS/Text/NemoTextNormalizer.h"
#include "ci/SkipOrFail.h"
#include "foundation/Unicode.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

// The variable's value, or else the path under the oracle folder when it exists.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return std::string(value);
  const std::string base = std::string(DROVAN_ORACLE_DATA_DIR) + "/mecab/";
  const std::string_view variable(name);
  const std::string fallback = variable == "DROVAN_MECAB_PROGRAM" ? base + "mecab"
                               : variable == "DROVAN_MECAB_RC"    ? base + "mecabrc"
                               : variable == "DROVAN_MECAB_NAIST" ? base + "naist"
                                                                  : base + "ipadic";
  if (!std::filesystem::exists(fallback)) return std::nullopt;
  return fallback;
}

// Sentences without unusual spaces, without same-category runs longer than 24 characters and
// without known ties, where MeCab's surfaces are the lattice's.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> texts = {
      "東京都に行く。",
      "私はコーヒーを飲みます、テレビを見た。",
      "今日は良い天気ですね。",
      "吾輩は猫である。名前はまだ無い。",
      "どこで生れたかとんと見当がつかぬ。",
      "明日の会議は午後三時から始まります。",
      "彼女は図書館で本を借りてきた。",
      "新しいパソコンを買いたいと思っています。",
      "この川の水はとても冷たい。",
      "日本語の文章を単語に分けるのは難しい。",
      "電車が遅れたので、学校に遅刻しました。",
      "「こんにちは」と彼は言った。",
      "インターネットで調べてみてください。",
      "東京タワーからの眺めは素晴らしかった。",
      "子供たちが公園で元気に遊んでいる。",
      "ABCとXYZは英字です。",
      "きょうはいいてんきですね",
      "カタカナだけのブンショウ",
  };
  return texts;
}

TEST(JapaneseMecabOracleTest, LatticeSurfacesMatchMecab) {
  const auto program = environment("DROVAN_MECAB_PROGRAM");
  const auto rc = environment("DROVAN_MECAB_RC");
  const auto folder = environment("DROVAN_MECAB_NAIST");
  if (!program || !rc || !folder) SKIP_OR_FAIL_UNDER_CI() << "no MeCab data (DROVAN_MECAB_*)";

  const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(*folder));
  for (const std::string& text : sentences()) {
    const auto result =
        testsupport::run({*program, "-r", *rc, "-d", *folder, "-Owakati"}, text + "\n");
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> expected;
    std::istringstream words(result.out);
    for (std::string word; words >> word;) expected.push_back(word);
    std::vector<std::string> surfaces;
    for (const auto& word : tokenizer.tokenize(text)) surfaces.push_back(word.surface);
    EXPECT_EQ(surfaces, expected) << text;
  }
}

TEST(JapaneseMecabOracleTest, PhonemesOverIpadic) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) SKIP_OR_FAIL_UNDER_CI() << "no ipadic data (DROVAN_MECAB_IPADIC)";
  JapaneseG2P g2p(*folder);
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"東京都に行く。", "toːkʲoːto ɲi ikɯ."},
      {"私は学校に行きます。", "βataɕi βa ɡaʔkoː ɲi ikʲi masɨ."},
      {"コーヒーを飲みました。", "koːçiː o nomʲi maɕi ta."},
  };
  for (const Case& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

// n written in kanji numerals, as the text normalizer writes it (n < 10 000).
std::string kanji(int n) {
  static const char* digits[] = {"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  std::string out;
  const std::pair<int, const char*> units[] = {{1000, "千"}, {100, "百"}, {10, "十"}};
  for (const auto& [value, unit] : units) {
    const int d = n / value % 10;
    if (d > 1) out += digits[d];
    if (d > 0) out += unit;
  }
  return out + digits[n % 10];
}

// Kanji numbers whose sounds change (三百 さんびゃく, 八千 はっせん) in ordinary sentences give
// the phonemes of the reading written in katakana as the dictionary writes pronunciations (long
// vowels with ー).
TEST(JapaneseMecabOracleTest, NumberSoundChangesOverIpadic) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) SKIP_OR_FAIL_UNDER_CI() << "no ipadic data (DROVAN_MECAB_IPADIC)";
  JapaneseG2P g2p(*folder);
  struct Case {
    int n;
    const char* reading;
  };
  const Case cases[] = {
      {300, "サンビャク"}, {800, "ハッピャク"}, {600, "ロッピャク"},
      {3000, "サンゼン"},  {8000, "ハッセン"},  {8859, "ハッセンハッピャクゴジューキュー"},
  };
  const char* frames[] = {"ここに%sあります。", "全部で%sです。", "昨日は%sでした。"};
  int sentences = 0, agreeing = 0;
  for (const Case& c : cases) {
    for (const char* frame : frames) {
      auto sentence = [&](const std::string& number) {
        std::string out = frame;
        out.replace(out.find("%s"), 2, number);
        return out;
      };
      const std::string reference = g2p.phonemize(sentence(std::string(" ") + c.reading + " "));
      const std::string fromKanji = g2p.phonemize(sentence(kanji(c.n)));
      EXPECT_EQ(fromKanji, reference) << sentence(kanji(c.n));
      agreeing += fromKanji == reference;
      ++sentences;
    }
  }
  std::printf("Japanese number sound changes: %d of %d sentences agree\n", agreeing, sentences);
}

// Lines of Debian's Japanese manual and help pages as the text normalizer leaves them (digits
// written in kanji numerals), over the real dictionary: the counters' forms and the sound changes
// of a number (三千 さんぜん, 八千 はっせん) are read, with long vowels as the dictionary writes
// them, while a long number stays whole, and a word the dictionary holds across or on a number
// and its counter (四つん這い, 時間, 二分, 百分率) and the words around a number keep the
// dictionary's reading.
TEST(JapaneseMecabOracleTest, ManualPageNumbersOverIpadic) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) SKIP_OR_FAIL_UNDER_CI() << "no ipadic data (DROVAN_MECAB_IPADIC)";
  JapaneseG2P g2p(*folder);
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      // Read with the number's sound changes; before a counter the dictionary reads (一杯, 四時,
      // 三日, 十四時五十分) a number keeps the dictionary's reading.
      {"値は百四万八千五百七十五までです。", "ne βa çakɯjommaɴhaʔseŋɡoçakɯnanaʥɨːɡo made desɨ."},
      {"プロセステーブルが一杯である。", "pɯɾosesɨ teːbɯɾɯ ɡa iʨi hai de aɾɯ."},
      {"現在の時刻を 四時 とします。", "ɡeɴʣai no ʥikokɯ o joɴ ʥi to ɕi masɨ."},
      {"デフォルトは 三千。", "deɸoɾɯto βa saɴʣeɴ."},
      {"コンパイラは i三百八十六 で実行できないような",
       "kompaiɾa βa i sambʲakɯhaʨiʥɨːɾokɯ de ʥiʔkoː dekʲi nai joː na"},
      {"三日より新しいファイル", "saɴ ɲiʨi joɾʲi ataɾaɕii ɸaiɾɯ"},
      {"八千円です。", "haʔseɴ eɴ desɨ."},
      {"mktemp 一時ファイルや一時ディレクトリを作成する",
       "mktemp iʨi ʥi ɸaiɾɯ ja iʨiʥi dʲiɾekɯtoɾʲi o sakɯsei sɨɾɯ"},
      {"一日二十四時間動き続ける", "iʨi ɲiʨi ɲi ʥɨː joɴ ʥikaɴ ɯɡokʲi ʦɨzɨkeɾɯ"},
      {"ローカル時間の次の金曜日午前九時を",
       "ɾoːkaɾɯ ʥikaɴ no ʦɨɡʲi no kʲiɴjoːbʲi ɡoʣeɴ kʲɨː ʥi o"},
      {"十四時五十分", "ʥɨː joɴ ʥi ɡo ʥɨː ɸɯɴ"},
      // Help pages: a date, counted words.
      {"GIMP は千九百九十八年六月五日に公開されました。",
       "GIMP βa seɴ kʲɨː çakɯ kʲɨː ʥɨː haʨi neɴ ɾokɯɡaʦɨ iʦɨka ɲi koːkai sa ɾe maɕi ta."},
      {"画面一杯の全体像", "ɡameɴ iʨi hai no ʣentai ʣoː"},
      {"一本だけの棒グラフ", "iʨi hoɴ dake no boːɡɯɾaɸɯ"},
      {"値は八千八百五十九です。", "ne βa haʔseɴhaʔpʲakɯɡoʥɨːkʲɨː desɨ."},
      // Game dialogue and help pages: a range of numbers before 日 is a count of days
      // (にさんにち, いちににち); the words beside a number are taken as beside a number (年 頃
      // after a year, 日 after 三百六十);
      // 何 before a unit is part of the number; 分 before 率 or 位 counts parts of a whole; a word
      // the dictionary holds from a number past its counter is read whole (四六時中).
      {"川を渡れるのは二、三日しかなく、最も近くの橋でも遥か上流じゃ。",
       "kaβa o βataɾeɾɯ no βa ɲi, saɲɲiʨi ɕika nakɯ, moʔtomo ʨikakɯ no haɕi demo haɾɯka "
       "ʥoːɾʲɨː ʥa."},
      {"一、二日あれば、笏を打ち直して完全な形にできるぞ。",
       "iʨi, ɲiɲiʨi aɾe ba, ɕakɯ o ɯʨinaoɕi te kaɴʣeɴ na kataʨi ɲi dekʲiɾɯ ʣo."},
      {"皆はここから行軍距離わずか二，三日程度の位置よ。",
       "mʲina βa koko kaɾa koːɡɯɴ kʲoɾʲi βazɨka ɲi, saɲɲiʨi teido no iʨi jo."},
      {"二三日休む。", "ɲi saɲɲiʨi jasɨmɯ."},
      {"三四日かかる。", "saɴ joʔka kakaɾɯ."},
      {"一年は 三百六十 日です。", "iʨi neɴ βa sambʲakɯɾokɯʥɨː ɲiʨi desɨ."},
      {"ヒッタイト王国は紀元前千六百八十年頃から紀元前千百八十年頃まで存続しました。",
       "çiʔtaito oːkokɯ βa kʲiɡeɴʣeɴ senɾoʔpʲakɯhaʨiʥɨː neɴ ɡoɾo kaɾa kʲiɡeɴʣeɴ seɴ çakɯ haʨi "
       "ʥɨː neɴ ɡoɾo made soɴʣokɯ ɕi maɕi ta."},
      {"ほとんどのエルフは二百五十から三百歳の間のどこかで、",
       "hotondo no eɾɯɸɯ βa ɲi çakɯ ɡo ʥɨː kaɾa sambʲakɯ sai no ma no doko ka de,"},
      {"おそらくは、何百人もの軍隊を送って探したところで見つけることは出来ないでしょう。",
       "osoɾakɯβa, nambʲakɯ ɲiɴ mo no ɡɯntai o okɯʔte saɡaɕi ta tokoɾo de mʲiʦɨkeɾɯ koto βa dekʲi "
       "nai deɕo ɯ."},
      {"ここには、何千人もの勇敢な兵士たちの幽霊が浮かんでいる。",
       "koko ɲi βa, naɴʣeɴ ɲiɴ mo no jɯːkaɴ na heiɕi taʨi no jɯːɾei ɡa ɯkaɴ de iɾɯ."},
      {"値は千分率で表した比率です。", "ne βa sembɯɴ ɾʲiʦɨ de aɾaβaɕi ta çiɾʲiʦɨ desɨ."},
      {"第一四分位数を返します。", "dai iʨi ɕibɯɴ i sɨː o kaeɕi masɨ."},
      {"彼は四六時中働く。", "kaɾe βa ɕiɾokɯʥiʨɨː hataɾakɯ."},
      // What stays as the words read it: a span (一から三日) read end by end, a range before 目,
      // after a month or ending on a day of its own, kanji digits of a date, a counter apart
      // that is a noun before の, and longer words the segmenter did not take (四分一, 一時に,
      // 一日市).
      {"来月の一から三日は臨時休業とさせていただきます。",
       "ɾaiɡeʦɨ no iʨi kaɾa saɴ ɲiʨi βa ɾʲiɲʥi kʲɨːɡʲoː to sa se te itadakʲi masɨ."},
      {"一、二日目は晴れたが、三日目は大雨だった。",
       "iʨi, ɲi ɲiʨi me βa haɾe ta ɡa, saɴ ɲiʨi me βa oːame daʔta."},
      {"イベントは十二月の一、二日に開催されます。",
       "ibento βa ʥɨːɲiɡaʦɨ no iʨi, ɲi ɲiʨi ɲi kaisai sa ɾe masɨ."},
      {"完成まで九、十日はかかるだろう。", "kaɴsei made kʲɨː, ʥɨː ɲiʨi βa kakaɾɯ daɾo ɯ."},
      {"エリア 三 月の神殿へ向かえ。", "eɾʲia saɴ ʦɨkʲi no ɕindeɴ e mɯkae."},
      {"彼のタイムは四分一秒だった。", "kaɾe no taimɯ βa joɴ ɸɯɴ iʨi bʲoː daʔta."},
      {"毎日午後一時に薬を飲む。", "maiɲiʨi ɡoɡo iʨi ʥi ɲi kɯsɨɾʲi o nomɯ."},
      {"朝から一日市場を見て回った。", "asa kaɾa iʨi ɲiʨi ɕiʥoː o mʲi te maβaʔta."},
      // A kanji number the segmenter takes whole as a word of the dictionary, before a particle
      // or a punctuation mark (八百万 やおよろず, 八百 やお), also where it stands for a number;
      // the word after it is no counter (人 ひと).
      {"古代の人々は八百万を畏れ敬った。", "kodai no çitobʲito βa jaojoɾozɨ o osoɾe ɯjamaʔta."},
      {"日本には八百万が宿るという。", "ɲiʔpoɴ ɲi βa jaojoɾozɨ ɡa jadoɾɯ to iɯ."},
      {"神々の数は八百万。", "kamʲi no kazɨ βa jaojoɾozɨ."},
      {"八百万へ祈りを捧げる。", "jaojoɾozɨ e inoɾʲi o sasaɡeɾɯ."},
      {"どれも八百をやおと読む。", "doɾe mo jao o ja oto jomɯ."},
      {"神々は八百万、人はそれを敬ってきた", "kamʲi βa jaojoɾozɨ, çito βa soɾe o ɯjamaʔte kʲi ta"},
      {"人口は八百万を超えた。", "ʥiŋkoː βa jaojoɾozɨ o koe ta."},
      {"定員は八百を超える。", "teiiɴ βa jao o koeɾɯ."},
      // The dictionary's readings, which no number rule may change; also a counter written
      // apart from its number (二 つの, 二 日耐えれば, 二 日替わり, 付録 一 本の, 四 月 一, 二
      // 月の),
      // one after an ordinal's 第 or a decimal point, 分 before 位 "about" or a rank in hundredths
      // (五分位で,
      // 百分位の), 月 that names no month (月一、二日 once or twice a month, 満月の二、三日前 are
      // ranges) and a number after another and a comma that is not the next one (二十一、二人).
      {"しかし、二 日耐えれば襲撃部隊は戻ってきて、",
       "ɕikaɕi, ɲi ɲiʨi taeɾe ba ɕɨːɡekʲi bɯtai βa modoʔte kʲi te,"},
      {"エリア 二 日替わりクエスト", "eɾʲia ɲi ɲiʨi ɡaβaɾʲi kɯesɨto"},
      {"Wesnoth 暦 二十三 年 四 月 一 日", "Wesnoth ɾekʲi ɲi ʥɨː saɴ neɴ joɴ ʦɨkʲi iʨi ɲiʨi"},
      {"千九百六十八 年 二 月の有効な日付",
       "seɴ kʲɨː çakɯ ɾokɯ ʥɨː haʨi neɴ ɲi ʦɨkʲi no jɯːkoː na çizɨke"},
      {"あと五分位で着くよ。", "ato ɡo ɸɯɴ i de ʦɨkɯ jo."},
      {"百分位の数", "çakɯ ɸɯɴ i no kazɨ"},
      {"百分位で表す", "çakɯ ɸɯɴ i de aɾaβasɨ"},
      {"通院は月一、二日です。", "ʦɨːiɴ βa ʦɨkʲi iʨi, ɲiɲiʨi desɨ."},
      {"満月の二、三日前に雨が降る。", "maŋɡeʦɨ no ɲi, saɲɲiʨi mae ɲi ame ɡa ɸɯɾɯ."},
      {"エリア 三 月が昇る。", "eɾʲia saɴ ʦɨkʲi ɡa noboɾɯ."},
      {"二十一、二人の兵が残った。", "ɲi ʥɨː iʨi, ɲi ɲiɴ no hei ɡa nokoʔta."},
      {"多くのユニットは 二 つの特性を持ちます。",
       "oːkɯ no jɯɲiʔto βa ɲi ʦɨ no tokɯsei o moʨi masɨ."},
      {"付録 一 本の選び方", "ɸɯɾokɯ iʨi hoɴ no eɾabʲikata"},
      {"大会第二日の結果をお伝えします。", "taikai dai ɲi ɲiʨi no keʔka o oʦɨtae ɕi masɨ."},
      {"この作業には一点五日かかる見込みだ。",
       "kono saɡʲoː ɲi βa iʨi teɴ ɡo ɲiʨi kakaɾɯ mʲikomʲi da."},
      {"平均二点四人だった。", "heikʲiɴ ɲi teɴ joɴ ɲiɴ daʔta."},
      // Kanji digits side by side may be one number or two (一二分 "a minute or two"), so none
      // is read with its counter, a date's among them.
      {"新製品は一二月一二日に発売される。",
       "ɕiɴ seiçiɴ βa iʨi ɲiɡaʦɨ iʨi ɲi ɲiʨi ɲi haʦɨbai sa ɾeɾɯ."},
      {"一二分遅れて会議に入った。", "iʨi ɲi ɸɯɴ okɯɾe te kaiɡʲi ɲi haiʔta."},
      {"平均で一点四時間の残業だった。", "heikʲiɴ de iʨi teɴ joɴ ʥikaɴ no ʣaŋɡʲoː daʔta."},
      {"商品は二・三日で届く予定です。", "ɕoːçiɴ βa ɲi saɴ ɲiʨi de todokɯ jotei desɨ."},
      // One or two before 人 is the dictionary's: ひとり and ふたり are not read in a phrase it
      // does not hold.
      {"忘年会の余興で二人羽織をやった。", "boːneŋkai no jokʲoː de ɲi ɲiɴ haoɾʲi o jaʔta."},
      {"ここに一人あります。", "koko ɲi iʨi ɲiɴ aɾʲi masɨ."},
      // 本 after a number may begin what follows ("this"), and a number ending in four before
      // 時間 may count no hours: neither is read with the number.
      {"図一本研究の枠組み", "zɨ iʨi hoɴ keŋkʲɨː no βakɯɡɯmʲi"},
      {"ペンを三本買った。", "peɴ o saɴ hoɴ kaʔta."},
      {"試合は三対四時間切れで終わった。", "ɕiai βa saɴ tai joɴ ʥikaɴ ɡʲiɾe de oβaʔta."},
      {"つまり、一人のユーザーが複数の端末でログインしている場合、",
       "ʦɨmaɾʲi, iʨi ɲiɴ no jɯːʣaː ɡa ɸɯkɯsɨː no tammaʦɨ de ɾoɡɯiɴ ɕi te iɾɯ baai,"},
      {"四つん這いになる", "joʦɨmbai ɲi naɾɯ"},
      {"は二分検索を使っているため、", "βa ɲibɯɴ keɴsakɯ o ʦɨkaʔte iɾɯ tame,"},
      {"百分率により", "çakɯbɯnɾʲiʦɨ ɲijoɾʲi"},
      {"三つどもえの戦い", "mʲiʦɨdomoe no tatakai"},
      {"七分づきの米", "ɕiʨibɯzɨkʲi no kome"},
      {"六千四百二十九は数です。", "ɾokɯ seɴ joɴ çakɯ ɲi ʥɨː kʲɨː βa kazɨ desɨ."},
      {"二時間半", "ɲi ʥikaɴ haɴ"},
      {"単位は一秒の百分の一", "taɴi βa iʨi bʲoː no çakɯ bɯnno iʨi"},
      {"二十時零分零秒", "ɲi ʥɨː ʥi ɾei ɸɯɴ ɾei bʲoː"},
      {"五百円", "ɡo çakɯ eɴ"},
      {"cpio は、三つの操作モードを持っています。",
       "cpio βa, mʲiʔʦɨ no soːsa moːdo o moʔte i masɨ."},
      // A number before a counter that is no day after a month, end of a range or parts of a
      // whole reads as the dictionary reads it, also where 日 or 時 begins a word after a number
      // that names something (G七日英, 表四日別, 図四時系列).
      {"G七日英首脳会談で両首脳は協力を確認した。",
       "G nana ɲiʨi ei ɕɨnoː kaidaɴ de ɾʲoː ɕɨnoː βa kʲoːɾʲokɯ o kakɯɲiɴ ɕi ta."},
      {"G二十日豪首脳会談が開かれた。", "G ɲi ʥɨː ɲiʨi ɡoː ɕɨnoː kaidaɴ ɡa çiɾaka ɾe ta."},
      {"表四日別売上の推移", "çoː joɴ ɲiʨi beʦɨbai ʥoː no sɨii"},
      {"様式四日額旅費請求書を提出してください。",
       "joːɕikʲi joɴ ɲiʨi ɡakɯ ɾʲoçi seikʲɨː ɕo o teiɕɨʦɨ ɕi te kɯdasai."},
      {"図四時系列データの作成手順", "zɨ joɴ ʥi keiɾeʦɨ deːta no sakɯsei teʥɨɴ"},
      {"東京都のCOVIDマイナス十九日別陽性者数が発表された。",
       "toːkʲoːto no COVID mainasɨ ʥɨː kʲɨː ɲiʨi beʦɨ joːsei ɕa sɨː ɡa haʔpʲoː sa ɾe ta."},
      {"子供が三人、犬が四匹いる。", "kodomo ɡa saɴ ɲiɴ, inɯ ɡa joɴ çikʲi iɾɯ."},
      {"ご飯を三杯おかわりした。", "ɡohaɴ o saɴ hai o kaβaɾʲi ɕi ta."},
      {"会議はあと五分で始まります。", "kaiɡʲi βa ato ɡo ɸɯɴ de haʥimaɾʲi masɨ."},
      {"四人目の子どもが生まれた。", "joɴ ɲiɴ me no kodomo ɡa ɯmaɾe ta."},
      {"午前十時に開店します。", "ɡoʣeɴ ʥɨː ʥi ɲi kaiteɴ ɕi masɨ."},
      {"結果は二日後に連絡します。", "keʔka βa ɲi ɲiʨi ɡo ɲi ɾenɾakɯ ɕi masɨ."},
  };
  for (const Case& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

// The sounds of a phoneme string: no spaces, the long vowel of a reading spelled with う (きゅう
// kʲɨɯ) as the dictionary writes it (キュー kʲɨː), and a moraic nasal before a consonant or at the
// end the same whatever its place (the words around it decide that).
std::string sounds(std::string_view phonemes) {
  std::u32string out;
  for (const char32_t scalar : foundation::unicodeScalars(phonemes)) {
    if (scalar == U' ') continue;
    if (scalar == U'ɯ' && !out.empty() && out.back() == U'ɨ') {
      out.push_back(U'ː');
      continue;
    }
    out.push_back(scalar);
  }
  const std::u32string_view nasals = U"ɴmŋnɲ", vowels = U"aiɯeoɨːʲ";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (nasals.find(out[k]) != std::u32string_view::npos &&
        (k + 1 == out.size() || vowels.find(out[k + 1]) == std::u32string_view::npos)) {
      out[k] = U'N';
    }
  }
  return foundation::utf8String(out);
}

// Numbers written in digits read as numbers however the segmenter cuts the kanji the "ja" grammar
// writes for them, also where it takes them, or some of them, as a word of the dictionary (九十九
// つくも, 千八 センパチ, after a family name 一 はじめ, 十一 といち, 五十二 いそじ): every n from 0
// to 2000 and a fixed sample up to 10^8, in sentences around it, reads as the frame's own words
// around the front end's reading of the digits (0 also as the dictionary's zero れい, and 千
// inside a larger number also as the dictionary says it, せん for いっせん). The same kanji
// written by the author keep the dictionary's readings, its words among them.
TEST(JapaneseMecabOracleTest, DigitsReadAsNumbersHoweverTheSegmenterCutsThem) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) SKIP_OR_FAIL_UNDER_CI() << "no ipadic data (DROVAN_MECAB_IPADIC)";
  JapaneseG2P g2p(*folder);
  std::vector<long> numbers;
  for (long n = 0; n <= 2000; ++n) numbers.push_back(n);
  std::mt19937 random(119);  // its raw output is the same on every library
  for (int k = 0; k < 300; ++k) numbers.push_back(2001 + long(random() % (100000000 - 2001)));
  // The number's own readings (the front end's, with the variants above) as sounds.
  auto readings = [](long n) {
    const std::string digits = std::to_string(n);
    std::string reading = JapaneseCutlet::hiraganaScalars(JapaneseCutlet::readNumber(digits));
    std::vector<std::string> out = {reading};
    for (std::size_t at = 0; (at = reading.find("いっせん", at)) != std::string::npos;) {
      reading.replace(at, std::string_view("いっせん").size(), "せん");
    }
    out.push_back(reading);
    if (n == 0) out.push_back("れい");
    for (std::string& r : out) r = JapaneseCutlet::wordPhonemes({r, r, 6});
    return out;
  };
  struct Frame {
    std::string before, after;  // the text around the number
    std::string said, spoken;   // the phonemes of the frame's own words before and after it
    std::set<long> left;        // the grammar's numbers that do not read as numbers
    std::set<long> authors;     // the author's that do not: words of the dictionary
  };
  // After a family name the dictionary holds many numbers as given names.
  std::set<long> names = {1, 11, 13, 14, 52, 56, 58, 80, 81, 88, 99, 103, 300, 1008};
  for (long n = 1080; n <= 1089; ++n) names.insert(n);  // 千八 センパチ
  auto with = [](std::set<long> numbers, std::initializer_list<long> more) {
    numbers.insert(more);
    return numbers;
  };
  // Left: a number that ends inside a longer word of the dictionary (七さん しちさん, a name)
  // stays the dictionary's.
  const std::vector<Frame> frames = {
      {"", "を数える。", "", "o kaʣoeɾɯ.", {}, {99, 800, 1008}},
      {"", "は", "", "βa", {}, {99, 800, 1008}},
      {"番号は", "", "baŋɡoː βa", "", {}, {1008}},
      {"出席番号、佐藤", "。", "ɕɨʔsekʲi baŋɡoː, satoː", ".", {}, with(names, {800})},
      {"佐藤", "さん", "satoː", "saɴ", {7, 87}, with(names, {7, 87})},
  };
  for (const Frame& frame : frames) {
    std::set<long> left, authors;
    for (const long n : numbers) {
      const auto spoken = NemoTextNormalizer::normalizeMarked(
          JapaneseCutlet::normalizeText(frame.before + std::to_string(n) + frame.after),
          NemoTextNormalizer::Language::japanese);
      std::vector<std::string> expected;
      for (const std::string& reading : readings(n)) {
        expected.push_back(sounds(frame.said + reading + frame.spoken));
      }
      auto readsAsNumber = [&](const std::string& phonemes) {
        return std::find(expected.begin(), expected.end(), sounds(phonemes)) != expected.end();
      };
      if (!readsAsNumber(g2p.phonemize(spoken.text, spoken.verbalized))) left.insert(n);
      if (!readsAsNumber(g2p.phonemize(spoken.text))) authors.insert(n);
    }
    EXPECT_EQ(left, frame.left) << frame.before << "{n}" << frame.after;
    EXPECT_EQ(authors, frame.authors) << frame.before << "{n}" << frame.after << " (author)";
  }
}

// Numbers written in digits through the Kokoro manager's road (the light normalization, the "ja"
// grammar, which writes them in kanji, then the front end told which numerals it wrote): they read
// as numbers where the dictionary holds their kanji as a word (八百 やお, 八百万 やおよろず, 三百
// ミツオ), beside the same kanji written so, also where the author wrote the same kanji after
// them.
TEST(JapaneseMecabOracleTest, DigitsThroughTheGrammarOverIpadic) {
  const auto folder = environment("DROVAN_MECAB_IPADIC");
  if (!folder) SKIP_OR_FAIL_UNDER_CI() << "no ipadic data (DROVAN_MECAB_IPADIC)";
  JapaneseG2P g2p(*folder);
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"応募は800を超える。", "oːbo βa haʔpʲakɯ o koeɾɯ."},
      {"登録者数が800万を超えた。", "toːɾokɯ ɕa sɨː ɡa haʔpʲakɯmaɴ o koe ta."},
      {"総数は約800万、前年より増えた。", "soːsɨː βa jakɯ haʔpʲakɯmaɴ, ʣenneɴ joɾʲi ɸɯe ta."},
      {"ますし、 300×300 ピクセルのレイヤー",
       "masɨ ɕi, sambʲakɯ kakeɾɯ sambʲakɯ pʲikɯseɾɯ no ɾeijaː"},
      // Numerals the author wrote after the digits are no writing of them.
      {"800を八等分する。", "haʔpʲakɯ o haʨi toːbɯɴ sɨɾɯ."},
      {"800は八月までに集める。", "haʔpʲakɯ βa haʨiɡaʦɨ made ɲi aʦɨmeɾɯ."},
      {"800が八割を占める。", "haʔpʲakɯ ɡa haʨi βaɾʲi o ɕimeɾɯ."},
      {"800は八百屋の売上だ。", "haʔpʲakɯ βa jaoja no ɯɾʲiaɡe da."},
      {"8000000は八年分の予算だ。", "haʔpʲakɯmaɴ βa haʨi neɴ bɯɴ no josaɴ da."},
      {"正解は8000000、八百万ではない。", "seikai βa haʔpʲakɯmaɴ, jaojoɾozɨ de βa nai."},
      {"800は大きい。", "haʔpʲakɯ βa oːkʲii."},
      {"800人を八つに分けた。", "haʔpʲakɯ ɲiɴ o jaʔʦɨ ɲi βake ta."},
      {"古代の人々は八百万を畏れ敬った。", "kodai no çitobʲito βa jaojoɾozɨ o osoɾe ɯjamaʔta."},
      {"人口は八百万を超えた。", "ʥiŋkoː βa jaojoɾozɨ o koe ta."},
      // The author's kanji before or after digits the grammar wrote in other pieces than the text
      // has (a thousands separator, a fraction said denominator first, a range that gains から, a
      // telephone number in katakana) stay the author's: 八百万 やおよろず, a name's 三百 みつお.
      {"1,000、八百万は神の数だ。", "seɴ, jaojoɾozɨ βa kamʲi no kazɨ da."},
      {"1,000。八百万が見守る。", "seɴ. jaojoɾozɨ ɡa mʲimamoɾɯ."},
      {"1,000、八百万が住む国。", "seɴ, jaojoɾozɨ ɡa sɨmɯ kɯɲi."},
      {"神社は全国に約80,000、八百万は神々の数のたとえだ。",
       "ʥiɲʥa βa ʣeŋkokɯ ɲi jakɯ haʨi maɴ, jaojoɾozɨ βa kamʲi no kazɨ no tatoe da."},
      {"参拝者は年間3,000,000人。八百万が見守る。",
       "sampai ɕa βa neŋkaɴ sambʲakɯmaɴ ɲiɴ. jaojoɾozɨ ɡa mʲimamoɾɯ."},
      {"人口は8,000,000、八百万は神の数だ。",
       "ʥiŋkoː βa haʔpʲakɯmaɴ, jaojoɾozɨ βa kamʲi no kazɨ da."},
      {"賞金1,000,000を佐藤三百が獲得した。", "ɕoːkʲiɴ çakɯ maɴ o satoː mʲiʦɨo ɡa kakɯtokɯ ɕi ta."},
      {"寄付：1,000,000 佐藤三百", "kʲiɸɯ: çakɯ maɴ satoː mʲiʦɨo"},
      {"1,000,000,000 佐藤三百", "ʥɨː okɯ satoː mʲiʦɨo"},
      {"03-1234-5678は佐藤三百さんの番号です。",
       "ʣeɾo saɴ, iʨiɲiːsaɴjoɴ, ɡoːɾokɯnanahaʨi βa satoː mʲiʦɨo saɴ no baŋɡoː desɨ."},
      {"TEL 03-1234-5678 佐藤三百", "TEL ʣeɾo saɴ, iʨiɲiːsaɴjoɴ, ɡoːɾokɯnanahaʨi satoː mʲiʦɨo"},
      {"090-1234-5678 山田三百", "ʣeɾo kʲɨː ʣeɾo, iʨiɲiːsaɴjoɴ, ɡoːɾokɯnanahaʨi jamada mʲiʦɨo"},
      // Digits stay numbers there too.
      {"1/3の800を返金した。", "saɴ bɯnno iʨi no haʔpʲakɯ o heŋkʲiɴ ɕi ta."},
      {"予算の1/4の800は広告費だ。", "josaɴ no joɴ bɯnno iʨi no haʔpʲakɯ βa koːkokɯ çi da."},
      {"人口の1/2の8000000は都市部に住む。",
       "ʥiŋkoː no ɲi bɯnno iʨi no haʔpʲakɯmaɴ βa toɕi bɯ ɲi sɨmɯ."},
      {"1/2の人が800を選んだ。", "ɲi bɯnno iʨi no çito ɡa haʔpʲakɯ o eɾaɴ da."},
      {"番号は1-800から選ぶ。800は欠番だ。",
       "baŋɡoː βa iʨi kaɾa haʔpʲakɯ kaɾa eɾabɯ. haʔpʲakɯ βa keʦɨbaɴ da."},
      {"番号は1~800から選ぶ。800は欠番だ。",
       "baŋɡoː βa iʨi kaɾa haʔpʲakɯ kaɾa eɾabɯ. haʔpʲakɯ βa keʦɨbaɴ da."},
      {"番号は1–800から選ぶ。800は欠番だ。",
       "baŋɡoː βa iʨi kaɾa haʔpʲakɯ kaɾa eɾabɯ. haʔpʲakɯ βa keʦɨbaɴ da."},
      {"候補は100-800から選び、800は除く。",
       "koːho βa çakɯ kaɾa haʔpʲakɯ kaɾa eɾabʲi, haʔpʲakɯ βa noʣokɯ."},
      {"表には1,000、八百、800が並ぶ。", "çoː ɲi βa seɴ, jao, haʔpʲakɯ ɡa naɾabɯ."},
      {"表には1,000、八百万、8000000が並ぶ。", "çoː ɲi βa seɴ, jaojoɾozɨ, haʔpʲakɯmaɴ ɡa naɾabɯ."},
      {"電話03-1234-5678、受付は八時から、800は満席。",
       "deɴβa ʣeɾo saɴ, iʨiɲiːsaɴjoɴ, ɡoːɾokɯnanahaʨi, ɯkeʦɨke βa haʨi ʥi kaɾa, haʔpʲakɯ βa "
       "maɴsekʲi."},
      // Runs holding the grammar's numerals beside the author's are numbers, as ever.
      {"8百万", "haʔpʲakɯmaɴ"},
      {"1万8百", "iʨimaɴhaʔpʲakɯ"},
      {"八百屋で800円", "jaoja de haʔpʲakɯ eɴ"},
      // Digits whose kanji the segmenter takes, whole or in part, as a word of the dictionary
      // (九十九 つくも, 千八 センパチ, after a family name 一 はじめ, 十一 といち …) read as the
      // number, and 10 before 分 counts minutes, where the author's kanji keep the words'
      // readings. A number read out stays one word (ヨン, which the segmenter may cut ヨ ン).
      {"99を数える。", "kʲɨːʥɨːkʲɨː o kaʣoeɾɯ."},
      {"99は素数ではない。", "kʲɨːʥɨːkʲɨː βa sosɨː de βa nai."},
      {"99で割る。", "kʲɨːʥɨːkʲɨː de βaɾeɾɯ."},
      {"1008を入力する。", "seɴhaʨi o ɲɨːɾʲokɯ sɨɾɯ."},
      {"出席番号は佐藤1、鈴木2だ。", "ɕɨʔsekʲi baŋɡoː βa satoː iʨi, sɨzɨkʲi ɲi da."},
      {"佐藤11さん", "satoː ʥɨːiʨi saɴ"},
      {"佐藤14さん", "satoː ʥɨːjoɴ saɴ"},
      {"佐藤52さん", "satoː ɡoʥɨːɲi saɴ"},
      {"佐藤80さん", "satoː haʨiʥɨː saɴ"},
      {"佐藤88さん", "satoː haʨiʥɨːhaʨi saɴ"},
      {"佐藤103さん", "satoː çakɯsaɴ saɴ"},
      {"佐藤1080さん", "satoː seɴhaʨiʥɨː saɴ"},
      {"10分待つ。", "ʥɨː ɸɯɴ maʦɨ."},
      {"10分で着く。", "ʥɨː ɸɯɴ de ʦɨkɯ."},
      {"1000万を数える。", "iʔsemmaɴ o kaʣoeɾɯ."},
      {"nice の最小値は 4 です。", "nice no saiɕoː ʨi βa joɴ desɨ."},
      {"ディレクトリ、10", "dʲiɾekɯtoɾʲi, ʥɨː"},
      {"九十九を数える。", "ʦɨkɯmo o kaʣoeɾɯ."},
      {"九十九里浜へ行く。", "kɯʥɨːkɯɾʲihama e ikɯ."},
      {"佐藤一さん", "satoː haʥime saɴ"},
      {"十分な時間がある。", "ʥɨːbɯɴ na ʥikaɴ ɡa aɾɯ."},
      {"十分待つ。", "ʥɨːbɯɴ maʦɨ."},
      // Left to the dictionary: digits whose kanji end inside a longer word (千歳 ちとせ, 百足
      // むかで, 八千代 やちよ, 七さん しちさん).
      {"1000歳まで生きる。", "ʨitose made ikʲiɾɯ."},
      {"100足の靴。", "mɯkade no kɯʦɨ."},
      {"8000代の車。", "jaʨijo no kɯɾɯma."},
      {"佐藤7さん", "satoː ɕiʨisaɴ"},
  };
  for (const Case& c : cases) {
    const auto spoken = NemoTextNormalizer::normalizeMarked(JapaneseCutlet::normalizeText(c.text),
                                                            NemoTextNormalizer::Language::japanese);
    EXPECT_EQ(g2p.phonemize(spoken.text, spoken.verbalized), c.phonemes) << c.text;
  }
}

}  // namespace
}  // namespace drovan
