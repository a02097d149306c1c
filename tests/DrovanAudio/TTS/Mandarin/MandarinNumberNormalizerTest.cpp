#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinNumberNormalizer.h"

namespace drovan {
namespace {

TEST(MandarinNumberNormalizerTest, EdgeCaseTable) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"2024年3月5日", "二零二四年三月五日"},
      {"2024年3月5号", "二零二四年三月五日"},
      {"2024年12月", "二零二四年十二月"},
      {"2024-03-05", "二零二四年三月五日"},
      {"2024/3/5", "二零二四年三月五日"},
      {"2024-3/5", "二零二四年三月五日"},
      {"1998年", "一九九八年"},
      {"12:30", "十二点三十分"},
      {"08:05:09", "八点五分九秒"},
      {"12:00", "十二点零分"},
      {"¥12.50", "十二点五元"},
      {"￥3", "三元"},
      {"$9.99", "九点九九美元"},
      {"€100", "一百欧元"},
      {"£0.5", "零点五英镑"},
      {"50%", "百分之五十"},
      {"3.5%", "百分之三点五"},
      {"3/4", "四分之三"},
      {"3.14", "三点一四"},
      {"0.05", "零点零五"},
      {"3.00", "三"},
      {"3.10", "三点一"},
      {"10, 15, 20", "十, 十五, 二十"},
      {"105, 110", "一百零五, 一百一十"},
      {"1005, 1015", "一千零五, 一千零一十五"},
      {"10015", "一万零一十五"},
      {"150000", "十五万"},
      {"100000001", "一亿零一"},
      {"100005000", "一亿五千"},
      {"10001000", "一千万一千"},
      {"200, 2000, 20000", "二百, 二千, 二万"},
      {"123456789", "一亿二千三百四十五万六千七百八十九"},
      {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"12345678901234567890", "12345678901234567890"},
      {"007", "七"},
      {"-5", "-五"},
      {"13812345678", "一百三十八亿一千二百三十四万五千六百七十八"},
      {"1,000", "一,零"},
      {"共3个", "共三个"},
      {"2024-03-05日", "二千零二十四-三-五日"},
      {"没有数字", "没有数字"},
      {"\u0663\u0664", "\u0663\u0664"},  // other decimal digits are read only as years
      {"\u0662\u0660\u0662\u0664年", "二零二四年"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.output) << c.input;
  }
}

// The runs each rule writes from digits, as the text of the result: rules apply one after
// another, so a later rule's rewrite moves the runs written before it, and a number too long
// to read that a later rule reads again stays one run.
TEST(MandarinNumberNormalizerTest, MarksTheRunsWrittenFromDigits) {
  struct Case {
    const char* input;
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"共3个", {"三"}},
      {"2一直到10", {"二", "十"}},
      {"31起", {"三十一"}},
      {"2024年3月5日12:30开会，到场50%", {"二零二四年三月五日", "十二点三十分", "百分之五十"}},
      {"12:30和2024年", {"十二点三十分", "二零二四年"}},
      {"3/4与0.5和7", {"四分之三", "零点五", "七"}},
      {"-5", {"五"}},
      {"没有数字", {}},
      {"123456789012345678901/2", {"二分之123456789012345678901"}},
      {"1,000", {"一", "零"}},
  };
  for (const auto& c : cases) {
    const auto normalized = MandarinNumberNormalizer::normalizeMarkingNumbers(c.input);
    EXPECT_EQ(normalized.text, MandarinNumberNormalizer::normalize(c.input)) << c.input;
    std::vector<std::string> numbers;
    for (const auto& span : normalized.numbers) {
      numbers.push_back(normalized.text.substr(span.offset, span.length));
    }
    EXPECT_EQ(numbers, c.numbers) << c.input;
  }
}

}  // namespace
}  // namespace drovan
