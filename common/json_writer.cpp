/*
 * Serialises nlohmann JSON values to text with a recursive walk of its own. write_value dispatches
 * on each value's type; strings go through append_escaped and doubles through append_double.
 * compact() and indented() differ only in the indent they pass down. escaped_width() mirrors
 * append_escaped() byte for byte, so escaped_size() can measure text without building it.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace json_writer {
namespace {

// How many bytes append_escaped() writes for one byte of text.
std::size_t escaped_width(unsigned char c) {
  switch (c) {
  case '"':
  case '\\':
  case '\b':
  case '\t':
  case '\n':
  case '\f':
  case '\r':
    return 2;
  default:
    return c < 0x20 ? 6 : 1;
  }
}

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.push_back(ch);
      }
    }
  }
  out.push_back('"');
}

// Shortest round-trip digits, laid out like the common JSON writers do: plain decimal for
// exponents from -5 to 15, otherwise d.ddde±x; integral values keep a ".0".
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char sci[64];
  // The scientific form gives the shortest round-trip digits and the exponent in one text: 1234.5
  // reads "1.2345e+03".
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  std::string sign;
  if (!s.empty() && s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (const char c : s.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exp = 0;
  // from_chars() does not accept a leading '+', so it is skipped; "e-07" reads as -7.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out += sign;
  const int n = static_cast<int>(digits.size());
  // Traces: 1234.5 has digits 12345 and exp 3, giving "1234.5"; 100 has digits 1 and exp 2, giving
  // "100.0"; 0.001 has exp -3, giving "0.", two zeros and "1"; 0 gives "0.0".
  if (exp >= -5 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    }
    return;
  }
  // Outside that range one digit stays before the point: 1e16 becomes "1e16" and 1.5e-7 becomes
  // "1.5e-7", with no '+' and no padding.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exp);
}

void write_value(std::string& out, const nlohmann::json& v, int indent, int depth) {
  const auto newline = [&](int d) {
    if (indent > 0) {
      out.push_back('\n');
      // With indent 0 no line feed or space is written; that is the only difference between
      // compact() and indented().
      out.append(static_cast<size_t>(d * indent), ' ');
    }
  };
  switch (v.type()) {
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded:
    out += "null";
    break;
  case nlohmann::json::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    break;
  case nlohmann::json::value_t::number_integer:
    out += std::to_string(v.get<int64_t>());
    break;
  case nlohmann::json::value_t::number_unsigned:
    out += std::to_string(v.get<uint64_t>());
    break;
  case nlohmann::json::value_t::number_float:
    append_double(out, v.get<double>());
    break;
  case nlohmann::json::value_t::string:
    append_escaped(out, v.get_ref<const std::string&>());
    break;
  // Binary values and discarded ones have no JSON text and are written as null.
  case nlohmann::json::value_t::binary:
    out += "null";
    break;
  case nlohmann::json::value_t::array: {
    if (v.empty()) {
      out += "[]";
      break;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      newline(depth + 1);
      write_value(out, e, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
    break;
  }
  case nlohmann::json::value_t::object: {
    if (v.empty()) {
      out += "{}";
      break;
    }
    out.push_back('{');
    bool first = true;
    // items() walks the object in its stored key order, so members come out in the map's order.
    for (const auto& [key, e] : v.items()) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      newline(depth + 1);
      append_escaped(out, key);
      out += indent > 0 ? ": " : ":";
      write_value(out, e, indent, depth + 1);
    }
    newline(depth);
    out.push_back('}');
    break;
  }
  }
}

} // namespace

std::string compact(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string indented(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::size_t escaped_size(std::string_view s) {
  std::size_t size = 0;
  for (const char ch : s) {
    size += escaped_width(static_cast<unsigned char>(ch));
  }
  return size;
}

std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

} // namespace json_writer
