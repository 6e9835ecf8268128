// Result values to JSON. The bytes are those that FreeTDS db-lib 1.3.17 hands out through
// dbdata() on x86-64: its own in-memory layout of each type, not the TDS wire form.
#include "core/mssql_cells.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using nlohmann::json;

template <typename T> bool read_raw(std::string_view bytes, T& out) {
  if (bytes.size() < sizeof(T)) {
    return false;
  }
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

json finite_or_null(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

std::string hex_text(std::string_view bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(k_digits[c >> 4]);
    out.push_back(k_digits[c & 0x0f]);
  }
  return out;
}

// 16 bytes in wire order: the first three groups are little-endian, SQL Server shows them
// swapped (ff19966f-868b-11d0-... is shown as 6f9619ff-8b86-d011-...).
std::optional<std::string> guid_text(std::string_view b) {
  if (b.size() != 16) {
    return std::nullopt;
  }
  static constexpr int k_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string shown(16, '\0');
  for (int i = 0; i < 16; ++i) {
    shown[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(k_order[i])];
  }
  const std::string hex = hex_text(shown);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Bytes of a DBDECIMAL (precision, scale, sign, big-endian magnitude) per precision, as FreeTDS's
// tds_numeric_bytes_per_prec: the sign byte plus the magnitude. Bytes behind it are not part of
// the value.
constexpr unsigned char k_numeric_bytes[39] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                               7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                               12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};

// "-1.50": the integer part (at least one digit), ".", the fraction padded to the scale ("0" for
// scale 0).
std::optional<std::string> decimal_text(std::string_view b) {
  if (b.size() < 3) {
    return std::nullopt;
  }
  const auto precision = static_cast<unsigned char>(b[0]);
  const auto scale = static_cast<unsigned char>(b[1]);
  if (precision == 0 || precision > 38 || scale > precision) {
    return std::nullopt;
  }
  const std::size_t magnitude_bytes = k_numeric_bytes[precision] - 1u;
  if (b.size() < 3 + magnitude_bytes) {
    return std::nullopt;
  }
  // Long division of the big-endian magnitude by ten, one digit per round.
  std::string magnitude(b.substr(3, magnitude_bytes));
  std::string digits;
  bool zero = false;
  while (!zero) {
    unsigned remainder = 0;
    zero = true;
    for (char& byte : magnitude) {
      const unsigned value = remainder * 256u + static_cast<unsigned char>(byte);
      byte = static_cast<char>(value / 10u);
      remainder = value % 10u;
      zero = zero && byte == 0;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
  }
  if (digits.size() <= scale) {
    digits.insert(0, scale + 1 - digits.size(), '0');
  }
  std::string out = b[2] != 0 ? "-" : "";
  out.append(digits, 0, digits.size() - scale);
  out.push_back('.');
  out += scale == 0 ? std::string("0") : digits.substr(digits.size() - scale);
  return out;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

LocalDateTime from_days_and_seconds(int64_t days_since_1900, uint64_t seconds, uint32_t nanos) {
  using namespace std::chrono;
  const sys_days day = sys_days(year(1900) / January / 1) + days(days_since_1900);
  const year_month_day ymd(day);
  LocalDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(seconds / 3600 % 24);
  out.minute = static_cast<unsigned>(seconds / 60 % 60);
  out.second = static_cast<unsigned>(seconds % 60);
  out.nanos = nanos;
  return out;
}

// datetime: int32 days since 1900-01-01, uint32 three-hundredths of a second since midnight.
std::optional<LocalDateTime> datetime_value(std::string_view b) {
  int32_t days = 0;
  uint32_t ticks = 0;
  if (b.size() != 8 || !read_raw(b, days) || !read_raw(b.substr(4), ticks)) {
    return std::nullopt;
  }
  return from_days_and_seconds(days, ticks / 300,
                               static_cast<uint32_t>(ticks % 300 * 10'000'000u / 3u));
}

// smalldatetime: uint16 days since 1900-01-01, uint16 minutes since midnight.
std::optional<LocalDateTime> smalldatetime_value(std::string_view b) {
  uint16_t days = 0, minutes = 0;
  if (b.size() != 4 || !read_raw(b, days) || !read_raw(b.substr(2), minutes)) {
    return std::nullopt;
  }
  return from_days_and_seconds(days, uint64_t{minutes} * 60, 0);
}

// TDS_DATETIMEALL: uint64 time of day in 100 ns, int32 days since 1900-01-01, int16 offset in
// minutes, then a uint16 of bit fields: time_prec (bits 0-2), has_time (13), has_date (14),
// has_offset (15), as g++ lays them out on x86-64.
struct DateTimeAll {
  uint64_t time = 0;
  int32_t date = 0;
  int16_t offset = 0;
  uint16_t flags = 0;
  unsigned precision() const { return flags & 7u; }
};

std::optional<DateTimeAll> datetimeall_value(std::string_view b) {
  DateTimeAll v;
  if (b.size() != 16 || !read_raw(b, v.time) || !read_raw(b.substr(8), v.date) ||
      !read_raw(b.substr(12), v.offset) || !read_raw(b.substr(14), v.flags)) {
    return std::nullopt;
  }
  if (v.time >= 864'000'000'000ull) {
    return std::nullopt;
  }
  return v;
}

LocalDateTime local_of(const DateTimeAll& v) {
  return from_days_and_seconds(v.date, v.time / 10'000'000u,
                               static_cast<uint32_t>(v.time % 10'000'000u * 100u));
}

// SQL Server's own text of a time: hh:mm:ss and as many fraction digits as the column's scale.
std::string time_text(const DateTimeAll& v) {
  const LocalDateTime t = local_of(v);
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (const unsigned digits = v.precision(); digits > 0) {
    const std::string fraction = fmt::format("{:07}", v.time % 10'000'000u);
    out += "." + fraction.substr(0, digits);
  }
  return out;
}

std::string date_text(const DateTimeAll& v) {
  const LocalDateTime d = local_of(v);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

json decimal_to_json(std::string_view bytes) {
  const auto text = decimal_text(bytes);
  if (!text) {
    return nullptr;
  }
  if (const auto v = parse_double(*text); v && std::isfinite(*v)) {
    return *v;
  }
  return *text;
}

template <typename T> json integer_or_null(std::string_view bytes) {
  T v{};
  if (bytes.size() != sizeof(T) || !read_raw(bytes, v)) {
    return nullptr;
  }
  return v;
}

json float_value(ColumnType type, std::string_view b) {
  switch (type) {
  case ColumnType::real: {
    float v = 0;
    return b.size() == 4 && read_raw(b, v) ? finite_or_null(static_cast<double>(v)) : nullptr;
  }
  case ColumnType::float_: {
    double v = 0;
    return b.size() == 8 && read_raw(b, v) ? finite_or_null(v) : nullptr;
  }
  case ColumnType::money: {
    // DBMONEY: the high 32 bits (signed) first, then the low 32 bits, in ten-thousandths.
    int32_t high = 0;
    uint32_t low = 0;
    if (b.size() != 8 || !read_raw(b, high) || !read_raw(b.substr(4), low)) {
      return nullptr;
    }
    const int64_t amount =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    return static_cast<double>(amount) / 10000.0;
  }
  case ColumnType::smallmoney: {
    int32_t amount = 0;
    return b.size() == 4 && read_raw(b, amount) ? json(amount / 10000.0) : json(nullptr);
  }
  default:
    return nullptr;
  }
}

} // namespace

json datetime_to_json(const LocalDateTime& v) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month, v.day, v.hour,
                     v.minute, v.second);
}

json float_cell_to_json(const ResultRow& row, std::size_t position) {
  if (position >= row.values.size() || !row.values[position] || !row.columns ||
      position >= row.columns->size()) {
    return nullptr;
  }
  return float_value((*row.columns)[position].type, *row.values[position]);
}

json cell_to_json(const ColumnDesc& column, const ResultRow& row, std::size_t position) {
  if (position >= row.values.size() || !row.values[position]) {
    return nullptr;
  }
  const std::string_view b = *row.values[position];
  switch (column.type) {
  case ColumnType::bit:
    return b.size() == 1 ? json(b[0] != 0) : json(nullptr);
  case ColumnType::tinyint:
    return integer_or_null<uint8_t>(b);
  case ColumnType::smallint:
    return integer_or_null<int16_t>(b);
  case ColumnType::int_:
    return integer_or_null<int32_t>(b);
  case ColumnType::bigint:
    return integer_or_null<int64_t>(b);
  case ColumnType::real:
  case ColumnType::float_:
  case ColumnType::money:
  case ColumnType::smallmoney:
    return float_cell_to_json(row, position);
  case ColumnType::decimal:
  case ColumnType::numeric:
    return decimal_to_json(b);
  case ColumnType::datetime: {
    const auto v = datetime_value(b);
    return v ? datetime_to_json(*v) : json(nullptr);
  }
  case ColumnType::smalldatetime: {
    const auto v = smalldatetime_value(b);
    return v ? datetime_to_json(*v) : json(nullptr);
  }
  case ColumnType::datetime2: {
    const auto v = datetimeall_value(b);
    return v ? datetime_to_json(local_of(*v)) : json(nullptr);
  }
  case ColumnType::date: {
    const auto v = datetimeall_value(b);
    return v ? json(date_text(*v)) : json(nullptr);
  }
  case ColumnType::time: {
    const auto v = datetimeall_value(b);
    return v ? json(time_text(*v)) : json(nullptr);
  }
  case ColumnType::uniqueidentifier: {
    const auto v = guid_text(b);
    return v ? json(*v) : json(nullptr);
  }
  case ColumnType::binary:
    return hex_text(b);
  case ColumnType::text:
    return std::string(b);
  // A value with a zone fits none of the readings of the general rule: not text, no number, no
  // date-time without zone.
  case ColumnType::datetimeoffset:
    return nullptr;
  // db-lib hands out an sql_variant's inner bytes without their base type (dbconvert() refuses
  // them), so the one reading that does not guess is the bytes one.
  case ColumnType::variant:
  // An unknown type code (a CLR user-defined type, say) reaches us as bytes only.
  case ColumnType::other:
    return hex_text(b);
  }
  return nullptr;
}
