/*
 * Registers, on one SQLite connection, a case-insensitive collation named tsql_ci and a table of
 * scalar functions that give SQLite queries SQL Server (T-SQL) behaviour. The functions cover LIKE
 * with sets and escapes, type conversion and storage checks, date arithmetic, string functions and
 * catalogue lookups. Arguments enter through value_of or text_arg, and results leave through
 * result_of or result_text. Failures become SQLite function errors whose text is k_error_prefix,
 * the error number, a colon and the message. Functions that need per-session state read the
 * SessionFacts pointer given to register_tsql_functions. Column definitions from checked_column
 * name tsql_ci and tsql_fits, so that registration must run before such tables are written.
 */
#include "tests/sqlserver/sqlite_functions.hpp"

#include "common/text.hpp"
#include "tests/sqlserver/tsql_translate.hpp"
#include "tests/sqlserver/tsql_values.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace sample_sql {

// Builds one column definition for SQLite DDL. For example, name Name, type nvarchar(50) and
// constraints NOT NULL give the quoted name, then "nvarchar(50) COLLATE tsql_ci NOT NULL", then a
// CHECK that calls tsql_fits with the column and the type text as a literal. Text types get the
// case-insensitive collation; all other types keep SQLite's default collation.
std::string checked_column(std::string_view name, std::string_view type,
                           std::string_view constraints) {
  // A type that fails to parse counts as non-text, so it gets no collation. It still gets the
  // CHECK, and tsql_fits accepts any value for an unparsed type.
  const auto parsed = tsql::parse_type(type);
  const bool text =
      parsed && (parsed->type == SqlType::char_ || parsed->type == SqlType::varchar ||
                 parsed->type == SqlType::varchar_max || parsed->type == SqlType::nchar ||
                 parsed->type == SqlType::nvarchar || parsed->type == SqlType::nvarchar_max ||
                 parsed->type == SqlType::text || parsed->type == SqlType::ntext);
  const std::string quoted = tsql::sqlite_name(name);
  std::string out = quoted + " " + std::string(type);
  if (text) {
    out += " COLLATE tsql_ci";
  }
  if (!constraints.empty()) {
    out += " " + std::string(constraints);
  }
  // The declared type goes into the CHECK as text, so fn_fits parses it again on every insert and
  // update of the column.
  return out + " CHECK (tsql_fits(" + quoted + ", " + tsql::sqlite_literal(type) + "))";
}

// The text that tsql_version returns. The SQLite part comes from the library linked at run time.
std::string version_text() {
  return std::string("Microsoft SQL Server 2019 (sample stand-in) - 15.0.4322.2 (X64)\n"
                     "\tZelvo sample server on SQLite ") +
         sqlite3_libversion() + "\n\tDeveloper Edition (64-bit) on Linux";
}

namespace {

using tsql::Outcome;

// Maps a SQLite value to the Value variant by its storage class. Text and blobs are copied with
// their byte length, so embedded NUL bytes are kept. SQLITE_NULL and any other class become Null.
Value value_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
  case SQLITE_INTEGER:
    return int64_t{sqlite3_value_int64(v)};
  case SQLITE_FLOAT:
    return sqlite3_value_double(v);
  case SQLITE_TEXT:
    // sqlite3_value_text is called before sqlite3_value_bytes, so the length is the byte count of
    // the UTF-8 form just produced.
    return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                       static_cast<std::size_t>(sqlite3_value_bytes(v)));
  case SQLITE_BLOB: {
    const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
    return Bytes(p, p + sqlite3_value_bytes(v));
  }
  default:
    return Null{};
  }
}

// The reverse of value_of. bool becomes the integer 0 or 1 because SQLite has no boolean type. Any
// alternative not tested here gives NULL. SQLITE_TRANSIENT makes SQLite copy text and blobs, so v
// may go away once this returns.
void result_of(sqlite3_context* ctx, const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    sqlite3_result_int64(ctx, *i);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    sqlite3_result_int(ctx, *b ? 1 : 0);
  } else if (const auto* d = std::get_if<double>(&v)) {
    sqlite3_result_double(ctx, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    sqlite3_result_text(ctx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
    if (bytes->empty()) {
      sqlite3_result_zeroblob(ctx, 0); // a null pointer would make it NULL
    } else {
      sqlite3_result_blob(ctx, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    }
  } else {
    sqlite3_result_null(ctx);
  }
}

// Sets a text result from UTF-8. SQLite copies it, so temporaries can be passed.
void result_text(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Fails the current SQL function with a message that carries the server error number. For example,
// number 8134 gives k_error_prefix followed by "8134:Divide by zero error encountered.", which the
// caller can split back into number and message.
void raise(sqlite3_context* ctx, const ServerError& e) {
  const std::string text = fmt::format("{}{}:{}", k_error_prefix, e.number, e.message);
  sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

// Shortcut for errors with severity 16.
void raise(sqlite3_context* ctx, int32_t number, const std::string& message) {
  raise(ctx, tsql::server_error(number, 16, message));
}

// The SessionFacts object passed as user data at registration. Every function registered by
// register_tsql_functions gets the same pointer.
SessionFacts& facts(sqlite3_context* ctx) {
  return *static_cast<SessionFacts*>(sqlite3_user_data(ctx));
}

// True if any argument is SQL NULL. Functions that use it return NULL before looking at their
// arguments.
bool any_null(int argc, sqlite3_value** argv) {
  return std::any_of(argv, argv + argc,
                     [](sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; });
}

// Text form of any argument, as SQLite converts it. SQL NULL gives an empty string, because
// sqlite3_value_text returns a null pointer for it.
std::string text_arg(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p),
                                    static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// Decodes UTF-8 into code points. U8_NEXT always advances, and each ill-formed sequence becomes
// one U+FFFD, so bad input still yields a finite, countable string.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// Encodes code points back to UTF-8, at most four bytes each.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false; // only for code points U8_APPEND cannot encode; they are left out
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    (void)error;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

// Removes only ASCII spaces from the end. Tabs and other blanks stay.
std::string_view without_trailing_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') {
    s.remove_suffix(1);
  }
  return s;
}

// ---- Collation and LIKE ------------------------------------------------------------------------

// SQL Server's default collation (Latin1_General_CI_AS) in ICU's terms: German order, secondary
// strength (case ignored, accents not: "Köln" = "KÖLN" <> "Koln", "Ö" sorts with "O").
UCollator* open_collator() {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* c = ucol_open("de", &status);
  // On failure, the collator is closed and null is returned, so register_tsql_functions fails with
  // SQLITE_ERROR and registers nothing.
  if (U_FAILURE(status)) {
    ucol_close(c);
    return nullptr;
  }
  ucol_setStrength(c, UCOL_SECONDARY);
  return c;
}

// Trailing blanks do not count, as in SQL Server's comparisons.
int compare_ci(void* collator, int n1, const void* a, int n2, const void* b) {
  // Both sides lose their trailing spaces first, so 'abc  ' and 'ABC' compare equal under the
  // secondary strength.
  const std::string_view x = without_trailing_blanks(
      std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(n1)));
  const std::string_view y = without_trailing_blanks(
      std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(n2)));
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      ucol_strcollUTF8(static_cast<UCollator*>(collator), x.data(), static_cast<int32_t>(x.size()),
                       y.data(), static_cast<int32_t>(y.size()), &status);
  if (U_FAILURE(status)) { // invalid UTF-8: byte order, still a total order
    return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
  }
  // SQLite needs only the sign of the result, so ICU's three outcomes map to -1, 0 and 1.
  return r == UCOL_LESS ? -1 : r == UCOL_EQUAL ? 0 : 1;
}

// Destructor handed to sqlite3_create_collation_v2. SQLite calls it when the collation is replaced
// or the connection closes.
void close_collator(void* collator) {
  ucol_close(static_cast<UCollator*>(collator));
}

// One element of a LIKE pattern: a literal, _ (any), % (any run) or a [set].
struct PatternItem {
  // Items are built only by parse_pattern. Only a set uses members, ranges and negated, and only a
  // literal uses c.
  enum Kind { literal, any, run, set } kind = literal;
  char32_t c = 0;
  std::u32string members; // set: single characters and ranges as pairs "a-f" → 'a', 'f'
  // Inclusive ranges of a set, low first. For example, "[a-f]" gives ('a','f').
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // Set written as [^...]: matches characters not in the set.
  bool negated = false;

  // Tests one text character against this item. A run never matches a single character here,
  // because like_match handles % itself.
  bool matches(char32_t x) const {
    switch (kind) {
    case literal:
      return x == c;
    case any:
      return true;
    case set: {
      bool hit = members.find(x) != std::u32string::npos;
      for (const auto& [lo, hi] : ranges) {
        hit = hit || (x >= lo && x <= hi);
      }
      // Inequality with negated flips the result for [^...]: a hit in a negated set is a miss.
      return hit != negated;
    }
    case run:
      return false;
    }
    return false;
  }
};

// Turns a lower-cased pattern into items. An escape character followed by any character makes that
// character a literal. An escape character at the very end falls through and is read as itself.
// Inside brackets, % and _ are plain members.
std::vector<PatternItem> parse_pattern(const std::u32string& p, std::optional<char32_t> escape) {
  std::vector<PatternItem> items;
  for (std::size_t i = 0; i < p.size(); ++i) {
    PatternItem item;
    if (escape && p[i] == *escape && i + 1 < p.size()) {
      item.c = p[++i];
    } else if (p[i] == '%') {
      item.kind = PatternItem::run;
    } else if (p[i] == '_') {
      item.kind = PatternItem::any;
    } else if (const std::size_t close = p[i] == '[' ? p.find(']', i + 1) : std::u32string::npos;
               close != std::u32string::npos && close > i + 1) {
      std::size_t k = i + 1;
      item.kind = PatternItem::set;
      if (k < close && p[k] == '^') {
        item.negated = true;
        ++k;
      }
      for (; k < close; ++k) {
        // A range needs a character after the '-' inside the brackets. "[a-]" gives the members
        // 'a' and '-', and "[^a-c_]" gives a negated set with range a..c and member '_'.
        if (k + 2 < close && p[k + 1] == '-') {
          item.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          item.members.push_back(p[k]);
        }
      }
      // Continue after the closing ']'. The loop's ++i steps past it.
      i = close;
    } else {
      item.c = p[i];
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Greedy matching with one backtrack point per %: linear enough for patterns of people.
bool like_match(const std::vector<PatternItem>& pattern, const std::u32string& text) {
  // star_p is the pattern index just after the most recent %. star_t is the text position that %
  // began to absorb from.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    // Records the % and first tries to let it match nothing.
    if (p < pattern.size() && pattern[p].kind == PatternItem::run) {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && pattern[p].matches(text[t])) {
      ++p;
      ++t;
      continue;
    }
    // Mismatch after a %: that % absorbs one more text character, and matching resumes after it.
    // Example, pattern "a%c" and text "abc": 'c' fails against 'b', so t becomes 2 and 'c'
    // matches.
    if (star_p) {
      p = *star_p;
      t = ++star_t;
      continue;
    }
    return false;
  }
  // Text is used up. Any % left at the end matches the empty rest.
  while (p < pattern.size() && pattern[p].kind == PatternItem::run) {
    ++p;
  }
  return p == pattern.size();
}

// Replaces SQLite's like(), which SQLite calls as like(pattern, value[, escape]) for "value LIKE
// pattern". Case is ignored by lower-casing pattern, escape and value with the same function, not
// by the collation. A NULL in any argument gives NULL.
void fn_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  std::optional<char32_t> escape;
  if (argc == 3) {
    const std::u32string e = code_points(text_arg(argv[2]));
    // The escape must be exactly one code point. An empty or longer escape raises error 506.
    if (e.size() != 1) {
      raise(ctx, 506,
            "The invalid escape character \"" + text_arg(argv[2]) +
                "\" was specified in a LIKE predicate.");
      return;
    }
    const std::u32string lowered = code_points(text::unicode_lower(text_arg(argv[2])));
    escape = lowered.size() == 1 ? lowered[0] : e[0]; // the pattern is lower-cased too
  }
  const std::u32string pattern = code_points(text::unicode_lower(text_arg(argv[0])));
  const std::u32string value = code_points(text::unicode_lower(text_arg(argv[1])));
  sqlite3_result_int(ctx, like_match(parse_pattern(pattern, escape), value) ? 1 : 0);
}

// ---- Plain functions ---------------------------------------------------------------------------

void fn_divisor(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Value v = value_of(argv[0]);
  bool zero = false;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    zero = *i == 0;
  } else if (const auto* d = std::get_if<double>(&v)) {
    zero = *d == 0.0;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    zero = std::strtod(s->c_str(), nullptr) == 0.0 &&
           s->find_first_of("123456789") == std::string::npos;
  }
  if (zero) {
    raise(ctx, 8134, "Divide by zero error encountered.");
    return;
  }
  sqlite3_result_value(ctx, argv[0]);
}

// argv[0] is the target type name, argv[1] the value and the optional argv[2] the style. A NULL
// style is the same as no style. try_only turns conversion failures into NULL, but an unknown type
// name raises error 243 in both modes.
void fn_convert(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool try_only) {
  const std::string type = text_arg(argv[0]);
  const std::optional<Column> target = tsql::parse_type(type);
  if (!target) {
    raise(ctx, 243, "Type " + type + " is not a defined system type.");
    return;
  }
  std::optional<int64_t> style;
  if (argc == 3 && sqlite3_value_type(argv[2]) != SQLITE_NULL) {
    style = sqlite3_value_int64(argv[2]);
  }
  const Outcome<Value> converted = tsql::convert_stored(value_of(argv[1]), *target, style);
  if (!converted) {
    if (try_only) {
      sqlite3_result_null(ctx);
    } else {
      raise(ctx, converted.error());
    }
    return;
  }
  result_of(ctx, *converted);
}

// The date argument of a date function, or the error SQL Server raises.
Outcome<DateTime> date_arg(sqlite3_value* v) {
  // datetime2 with scale 7 keeps every fraction any accepted date input can carry.
  Column c;
  c.type = SqlType::datetime2;
  c.scale = 7;
  return tsql::to_wire(value_of(v), c).map([](const Value& w) { return std::get<DateTime>(w); });
}

// dd, mm, yy and the other abbreviations SQL Server takes for date parts.
std::optional<std::string> date_part(std::string part) {
  static const std::map<std::string, std::string, std::less<>> k_parts = {
      {"year", "year"},       {"yy", "year"},
      {"yyyy", "year"},       {"quarter", "quarter"},
      {"qq", "quarter"},      {"q", "quarter"},
      {"month", "month"},     {"mm", "month"},
      {"m", "month"},         {"dayofyear", "dayofyear"},
      {"dy", "dayofyear"},    {"y", "dayofyear"},
      {"day", "day"},         {"dd", "day"},
      {"d", "day"},           {"week", "week"},
      {"wk", "week"},         {"ww", "week"},
      {"weekday", "weekday"}, {"dw", "weekday"},
      {"w", "weekday"},       {"hour", "hour"},
      {"hh", "hour"},         {"minute", "minute"},
      {"mi", "minute"},       {"n", "minute"},
      {"second", "second"},   {"ss", "second"},
      {"s", "second"},        {"millisecond", "millisecond"},
      {"ms", "millisecond"},
  };
  // Lookup is ASCII case-insensitive, so "YYYY" and "Dd" work. The result is always one of the
  // canonical names that the date functions below compare against.
  const auto it = k_parts.find(text::ascii_lower(part));
  return it == k_parts.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Day number from tsql::day_number. weekday0 treats day 0 as a Thursday.
int64_t day_of(const DateTime& t) {
  return tsql::day_number(t.year, t.month, t.day);
}

// Milliseconds since day 0; nanoseconds below one millisecond are dropped. Example: day 1 at
// 01:00:00.5 gives (1*24+1)*3600000 + 500 = 90000500.
int64_t millis_of(const DateTime& t) {
  return ((day_of(t) * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 + t.nanos / 1000000;
}

// 0 for Sunday, as with SQL Server's default DATEFIRST 7.
int64_t weekday0(int64_t day) {
  // The inner % can be negative for days before day 0, so 7 is added and the modulo taken again.
  // Day 0 gives 4 (Thursday), day -1 gives 3.
  return ((day + 4) % 7 + 7) % 7; // 1970-01-01 was a Thursday
}

// Moves by whole months through a month count and clamps the day to the new month's length.
// Example: 2024-01-31 plus 1 gives total 2024*12+1, so 2024-02, and day min(31, 29) = 29.
DateTime add_months(DateTime t, int64_t months) {
  const int64_t total = t.year * 12 + (t.month - 1) + months;
  t.year = static_cast<int>(total / 12);
  t.month = static_cast<int>(total % 12) + 1;
  t.day = std::min(t.day, tsql::days_in_month(t.year, t.month));
  return t;
}

// Computes one date part from a canonical part name. Any name not matched falls to the last line,
// which date_part only produces for millisecond.
int64_t datepart_value(const std::string& part, const DateTime& t) {
  const int64_t day = day_of(t);
  const int64_t jan1 = tsql::day_number(t.year, 1, 1);
  if (part == "year")
    return t.year;
  if (part == "quarter")
    return (t.month - 1) / 3 + 1;
  if (part == "month")
    return t.month;
  if (part == "dayofyear")
    return day - jan1 + 1;
  if (part == "day")
    return t.day;
  // Weeks start on Sunday, and week 1 holds January 1. If January 1 is a Saturday (weekday0 6),
  // January 2 gives (1+6)/7+1 = 2.
  if (part == "week")
    return (day - jan1 + weekday0(jan1)) / 7 + 1;
  if (part == "weekday")
    return weekday0(day) + 1;
  if (part == "hour")
    return t.hour;
  if (part == "minute")
    return t.minute;
  if (part == "second")
    return t.second;
  return t.nanos / 1000000;
}

// The part is checked before the date, so an unknown part raises error 155 even when the date is
// NULL.
void fn_datepart(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto part = date_part(text_arg(argv[0]));
  if (!part) {
    raise(ctx, 155, "'" + text_arg(argv[0]) + "' is not a recognized datepart option.");
    return;
  }
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto t = date_arg(argv[1]);
  if (!t) {
    raise(ctx, t.error());
    return;
  }
  sqlite3_result_int64(ctx, datepart_value(*part, *t));
}

// Month and weekday come back as English names. Other parts come back as the decimal text of
// datepart_value.
void fn_datename(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  static constexpr const char* k_months[] = {"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
  static constexpr const char* k_days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  const auto part = date_part(text_arg(argv[0]));
  // An unknown part or a NULL date is handed to fn_datepart, which raises error 155 or returns
  // NULL.
  if (!part || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    fn_datepart(ctx, argc, argv);
    return;
  }
  const auto t = date_arg(argv[1]);
  if (!t) {
    raise(ctx, t.error());
    return;
  }
  if (*part == "month") {
    result_text(ctx, k_months[t->month - 1]);
  } else if (*part == "weekday") {
    result_text(ctx, k_days[weekday0(day_of(*t))]);
  } else {
    result_text(ctx, std::to_string(datepart_value(*part, *t)));
  }
}

// Arguments are part, number and date. The number is read as a double and truncated toward zero,
// so 1.9 adds 1 unit.
void fn_dateadd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto part = date_part(text_arg(argv[0]));
  if (!part) {
    raise(ctx, 155, "'" + text_arg(argv[0]) + "' is not a recognized dateadd option.");
    return;
  }
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto start = date_arg(argv[2]);
  if (!start) {
    raise(ctx, start.error());
    return;
  }
  const auto n = static_cast<int64_t>(sqlite3_value_double(argv[1]));
  DateTime t = *start;
  // Fixed-length parts are added as milliseconds. day, dayofyear and weekday all add whole days,
  // and every canonical part other than year, quarter and month has an entry, so at() below finds
  // it.
  static const std::map<std::string, int64_t, std::less<>> k_millis = {
      {"day", 86400000}, {"dayofyear", 86400000}, {"weekday", 86400000}, {"week", 604800000},
      {"hour", 3600000}, {"minute", 60000},       {"second", 1000},      {"millisecond", 1}};
  if (*part == "year") {
    t = add_months(t, n * 12);
  } else if (*part == "quarter") {
    t = add_months(t, n * 3);
  } else if (*part == "month") {
    t = add_months(t, n);
  } else {
    const int64_t ms = millis_of(t) + n * k_millis.at(*part);
    // Floor division keeps times before day 0 right. ms = -1 gives day -1 and rest 86399999, which
    // is 23:59:59.999 of the previous day.
    const int64_t day = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    const int64_t rest = ms - day * 86400000;
    // millis_of drops sub-millisecond nanoseconds, so they are saved here and added back.
    const uint32_t sub_ms = t.nanos % 1000000;
    t = tsql::date_of_day(day);
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
    t.nanos = static_cast<uint32_t>(rest % 1000) * 1000000u + sub_ms;
  }
  // A date stays a date; everything else comes back as datetime.
  const bool date_only = sqlite3_value_type(argv[2]) == SQLITE_TEXT &&
                         text_arg(argv[2]).find(':') == std::string::npos;
  // The result is stored text with millisecond scale. Only a text start value without ':' is
  // treated as a date.
  result_text(ctx, tsql::stored_datetime(t, date_only ? SqlType::date : SqlType::datetime, 3));
}

// date + n for datetime: n days, fractions included.
void fn_add_days(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto start = date_arg(argv[0]);
  if (!start) {
    raise(ctx, start.error());
    return;
  }
  // Fractions of a day round to the nearest millisecond: 0.5 adds 43200000 ms. Nanoseconds below
  // one millisecond are not kept in the result.
  const int64_t ms = millis_of(*start) + std::llround(sqlite3_value_double(argv[1]) * 86400000.0);
  // Same floor split into day and time of day as in fn_dateadd.
  const int64_t day = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const int64_t rest = ms - day * 86400000;
  DateTime t = tsql::date_of_day(day);
  t.hour = static_cast<int>(rest / 3600000);
  t.minute = static_cast<int>(rest / 60000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.nanos = static_cast<uint32_t>(rest % 1000) * 1000000u;
  result_text(ctx, tsql::stored_datetime(t, SqlType::datetime, 3));
}

// Serves both datediff and datediff_big. Arguments are part, start and end, and the result is end
// minus start in crossed boundaries.
void fn_datediff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto part = date_part(text_arg(argv[0]));
  if (!part) {
    raise(ctx, 155, "'" + text_arg(argv[0]) + "' is not a recognized datediff option.");
    return;
  }
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto a = date_arg(argv[1]);
  const auto b = date_arg(argv[2]);
  if (!a || !b) {
    raise(ctx, !a ? a.error() : b.error());
    return;
  }
  // SQL Server counts the boundaries crossed, not whole periods.
  const std::string& p = *part;
  int64_t diff = 0;
  if (p == "year") {
    // Only the calendar fields count. 12-31 to 01-01 of the next year gives 1 year, and the same
    // works for month: January 31 to February 1 gives 1.
    diff = b->year - a->year;
  } else if (p == "quarter") {
    diff = (b->year * 4 + (b->month - 1) / 3) - (a->year * 4 + (a->month - 1) / 3);
  } else if (p == "month") {
    diff = (b->year * 12 + b->month) - (a->year * 12 + a->month);
  } else if (p == "week") {
    const int64_t da = day_of(*a), db = day_of(*b);
    // Each date moves back to its Sunday, and the gap in days divides evenly by 7. Saturday to the
    // following Sunday gives 1.
    diff = ((db - weekday0(db)) - (da - weekday0(da))) / 7;
  } else if (p == "day" || p == "dayofyear" || p == "weekday") {
    // Time of day is ignored: 23:59 to 00:01 on the next day is 1 day.
    diff = day_of(*b) - day_of(*a);
  } else {
    static const std::map<std::string, int64_t, std::less<>> k_unit = {
        {"hour", 3600000}, {"minute", 60000}, {"second", 1000}, {"millisecond", 1}};
    const int64_t unit = k_unit.at(p);
    // Flooring division counts boundary crossings for negative millisecond values too. x = -1 and
    // y = 1000 give -1.
    auto floor_div = [](int64_t x, int64_t y) { return x >= 0 ? x / y : (x - y + 1) / y; };
    diff = floor_div(millis_of(*b), unit) - floor_div(millis_of(*a), unit);
  }
  sqlite3_result_int64(ctx, diff);
}

// Shared by YEAR, MONTH and DAY, which call it with a fixed canonical part.
void fn_date_field(sqlite3_context* ctx, sqlite3_value* v, const char* part) {
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto t = date_arg(v);
  if (!t) {
    raise(ctx, t.error());
    return;
  }
  sqlite3_result_int64(ctx, datepart_value(part, *t));
}

// The optional month offset is applied first, clamping the day, and then the day becomes the
// month's last. Example: 2024-01-31 with offset 1 gives 2024-02-29.
void fn_eomonth(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto t = date_arg(argv[0]);
  if (!t) {
    raise(ctx, t.error());
    return;
  }
  DateTime end = add_months(*t, argc == 2 ? sqlite3_value_int64(argv[1]) : 0);
  end.day = tsql::days_in_month(end.year, end.month);
  result_text(ctx, tsql::stored_datetime(end, SqlType::date, 0));
}

// Parts are read as int, so fractions are cut off. Years outside 1..9999 or impossible days raise
// error 289.
void fn_datefromparts(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  DateTime t;
  t.year = sqlite3_value_int(argv[0]);
  t.month = sqlite3_value_int(argv[1]);
  t.day = sqlite3_value_int(argv[2]);
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > tsql::days_in_month(t.year, t.month)) {
    raise(ctx, 289,
          "Cannot construct data type date, some of the arguments have values which "
          "are not valid.");
    return;
  }
  result_text(ctx, tsql::stored_datetime(t, SqlType::date, 0));
}

// datetime is rendered with 3 fraction digits, other types with 7.
void fn_now(sqlite3_context* ctx, bool local, SqlType type) {
  const DateTime t = local ? tsql::local_now() : tsql::utc_now();
  result_text(ctx, tsql::stored_datetime(t, type, type == SqlType::datetime ? 3 : 7));
}

// One generator per thread, seeded once from random_device. The text has the version-4 layout: the
// third group starts with 4, and the fourth has its top two bits set to 10. Hex digits are upper
// case.
void fn_newid(sqlite3_context* ctx, int, sqlite3_value**) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  result_text(ctx, fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, a >> 16 & 0xFFFF,
                               0x4000 | (a & 0x0FFF), 0x8000 | (b >> 48 & 0x3FFF),
                               b & 0xFFFFFFFFFFFFull));
}

// Text form for string functions. Floats are formatted by fmt instead of SQLite's float-to-text
// conversion. Every other value uses text_arg, so NULL gives an empty string.
std::string plain_text(sqlite3_value* v) {
  const Value value = value_of(v);
  if (const auto* d = std::get_if<double>(&value)) {
    return fmt::format("{}", *d);
  }
  return text_arg(v);
}

void fn_len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
    // A blob's length is its byte count. Trailing zero bytes are counted.
    sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    return;
  }
  // LEN ignores trailing blanks, as in SQL Server.
  const std::string s = plain_text(argv[0]);
  // Counts code points, not bytes. 'ab  ' gives 2, and leading spaces are counted.
  sqlite3_result_int64(ctx, static_cast<int64_t>(code_points(without_trailing_blanks(s)).size()));
}

void fn_datalength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
  case SQLITE_NULL:
    sqlite3_result_null(ctx);
    return;
  case SQLITE_BLOB:
    sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    return;
  case SQLITE_INTEGER: {
    const int64_t i = sqlite3_value_int64(argv[0]);
    // Integers count as int (4 bytes) when they fit 32 bits, otherwise as bigint (8 bytes).
    sqlite3_result_int(ctx, i >= INT32_MIN && i <= INT32_MAX ? 4 : 8);
    return;
  }
  case SQLITE_FLOAT:
    sqlite3_result_int(ctx, 8);
    return;
  default: {
    int64_t units = 0; // the text as nvarchar: two bytes per UTF-16 unit
    for (const char32_t c : code_points(text_arg(argv[0]))) {
      // Characters above U+FFFF take a surrogate pair. 'é' gives 2 bytes and U+1F600 gives 4.
      units += c > 0xFFFF ? 2 : 1;
    }
    sqlite3_result_int64(ctx, units * 2);
  }
  }
}

// Works on code points, so multi-byte characters are never split. A length beyond the string
// returns the whole string, and a negative length raises error 536.
void fn_left_right(sqlite3_context* ctx, sqlite3_value** argv, bool left) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) {
    raise(ctx, 536,
          std::string("Invalid length parameter passed to the ") + (left ? "LEFT" : "RIGHT") +
              " function.");
    return;
  }
  const std::u32string s = code_points(plain_text(argv[0]));
  const std::size_t keep = std::min<std::size_t>(s.size(), static_cast<std::size_t>(n));
  result_text(ctx, utf8(left ? s.substr(0, keep) : s.substr(s.size() - keep)));
}

void fn_charindex(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv)) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::u32string needle = code_points(text::unicode_lower(plain_text(argv[0])));
  const std::u32string hay = code_points(text::unicode_lower(plain_text(argv[1])));
  // A start below 1 counts as 1.
  const int64_t start = argc == 3 ? std::max<int64_t>(sqlite3_value_int64(argv[2]), 1) : 1;
  // An empty needle, or a start past the end of the text plus one, gives 0.
  if (needle.empty() || static_cast<std::size_t>(start - 1) > hay.size()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::size_t at = hay.find(needle, static_cast<std::size_t>(start - 1));
  // Positions are 1-based. CHARINDEX('b', 'abcb', 3) searches from index 2, finds index 3 and
  // returns 4.
  sqlite3_result_int64(ctx, at == std::u32string::npos ? 0 : static_cast<int64_t>(at) + 1);
}

// Never returns NULL. With no arguments the result is an empty string.
void fn_concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  for (int k = 0; k < argc; ++k) {
    out += plain_text(argv[k]); // NULL adds nothing
  }
  result_text(ctx, out);
}

void fn_concat_ws(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A NULL separator makes the whole result NULL.
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string sep = plain_text(argv[0]);
  std::string out;
  bool first = true;
  for (int k = 1; k < argc; ++k) {
    // NULL items are skipped along with their separator: ('-', 'a', NULL, 'b') gives 'a-b'.
    if (sqlite3_value_type(argv[k]) == SQLITE_NULL) {
      continue;
    }
    out += (first ? "" : sep) + plain_text(argv[k]);
    first = false;
  }
  result_text(ctx, out);
}

// REPLICATE and SPACE stop at 8000 characters, as for a non-max string in SQL Server.
constexpr std::size_t k_repeat_limit = 8000;

// A NULL argument or a negative count gives NULL. The limit is counted in code points.
void fn_replicate(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv) || sqlite3_value_int64(argv[1]) < 0) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::u32string unit = code_points(plain_text(argv[0]));
  std::u32string out;
  // The loop stops once the limit is reached, and substr trims any overshoot. Unit 'abc' with
  // count 3000 stops after 2667 copies (8001 characters) and keeps 8000.
  for (int64_t k = 0; k < sqlite3_value_int64(argv[1]) && out.size() < k_repeat_limit; ++k) {
    out += unit;
  }
  result_text(ctx, utf8(out.substr(0, k_repeat_limit)));
}

void fn_space(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_int64(argv[0]) < 0) {
    sqlite3_result_null(ctx);
    return;
  }
  result_text(
      ctx, std::string(std::min<std::size_t>(static_cast<std::size_t>(sqlite3_value_int64(argv[0])),
                                             k_repeat_limit),
                       ' '));
}

// Reverses code points, so multi-byte UTF-8 characters stay intact.
void fn_reverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::u32string s = code_points(plain_text(argv[0]));
  std::reverse(s.begin(), s.end());
  result_text(ctx, utf8(s));
}

void fn_case(sqlite3_context* ctx, sqlite3_value** argv, bool up) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string s = plain_text(argv[0]);
  result_text(ctx, up ? text::unicode_upper(s) : text::unicode_lower(s));
}

// Integers and floats give 1. Text gives 1 when tsql::to_wire accepts it as float. NULL and blobs
// give 0.
void fn_isnumeric(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Value v = value_of(argv[0]);
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v)) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  Column c;
  c.type = SqlType::float_;
  sqlite3_result_int(ctx, std::holds_alternative<std::string>(v) && tsql::to_wire(v, c) ? 1 : 0);
}

// The CHECK of checked_column: true, or SQL Server's error for storing the value in the type.
void fn_fits(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::optional<Column> type = tsql::parse_type(text_arg(argv[1]));
  const Value v = value_of(argv[0]);
  // Unknown types and NULL values always pass. Rejecting NULL is left to the column's own
  // constraints.
  if (!type || std::holds_alternative<Null>(v)) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const SqlType t = type->type;
  const bool sized = t == SqlType::char_ || t == SqlType::varchar || t == SqlType::nchar ||
                     t == SqlType::nvarchar || t == SqlType::binary || t == SqlType::varbinary;
  // A length of 0 skips the length test and goes to the conversion check below.
  if (sized && type->length > 0) {
    const bool bytes = t == SqlType::binary || t == SqlType::varbinary;
    const std::size_t length = bytes ? static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))
                                     : code_points(plain_text(argv[0])).size();
    if (length > type->length) {
      raise(ctx, 8152, "String or binary data would be truncated.");
      return;
    }
    sqlite3_result_int(ctx, 1);
    return;
  }
  // Any other type passes only if tsql::convert_stored accepts the value, and that conversion's
  // error is raised otherwise.
  if (const auto converted = tsql::convert_stored(v, *type, std::nullopt); !converted) {
    raise(ctx, converted.error());
    return;
  }
  sqlite3_result_int(ctx, 1);
}

// LOG(x) is the natural logarithm, LOG(x, base) to that base.
void fn_log(sqlite3_context* ctx, sqlite3_value** argv, bool with_base) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL ||
      (with_base && sqlite3_value_type(argv[1]) == SQLITE_NULL)) {
    sqlite3_result_null(ctx);
    return;
  }
  const double x = sqlite3_value_double(argv[0]);
  const double base = with_base ? sqlite3_value_double(argv[1]) : 0;
  // log(1) is 0 and would be a divisor, so a base of 1 is rejected along with non-positive
  // arguments. LOG(8, 2) gives 3.
  if (x <= 0 || (with_base && (base <= 0 || base == 1))) {
    raise(ctx, 3623, "An invalid floating point operation occurred.");
    return;
  }
  sqlite3_result_double(ctx, with_base ? std::log(x) / std::log(base) : std::log(x));
}

// Returns the rowid of the matching sqlite_schema row as the object id, or NULL. The two-argument
// form reads only the name.
void fn_object_id(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // 'dbo.tArtikel', '[dbo].[tArtikel]', 'eazybusiness..tArtikel', 'tempdb..#t'
  std::vector<std::string> parts{""};
  // Splits on '.' and drops '[', ']' and '"'. 'a..b' gives an empty middle part, which counts as
  // the default schema.
  for (const char c : text_arg(argv[0])) {
    if (c == '.') {
      parts.emplace_back();
    } else if (c != '[' && c != ']' && c != '"') {
      parts.back() += c;
    }
  }
  const std::string& name = parts.back();
  // The part before the name must be empty or dbo (ASCII case-insensitive). More than three parts,
  // or an empty name, give NULL.
  const bool schema_ok = parts.size() < 2 || parts[parts.size() - 2].empty() ||
                         text::ascii_lower(parts[parts.size() - 2]) == "dbo";
  if (name.empty() || !schema_ok || parts.size() > 3) {
    sqlite3_result_null(ctx);
    return;
  }
  // Names starting with '#' are looked up among tables of the temp schema. Other names are looked
  // up among tables and views of main. Both lookups ignore ASCII case.
  const bool temp = name[0] == '#';
  const std::string sql = temp ? "SELECT rowid FROM temp.sqlite_schema WHERE type = 'table' AND "
                                 "name = ?1 COLLATE NOCASE"
                               : "SELECT rowid FROM main.sqlite_schema WHERE type IN ('table', "
                                 "'view') AND name = ?1 COLLATE NOCASE";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), sql.c_str(), -1, &st, nullptr) !=
      SQLITE_OK) {
    // sqlite3_finalize accepts a null statement, so this cleanup is harmless when prepare produced
    // none.
    sqlite3_finalize(st);
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    sqlite3_result_int64(ctx, sqlite3_column_int64(st, 0));
  } else {
    sqlite3_result_null(ctx);
  }
  sqlite3_finalize(st);
}

// The row count of a table, for sys.partitions.
void fn_table_rows(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string sql = "SELECT count(*) FROM main." + tsql::sqlite_name(text_arg(argv[0]));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), sql.c_str(), -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    sqlite3_result_int64(ctx, sqlite3_column_int64(st, 0));
  } else {
    sqlite3_result_null(ctx);
  }
  // Runs on every path. After a failed prepare, st may be null, which finalize accepts.
  sqlite3_finalize(st);
}

// INFORMATION_SCHEMA.COLUMNS facts of a declared type.
void fn_type_info(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const tsql::TypeFacts f = tsql::type_facts(text_arg(argv[0]));
  const std::string what = text_arg(argv[1]);
  auto number = [&](const std::optional<int64_t>& n) {
    if (n) {
      sqlite3_result_int64(ctx, *n);
    } else {
      sqlite3_result_null(ctx);
    }
  };
  if (what == "DATA_TYPE") {
    result_text(ctx, f.data_type);
  } else if (what == "CHARACTER_MAXIMUM_LENGTH") {
    number(f.max_length);
  } else if (what == "NUMERIC_PRECISION") {
    number(f.precision);
  } else if (what == "NUMERIC_SCALE") {
    number(f.scale);
  } else {
    number(f.datetime_precision);
  }
}

using Body = void (*)(sqlite3_context*, int, sqlite3_value**);

struct Function {
  const char* name;
  int args; // -1: any number
  Body body;
  // Lets SQLite reuse results within a statement and use the function in indexes. Entries that
  // read the clock, session counters, randomness or table contents set false.
  bool deterministic = true;
  bool innocuous = false; // may run from the schema (CHECK constraints)
};

// Entries with the same name and different argument counts are separate SQLite overloads.
// Captureless lambdas convert to Body, and entries that omit the flags are deterministic and not
// innocuous.
const Function k_functions[] = {
    {"tsql_fits", 2, fn_fits, true, true},
    {"like", 2, fn_like},
    {"like", 3, fn_like},
    {"tsql_divisor", 1, fn_divisor},
    {"tsql_convert", 2,
     [](sqlite3_context* c, int n, sqlite3_value** v) { fn_convert(c, n, v, false); }},
    {"tsql_convert", 3,
     [](sqlite3_context* c, int n, sqlite3_value** v) { fn_convert(c, n, v, false); }},
    {"tsql_try_convert", 2,
     [](sqlite3_context* c, int n, sqlite3_value** v) { fn_convert(c, n, v, true); }},
    {"tsql_try_convert", 3,
     [](sqlite3_context* c, int n, sqlite3_value** v) { fn_convert(c, n, v, true); }},
    {"tsql_version", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { result_text(c, version_text()); }},
    {"tsql_servername", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { result_text(c, "SAMPLESQL"); }},
    {"tsql_trancount", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, facts(c).trancount); },
     false},
    {"tsql_rowcount", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, facts(c).rowcount); },
     false},
    {"tsql_spid", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, facts(c).spid); }},
    {"tsql_table_rows", 1, fn_table_rows, false},
    {"tsql_type_info", 2, fn_type_info},
    {"tsql_left", 2, [](sqlite3_context* c, int, sqlite3_value** v) { fn_left_right(c, v, true); }},
    {"tsql_right", 2,
     [](sqlite3_context* c, int, sqlite3_value** v) { fn_left_right(c, v, false); }},
    {"db_name", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { result_text(c, facts(c).database); }},
    {"db_name", 1,
     [](sqlite3_context* c, int, sqlite3_value** v) {
       // Id 5 is the session's database, 1 is master and 2 is tempdb. Any other id gives NULL.
       const int64_t id = sqlite3_value_int64(v[0]);
       if (id == 5) {
         result_text(c, facts(c).database);
       } else if (id == 1 || id == 2) {
         result_text(c, id == 1 ? "master" : "tempdb");
       } else {
         sqlite3_result_null(c);
       }
     }},
    {"db_id", 0, [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 5); }},
    {"db_id", 1,
     [](sqlite3_context* c, int, sqlite3_value** v) {
       // Matches names ASCII case-insensitively, with the same fixed ids as db_name.
       const std::string name = text::ascii_lower(text_arg(v[0]));
       if (name == text::ascii_lower(facts(c).database)) {
         sqlite3_result_int(c, 5);
       } else if (name == "master" || name == "tempdb") {
         sqlite3_result_int(c, name == "master" ? 1 : 2);
       } else {
         sqlite3_result_null(c);
       }
     }},
    {"schema_name", 0, [](sqlite3_context* c, int, sqlite3_value**) { result_text(c, "dbo"); }},
    {"user_name", 0, [](sqlite3_context* c, int, sqlite3_value**) { result_text(c, "dbo"); }},
    {"object_id", 1, fn_object_id, false},
    {"object_id", 2, fn_object_id, false},
    {"getdate", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, true, SqlType::datetime); }, false},
    {"getutcdate", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, false, SqlType::datetime); }, false},
    {"sysdatetime", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, true, SqlType::datetime2); }, false},
    {"sysutcdatetime", 0,
     [](sqlite3_context* c, int, sqlite3_value**) { fn_now(c, false, SqlType::datetime2); }, false},
    {"newid", 0, fn_newid, false},
    {"len", 1, fn_len},
    {"datalength", 1, fn_datalength},
    {"charindex", 2, fn_charindex},
    {"charindex", 3, fn_charindex},
    {"concat", -1, fn_concat},
    {"concat_ws", -1, fn_concat_ws},
    {"replicate", 2, fn_replicate},
    {"space", 1, fn_space},
    {"reverse", 1, fn_reverse},
    {"upper", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_case(c, v, true); }},
    {"lower", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_case(c, v, false); }},
    {"isnumeric", 1, fn_isnumeric},
    {"tsql_log", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_log(c, v, false); }},
    {"tsql_log", 2, [](sqlite3_context* c, int, sqlite3_value** v) { fn_log(c, v, true); }},
    {"square", 1,
     [](sqlite3_context* c, int, sqlite3_value** v) {
       // NULL in gives NULL out. Any other value is squared as a double.
       if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
         sqlite3_result_null(c);
       } else {
         sqlite3_result_double(c, sqlite3_value_double(v[0]) * sqlite3_value_double(v[0]));
       }
     }},
    {"year", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_date_field(c, v[0], "year"); }},
    {"month", 1,
     [](sqlite3_context* c, int, sqlite3_value** v) { fn_date_field(c, v[0], "month"); }},
    {"day", 1, [](sqlite3_context* c, int, sqlite3_value** v) { fn_date_field(c, v[0], "day"); }},
    {"datepart", 2, fn_datepart},
    {"datename", 2, fn_datename},
    {"dateadd", 3, fn_dateadd},
    {"tsql_add_days", 2, fn_add_days},
    {"datediff", 3, fn_datediff},
    {"datediff_big", 3, fn_datediff},
    {"eomonth", 1, fn_eomonth},
    {"eomonth", 2, fn_eomonth},
    {"datefromparts", 3, fn_datefromparts},
};

} // namespace

// Installs the collation and then every entry of k_functions on db. Returns SQLITE_OK or the first
// failing code. session is passed to each function as user data, is not owned, and must stay valid
// while these functions can run.
int register_tsql_functions(sqlite3* db, SessionFacts* session) {
  // One collator per connection: a connection is used by one thread at a time.
  UCollator* collator = open_collator();
  // Without a collator nothing is registered.
  if (collator == nullptr) {
    return SQLITE_ERROR;
  }
  int rc =
      sqlite3_create_collation_v2(db, "tsql_ci", SQLITE_UTF8, collator, compare_ci, close_collator);
  for (const Function& f : k_functions) {
    // Registration stops at the first failure. Entries registered before it stay on the
    // connection.
    if (rc != SQLITE_OK) {
      break;
    }
    const int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0) |
                      (f.innocuous ? SQLITE_INNOCUOUS : 0);
    // Scalar functions only: no step or final callbacks, and no destructor for the session
    // pointer.
    rc = sqlite3_create_function_v2(db, f.name, f.args, flags, session, f.body, nullptr, nullptr,
                                    nullptr);
  }
  return rc;
}

} // namespace sample_sql
