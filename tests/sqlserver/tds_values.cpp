/*
 * Encodes result sets into the TDS wire form a SQL Server client reads. settle_columns first fixes
 * each column's precision, scale, nullability and length from the declared types and the actual
 * rows. put_colmetadata then writes the column description, and put_row writes each row, using
 * put_value to turn a loosely typed Value into the exact bytes of its column's type. put_row
 * relies on the same settled columns that put_colmetadata described, because nullability and
 * length decide both the metadata and whether a size byte precedes each value. Failures come back
 * as Result errors with German messages that name the column.
 */
#include "tests/sqlserver/tds_values.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sample_sql::tds {

namespace {

// Written in place of a length in the metadata of the (max) types, marking their values as the
// chunked form that put_plp writes.
constexpr uint16_t k_plp_marker = 0xFFFF;
// All-ones total length, which put_value writes as the whole value of a NULL (max) column.
constexpr uint64_t k_plp_null = ~uint64_t{0};
// Nanoseconds in 24 hours, used to wrap a datetimeoffset's UTC shift back into a single day.
constexpr int64_t k_ns_per_day = 86'400'000'000'000;

// Type name for error messages built by column_label; "?" covers an enum value outside the listed
// cases.
const char* type_name(SqlType t) {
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
    return "varbinary";
  case SqlType::varbinary_max:
    return "varbinary(max)";
  case SqlType::char_:
    return "char";
  case SqlType::varchar:
    return "varchar";
  case SqlType::varchar_max:
    return "varchar(max)";
  case SqlType::nchar:
    return "nchar";
  case SqlType::nvarchar:
    return "nvarchar";
  case SqlType::nvarchar_max:
    return "nvarchar(max)";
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
  return "?";
}

// Types whose Column::length matters and which settle_columns widens, or promotes to their (max)
// form.
bool is_sized(SqlType t) {
  switch (t) {
  case SqlType::binary:
  case SqlType::varbinary:
  case SqlType::char_:
  case SqlType::varchar:
  case SqlType::nchar:
  case SqlType::nvarchar:
    return true;
  default:
    return false;
  }
}
// Only the length-limited N-types; nvarchar_max and ntext are converted in their own cases of
// put_value.
bool is_unicode(SqlType t) {
  return t == SqlType::nchar || t == SqlType::nvarchar;
}
// Types that put_value pads up to the full column length.
bool is_fixed_width(SqlType t) {
  return t == SqlType::binary || t == SqlType::char_ || t == SqlType::nchar;
}

// Builds a label with a 1-based position, e.g. index 0 named "id" of type int gives "Spalte 1 (id)
// vom Typ int".
std::string column_label(const Column& c, std::size_t index) {
  return "Spalte " + std::to_string(index + 1) + (c.name.empty() ? "" : " (" + c.name + ")") +
         " vom Typ " + type_name(c.type);
}

// Renders every kind except DateTime as text. Bytes are copied as they are, without re-encoding,
// and a double uses 17 significant digits so it reads back to the same value, e.g. 0.1 becomes
// "0.10000000000000001".
Result<std::string> as_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return std::to_string(*i);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return std::string(*b ? "1" : "0");
  }
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string(buf);
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    return std::string(b->begin(), b->end());
  }
  return fail("Datum/Zeit statt Text");
}

// Gives the byte content of a Bytes or string value; numbers and dates yield nothing, so a binary
// column refuses them.
std::optional<std::string> as_bytes(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) {
    return std::string(b->begin(), b->end());
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  return std::nullopt;
}

// Accepts int, bool, a whole double below about 9.2e18 in magnitude (so the cast stays within
// int64), or a string that strtoll consumes completely without a range error: "12" gives 12, while
// "12.0", "" and "12x" give nothing.
std::optional<int64_t> as_int(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return *i;
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return *b ? 1 : 0;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    char* end = nullptr;
    // errno is reset so that an out-of-range string, which strtoll clamps and flags with ERANGE,
    // can be told apart from a genuine extreme value.
    errno = 0;
    const long long n = std::strtoll(s->c_str(), &end, 10);
    if (!s->empty() && end == s->c_str() + s->size() && errno == 0) {
      return n;
    }
  }
  return std::nullopt;
}

// Works like as_int, but strtod also accepts forms such as "1e3" or "2.5". The whole string must
// still be consumed.
std::optional<double> as_double(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return static_cast<double>(*i);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return *b ? 1.0 : 0.0;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    char* end = nullptr;
    const double d = std::strtod(s->c_str(), &end);
    if (!s->empty() && end == s->c_str() + s->size()) {
      return d;
    }
  }
  return std::nullopt;
}

// Only DateTime values and strings in a form that parse_datetime_text reads count as dates.
std::optional<DateTime> as_datetime(const Value& v) {
  if (const auto* d = std::get_if<DateTime>(&v)) {
    return *d;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return parse_datetime_text(*s);
  }
  return std::nullopt;
}

// The text a decimal column carries, for any value kind that has one.
std::optional<std::string> decimal_text(const Value& v, uint8_t scale) {
  // A plain digit string passes through unchanged, and parse_decimal validates it later. Only
  // exponent notation goes through strtod and is printed with `scale` fractional digits, e.g.
  // "1.5e2" at scale 2 gives "150.00".
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->find_first_of("eE") == std::string::npos) {
      return *s;
    }
    char* end = nullptr;
    const double d = std::strtod(s->c_str(), &end);
    if (end != s->c_str() + s->size()) {
      return std::nullopt;
    }
    // Sized for %f output, where the largest double alone has more than 300 integer digits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", scale, d);
    return std::string(buf);
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return std::to_string(*i);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    return std::string(*b ? "1" : "0");
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // Infinity and NaN have no decimal form and are refused.
    if (!std::isfinite(*d)) {
      return std::nullopt;
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", scale, *d);
    return std::string(buf);
  }
  return std::nullopt;
}

// Sign and magnitude. The 128 bits hold any value of 38 digits, the most that settle_columns
// allows.
struct Decimal {
  bool negative = false;
  std::array<uint32_t, 4> magnitude{}; // little-endian 32-bit words
};

// "-12.345" at `scale` (rounded half away from zero) with at most `precision` digits.
std::optional<Decimal> parse_decimal(std::string_view text, uint8_t precision, uint8_t scale) {
  Decimal out;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    out.negative = text[i] == '-';
    ++i;
  }
  // Digits before and after the point are collected separately. A second point or any other
  // character rejects the text, so "1.2.3" and "1,5" both fail.
  std::string whole, fraction;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      (point ? fraction : whole).push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // A bare sign or a lone "." carries no digits.
  if (whole.empty() && fraction.empty()) {
    return std::nullopt;
  }
  // Only the first dropped digit decides rounding, which on the magnitude means half away from
  // zero. At scale 2, "-12.345" has fraction "345"; its digit '5' rounds up, so the value becomes
  // -12.35.
  const bool round_up = fraction.size() > scale && fraction[scale] >= '5';
  // Shorter fractions are padded with zeros, so the digit string becomes the value times 10^scale:
  // "3.1" at scale 3 gives "3100".
  fraction.resize(scale, '0');
  std::string digits = whole + fraction;
  // Carries through trailing nines: "0999" becomes "1000", and an all-nine string such as "99"
  // grows a leading 1 and becomes "100".
  if (round_up) {
    std::size_t k = digits.size();
    while (k > 0 && digits[k - 1] == '9') {
      digits[--k] = '0';
    }
    if (k == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[k - 1];
    }
  }
  // Leading zeros do not count against precision. The check runs after rounding, so 9.995 at (3,2)
  // rounds to 10.00, which has four digits and is refused.
  const std::size_t first = digits.find_first_not_of('0');
  const std::size_t significant = first == std::string::npos ? 0 : digits.size() - first;
  if (significant > precision) {
    return std::nullopt;
  }
  // Folds the decimal digits into the 128-bit magnitude by multiplying by ten and adding across
  // the four words, carrying each word's high half into the next word.
  for (const char c : digits) {
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint32_t& word : out.magnitude) {
      const uint64_t v = uint64_t{word} * 10 + carry;
      word = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
  }
  // Negative zero such as "-0.00" is stored as positive.
  if (significant == 0) {
    out.negative = false;
  }
  return out;
}

// Bytes of a decimal value including its sign byte: 1 plus 4, 8, 12 or 16 magnitude bytes for up
// to 9, 19, 28 or 38 digits.
uint8_t decimal_bytes(uint8_t precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// Money as a whole number of ten-thousandths, e.g. "12.34567" rounds to 123457.
std::optional<int64_t> money_units(const Value& v) {
  const std::optional<std::string> text = decimal_text(v, 4);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<Decimal> d = parse_decimal(*text, 19, 4);
  // The two high words are checked as well. The magnitude is then held to the int64 range, where a
  // negative value may reach 2^63.
  if (!d || d->magnitude[2] != 0 || d->magnitude[3] != 0) {
    return std::nullopt;
  }
  const uint64_t mag = uint64_t{d->magnitude[0]} | (uint64_t{d->magnitude[1]} << 32);
  if (mag > (d->negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return std::nullopt;
  }
  // Negation is done in unsigned arithmetic, so a magnitude of 2^63 maps to the int64 minimum.
  return d->negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so the day of the year needs no leap test.
  // For 2000-03-01: yoe is 0, doy is 0, and the result is 5*146097-719468 = 11017.
  y -= m <= 2;
  // Floor division into 400-year eras, which also holds for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant makes 1970-01-01 day 0. Callers here only use differences between two results, so
  // the epoch cancels out.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Checks the range 0001–9999 and the month length, allowing February 29 only in Gregorian leap
// years: 1900-02-29 fails and 2000-02-29 passes.
bool valid_date(const DateTime& t) {
  static const int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1) {
    return false;
  }
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  return t.day <= k_days[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
}
// Checks the time-of-day fields, and an offset within ±840 minutes (14 hours).
bool valid_time(const DateTime& t) {
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60 && t.nanos < 1'000'000'000 && t.offset_minutes >= -840 &&
         t.offset_minutes <= 840;
}

// A DateTime split into a day count with 0001-01-01 as day 0, plus the nanoseconds into that day;
// the offset is not part of it.
struct DayAndTime {
  int64_t days_since_0001 = 0;
  int64_t ns = 0; // since midnight
};
DayAndTime split(const DateTime& t) {
  return {days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
              days_from_civil(1, 1, 1),
          ((int64_t{t.hour} * 60 + t.minute) * 60 + t.second) * 1'000'000'000 + t.nanos};
}
// Day number of 1900-01-01 counted from 0001-01-01. Both datetime and smalldatetime count their
// days from that base.
const int64_t k_days_0001_to_1900 = days_from_civil(1900, 1, 1) - days_from_civil(1, 1, 1);
constexpr int64_t k_max_day_0001 = 3'652'058; // 9999-12-31

// Time bytes for a fractional-second scale: 3 up to scale 2, 4 up to 4, and 5 above. At scale 7 a
// day has 864,000,000,000 ticks, which is more than 32 bits can hold.
uint8_t time_bytes(uint8_t scale) {
  return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

// Integer 10^n for small n; zero or a negative n gives 1.
int64_t pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) {
    v *= 10;
  }
  return v;
}

// Time of day in units of 10^-scale s, rounded; may reach a full day (the caller carries it).
int64_t time_ticks(int64_t ns, uint8_t scale) {
  // Rounds half up to the unit. At scale 3 the unit is 1,000,000 ns, and 23:59:59.9996 rounds to
  // 86,400,000 ticks, a full day.
  const int64_t unit = pow10(9 - scale);
  return (ns + unit / 2) / unit;
}

// Writes the low `bytes` bytes of v, least significant first, e.g. 3 bytes for a day count.
void put_le(WireWriter& w, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) {
    w.u8(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// Accepts exactly 16 raw bytes, or text in the 8-4-4-4-12 hex form, with or without surrounding
// braces and in either letter case. Text is read into display order, two hex digits per byte, high
// nibble first.
std::optional<std::array<uint8_t, 16>> parse_guid(const Value& v) {
  std::array<uint8_t, 16> out{};
  if (const auto* b = std::get_if<Bytes>(&v)) {
    if (b->size() != 16) {
      return std::nullopt;
    }
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string_view t = *s;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  }
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return std::nullopt;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      continue;
    }
    const char c = t[i];
    int nibble = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
    if (nibble < 0) {
      return std::nullopt;
    }
    // k counts hex digits only, so k/2 is the byte index and an even k is the high nibble. out
    // starts zeroed, so OR-ing sets each nibble exactly once.
    out[k / 2] = static_cast<uint8_t>(out[k / 2] | (k % 2 == 0 ? nibble << 4 : nibble));
    ++k;
  }
  return out;
}

// Display order to SQL Server's wire order: the first three groups are little-endian.
std::array<uint8_t, 16> guid_wire(const std::array<uint8_t, 16>& g) {
  return {g[3], g[2], g[1],  g[0],  g[5],  g[4],  g[7],  g[6],
          g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
}

// datetime's two parts: days from 1900-01-01 (negative before that date) and the time of day in
// 1/300 s.
struct DatetimeParts {
  int32_t days_since_1900;
  uint32_t ticks_300;
};
// Refuses invalid fields and dates before 1753, datetime's lower bound. The time rounds to the
// nearest 1/300 s, e.g. 0.005 s gives 2 ticks. 23:59:59.999 rounds to 25,920,000 ticks, which
// carries into the next day.
std::optional<DatetimeParts> datetime_parts(const DateTime& t) {
  if (!valid_date(t) || !valid_time(t) || t.year < 1753) {
    return std::nullopt;
  }
  const DayAndTime dt = split(t);
  int64_t days = dt.days_since_0001 - k_days_0001_to_1900;
  int64_t ticks = (dt.ns * 3 + 5'000'000) / 10'000'000;
  if (ticks >= 300 * 86400) {
    ticks -= 300 * 86400;
    ++days;
  }
  return DatetimeParts{static_cast<int32_t>(days), static_cast<uint32_t>(ticks)};
}

// The value bytes of a sql_variant: base type, property bytes, data.
Result<std::string> variant_body(const Value& v) {
  WireWriter w;
  // Integers that fit in 32 bits take the 4-byte form and all others the 8-byte form. The byte
  // after each base type counts the property bytes that follow: 0 for numbers, and 2 for the
  // length field of binary data.
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (*i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max()) {
      w.u8(0x38);
      w.u8(0);
      w.u32(static_cast<uint32_t>(*i));
    } else {
      w.u8(0x7F);
      w.u8(0);
      w.u64(static_cast<uint64_t>(*i));
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.u8(0x32);
    w.u8(0);
    w.u8(*b ? 1 : 0);
  } else if (const auto* d = std::get_if<double>(&v)) {
    uint64_t bits = 0;
    std::memcpy(&bits, d, sizeof bits);
    w.u8(0x3E);
    w.u8(0);
    w.u64(bits);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // Text goes out as UTF-16LE and is limited to 8000 bytes.
    const std::string units = utf8_to_utf16le(*s);
    if (units.size() > 8000) {
      return fail("Text zu lang für sql_variant");
    }
    w.u8(0xE7);
    w.u8(7);
    w.bytes(k_collation.data(), k_collation.size());
    w.u16(8000);
    w.bytes(units);
  } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
    if (bytes->size() > 8000) {
      return fail("Bytes zu lang für sql_variant");
    }
    w.u8(0xA5);
    w.u8(2);
    w.u16(8000);
    w.bytes(bytes->data(), bytes->size());
  } else if (const auto* t = std::get_if<DateTime>(&v)) {
    // Dates use the same encoding as a datetime column, so they must lie within its range.
    const std::optional<DatetimeParts> p = datetime_parts(*t);
    if (!p) {
      return fail("Datum außerhalb von datetime");
    }
    w.u8(0x3D);
    w.u8(0);
    w.u32(static_cast<uint32_t>(p->days_since_1900));
    w.u32(p->ticks_300);
  }
  // A kind not matched above leaves the body empty; put_value handles Null before it calls this.
  return std::move(w.buffer());
}

// Length of a value as its sized column counts it (bytes, or UTF-16 units for N-types).
std::optional<std::size_t> sized_length(SqlType type, const Value& v) {
  if (std::holds_alternative<Null>(v)) {
    return 0;
  }
  if (type == SqlType::binary || type == SqlType::varbinary) {
    const std::optional<std::string> b = as_bytes(v);
    return b ? std::optional<std::size_t>(b->size()) : std::nullopt;
  }
  const Result<std::string> t = as_text(v);
  if (!t) {
    return std::nullopt;
  }
  return is_unicode(type) ? utf16_units(*t) : utf8_to_cp1252(*t).size();
}

// Writes the total length, then the data as one chunk with its 32-bit length, then a zero-length
// chunk that ends the value. Empty data is a total length of 0 followed by the terminator.
void put_plp(WireWriter& w, std::string_view data) {
  w.u64(data.size());
  if (!data.empty()) {
    w.u32(static_cast<uint32_t>(data.size()));
    w.bytes(data);
  }
  w.u32(0);
}

// Values of text, ntext and image are preceded by a length byte, a fixed 16-byte text pointer and
// an 8-byte timestamp of zero.
void put_text_pointer(WireWriter& w) {
  static const char k_pointer[16] = {'s', 'a', 'm', 'p', 'l', 'e', 't', 'e',
                                     'x', 't', 'p', 'o', 'i', 'n', 't', 'r'};
  w.u8(16);
  w.bytes(std::string_view(k_pointer, 16));
  w.u64(0); // timestamp
}

// Writes one value in the form its column's metadata declared, with each type's own form for Null.
// For the fixed-size integer, float, money and datetime types, a nullable column gets a size byte
// first and a non-nullable one only the bare bytes, matching fixed_or_n in put_colmetadata.
Result<void> put_value(WireWriter& w, const Column& c, const Value& v) {
  const bool null = std::holds_alternative<Null>(v);
  auto wrong = [&]() { return fail("Wert passt nicht zum Typ"); };
  switch (c.type) {
  case SqlType::bit:
  case SqlType::tinyint:
  case SqlType::smallint:
  case SqlType::int_:
  case SqlType::bigint: {
    // Byte width of each integer type; bit and tinyint each take one byte.
    const unsigned size = c.type == SqlType::bit || c.type == SqlType::tinyint ? 1
                          : c.type == SqlType::smallint                        ? 2
                          : c.type == SqlType::int_                            ? 4
                                                                               : 8;
    if (null) {
      w.u8(0);
      return {};
    }
    const std::optional<int64_t> n = as_int(v);
    if (!n) {
      return wrong();
    }
    int64_t lo = 0, hi = 0;
    switch (c.type) {
    case SqlType::bit:
      lo = 0;
      hi = 1;
      break;
    case SqlType::tinyint:
      lo = 0;
      hi = 255;
      break;
    case SqlType::smallint:
      lo = -32768;
      hi = 32767;
      break;
    case SqlType::int_:
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      break;
    default:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      break;
    }
    // For bit, any nonzero number counts as 1, so 5 is stored as 1. The other types are
    // range-checked, so 300 fails in a tinyint.
    const int64_t value = c.type == SqlType::bit ? (*n != 0 ? 1 : 0) : *n;
    if (value < lo || value > hi) {
      return fail("Zahl außerhalb des Wertebereichs");
    }
    // A nullable column was declared with the variable-length type and needs this size byte. A
    // non-nullable column uses the fixed type, whose size the reader already knows.
    if (c.nullable) {
      w.u8(static_cast<uint8_t>(size));
    }
    put_le(w, static_cast<uint64_t>(value), size);
    return {};
  }
  case SqlType::real:
  case SqlType::float_: {
    if (null) {
      w.u8(0);
      return {};
    }
    const std::optional<double> d = as_double(v);
    if (!d) {
      return wrong();
    }
    if (c.type == SqlType::real) {
      // real narrows the double to single precision, e.g. 0.1 is stored as the nearest float.
      const float f = static_cast<float>(*d);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      if (c.nullable) {
        w.u8(4);
      }
      w.u32(bits);
    } else {
      uint64_t bits = 0;
      std::memcpy(&bits, &*d, sizeof bits);
      if (c.nullable) {
        w.u8(8);
      }
      w.u64(bits);
    }
    return {};
  }
  case SqlType::money:
  case SqlType::smallmoney: {
    if (null) {
      w.u8(0);
      return {};
    }
    const std::optional<int64_t> units = money_units(v);
    if (!units) {
      return fail("kein Geldbetrag im Wertebereich");
    }
    // smallmoney holds the same ten-thousandths in 32 bits, so 214748.3647 is its largest value.
    if (c.type == SqlType::smallmoney) {
      if (*units < std::numeric_limits<int32_t>::min() ||
          *units > std::numeric_limits<int32_t>::max()) {
        return fail("Geldbetrag außerhalb von smallmoney");
      }
      if (c.nullable) {
        w.u8(4);
      }
      w.u32(static_cast<uint32_t>(*units));
    } else {
      if (c.nullable) {
        w.u8(8);
      }
      const auto u = static_cast<uint64_t>(*units);
      w.u32(static_cast<uint32_t>(u >> 32)); // money: high half first
      w.u32(static_cast<uint32_t>(u));
    }
    return {};
  }
  case SqlType::decimal:
  case SqlType::numeric: {
    if (null) {
      w.u8(0);
      return {};
    }
    // The value becomes text at the column's scale and is parsed with its precision and scale. It
    // is then sent as size, sign (1 for zero or positive, 0 for negative) and magnitude words. For
    // example, 12.35 in decimal(5,2) sends size 5, sign 1 and the single word 1235.
    const std::optional<std::string> text = decimal_text(v, c.scale);
    const std::optional<Decimal> d =
        text ? parse_decimal(*text, c.precision, c.scale) : std::nullopt;
    if (!d) {
      return fail("keine Dezimalzahl für (" + std::to_string(c.precision) + "," +
                  std::to_string(c.scale) + ")");
    }
    // The size byte is written whether or not the column is nullable, because put_colmetadata
    // gives decimal and numeric a size in both cases.
    const uint8_t size = decimal_bytes(c.precision);
    w.u8(size);
    w.u8(d->negative ? 0 : 1);
    // Writes (size - 1) / 4 words, low word first.
    for (unsigned i = 0; i + 1 < size; i += 4) {
      w.u32(d->magnitude[i / 4]);
    }
    return {};
  }
  case SqlType::datetime:
  case SqlType::smalldatetime: {
    if (null) {
      w.u8(0);
      return {};
    }
    const std::optional<DateTime> t = as_datetime(v);
    if (!t) {
      return wrong();
    }
    if (c.type == SqlType::datetime) {
      const std::optional<DatetimeParts> p = datetime_parts(*t);
      if (!p) {
        return fail("Datum außerhalb von datetime");
      }
      if (c.nullable) {
        w.u8(8);
      }
      w.u32(static_cast<uint32_t>(p->days_since_1900));
      w.u32(p->ticks_300);
      return {};
    }
    // smalldatetime rounds to the nearest minute, with 30 seconds rounding up, so 23:59:30 carries
    // into the next day. Days from 1900-01-01 must fit 16 bits, so the range ends 65535 days
    // later, in 2079.
    if (!valid_date(*t) || !valid_time(*t)) {
      return fail("ungültiges Datum");
    }
    const DayAndTime dt = split(*t);
    int64_t days = dt.days_since_0001 - k_days_0001_to_1900;
    int64_t minutes = (dt.ns + 30'000'000'000) / 60'000'000'000;
    if (minutes >= 1440) {
      minutes -= 1440;
      ++days;
    }
    if (days < 0 || days > 65535) {
      return fail("Datum außerhalb von smalldatetime");
    }
    if (c.nullable) {
      w.u8(4);
    }
    w.u16(static_cast<uint16_t>(days));
    w.u16(static_cast<uint16_t>(minutes));
    return {};
  }
  case SqlType::date:
  case SqlType::time:
  case SqlType::datetime2:
  case SqlType::datetimeoffset: {
    if (null) {
      w.u8(0);
      return {};
    }
    const std::optional<DateTime> t = as_datetime(v);
    // time ignores the date fields, while the other three types need a valid date. A value that is
    // no date at all gets the generic type error; a date with bad fields gets its own error.
    if (!t || !valid_time(*t) || (c.type != SqlType::time && !valid_date(*t))) {
      return t ? fail("ungültiges Datum") : wrong();
    }
    DayAndTime dt = split(*t);
    // date is a size byte followed by the 3-byte day count from 0001-01-01.
    if (c.type == SqlType::date) {
      w.u8(3);
      put_le(w, static_cast<uint64_t>(dt.days_since_0001), 3);
      return {};
    }
    if (c.type == SqlType::datetimeoffset) {
      dt.ns -= int64_t{t->offset_minutes} * 60'000'000'000; // sent as UTC
      // The shift spans at most 14 hours, so carrying one day either way is enough: 2000-01-01
      // 01:00 +02:00 becomes 1999-12-31 23:00 UTC.
      if (dt.ns < 0) {
        dt.ns += k_ns_per_day;
        --dt.days_since_0001;
      } else if (dt.ns >= k_ns_per_day) {
        dt.ns -= k_ns_per_day;
        ++dt.days_since_0001;
      }
    }
    // Rounds to the column's scale. A full day produced by rounding carries into the next date,
    // but a plain time is clamped to its last tick: at scale 0, 23:59:59.6 stays 23:59:59.
    int64_t ticks = time_ticks(dt.ns, c.scale);
    const int64_t per_day = 86400 * pow10(c.scale);
    if (ticks >= per_day) {
      if (c.type == SqlType::time) {
        ticks = per_day - 1; // a time of day cannot round into the next day
      } else {
        ticks -= per_day;
        ++dt.days_since_0001;
      }
    }
    // The range check comes after the carries, so 9999-12-31 23:59:59.99999999 at scale 7, which
    // rounds into the next day, is refused. A datetimeoffset whose UTC shift leaves the range is
    // refused as well.
    if (dt.days_since_0001 < 0 || dt.days_since_0001 > k_max_day_0001) {
      return fail("Datum außerhalb des Wertebereichs");
    }
    // The size is the time bytes, plus 3 for the date except in time, plus 2 for the offset in
    // datetimeoffset. The parts follow in the order time, date, offset minutes.
    const uint8_t tb = time_bytes(c.scale);
    const uint8_t size = static_cast<uint8_t>(tb + (c.type == SqlType::time ? 0 : 3) +
                                              (c.type == SqlType::datetimeoffset ? 2 : 0));
    w.u8(size);
    put_le(w, static_cast<uint64_t>(ticks), tb);
    if (c.type != SqlType::time) {
      put_le(w, static_cast<uint64_t>(dt.days_since_0001), 3);
    }
    if (c.type == SqlType::datetimeoffset) {
      // A negative offset is sent as its 16-bit two's complement.
      w.u16(static_cast<uint16_t>(t->offset_minutes));
    }
    return {};
  }
  case SqlType::uniqueidentifier: {
    if (null) {
      w.u8(0);
      return {};
    }
    // The GUID is parsed in display order, and guid_wire reorders it before it is sent.
    const auto g = parse_guid(v);
    if (!g) {
      return fail("keine GUID");
    }
    const std::array<uint8_t, 16> wire = guid_wire(*g);
    w.u8(16);
    w.bytes(wire.data(), wire.size());
    return {};
  }
  case SqlType::binary:
  case SqlType::varbinary:
  case SqlType::char_:
  case SqlType::varchar:
  case SqlType::nchar:
  case SqlType::nvarchar: {
    // For these types, Null is the all-ones 16-bit length rather than a zero byte.
    if (null) {
      w.u16(0xFFFF);
      return {};
    }
    std::string data;
    if (c.type == SqlType::binary || c.type == SqlType::varbinary) {
      std::optional<std::string> b = as_bytes(v);
      if (!b) {
        return wrong();
      }
      data = std::move(*b);
    } else {
      Result<std::string> t = as_text(v);
      if (!t) {
        return wrong();
      }
      // Text is sent as UTF-16LE for N-types and as cp1252 bytes otherwise.
      data = is_unicode(c.type) ? utf8_to_utf16le(*t) : utf8_to_cp1252(*t);
    }
    // Column::length counts characters for N-types, so the byte limit is twice it: nvarchar(10)
    // takes at most 20 bytes.
    const std::size_t max_bytes = is_unicode(c.type) ? std::size_t{c.length} * 2 : c.length;
    if (data.size() > max_bytes) {
      return fail("Wert länger als die Spalte");
    }
    if (is_fixed_width(c.type)) { // char(n), nchar(n) and binary(n) come padded
      // nchar pads with a two-byte UTF-16LE space, char with a one-byte space, and binary with a
      // zero byte.
      const std::string pad = c.type == SqlType::binary  ? std::string(1, '\0')
                              : c.type == SqlType::nchar ? std::string(" \0", 2)
                                                         : std::string(" ");
      while (data.size() < max_bytes) {
        data += pad;
      }
    }
    // The length fits 16 bits when settle_columns has capped these types at 8000 bytes.
    w.u16(static_cast<uint16_t>(data.size()));
    w.bytes(data);
    return {};
  }
  case SqlType::varbinary_max:
  case SqlType::varchar_max:
  case SqlType::nvarchar_max:
  case SqlType::xml: {
    if (null) {
      // A NULL (max) value is only the all-ones total length, with no chunks after it.
      w.u64(k_plp_null);
      return {};
    }
    if (c.type == SqlType::varbinary_max) {
      const std::optional<std::string> b = as_bytes(v);
      if (!b) {
        return wrong();
      }
      put_plp(w, *b);
      return {};
    }
    const Result<std::string> t = as_text(v);
    if (!t) {
      return wrong();
    }
    // xml shares the UTF-16LE form of nvarchar(max); varchar(max) is sent as cp1252.
    put_plp(w, c.type == SqlType::varchar_max ? utf8_to_cp1252(*t) : utf8_to_utf16le(*t));
    return {};
  }
  case SqlType::text:
  case SqlType::ntext:
  case SqlType::image: {
    if (null) {
      w.u8(0); // no text pointer: NULL
      return {};
    }
    std::string data;
    if (c.type == SqlType::image) {
      std::optional<std::string> b = as_bytes(v);
      if (!b) {
        return wrong();
      }
      data = std::move(*b);
    } else {
      Result<std::string> t = as_text(v);
      if (!t) {
        return wrong();
      }
      data = c.type == SqlType::ntext ? utf8_to_utf16le(*t) : utf8_to_cp1252(*t);
    }
    // A non-null value is the text pointer and timestamp, then a 32-bit length and the data. text
    // is sent as cp1252, ntext as UTF-16LE and image as raw bytes.
    put_text_pointer(w);
    w.u32(static_cast<uint32_t>(data.size()));
    w.bytes(data);
    return {};
  }
  case SqlType::sql_variant: {
    if (null) {
      // A zero 32-bit length stands for NULL. Otherwise the length covers the base type, its
      // property bytes and the data.
      w.u32(0);
      return {};
    }
    Result<std::string> body = variant_body(v);
    if (!body) {
      return fail(body.error());
    }
    w.u32(static_cast<uint32_t>(body->size()));
    w.bytes(*body);
    return {};
  }
  }
  // Reached only for a type value outside the switch's cases.
  return wrong();
}

} // namespace

// Reads "hh:mm[:ss[.fraction]]" alone, or "yyyy-mm-dd" optionally followed by a space or T, a
// time, optional spaces and a zone given as Z or ±hh:mm. Each field needs exactly its digit count,
// and the whole text must be consumed. Values are not range-checked here; valid_date and
// valid_time do that. Fields missing from the text keep their defaults.
std::optional<DateTime> parse_datetime_text(std::string_view text) {
  DateTime out;
  std::size_t i = 0;
  // Reads exactly `digits` digits into target and advances i. On failure neither target nor i
  // changes.
  auto number = [&](std::size_t digits, int& target) {
    if (i + digits > text.size()) {
      return false;
    }
    int v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') {
        return false;
      }
      v = v * 10 + (c - '0');
    }
    target = v;
    i += digits;
    return true;
  };
  auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto time_part = [&]() {
    if (!number(2, out.hour) || !expect(':') || !number(2, out.minute)) {
      return false;
    }
    if (expect(':')) {
      if (!number(2, out.second)) {
        return false;
      }
      if (expect('.')) {
        // Digits beyond the ninth are read but dropped (truncated, not rounded), and fewer digits
        // are scaled up: ".5" gives 500,000,000 ns.
        uint32_t ns = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          if (digits < 9) {
            ns = ns * 10 + static_cast<uint32_t>(text[i] - '0');
          }
          ++digits;
          ++i;
        }
        if (digits == 0) {
          return false;
        }
        for (std::size_t k = digits; k < 9; ++k) {
          ns *= 10;
        }
        out.nanos = ns;
      }
    }
    return true;
  };
  // Time-only text is recognised by the colon at index 2, where a date has a digit.
  const bool time_only = text.size() >= 3 && text[2] == ':';
  if (time_only) {
    if (!time_part() || i != text.size()) {
      return std::nullopt;
    }
    return out;
  }
  if (!number(4, out.year) || !expect('-') || !number(2, out.month) || !expect('-') ||
      !number(2, out.day)) {
    return std::nullopt;
  }
  if (i < text.size() && (text[i] == ' ' || text[i] == 'T')) {
    ++i;
    if (!time_part()) {
      return std::nullopt;
    }
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    if (expect('Z')) {
      out.offset_minutes = 0;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      const bool negative = text[i] == '-';
      ++i;
      int h = 0, m = 0;
      if (!number(2, h) || !expect(':') || !number(2, m)) {
        return std::nullopt;
      }
      // For example, -05:30 gives -330 minutes; valid_time checks the ±840 bound later.
      out.offset_minutes = static_cast<int16_t>((negative ? -1 : 1) * (h * 60 + m));
    }
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  return out;
}

// Fixes each column for sending, using the rows when they are given. Decimal defaults to precision
// 18 and needs precision ≤ 38 and scale ≤ precision; time types allow scales 0–7. A NULL anywhere
// in a column makes it nullable. Sized types grow to their longest value and turn into the (max)
// form past 8000 bytes (4000 characters for N-types). The changed columns are returned.
Result<std::vector<Column>> settle_columns(std::vector<Column> columns,
                                           const std::vector<std::vector<Value>>* rows) {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    Column& c = columns[k];
    if (c.type == SqlType::decimal || c.type == SqlType::numeric) {
      if (c.precision == 0) {
        c.precision = 18;
      }
      // Precision above 38 would not fit the 16 magnitude bytes that decimal_bytes allows.
      if (c.precision > 38 || c.scale > c.precision) {
        return fail(column_label(c, k) + ": Genauigkeit (" + std::to_string(c.precision) + "," +
                    std::to_string(c.scale) + ") ungültig");
      }
    }
    if ((c.type == SqlType::time || c.type == SqlType::datetime2 ||
         c.type == SqlType::datetimeoffset) &&
        c.scale > 7) {
      return fail(column_label(c, k) + ": Skala über 7");
    }
    std::size_t longest = 0;
    if (rows != nullptr) {
      for (const std::vector<Value>& row : *rows) {
        // Short rows are skipped here; put_row refuses them later.
        if (k >= row.size()) {
          continue;
        }
        if (std::holds_alternative<Null>(row[k])) {
          c.nullable = true;
        } else if (is_sized(c.type)) {
          const std::optional<std::size_t> n = sized_length(c.type, row[k]);
          // A value with no length in this type counts as 0 here and then fails in put_value.
          longest = std::max(longest, n.value_or(0));
        }
      }
    }
    if (!is_sized(c.type)) {
      continue;
    }
    const std::size_t limit = is_unicode(c.type) ? 4000 : 8000;
    // Without rows, an undeclared length becomes 1 for fixed types and the full limit for variable
    // ones. With rows, it is taken from the longest value.
    if (c.length == 0 && rows == nullptr) {
      c.length = is_fixed_width(c.type) ? 1 : static_cast<uint32_t>(limit);
    }
    // The length is at least 1, so an empty or all-NULL column still gets length 1. A declared 10
    // with values up to 25 gives 25.
    const std::size_t wanted = std::max<std::size_t>({c.length, longest, 1});
    // Past the limit, fixed-width types cannot grow and fail. Variable types become (max) with
    // length 0, e.g. varchar holding a 9000-byte value becomes varchar(max).
    if (wanted > limit) {
      if (is_fixed_width(c.type)) {
        return fail(column_label(c, k) + ": Wert länger als " + std::to_string(limit));
      }
      c.type = c.type == SqlType::varbinary ? SqlType::varbinary_max
               : c.type == SqlType::varchar ? SqlType::varchar_max
                                            : SqlType::nvarchar_max;
      c.length = 0;
    } else {
      c.length = static_cast<uint32_t>(wanted);
    }
  }
  return columns;
}

// Writes the column metadata: a token byte and the column count, then for each column a zero user
// type, flags with only the nullable bit, the type info and the name. It must get the same settled
// columns as put_row, since the nullability and lengths written here decide how put_value frames
// each value.
void put_colmetadata(WireWriter& w, const std::vector<Column>& columns) {
  w.u8(0x81);
  w.u16(static_cast<uint16_t>(columns.size()));
  for (const Column& c : columns) {
    w.u32(0); // user type
    w.u16(c.nullable ? 0x0001 : 0x0000);
    // A non-nullable column is described by the fixed type byte alone, a nullable one by the
    // variable type byte and its size. This is why put_value adds a size byte only for nullable
    // columns.
    auto fixed_or_n = [&](uint8_t fixed, uint8_t n_type, uint8_t size) {
      if (c.nullable) {
        w.u8(n_type);
        w.u8(size);
      } else {
        w.u8(fixed);
      }
    };
    auto collation = [&]() { w.bytes(k_collation.data(), k_collation.size()); };
    switch (c.type) {
    case SqlType::bit:
      fixed_or_n(0x32, 0x68, 1);
      break;
    case SqlType::tinyint:
      fixed_or_n(0x30, 0x26, 1);
      break;
    case SqlType::smallint:
      fixed_or_n(0x34, 0x26, 2);
      break;
    case SqlType::int_:
      fixed_or_n(0x38, 0x26, 4);
      break;
    case SqlType::bigint:
      fixed_or_n(0x7F, 0x26, 8);
      break;
    case SqlType::real:
      fixed_or_n(0x3B, 0x6D, 4);
      break;
    case SqlType::float_:
      fixed_or_n(0x3E, 0x6D, 8);
      break;
    case SqlType::money:
      fixed_or_n(0x3C, 0x6E, 8);
      break;
    case SqlType::smallmoney:
      fixed_or_n(0x7A, 0x6E, 4);
      break;
    case SqlType::datetime:
      fixed_or_n(0x3D, 0x6F, 8);
      break;
    case SqlType::smalldatetime:
      fixed_or_n(0x3A, 0x6F, 4);
      break;
    case SqlType::decimal:
    case SqlType::numeric:
      w.u8(c.type == SqlType::decimal ? 0x6A : 0x6C);
      w.u8(decimal_bytes(c.precision));
      w.u8(c.precision);
      w.u8(c.scale);
      break;
    case SqlType::date:
      w.u8(0x28);
      break;
    case SqlType::time:
      w.u8(0x29);
      w.u8(c.scale);
      break;
    case SqlType::datetime2:
      w.u8(0x2A);
      w.u8(c.scale);
      break;
    case SqlType::datetimeoffset:
      w.u8(0x2B);
      w.u8(c.scale);
      break;
    case SqlType::uniqueidentifier:
      w.u8(0x24);
      w.u8(16);
      break;
    case SqlType::binary:
      w.u8(0xAD);
      w.u16(static_cast<uint16_t>(c.length));
      break;
    case SqlType::varbinary:
      w.u8(0xA5);
      w.u16(static_cast<uint16_t>(c.length));
      break;
    case SqlType::varbinary_max:
      w.u8(0xA5);
      w.u16(k_plp_marker);
      break;
    case SqlType::char_:
      w.u8(0xAF);
      w.u16(static_cast<uint16_t>(c.length));
      collation();
      break;
    case SqlType::varchar:
      w.u8(0xA7);
      w.u16(static_cast<uint16_t>(c.length));
      collation();
      break;
    case SqlType::varchar_max:
      w.u8(0xA7);
      w.u16(k_plp_marker);
      collation();
      break;
    case SqlType::nchar:
      w.u8(0xEF);
      // N-type lengths are sent in bytes, twice the character count.
      w.u16(static_cast<uint16_t>(c.length * 2));
      collation();
      break;
    case SqlType::nvarchar:
      w.u8(0xE7);
      w.u16(static_cast<uint16_t>(c.length * 2));
      collation();
      break;
    case SqlType::nvarchar_max:
      w.u8(0xE7);
      w.u16(k_plp_marker);
      collation();
      break;
    // text, ntext and image carry a large maximum length, and a trailing zero byte after it (after
    // the collation for the text types).
    case SqlType::text:
      w.u8(0x23);
      w.u32(0x7FFFFFFF);
      collation();
      w.u8(0);
      break;
    case SqlType::ntext:
      w.u8(0x63);
      w.u32(0x7FFFFFFE);
      collation();
      w.u8(0);
      break;
    case SqlType::image:
      w.u8(0x22);
      w.u32(0x7FFFFFFF);
      w.u8(0);
      break;
    case SqlType::xml:
      w.u8(0xF1);
      w.u8(0);
      break;
    case SqlType::sql_variant:
      w.u8(0x62);
      w.u32(8016);
      break;
    }
    w.b_varchar(c.name);
  }
}

// Writes one row token. The row must have one value per column, and NULL is refused in a column
// that is not nullable; this does not occur when settle_columns saw the same rows. On any failure
// the buffer is cut back to its size before the row, so a failed row leaves no partial bytes, and
// the error names the column.
Result<void> put_row(WireWriter& w, const std::vector<Column>& columns,
                     const std::vector<Value>& row) {
  if (row.size() != columns.size()) {
    return fail("Zeile mit " + std::to_string(row.size()) + " statt " +
                std::to_string(columns.size()) + " Werten");
  }
  const std::size_t start = w.size();
  w.u8(0xD1);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    Result<void> put = std::holds_alternative<Null>(row[k]) && !c.nullable
                           ? fail("NULL in einer Spalte ohne NULL")
                           : put_value(w, c, row[k]);
    if (!put) {
      w.buffer().resize(start);
      return fail(column_label(c, k) + ": " + put.error());
    }
  }
  return {};
}

} // namespace sample_sql::tds
