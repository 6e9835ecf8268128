/*
 * Formats the pieces of error messages for strict JSON readers. position_suffix turns a byte
 * offset into a line and a column. debug_quoted and float_text render strings and doubles, and
 * describe_found combines them to name a value by its type.
 */
#include "common/json_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace json_reading {

std::string position_suffix(std::string_view text, std::size_t at) {
  // An offset past the end is clamped, so a reader that stopped at the end of the input still gets
  // a position.
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? at : at - last_lf - 1;
  return fmt::format(" at line {} column {}", line, column);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '\0':
      out += "\\0";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F) are the two-byte sequences C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  out.push_back('"');
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v < 0 ? "-inf" : "inf";
  }
  // 400 bytes hold the longest fixed text of any double, including the 309 integer digits of the
  // largest.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  std::string out(buf.data(), r.ptr);
  // Integral values get ".0" here: 1000 comes out as "1000" and becomes "1000.0".
  if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string describe_found(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<uint64_t>());
  case json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<int64_t>());
  case json::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(v.get<double>()));
  case json::value_t::string:
    return "string " + debug_quoted(v.get_ref<const std::string&>());
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  case json::value_t::binary:
    return "byte array";
  // A discarded value falls through to the final return and reads as "null".
  case json::value_t::discarded:
    break;
  }
  return "null";
}

} // namespace json_reading
