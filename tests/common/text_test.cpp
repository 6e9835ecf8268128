#include "common/text.hpp"

#include <gtest/gtest.h>

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t", "a b"},
      {"\u00A0\u3000x\u2028", "x"},     // non-ASCII white space on both ends
      {"\u200Bx", "\u200Bx"},           // zero-width space is not White_Space
      {"\xff ", "\xff"},                // a bad byte stays
      {" \xe2\x80", "\xe2\x80"},        // a cut sequence at the end is not white space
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
