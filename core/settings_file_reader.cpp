// The strict readers of config.json and of ZelvoConnect's file: the tables below say what each
// record holds, strict_json applies the reading rules.
#include "core/settings_file_reader.hpp"

#include "common/json_writer.hpp"
#include "common/strict_json.hpp"
#include "platform/protect.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using strict_json::field;

constexpr strict_json::Field k_mssql_fields[] = {
    field<&MssqlConfig::host>("host"),
    // An object without `port` means the standard port; only a missing object as a whole means 0.
    field<&MssqlConfig::port>("port", 1433),
    field<&MssqlConfig::database>("database"),
    field<&MssqlConfig::username>("username"),
    field<&MssqlConfig::password>("password"),
    field<&MssqlConfig::instance>("instance"),
};
constexpr strict_json::Record<MssqlConfig> k_mssql_config("struct MssqlConfig", k_mssql_fields);

constexpr strict_json::Field k_connection_fields[] = {
    field<&ConnectionFile::name>("name"),
    field<&ConnectionFile::mssql>("mssql", k_mssql_config),
};
constexpr strict_json::Record<ConnectionFile> k_connection_file("struct ConnectionFile",
                                                                k_connection_fields);

constexpr strict_json::Field k_own_fields[] = {
    field<&OwnFile::connections>("connections", k_connection_file),
    field<&OwnFile::mssql>("mssql", k_mssql_config),
    field<&OwnFile::api_base_url>("api_base_url"),
    field<&OwnFile::allow_writes>("allow_writes", true),
    field<&OwnFile::audit_log>("audit_log", true),
    field<&OwnFile::cloud_access>("cloud_access", false),
};
constexpr strict_json::Record<OwnFile> k_own_file("struct OwnFile", k_own_fields);

constexpr strict_json::Field k_zelvo_connect_fields[] = {
    field<&ZelvoConnectFile::mssql_host>("mssql_host"),
    field<&ZelvoConnectFile::mssql_port>("mssql_port", 1433),
    field<&ZelvoConnectFile::mssql_database>("mssql_database"),
    field<&ZelvoConnectFile::mssql_username>("mssql_username"),
    field<&ZelvoConnectFile::mssql_password>("mssql_password"),
    field<&ZelvoConnectFile::mssql_instance>("mssql_instance"),
};
constexpr strict_json::Record<ZelvoConnectFile> k_zelvo_connect_file("struct ZelvoConnectFile",
                                                                     k_zelvo_connect_fields);

// Deep nesting is never a real file; bounding it keeps hostile input from growing the reader's
// stack of frames without end.
constexpr strict_json::Rules k_rules{128};

// The ASCII names of the control characters, for the message that asks to escape one.
constexpr std::array<std::string_view, 32> k_control_names = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// A wrong value as these files' messages have always named it: a string in JSON's escapes, a
// number as written.
std::string settings_found(const strict_json::ReadError& e) {
  if (e.found.is_string()) {
    return "string " + json_writer::quote(e.found.get_ref<const std::string&>());
  }
  if (e.found.is_number_float() && !e.written.empty()) {
    return fmt::format("floating point `{}`", e.written);
  }
  return strict_json::describe_found(e.found);
}

// Syntax errors in the words users of these files have seen: serde's for a token that does not
// fit, the JSON lexer's for what is wrong inside a string or number, the end of the text as the
// end of what was open, and a byte-order mark or a tab inside a password (editors hide both)
// named for what they are and how to write them instead.
std::string settings_syntax(const strict_json::ReadError& e) {
  using strict_json::Due;
  using strict_json::Syntax;
  if (e.syntax == Syntax::number_out_of_range || e.due == Due::end) {
    return strict_json::describe(e);
  }
  if (e.at_end) {
    return strict_json::is_string_fault(e.syntax) ? "EOF while parsing a string"
           : e.due == Due::comma_or_bracket       ? "EOF while parsing a list"
           : e.due == Due::value                  ? "EOF while parsing a value"
                                                  : "EOF while parsing an object";
  }
  switch (e.syntax) {
  case Syntax::end_of_input:
  case Syntax::close_brace:
  case Syntax::close_bracket:
  case Syntax::other_token:
    if (e.due == Due::key) {
      return e.syntax == Syntax::close_brace ? "trailing comma" : "key must be a string";
    }
    return e.due == Due::colon                                  ? "expected `:`"
           : e.due == Due::comma_or_brace                       ? "expected `,` or `}`"
           : e.due == Due::comma_or_bracket                     ? "expected `,` or `]`"
           : e.syntax == Syntax::close_bracket && e.after_comma ? "trailing comma"
                                                                : "expected value";
  case Syntax::invalid_literal:
    return e.due == Due::key ? "key must be a string" : "expected value";
  case Syntax::byte_order_mark:
    return "unexpected byte order mark (U+FEFF)";
  case Syntax::invalid_byte_order_mark:
    return "invalid BOM; must be 0xEF 0xBB 0xBF if given";
  case Syntax::control_character: {
    const unsigned c = e.character & 0x1F;
    std::string text = fmt::format(
        "invalid string: control character U+{0:04X} ({1}) must be escaped to \\u{0:04X}", c,
        k_control_names[c]);
    constexpr std::string_view k_short = "btnvfr"; // \b \t \n, no \v in JSON, \f \r
    if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
      text += fmt::format(" or \\{}", k_short[c - 0x08]);
    }
    return text;
  }
  case Syntax::invalid_utf8:
    return "invalid string: ill-formed UTF-8 byte";
  case Syntax::invalid_escape_character:
    return "invalid string: forbidden character after backslash";
  case Syntax::short_unicode_escape:
    return "invalid string: '\\u' must be followed by 4 hex digits";
  case Syntax::lone_leading_surrogate:
    return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  case Syntax::lone_trailing_surrogate:
    return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  case Syntax::digit_after_minus:
    return "invalid number; expected digit after '-'";
  case Syntax::digit_after_point:
    return "invalid number; expected digit after '.'";
  case Syntax::digit_after_exponent:
    return "invalid number; expected '+', '-', or digit after exponent";
  case Syntax::digit_after_exponent_sign:
    return "invalid number; expected digit after exponent sign";
  default:
    return strict_json::describe(e);
  }
}

std::string settings_wording(const strict_json::ReadError& e) {
  return e.fault == strict_json::Fault::syntax ? settings_syntax(e)
                                               : strict_json::describe(e, settings_found(e));
}

template <typename R>
Result<R> read_record(std::string_view text, const strict_json::Record<R>& type) {
  R result{};
  try {
    if (auto read = strict_json::read_text(text, type, result, k_rules); !read) {
      return fail(settings_wording(read.error()) +
                  strict_json::position_text(text, read.error().offset));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("reading stopped: {}", e.what()));
  }
  return result;
}

// A password that this user's key opens is the plain password; a protected one that cannot be
// opened (another account or machine, a damaged value) reads as empty, never as its ciphertext.
void reveal_password(std::string& stored) {
  if (auto plain = platform::unprotect_secret(stored)) {
    stored = std::move(*plain);
  } else if (platform::looks_protected(stored)) {
    stored.clear();
  }
}

} // namespace

Result<OwnFile> parse_own_file(std::string_view text) {
  auto own = read_record(text, k_own_file);
  if (!own) {
    return own;
  }
  reveal_password(own->mssql.password);
  for (auto& entry : own->connections) {
    reveal_password(entry.mssql.password);
  }
  return own;
}

Result<ZelvoConnectFile> parse_zelvo_connect_file(std::string_view text) {
  return read_record(text, k_zelvo_connect_file);
}
