/*
 * Pins what json_writer emits. Doubles print in their shortest round-trip form, keep a fraction on
 * integral values and turn NaN into null. Strings escape only the quote, the backslash and control
 * characters, and escaped_size agrees with the written length. Object keys come out sorted by
 * their bytes, in both compact and indented output.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(JsonWriter, DoublesAreShortestWithFractionOnIntegrals) {
  struct Case {
    double v;
    std::string_view text;
  };
  // These cases fix where exponent form begins: 1e16 and 1e-7 take it, while 123456789012345.0 and
  // 0.00001 stay positional. The widened float shows the full double, not the float's short form.
  const Case cases[] = {
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {123456789012345.0, "123456789012345.0"},
      {12.3456, "12.3456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_writer::compact(json(c.v)), c.text);
  }
  EXPECT_EQ(json_writer::compact(json(std::nan(""))), "null");
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  const json s = std::string("a\"\\/\b\t\n\f\r\x01\x7f ä");
  EXPECT_EQ(json_writer::compact(s), "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f ä\"");
  // the size that answers are budgeted with is the size the writer writes
  const std::string& text = s.get_ref<const std::string&>();
  EXPECT_EQ(json_writer::escaped_size(text), json_writer::compact(s).size() - 2);
  EXPECT_EQ(json_writer::escaped_size(std::string("\0\x1f", 2)), 12u);
}

TEST(JsonWriter, KeysInByteOrderCompactAndIndented) {
  json v = json::object();
  v["b"] = json::array({1, json::object(), json::array()});
  v["a"] = "x";
  v["ab"] = nullptr;
  v["\xc3\xa4"] = true; // above every ASCII key
  EXPECT_EQ(json_writer::compact(v), R"({"a":"x","ab":null,"b":[1,{},[]],"ä":true})");
  EXPECT_EQ(json_writer::indented(v), "{\n  \"a\": \"x\",\n  \"ab\": null,\n  \"b\": [\n    1,\n"
                                      "    {},\n    []\n  ],\n  \"ä\": true\n}");
}
