// Written Hindi and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// Digit grouping follows the Indian system: 12,34,567 is 12 lakh, 34 thousand, 5 hundred and 67.
// The rupee sign is written first but spoken last, singular for 1, and ₹5.50 splits into rupees
// and paise. Years differ too: 1947 is read in hundreds, 2024 in thousands.
TEST(HindiGrammar, ReadsEveryClassAloud) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"मेरे पास 25 किताबें हैं।", "मेरे पास पच्चीस किताबें हैं।"},
      {"99", "निन्यानबे"},
      {"305", "तीन सौ पाँच"},
      {"1,00,000", "एक लाख"},
      {"12,34,567", "बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ"},
      {"2,50,00,000", "दो करोड़ पचास लाख"},
      {"1234", "एक हज़ार दो सौ चौंतीस"},
      {"४२", "बयालीस"},
      {"-8", "ऋण आठ"},
      {"3.14", "तीन दशमलव एक चार"},
      {"1ला", "पहला"},
      {"5वाँ", "पाँचवाँ"},
      {"₹500", "पाँच सौ रुपये"},
      {"₹1", "एक रुपया"},
      {"₹5.50", "पाँच रुपये पचास पैसे"},
      {"15/08/1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
      {"26 जनवरी 2024", "छब्बीस जनवरी दो हज़ार चौबीस"},
      {"10:30", "दस बजकर तीस मिनट"},
      {"10:00", "दस बजे"},
      {"50%", "पचास प्रतिशत"},
      {"5 km", "पाँच किलोमीटर"},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "hi"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(HindiGrammar, ReadsSentencesAsSpoken) {
  // These rows check how a number meets its neighbours. In "₹5 करोड़" the currency word moves
  // behind the scale word, and the "बजे" written after 10:00 must not be spoken twice. Ten-digit
  // phone numbers are read digit by digit in two groups of five, with a comma as the pause.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"इसकी लागत ₹5 करोड़ है।", "इसकी लागत पाँच करोड़ रुपये है।"},
      {"मेरा नंबर 98765 43210 है।", "मेरा नंबर नौ आठ सात छह पाँच, चार तीन दो एक शून्य है।"},
      {"+91 98765 43210 पर फ़ोन करें।", "प्लस नौ एक, नौ आठ सात छह पाँच, चार तीन दो एक शून्य पर फ़ोन करें।"},
      {"हम 10:30 बजे मिलेंगे।", "हम दस बजकर तीस मिनट मिलेंगे।"},
      {"ट्रेन 10:00 बजे आएगी।", "ट्रेन दस बजे आएगी।"},
      {"10-20 लोग आए।", "दस से बीस लोग आए।"},
      {"3/4 कप दूध लें।", "तीन चौथाई कप दूध लें।"},
      {"समय 10:30:15 है।", "समय दस बजकर तीस मिनट पंद्रह सेकंड है।"},
  };
  // Streaming the written form names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "hi"), spoken) << written;
}
