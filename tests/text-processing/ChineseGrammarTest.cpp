// Written Chinese and how it is read aloud (numbers in characters), through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// The rows pin down where the same digit reads differently. A lone 2 is 二, but 2000, 20000 and
// 2:00 take 两. Skipped places collapse into one 零, so 10005 is 一万零五. Years go digit by digit,
// while months and days are read as numbers.
TEST(ChineseGrammar, ReadsEveryClassAloud) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"我有3个苹果。", "我有三个苹果。"},
      {"2", "二"},
      {"15", "十五"},
      {"110", "一百一十"},
      {"1005", "一千零五"},
      {"2000", "两千"},
      {"20000", "两万"},
      {"10005", "一万零五"},
      {"123456789", "一亿两千三百四十五万六千七百八十九"},
      {"3.14", "三点一四"},
      {"第1名", "第一名"},
      {"¥100", "一百元"},
      {"$5", "五美元"},
      {"2024年", "二零二四年"},
      {"2024年1月5日", "二零二四年一月五日"},
      {"2024-01-05", "二零二四年一月五日"},
      {"10:30", "十点三十分"},
      {"10:05", "十点零五分"},
      {"2:00", "两点"},
      {"50%", "百分之五十"},
      {"5km", "五公里"},
  };
  // The written form is streamed so that a failure names its row; the remaining rows still run.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "zh"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(ChineseGrammar, ReadsSentencesAsSpoken) {
  // Here the surroundings decide. Phone numbers read 1 as 幺, and the eleven-digit one is grouped
  // 3-4-4. In $35亿 the currency moves behind the scaled amount. 2本 takes 两, but 22个 stays 二十二.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"今天气温-5度。", "今天气温负五度。"},
      {"我的手机号是13812345678。", "我的手机号是幺三八，幺二三四，五六七八。"},
      {"请拨打010-12345678。", "请拨打零幺零，幺二三四五六七八。"},
      {"公司融资$35亿。", "公司融资三十五亿美元。"},
      {"每天3-5个小时。", "每天三到五个小时。"},
      {"我买了2本书和2个苹果。", "我买了两本书和两个苹果。"},
      {"有2万人参加。", "有两万人参加。"},
      {"他有22个朋友。", "他有二十二个朋友。"},
      {"现在是10:30:15。", "现在是十点三十分十五秒。"},
      {"功率5kW，重3t。", "功率五千瓦，重三吨。"},
      {"价格是500USD。", "价格是五百美元。"},
      {"加入3/4杯水。", "加入四分之三杯水。"},
      {"气温+5度，加入½杯水。", "气温正五度，加入二分之一杯水。"},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "zh"), spoken) << written;
}
