// The reader tells syntax faults from its own state and the input, not from the parser's words;
// these cases pin what it concludes where the readers' own tests do not reach.
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Flat {
  std::string a;
};
// Flat reads only the string key "a". Any other key, such as "b" or "x", is skipped as an unknown
// value, so the cases below also reach the skipper's syntax checks.
constexpr strict_json::Field k_flat_fields[] = {strict_json::field<&Flat::a>("a")};
constexpr strict_json::Record<Flat> k_flat("struct Flat", k_flat_fields);

using strict_json::Due;
using strict_json::Syntax;

struct SyntaxCase {
  std::string text;
  Syntax syntax;
  Due due;
  bool at_end;
  std::size_t offset;
};

const SyntaxCase k_syntax_cases[] = {
    {R"({"a": "x\q"})", Syntax::invalid_escape_character, Due::value, false, 10},
    {R"({"a": "x\\\q"})", Syntax::invalid_escape_character, Due::value, false, 12},
    {R"({"a": "\u12"})", Syntax::short_unicode_escape, Due::value, false, 12},
    {R"({"a": "\u12)", Syntax::short_unicode_escape, Due::value, true, 12},
    {R"({"a": "\ud800x"})", Syntax::lone_leading_surrogate, Due::value, false, 14},
    {R"({"a": "\ud800\u0041"})", Syntax::lone_leading_surrogate, Due::value, false, 19},
    {R"({"a": "\udc00"})", Syntax::lone_trailing_surrogate, Due::value, false, 13},
    {"{\"a\": \"\xC3(\"}", Syntax::invalid_utf8, Due::value, false, 9},
    {"{\"a\": \"\x80\"}", Syntax::invalid_utf8, Due::value, false, 8},
    {"{\"a\": \"\x01\"}", Syntax::control_character, Due::value, false, 8},
    {R"({"a": "x)", Syntax::unterminated_string, Due::value, true, 9},
    {R"({"a": -})", Syntax::digit_after_minus, Due::value, false, 8},
    {R"({"a": 1.})", Syntax::digit_after_point, Due::value, false, 9},
    {R"({"a": 1e})", Syntax::digit_after_exponent, Due::value, false, 9},
    {R"({"a": 1e-})", Syntax::digit_after_exponent_sign, Due::value, false, 10},
    {R"({"b": [true-]})", Syntax::digit_after_minus, Due::comma_or_bracket, false, 13},
    {R"({"a": 1e999})", Syntax::number_out_of_range, Due::value, false, 11},
    {R"({"a": tru})", Syntax::invalid_literal, Due::value, false, 10},
    {R"({"a": tr)", Syntax::invalid_literal, Due::value, true, 9},
    {std::string("{\"a\": \"x\" \0}", 12), Syntax::end_of_input, Due::comma_or_brace, false, 11},
    {R"({"a": "x",})", Syntax::close_brace, Due::key, false, 11},
    {R"({"b": [1,]})", Syntax::close_bracket, Due::value, false, 10},
    {R"({"b": 01})", Syntax::other_token, Due::comma_or_brace, false, 8},
    {R"({"a" "x"})", Syntax::other_token, Due::colon, false, 8},
    {"\xEF\xEF", Syntax::invalid_byte_order_mark, Due::value, false, 2},
    {"{} x", Syntax::invalid_literal, Due::end, false, 4},
};

TEST(StrictJson, TellsSyntaxFaultsFromWhereTheParserStood) {
  for (const auto& c : k_syntax_cases) {
    SCOPED_TRACE(c.text);
    Flat flat;
    const auto read = strict_json::read_text(c.text, k_flat, flat, {.max_depth = 8});
    ASSERT_FALSE(read.has_value());
    const strict_json::ReadError& e = read.error();
    EXPECT_EQ(e.fault, strict_json::Fault::syntax);
    EXPECT_EQ(e.syntax, c.syntax);
    EXPECT_EQ(e.due, c.due);
    EXPECT_EQ(e.at_end, c.at_end);
    EXPECT_EQ(e.offset, c.offset);
  }
}

// Key "x" is unknown to Flat, so its object is skipped. The repeated "k" inside it passes by
// default and fails only with unique_keys_everywhere.
TEST(StrictJson, RepeatedKeysInsideSkippedValuesOnlyWhereTheRulesSaySo) {
  const std::string text = R"({"x": {"k": 1, "k": 2}, "a": "y"})";
  Flat flat;
  EXPECT_TRUE(strict_json::read_text(text, k_flat, flat, {.max_depth = 8}).has_value());
  const auto read =
      strict_json::read_text(text, k_flat, flat, {.max_depth = 8, .unique_keys_everywhere = true});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(strict_json::describe(read.error()), "duplicate field `k`");

  // A claim answer may be large: each key is looked up, not compared with all before it.
  std::string many = R"({"x": {)";
  for (int i = 0; i < 200000; ++i) {
    many += "\"k" + std::to_string(i) + "\": 0, ";
  }
  // k7 was written early in the loop, so the repeat is found only after 200000 distinct keys, and
  // the error still names k7.
  many += R"("k7": 1}, "a": "y"})";
  const auto repeated =
      strict_json::read_text(many, k_flat, flat, {.max_depth = 8, .unique_keys_everywhere = true});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(strict_json::describe(repeated.error()), "duplicate field `k7`");
}

} // namespace
