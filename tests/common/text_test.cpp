#include "common/text.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t", "a b"},
      {"\u00A0\u3000x\u2028", "x"}, // non-ASCII white space on both ends
      {"\u200Bx", "\u200Bx"},       // zero-width space is not White_Space
      {"\xff ", "\xff"},            // a bad byte stays
      {" \xe2\x80", "\xe2\x80"},    // a cut sequence at the end is not white space
      {"\u0085", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.out);
  }
}

TEST(Text, CaseMappingIsFullUnicode) {
  EXPECT_EQ(text::unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(text::unicode_lower("MÜLLER"), "müller");
  EXPECT_EQ(text::ascii_lower("MÜLLER"), "mÜller");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8("ä€😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80")); // a surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));     // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));
}

TEST(Text, NextCodePointStepsOverIllFormedBytesWithoutSwallowingTheNext) {
  struct Step {
    int32_t code_point; // negative: ill-formed
    size_t end;
  };
  struct Case {
    std::string_view in;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a\u00e9\u20ac\U0001F600", {{'a', 1}, {0xE9, 3}, {0x20AC, 6}, {0x1F600, 10}}},
      {"\xe2\x80Z", {{-1, 2}, {'Z', 3}}}, // a cut sequence ends where the letter starts
      {"\xc3Z", {{-1, 1}, {'Z', 2}}},
      {"\x80\xbf", {{-1, 1}, {-1, 2}}},              // stray continuation bytes, one at a time
      {"\xed\xa0\x80", {{-1, 1}, {-1, 2}, {-1, 3}}}, // a surrogate is not a code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    size_t i = 0;
    for (const auto& step : c.steps) {
      const int32_t code_point = text::next_code_point(c.in, i);
      EXPECT_EQ(code_point < 0 ? -1 : code_point, step.code_point);
      EXPECT_EQ(i, step.end);
    }
    EXPECT_EQ(i, c.in.size());
  }
  EXPECT_EQ(text::trim("\u00e9\u00a0\u3000"), "\u00e9"); // white space found from the end
}
