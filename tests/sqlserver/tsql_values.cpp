/*
 * Converts values between the forms the sample SQL Server uses: it parses T-SQL type declarations
 * into Columns, describes them for catalogue views, parses and formats dates, and converts a Value
 * either for storage in SQLite (convert_stored) or for sending to a client (to_wire). Both
 * conversion entry points first sort the target type into a Family, then call a per-family helper
 * (to_bool, to_integer, to_double, to_exact, to_datetime, to_guid). Each helper returns either the
 * converted value or the SQL Server error that would be raised (245, 529, 8114, 8115, 241 or
 * 8169). Dates pass through a signed day count relative to 1970-01-01, so a number becomes a
 * datetime counted in days from 1900-01-01. No state is kept between calls apart from constant
 * lookup tables.
 */
#include "tests/sqlserver/tsql_values.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

namespace sample_sql::tsql {
namespace {

// Upper-cases byte by byte with std::toupper; used to compare type names and boolean words, and to
// normalise GUID text.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Returns a view into the caller's buffer, so the string behind it must outlive the result; an
// all-space input gives an empty view.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
    s.remove_suffix(1);
  }
  return s;
}

// Groups SqlTypes by the conversion helper that handles them; convert_stored and to_wire both
// switch on this.
enum class Family {
  boolean,
  integer,
  approximate,
  exact,
  datetime,
  guid,
  binary,
  character,
  other
};

// xml and sql_variant fall into other and are converted as plain text; the return after the switch
// covers values outside the listed enumerators.
Family family(SqlType t) {
  switch (t) {
  case SqlType::bit:
    return Family::boolean;
  case SqlType::tinyint:
  case SqlType::smallint:
  case SqlType::int_:
  case SqlType::bigint:
    return Family::integer;
  case SqlType::real:
  case SqlType::float_:
    return Family::approximate;
  case SqlType::money:
  case SqlType::smallmoney:
  case SqlType::decimal:
  case SqlType::numeric:
    return Family::exact;
  case SqlType::datetime:
  case SqlType::smalldatetime:
  case SqlType::datetime2:
  case SqlType::date:
  case SqlType::time:
  case SqlType::datetimeoffset:
    return Family::datetime;
  case SqlType::uniqueidentifier:
    return Family::guid;
  case SqlType::binary:
  case SqlType::varbinary:
  case SqlType::varbinary_max:
  case SqlType::image:
    return Family::binary;
  case SqlType::char_:
  case SqlType::varchar:
  case SqlType::varchar_max:
  case SqlType::nchar:
  case SqlType::nvarchar:
  case SqlType::nvarchar_max:
  case SqlType::text:
  case SqlType::ntext:
    return Family::character;
  case SqlType::xml:
  case SqlType::sql_variant:
    return Family::other;
  }
  return Family::other;
}

// Types with no length limit: convert_stored never truncates them, and text, ntext, image and xml
// count here as well as the three _max types.
bool is_max(SqlType t) {
  return t == SqlType::varbinary_max || t == SqlType::varchar_max || t == SqlType::nvarchar_max ||
         t == SqlType::text || t == SqlType::ntext || t == SqlType::image || t == SqlType::xml;
}

// bigint and any non-integer type get the full int64_t range, so for them the range check in
// to_integer can never fail; tinyint 256 or smallint 40000 do fail it.
std::pair<int64_t, int64_t> integer_range(SqlType t) {
  switch (t) {
  case SqlType::tinyint:
    return {0, 255};
  case SqlType::smallint:
    return {-32768, 32767};
  case SqlType::int_:
    return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  default:
    return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

// Accepts surrounding white space and one leading '+', and the whole rest must be digits: " 42 "
// gives 42, "4.2", "" and text beyond the int64_t range give nullopt.
std::optional<int64_t> parse_int(std::string_view s) {
  s = trim_spaces(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The general format takes both fixed and exponent forms ("1.5", "2e3"); infinities, NaN, values
// out of range and trailing characters all give nullopt.
std::optional<double> parse_double(std::string_view s) {
  s = trim_spaces(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// fmt's default form is the shortest text that reads back as the same double, e.g. 2.5 gives "2.5"
// and 3.0 gives "3".
std::string shortest(double d) {
  return fmt::format("{}", d);
}

// Renders any Value as text: bytes that form valid UTF-8 are returned as that text, other bytes as
// "0x" plus upper-case hex ({0xFF, 0x01} gives "0xFF01"), bool as "1"/"0"; Null and any other
// alternative give an empty string.
std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return shortest(*d);
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    const std::string raw(b->begin(), b->end());
    if (text::is_valid_utf8(raw)) {
      return raw;
    }
    std::string hex = "0x";
    for (const uint8_t byte : *b) {
      hex += fmt::format("{:02X}", byte);
    }
    return hex;
  }
  if (const auto* flag = std::get_if<bool>(&v)) {
    return *flag ? "1" : "0";
  }
  return {};
}

// Error 245 with the value's text in the message; callers reach it only from their string
// branches, so the source type is always named nvarchar.
Outcome<Value> conversion_failed(const Value& v, SqlType to) {
  return tl::unexpected(server_error(245, 16,
                                     "Conversion failed when converting the nvarchar value '" +
                                         text_of(v) + "' to data type " + type_name(to) + ".",
                                     1));
}

// Error 8115, naming only the target type; the reported line is fixed at 1, as in every error
// here.
Outcome<Value> overflow(SqlType to) {
  return tl::unexpected(server_error(
      8115, 16,
      "Arithmetic overflow error converting expression to data type " + type_name(to) + ".", 1));
}

// Error 529: the source type is named from the Value's alternative, so bytes read varbinary,
// double float, int64_t int, and every other alternative (bool, text, dates) nvarchar.
Outcome<Value> not_allowed(const Value& v, SqlType to) {
  const char* from = std::holds_alternative<Bytes>(v)     ? "varbinary"
                     : std::holds_alternative<double>(v)  ? "float"
                     : std::holds_alternative<int64_t>(v) ? "int"
                                                          : "nvarchar";
  return tl::unexpected(server_error(529, 16,
                                     std::string("Explicit conversion from data type ") + from +
                                         " to " + type_name(to) + " is not allowed.",
                                     1));
}

// Numbers are true when non-zero; text may be TRUE or FALSE in any case with surrounding spaces,
// or integer text ('2' is true, '0' false); any other text raises 245 and bytes raise 529.
Outcome<bool> to_bool(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return *i != 0;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return *d != 0;
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return *b;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string u = upper(trim_spaces(*s));
    if (u == "TRUE") {
      return true;
    }
    if (u == "FALSE") {
      return false;
    }
    if (const auto i = parse_int(u)) {
      return *i != 0;
    }
    return tl::unexpected(conversion_failed(v, SqlType::bit).error());
  }
  return tl::unexpected(not_allowed(v, SqlType::bit).error());
}

// Every accepted input ends in the range check at the bottom, so 70000 to smallint and '300' to
// tinyint both raise 8115.
Outcome<int64_t> to_integer(const Value& v, SqlType to) {
  const auto [low, high] = integer_range(to);
  int64_t value = 0;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    value = *i;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    value = *b ? 1 : 0;
  } else if (const auto* d = std::get_if<double>(&v)) {
    // The truncated double is range-checked before the cast so the cast to int64_t stays defined:
    // 300.7 to tinyint gives 300 and 8115, -0.9 gives 0. The negated test also sends NaN to 8115.
    const double t = std::trunc(*d); // SQL Server cuts the fraction off
    if (!(t >= static_cast<double>(low) && t <= static_cast<double>(high))) {
      return tl::unexpected(overflow(to).error());
    }
    value = static_cast<int64_t>(t);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // Text must be integer text: '12.5' raises 245 rather than being cut to 12.
    const auto parsed = parse_int(*s);
    if (!parsed) {
      return tl::unexpected(conversion_failed(v, to).error());
    }
    value = *parsed;
  } else {
    return tl::unexpected(not_allowed(v, to).error());
  }
  if (value < low || value > high) {
    return tl::unexpected(overflow(to).error());
  }
  return value;
}

// Unparsable text raises 8114, naming float for real and float targets and numeric for the exact
// types that reach here through to_exact; bytes raise 529.
Outcome<double> to_double(const Value& v, SqlType to) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return static_cast<double>(*i);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return *b ? 1.0 : 0.0;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (const auto parsed = parse_double(*s)) {
      return *parsed;
    }
    const char* target = family(to) == Family::approximate ? "float" : "numeric";
    return tl::unexpected(server_error(
        8114, 16, std::string("Error converting data type nvarchar to ") + target + ".", 1));
  }
  return tl::unexpected(not_allowed(v, to).error());
}

// Precision and scale that an exact type keeps.
std::pair<int, int> exact_digits(const Column& c) {
  // money and smallmoney have fixed digits, so the Column's own precision and scale fields are
  // ignored for them.
  if (c.type == SqlType::money) {
    return {19, 4};
  }
  if (c.type == SqlType::smallmoney) {
    return {10, 4};
  }
  return {c.precision, c.scale};
}

// Rounds half away from zero to the scale, then rejects values whose integer part needs more than
// precision minus scale digits: for DECIMAL(5,2), 12.346 gives 12.35 and 1234.5 gives 8115 because
// 1234.5 ≥ 10^3.
Outcome<double> to_exact(const Value& v, const Column& c) {
  auto d = to_double(v, c.type);
  if (!d) {
    return d;
  }
  const auto [precision, scale] = exact_digits(c);
  const double factor = std::pow(10.0, scale);
  const double rounded = std::round(*d * factor) / factor;
  if (std::fabs(rounded) >= std::pow(10.0, precision - scale)) {
    return tl::unexpected(overflow(c.type).error());
  }
  return rounded;
}

// Returns days relative to 1970-01-01 in the Gregorian calendar, negative before it: 1970-01-01
// gives 0, 1900-01-01 gives -25567. Counting the year from March puts the leap day at the year's
// end.
int64_t days_from_civil(int y, int m, int d) { // H. Hinnant's civil calendar algorithm
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil; only year, month and day are set, the time fields keep DateTime's
// defaults.
DateTime civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  DateTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

// Days since 1900-01-01, as SQL Server converts a number to datetime.
DateTime from_day_number(double days) {
  // Flooring keeps the fraction positive for negative numbers: -0.25 becomes 1899-12-31 18:00, 1.5
  // becomes 1900-01-02 12:00. The fraction is rounded to whole milliseconds before it is split
  // into hours, minutes, seconds and nanos.
  const double whole = std::floor(days);
  DateTime t = civil_from_days(days_from_civil(1900, 1, 1) + static_cast<int64_t>(whole));
  const int64_t ms = std::llround((days - whole) * 86400000.0);
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.nanos = static_cast<uint32_t>(ms % 1000) * 1000000u;
  return t;
}

// Text is parsed with the optional CONVERT style, failing with 241; numbers convert only to
// datetime and smalldatetime, as day numbers; numbers to other date types, and bytes or bool to
// any date type, raise 529.
Outcome<DateTime> to_datetime(const Value& v, SqlType to, std::optional<int64_t> style) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto t = parse_datetime(*s, style)) {
      return *t;
    }
    return tl::unexpected(server_error(
        241, 16, "Conversion failed when converting date and/or time from character string.", 1));
  }
  const bool numeric = std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
  if (numeric && (to == SqlType::datetime || to == SqlType::smalldatetime)) {
    const double days = std::holds_alternative<int64_t>(v)
                            ? static_cast<double>(std::get<int64_t>(v))
                            : std::get<double>(v);
    return from_day_number(days);
  }
  return tl::unexpected(not_allowed(v, to).error());
}

// Expects at least 16 bytes (to_guid passes exactly 16). k_order reverses the first four bytes and
// each of the next two pairs and keeps the last eight, so bytes 00 01 … 0F print as
// 03020100-0504-0706-0809-0A0B0C0D0E0F.
std::string format_guid_bytes(const Bytes& b) {
  // SQL Server shows the first three groups in little-endian order.
  static constexpr int k_order[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) {
      out += '-';
    }
    out += fmt::format("{:02X}", b[static_cast<std::size_t>(k_order[k])]);
  }
  return out;
}

// A 16-byte blob is formatted directly; bytes of any other size and all non-text values turn into
// an empty candidate and so fail with 8169 rather than 529.
Outcome<std::string> to_guid(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v); b != nullptr && b->size() == 16) {
    return format_guid_bytes(*b);
  }
  const auto* s = std::get_if<std::string>(&v);
  std::string g = s != nullptr ? std::string(trim_spaces(*s)) : std::string();
  // Braces are stripped only when the trimmed text is exactly 38 characters and starts and ends
  // with them.
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') {
    g = g.substr(1, 36);
  }
  // The text must be 36 characters with hyphens at positions 8, 13, 18 and 23 and hex digits
  // elsewhere; the result is upper-cased so stored GUIDs compare equal whatever case was written.
  bool ok = g.size() == 36;
  for (std::size_t k = 0; ok && k < g.size(); ++k) {
    ok = (k == 8 || k == 13 || k == 18 || k == 23)
             ? g[k] == '-'
             : std::isxdigit(static_cast<unsigned char>(g[k])) != 0;
  }
  if (!ok) {
    return tl::unexpected(server_error(
        8169, 16, "Conversion failed when converting from a character string to uniqueidentifier.",
        1));
  }
  return upper(g);
}

// CONVERT(varchar, date, style) for the styles people use.
std::optional<std::string> styled_datetime(const DateTime& t, int64_t style) {
  const std::string date_iso = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  const std::string hms = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  const std::string ms = fmt::format("{:03}", t.nanos / 1000000);
  // 101 is mm/dd/yyyy, 103 dd/mm/yyyy, 104 dd.mm.yyyy, 105 dd-mm-yyyy, 108 the time, 112 yyyymmdd,
  // 23 the ISO date; 20/120 add the time, and 21/121 and 126/127 add three millisecond digits cut
  // (not rounded) from nanos. Any other style gives nullopt, so the caller keeps its text.
  switch (style) {
  case 101:
    return fmt::format("{:02}/{:02}/{:04}", t.month, t.day, t.year);
  case 103:
    return fmt::format("{:02}/{:02}/{:04}", t.day, t.month, t.year);
  case 104:
    return fmt::format("{:02}.{:02}.{:04}", t.day, t.month, t.year);
  case 105:
    return fmt::format("{:02}-{:02}-{:04}", t.day, t.month, t.year);
  case 108:
    return hms;
  case 112:
    return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
  case 23:
    return date_iso;
  case 20:
  case 120:
    return date_iso + " " + hms;
  case 21:
  case 121:
    return date_iso + " " + hms + "." + ms;
  case 126:
  case 127:
    return date_iso + "T" + hms + "." + ms;
  default:
    return std::nullopt;
  }
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of characters
// in valid UTF-8: "é" is two bytes and counts 1.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

// Cuts at the start byte of character number count+1, so no character is split: "aéb" with count 2
// gives "aé", count 0 gives "", and a text with count characters or fewer is returned whole.
std::string first_code_points(const std::string& s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80 && seen++ == count) {
      return s.substr(0, k);
    }
  }
  return s;
}

} // namespace

// All white space is removed and the text upper-cased first, so "nvarchar ( 50 )" equals
// "NVARCHAR(50)" and "double precision" becomes the key DOUBLEPRECISION. Unknown names, malformed
// or excess arguments and out-of-range sizes give nullopt.
std::optional<Column> parse_type(std::string_view declared) {
  std::string s;
  for (const char c : declared) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  std::string base = s;
  std::vector<std::optional<int64_t>> args;
  if (const std::size_t open = s.find('('); open != std::string::npos) {
    // Text after the closing parenthesis is rejected: "INT(5)X" does not end in ')' and gives
    // nullopt.
    if (s.back() != ')') {
      return std::nullopt;
    }
    base = s.substr(0, open);
    const std::string inner = s.substr(open + 1, s.size() - open - 2);
    std::size_t start = 0;
    // The <= condition reads one argument after the last comma even when it is empty, so
    // "DECIMAL(10,)" and "VARCHAR()" fail through parse_int(""); MAX is stored as -1.
    while (start <= inner.size()) {
      const std::size_t comma = std::min(inner.find(',', start), inner.size());
      const std::string arg = inner.substr(start, comma - start);
      args.push_back(arg == "MAX" ? std::optional<int64_t>(-1) : parse_int(arg));
      if (!args.back()) {
        return std::nullopt;
      }
      start = comma + 1;
    }
  }
  // The fallback applies only when the argument is absent; dereferencing is sound because every
  // stored argument was checked non-empty above.
  auto arg = [&](std::size_t k, int64_t fallback) { return k < args.size() ? *args[k] : fallback; };
  Column c;
  struct Simple {
    SqlType type;
    // Sized types accept at most one argument, a length or MAX; unsized ones accept none.
    bool sized; // takes a length
  };
  // std::less<> allows lookup without building a key; keys are the white-space-free upper-case
  // spellings produced above.
  static const std::map<std::string, Simple, std::less<>> k_types = {
      {"BIT", {SqlType::bit, false}},
      {"TINYINT", {SqlType::tinyint, false}},
      {"SMALLINT", {SqlType::smallint, false}},
      {"INT", {SqlType::int_, false}},
      {"INTEGER", {SqlType::int_, false}},
      {"BIGINT", {SqlType::bigint, false}},
      {"REAL", {SqlType::real, false}},
      {"DOUBLE", {SqlType::float_, false}},
      {"DOUBLEPRECISION", {SqlType::float_, false}},
      {"MONEY", {SqlType::money, false}},
      {"SMALLMONEY", {SqlType::smallmoney, false}},
      {"DATETIME", {SqlType::datetime, false}},
      {"SMALLDATETIME", {SqlType::smalldatetime, false}},
      {"DATE", {SqlType::date, false}},
      {"UNIQUEIDENTIFIER", {SqlType::uniqueidentifier, false}},
      {"IMAGE", {SqlType::image, false}},
      {"TEXT", {SqlType::text, false}},
      {"NTEXT", {SqlType::ntext, false}},
      {"XML", {SqlType::xml, false}},
      {"SQL_VARIANT", {SqlType::sql_variant, false}},
      {"BINARY", {SqlType::binary, true}},
      {"VARBINARY", {SqlType::varbinary, true}},
      {"CHAR", {SqlType::char_, true}},
      {"VARCHAR", {SqlType::varchar, true}},
      {"NCHAR", {SqlType::nchar, true}},
      {"NVARCHAR", {SqlType::nvarchar, true}},
  };
  if (const auto it = k_types.find(base); it != k_types.end()) {
    c.type = it->second.type;
    if (it->second.sized) {
      // A missing length leaves length 0, which later code reads as "not given" (30 characters in
      // convert_stored, -1 in type_text); -1 is MAX, and anything outside -1..8000 is refused.
      const int64_t n = arg(0, 0);
      if (args.size() > 1 || n < -1 || n > 8000) {
        return std::nullopt;
      }
      if (n == -1) {
        // MAX upgrades varbinary, varchar and nvarchar to their _max types; binary, char and nchar
        // stay unchanged and are then refused below.
        c.type = c.type == SqlType::varbinary  ? SqlType::varbinary_max
                 : c.type == SqlType::varchar  ? SqlType::varchar_max
                 : c.type == SqlType::nvarchar ? SqlType::nvarchar_max
                                               : c.type;
        if (c.type == it->second.type) { // CHAR(MAX) and the like do not exist
          return std::nullopt;
        }
      } else {
        c.length = static_cast<uint32_t>(n);
      }
    } else if (!args.empty()) {
      return std::nullopt;
    }
    return c;
  }
  if (base == "FLOAT") {
    // FLOAT(n) with n up to 24 is real, otherwise float; with no argument the default 53 gives
    // float.
    c.type = arg(0, 53) <= 24 ? SqlType::real : SqlType::float_;
    return c;
  }
  if (base == "DECIMAL" || base == "NUMERIC" || base == "DEC") {
    // Defaults are precision 18 and scale 0; precision must lie in 1..38 and scale in
    // 0..precision, and DEC is read as decimal: "NUMERIC(10,2)" gives numeric 10,2.
    const int64_t p = arg(0, 18);
    const int64_t sc = arg(1, 0);
    if (p < 1 || p > 38 || sc < 0 || sc > p || args.size() > 2) {
      return std::nullopt;
    }
    c.type = base == "NUMERIC" ? SqlType::numeric : SqlType::decimal;
    c.precision = static_cast<uint8_t>(p);
    c.scale = static_cast<uint8_t>(sc);
    return c;
  }
  if (base == "DATETIME2" || base == "TIME" || base == "DATETIMEOFFSET") {
    // Fractional-second digits default to 7 and must lie in 0..7; the value is kept in scale.
    const int64_t sc = arg(0, 7);
    if (sc < 0 || sc > 7 || args.size() > 1) {
      return std::nullopt;
    }
    c.type = base == "TIME"        ? SqlType::time
             : base == "DATETIME2" ? SqlType::datetime2
                                   : SqlType::datetimeoffset;
    c.scale = static_cast<uint8_t>(sc);
    return c;
  }
  // sysname and rowversion/timestamp are aliases, accepted only without arguments: nvarchar(128)
  // and binary(8).
  if (base == "SYSNAME" && args.empty()) {
    c.type = SqlType::nvarchar;
    c.length = 128;
    return c;
  }
  if ((base == "ROWVERSION" || base == "TIMESTAMP") && args.empty()) {
    c.type = SqlType::binary;
    c.length = 8;
    return c;
  }
  return std::nullopt;
}

// Canonical upper-case declaration text: "decimal(10, 2)" gives "DECIMAL(10,2)". Variable-length
// types with length 0 print as -1, like their MAX forms, and fixed-length ones print at least 1.
std::string type_text(const Column& c) {
  auto sized = [&](const char* name) {
    return fmt::format("{}({})", name, c.length == 0 ? -1 : static_cast<int64_t>(c.length));
  };
  switch (c.type) {
  case SqlType::decimal:
  case SqlType::numeric:
    return fmt::format("{}({},{})", c.type == SqlType::decimal ? "DECIMAL" : "NUMERIC", c.precision,
                       c.scale);
  case SqlType::datetime2:
  case SqlType::time:
  case SqlType::datetimeoffset:
    return fmt::format("{}({})", upper(type_name(c.type)), c.scale);
  case SqlType::binary:
  case SqlType::char_:
  case SqlType::nchar:
    return fmt::format("{}({})", upper(type_name(c.type)), std::max<uint32_t>(c.length, 1));
  case SqlType::varbinary:
    return sized("VARBINARY");
  case SqlType::varchar:
    return sized("VARCHAR");
  case SqlType::nvarchar:
    return sized("NVARCHAR");
  case SqlType::varbinary_max:
    return "VARBINARY(-1)";
  case SqlType::varchar_max:
    return "VARCHAR(-1)";
  case SqlType::nvarchar_max:
    return "NVARCHAR(-1)";
  default:
    return upper(type_name(c.type));
  }
}

// Lower-case SQL Server names used in error messages and as catalogue data types; the _max types
// share their base name.
std::string type_name(SqlType t) {
  switch (t) {
  case SqlType::bit:
    return "bit";
  case SqlType::tinyint:
    return "tinyint";
  case SqlType::smallint:
    return "smallint";
  case SqlType::int_:
    return "int";
  case SqlType::bigint:
    return "bigint";
  case SqlType::real:
    return "real";
  case SqlType::float_:
    return "float";
  case SqlType::money:
    return "money";
  case SqlType::smallmoney:
    return "smallmoney";
  case SqlType::decimal:
    return "decimal";
  case SqlType::numeric:
    return "numeric";
  case SqlType::datetime:
    return "datetime";
  case SqlType::smalldatetime:
    return "smalldatetime";
  case SqlType::datetime2:
    return "datetime2";
  case SqlType::date:
    return "date";
  case SqlType::time:
    return "time";
  case SqlType::datetimeoffset:
    return "datetimeoffset";
  case SqlType::uniqueidentifier:
    return "uniqueidentifier";
  case SqlType::binary:
    return "binary";
  case SqlType::varbinary:
  case SqlType::varbinary_max:
    return "varbinary";
  case SqlType::char_:
    return "char";
  case SqlType::varchar:
  case SqlType::varchar_max:
    return "varchar";
  case SqlType::nchar:
    return "nchar";
  case SqlType::nvarchar:
  case SqlType::nvarchar_max:
    return "nvarchar";
  case SqlType::text:
    return "text";
  case SqlType::ntext:
    return "ntext";
  case SqlType::image:
    return "image";
  case SqlType::xml:
    return "xml";
  case SqlType::sql_variant:
    return "sql_variant";
  }
  return "sql_variant";
}

// Facts for catalogue views. A declaration parse_type rejects keeps its own trimmed text,
// lower-cased, as the data type (empty text gives sql_variant) and reports no length, precision or
// scale.
TypeFacts type_facts(std::string_view declared) {
  TypeFacts f;
  const std::optional<Column> parsed = parse_type(declared);
  if (!parsed) {
    const std::string_view shown = trim_spaces(declared);
    f.data_type = shown.empty() ? "sql_variant" : text::ascii_lower(shown);
    return f;
  }
  const Column& c = *parsed;
  f.data_type = type_name(c.type);
  switch (c.type) {
  case SqlType::binary:
  case SqlType::varbinary:
  case SqlType::char_:
  case SqlType::varchar:
  case SqlType::nchar:
  case SqlType::nvarchar:
    // A sized type without a length reports 1; the _max types and xml report -1; text/image and
    // ntext report their fixed large values.
    f.max_length = std::max<int64_t>(c.length, 1);
    break;
  case SqlType::varbinary_max:
  case SqlType::varchar_max:
  case SqlType::nvarchar_max:
  case SqlType::xml:
    f.max_length = -1;
    break;
  case SqlType::text:
  case SqlType::image:
    f.max_length = 2147483647;
    break;
  case SqlType::ntext:
    f.max_length = 1073741823;
    break;
  default:
    break;
  }
  // A scale of -1 marks the approximate types, whose scale stays unset while their precision is
  // reported.
  static const std::map<SqlType, std::pair<int, int>> k_numeric = {
      {SqlType::tinyint, {3, 0}}, {SqlType::smallint, {5, 0}}, {SqlType::int_, {10, 0}},
      {SqlType::bigint, {19, 0}}, {SqlType::money, {19, 4}},   {SqlType::smallmoney, {10, 4}},
      {SqlType::real, {24, -1}},  {SqlType::float_, {53, -1}},
  };
  if (const auto it = k_numeric.find(c.type); it != k_numeric.end()) {
    f.precision = it->second.first;
    if (it->second.second >= 0) {
      f.scale = it->second.second;
    }
  } else if (c.type == SqlType::decimal || c.type == SqlType::numeric) {
    f.precision = c.precision;
    f.scale = c.scale;
  }
  // datetime reports 3 fraction digits, smalldatetime and date 0, the three scaled types their own
  // scale; other types leave it unset.
  if (c.type == SqlType::datetime) {
    f.datetime_precision = 3;
  } else if (c.type == SqlType::smalldatetime || c.type == SqlType::date) {
    f.datetime_precision = 0;
  } else if (c.type == SqlType::datetime2 || c.type == SqlType::time ||
             c.type == SqlType::datetimeoffset) {
    f.datetime_precision = c.scale;
  }
  return f;
}

// Accepts yyyy-mm-dd or yyyy/mm/dd (same separator twice), yyyymmdd, or with style 1, 3, 4, 5,
// 101, 103, 104 or 105 a two-part day and month with '.', '/' or '-' and a four-digit year; then
// an optional space or 'T' and a time, or a time alone. Leftover text fails.
std::optional<DateTime> parse_datetime(std::string_view text, std::optional<int64_t> style) {
  const std::string_view s = trim_spaces(text);
  std::size_t p = 0;
  // Reads up to max digits at p and moves p only when at least min were read, leaving out
  // untouched otherwise; a failed try therefore needs p reset before the next shape is tried.
  auto digits = [&](std::size_t min, std::size_t max, int& out) {
    std::size_t k = p;
    int v = 0;
    while (k < s.size() && k - p < max && std::isdigit(static_cast<unsigned char>(s[k])) != 0) {
      v = v * 10 + (s[k] - '0');
      ++k;
    }
    if (k - p < min) {
      return false;
    }
    p = k;
    out = v;
    return true;
  };
  auto expect = [&](char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  DateTime t;
  bool have_date = false;
  int a = 0, b = 0, c = 0;
  const std::size_t start = p;
  if (digits(4, 4, a) && p < s.size() && (s[p] == '-' || s[p] == '/')) {
    const char sep = s[p++];
    if (!digits(1, 2, b) || !expect(sep) || !digits(1, 2, c)) {
      return std::nullopt;
    }
    t.year = a, t.month = b, t.day = c;
    have_date = true;
  } else if (p = start; digits(8, 8, a) && (p == s.size() || s[p] == ' ' || s[p] == 'T')) {
    t.year = a / 10000, t.month = a / 100 % 100, t.day = a % 100;
    have_date = true;
  } else if (p = start;
             style && (*style == 101 || *style == 103 || *style == 104 || *style == 105 ||
                       *style == 1 || *style == 3 || *style == 4 || *style == 5)) {
    if (!digits(1, 2, a) || p >= s.size()) {
      return std::nullopt;
    }
    const char sep = s[p++];
    if ((sep != '.' && sep != '/' && sep != '-') || !digits(1, 2, b) || !expect(sep) ||
        !digits(4, 4, c)) {
      return std::nullopt;
    }
    // Only 101 and 1 put the month first; 103, 104, 105 and 3, 4, 5 put the day first.
    const bool month_first = *style == 101 || *style == 1;
    t.year = c, t.month = month_first ? a : b, t.day = month_first ? b : a;
    have_date = true;
  } else {
    // No date shape matched: the whole text is read as a time, and the date fields keep DateTime's
    // defaults.
    p = start;
  }
  if (have_date) {
    // The month is checked before days_in_month is called, so it never indexes outside its table;
    // days_in_month applies the leap rule to the 29th of February.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
        t.year < 1 || t.year > 9999) {
      return std::nullopt;
    }
    if (p == s.size()) {
      return t;
    }
    if (s[p] != ' ' && s[p] != 'T') {
      return std::nullopt;
    }
    ++p;
  }
  int h = 0, m = 0, sec = 0;
  // The hour takes one or two digits, the minutes exactly two: "9:05" parses, "9:5" fails; seconds
  // are optional.
  if (!digits(1, 2, h) || !expect(':') || !digits(2, 2, m)) {
    return std::nullopt;
  }
  if (expect(':')) {
    if (!digits(2, 2, sec)) {
      return std::nullopt;
    }
    if (expect('.')) {
      uint32_t nanos = 0;
      std::size_t count = 0;
      // At most nine fraction digits are kept and further ones are read and dropped; the count is
      // then padded to nanoseconds, so ".5" gives 500000000.
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) != 0) {
        if (count < 9) {
          nanos = nanos * 10 + static_cast<uint32_t>(s[p] - '0');
          ++count;
        }
        ++p;
      }
      if (count == 0) {
        return std::nullopt;
      }
      while (count++ < 9) {
        nanos *= 10;
      }
      t.nanos = nanos;
    }
  }
  // Only the upper bounds need checking because digit runs cannot be negative; an hour of 24 is
  // refused.
  if (h > 23 || m > 59 || sec > 59) {
    return std::nullopt;
  }
  t.hour = h, t.minute = m, t.second = sec;
  while (p < s.size() && s[p] == ' ') {
    ++p;
  }
  // 'Z' is accepted without setting an offset; a numeric offset needs hh:mm with hours up to 14
  // and is stored signed in minutes, so "-05:30" gives -330.
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(2, 2, oh) || !expect(':') || !digits(2, 2, om) || oh > 14 || om > 59) {
      return std::nullopt;
    }
    t.offset_minutes = static_cast<int16_t>(sign * (oh * 60 + om));
  }
  if (p != s.size()) {
    return std::nullopt;
  }
  return t;
}

// Text form of a date as stored in SQLite. Fraction digits equal the scale and are cut from the
// nine nanosecond digits, not rounded: nanos 123456789 at scale 3 gives ".123". datetime and any
// other type use three digits.
std::string stored_datetime(const DateTime& t, SqlType type, uint8_t scale) {
  const std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  auto clock = [&](uint8_t digits) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (digits > 0) {
      out += "." + fmt::format("{:09}", t.nanos).substr(0, digits);
    }
    return out;
  };
  switch (type) {
  case SqlType::date:
    return date;
  case SqlType::time:
    return clock(scale);
  case SqlType::smalldatetime:
    // smalldatetime always writes ":00" seconds; the seconds are dropped, not rounded into the
    // minute.
    return date + fmt::format(" {:02}:{:02}:00", t.hour, t.minute);
  case SqlType::datetime2:
    return date + " " + clock(scale);
  case SqlType::datetimeoffset: {
    // The offset is printed with its own sign and absolute hours and minutes: -330 gives "
    // -05:30".
    const int off = std::abs(static_cast<int>(t.offset_minutes));
    return date + " " + clock(scale) +
           fmt::format(" {}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  default:
    return date + " " + clock(3);
  }
}

namespace {
// Uses the POSIX reentrant conversions; milliseconds come from the time point itself, since
// std::tm holds only whole seconds. The offset field is not set.
DateTime from_time_point(std::chrono::system_clock::time_point now, bool local) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.nanos = static_cast<uint32_t>(ms.count()) * 1000000u;
  return t;
}
} // namespace

// Public form of days_from_civil: days relative to 1970-01-01.
int64_t day_number(int year, int month, int day) {
  return days_from_civil(year, month, day);
}

DateTime date_of_day(int64_t day) {
  return civil_from_days(day);
}

int days_in_month(int y, int m) {
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : k_days[m - 1];
}

DateTime local_now() {
  return from_time_point(std::chrono::system_clock::now(), true);
}

DateTime utc_now() {
  return from_time_point(std::chrono::system_clock::now(), false);
}

// Converts to the form stored in SQLite for a column: Null passes for every type, bit becomes 0/1,
// GUIDs upper-case text, dates text from stored_datetime, binary bytes, character text cut to the
// column length. The style matters only for date parsing and for character results.
Outcome<Value> convert_stored(const Value& v, const Column& target, std::optional<int64_t> style) {
  if (std::holds_alternative<Null>(v)) {
    return Value{Null{}};
  }
  const SqlType to = target.type;
  switch (family(to)) {
  case Family::boolean:
    return to_bool(v).map([](bool b) { return Value{int64_t{b ? 1 : 0}}; });
  case Family::integer:
    return to_integer(v, to).map([](int64_t i) { return Value{i}; });
  case Family::approximate:
    return to_double(v, to).map([to](double d) {
      // real values are rounded through float to single precision, so 0.1 is stored as about
      // 0.10000000149.
      return Value{to == SqlType::real ? static_cast<double>(static_cast<float>(d)) : d};
    });
  case Family::exact:
    return to_exact(v, target).map([&](double d) {
      // Exact values with scale 0 are stored as integers; the 9.0e18 bound keeps the cast inside
      // the int64_t range, larger ones stay doubles.
      if (exact_digits(target).second == 0 && std::fabs(d) < 9.0e18) {
        return Value{static_cast<int64_t>(d)};
      }
      return Value{d};
    });
  case Family::datetime:
    return to_datetime(v, to, style).map([&](const DateTime& t) {
      return Value{stored_datetime(t, to, target.scale)};
    });
  case Family::guid:
    return to_guid(v).map([](std::string g) { return Value{std::move(g)}; });
  case Family::binary: {
    Bytes bytes;
    if (const auto* b = std::get_if<Bytes>(&v)) {
      bytes = *b;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      bytes.assign(s->begin(), s->end());
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      // Integers become big-endian bytes, four when they fit in int32_t and eight otherwise: 1
      // gives 00 00 00 01, -1 gives FF FF FF FF.
      const int width =
          *i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max()
              ? 4
              : 8;
      for (int k = width - 1; k >= 0; --k) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(*i) >> (8 * k)));
      }
    } else {
      return not_allowed(v, to);
    }
    // Bytes are cut only when a length was given and the type is not a max type; shorter values
    // are not padded.
    if (!is_max(to) && target.length > 0 && bytes.size() > target.length) {
      bytes.resize(target.length);
    }
    return Value{std::move(bytes)};
  }
  case Family::character: {
    std::string s = text_of(v);
    // The style reformats only text that parses as a date without a style (ISO, yyyymmdd or time
    // shapes); unknown styles leave the text as it is.
    if (style && std::holds_alternative<std::string>(v)) {
      if (const auto t = parse_datetime(s); t) {
        if (auto styled = styled_datetime(*t, *style)) {
          s = *styled;
        }
      }
    }
    // CAST(x AS VARCHAR) without a length keeps 30 characters, as in SQL Server.
    const std::size_t keep = is_max(to) ? 0 : target.length == 0 ? 30 : target.length;
    // A keep of 0 means no limit; otherwise the text is cut at a character boundary, e.g. 'abcdé'
    // into VARCHAR(3) gives 'abc'.
    if (keep > 0 && code_points(s) > keep) {
      s = first_code_points(s, keep);
    }
    return Value{std::move(s)};
  }
  // xml and sql_variant are stored as their text.
  case Family::other:
    return Value{text_of(v)};
  }
  return Value{text_of(v)};
}

// g++ 12 reports -Wfree-nonheap-object for destroying the Bytes alternative of the temporary
// Values below, which never hold bytes there (a known false positive of that version).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
Outcome<Value> to_wire(const Value& v, const Column& column) {
  // Shapes a value for the client rather than for storage: bit becomes a bool, exact types
  // fixed-decimal text, dates DateTime values with unused fields cleared; character and other
  // types go out as text without any length cut.
  if (std::holds_alternative<Null>(v)) {
    return Value{Null{}};
  }
  const SqlType to = column.type;
  switch (family(to)) {
  case Family::boolean:
    return to_bool(v).map([](bool b) { return Value{b}; });
  case Family::integer:
    return to_integer(v, to).map([](int64_t i) { return Value{i}; });
  case Family::approximate:
    return to_double(v, to).map([](double d) { return Value{d}; });
  case Family::exact: {
    const int scale = exact_digits(column).second;
    // Integers are formatted without passing through double, so large values keep every digit: 5
    // at scale 2 gives "5.00", as money "5.0000".
    if (const auto* i = std::get_if<int64_t>(&v)) { // exact, whatever its size
      return Value{
          scale == 0 ? std::to_string(*i)
                     : fmt::format("{}.{}", *i, std::string(static_cast<std::size_t>(scale), '0'))};
    }
    return to_double(v, to).map([scale](double d) {
      // Fixed notation with exactly scale decimals: 3.14159 at scale 2 gives "3.14".
      std::string text = fmt::format("{:.{}f}", d, scale);
      // A negative value that rounds to zero loses its sign: -0.001 at scale 2 gives "-0.00", then
      // "0.00", and -0.3 at scale 0 gives "0".
      if (text == "-0" ||
          (text.rfind("-0.", 0) == 0 && text.find_first_not_of("0.", 1) == std::string::npos)) {
        text.erase(0, 1); // no negative zero
      }
      return Value{text};
    });
  }
  case Family::datetime:
    return to_datetime(v, to, std::nullopt).map([to](DateTime t) {
      // date clears the time, smalldatetime drops seconds and fraction without rounding, and time
      // sets the date part to 1900-01-01.
      if (to == SqlType::date) {
        t.hour = t.minute = t.second = 0;
        t.nanos = 0;
      } else if (to == SqlType::smalldatetime) {
        t.second = 0;
        t.nanos = 0;
      } else if (to == SqlType::time) {
        t.year = 1900, t.month = 1, t.day = 1;
      }
      return Value{t};
    });
  case Family::guid:
    return to_guid(v).map([](std::string g) { return Value{std::move(g)}; });
  case Family::binary:
    // Bytes go out unchanged, even when longer than the column; other values take convert_stored's
    // binary path, which cuts them to the length.
    if (std::holds_alternative<Bytes>(v)) {
      return v;
    }
    return convert_stored(v, column, std::nullopt);
  case Family::character:
  case Family::other:
    break;
  }
  // character and other types send text_of's text, with none of convert_stored's length cut.
  return Value{text_of(v)};
}
#pragma GCC diagnostic pop

} // namespace sample_sql::tsql
