// Written Japanese and how it is read aloud (numbers in kanji), through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// spokenForm turns a null result into the text "<null>", so a grammar that gives no result fails
// each row with a readable message instead of crashing the test.
TEST(JapaneseGrammar, ReadsEveryClassAloud) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"りんごが3個あります。", "りんごが三個あります。"},
      {"10", "十"},
      {"1010", "千十"},
      {"10000", "一万"},
      {"1,234,567", "百二十三万四千五百六十七"},
      {"100000000", "一億"},
      {"２０２４年", "二千二十四年"},
      {"3.14", "三点一四"},
      {"第1回", "第一回"},
      {"¥500", "五百円"},
      {"500円", "五百円"},
      {"$5", "五ドル"},
      {"2024年1月5日", "二千二十四年一月五日"},
      {"2024/01/05", "二千二十四年一月五日"},
      {"10:30", "十時三十分"},
      {"10:00", "十時"},
      {"50%", "五十パーセント"},
      {"5km", "五キロメートル"},
      {"007", "ゼロゼロナナ"},
      {"Hello world", "Hello world"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input names the row that
  // failed.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "ja"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(JapaneseGrammar, ReadsSentencesAsSpoken) {
  // One sign is read by its surroundings: the hyphen before 5 becomes マイナス, while the hyphens in
  // 03-1234-5678 become pauses between groups of digits. In $35億 the currency moves behind the
  // scale word, giving 三十五億ドル.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"気温は-5度です。", "気温はマイナス五度です。"},
      {"電話は03-1234-5678です。", "電話はゼロサン、イチニーサンヨン、ゴーロクナナハチです。"},
      {"売上は$35億でした。", "売上は三十五億ドルでした。"},
      {"3〜5日かかります。", "三から五日かかります。"},
      {"今は10:30:15です。", "今は十時三十分十五秒です。"},
      {"重さは3tで5kWです。", "重さは三トンで五キロワットです。"},
      {"価格は500USDです。", "価格は五百米ドルです。"},
      {"水を3/4杯入れます。", "水を四分の三杯入れます。"},
      {"気温は+5度で、水を¾杯入れます。", "気温はプラス五度で、水を四分の三杯入れます。"},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "ja"), spoken) << written;
}
