#include "core/guard.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

const std::array<std::string_view, 14> blocked_keywords = {
    "DROP",    "TRUNCATE",     "ALTER",         "CREATE",       "BACKUP",
    "RESTORE", "SHUTDOWN",     "BULK INSERT",   "GRANT",        "REVOKE",
    "DENY",    "INTO OUTFILE", "INTO DUMPFILE", "WAITFOR DELAY"};

const std::array<std::string_view, 20> blocked_procedures = {
    "XP_CMDSHELL",        "SP_CONFIGURE",       "OPENROWSET",       "OPENDATASOURCE",
    "RECONFIGURE",        "OPENQUERY",          "SP_OACREATE",      "SP_OAMETHOD",
    "SP_OADESTROY",       "SP_OAGETPROPERTY",   "SP_OASETPROPERTY", "SP_EXECUTESQL",
    "SP_ADDEXTENDEDPROC", "SP_ADDLINKEDSERVER", "XP_REGWRITE",      "XP_REGREAD",
    "XP_REGDELETEVALUE",  "XP_DIRTREE",         "XP_FILEEXIST",     "XP_SUBDIRS"};

namespace {

const SqlPattern& where_regex() {
  static const SqlPattern pattern("\\bWHERE\\b");
  return pattern;
}

const SqlPattern& trivial_where_regex() {
  static const SqlPattern pattern("\\bWHERE\\s+(1\\s*=\\s*1|TRUE|1)\\b");
  return pattern;
}

// Dynamic SQL: the text that EXEC(…) runs is a literal, emptied by the normaliser, so nothing in
// it can be checked.
const SqlPattern& exec_call_regex() {
  static const SqlPattern pattern("\\bEXEC(?:UTE)?\\s*\\(");
  return pattern;
}

// T-SQL needs no separator between statements and a CTE may end in a DELETE: a reading first
// word proves nothing about the rest of the batch.
const SqlPattern& write_word_regex() {
  static const SqlPattern pattern(
      "\\b(?:INSERT|UPDATE|DELETE|MERGE|EXEC|EXECUTE|COMMIT|ROLLBACK)\\b");
  return pattern;
}

// What the rolled-back transaction of a read cannot undo: commands that act on the whole instance
// or outside the transaction, a sequence number once drawn (invoices use them), a message written
// to the server's error log.
const SqlPattern& untransacted_regex() {
  static const SqlPattern pattern("\\b(?:DBCC|CHECKPOINT|KILL|RECONFIGURE|SHUTDOWN|BACKUP|RESTORE)"
                                  "\\b|\\bNEXT\\s+VALUE\\s+FOR\\b");
  return pattern;
}

const SqlPattern& raiserror_regex() {
  static const SqlPattern pattern("\\bRAISERROR\\b");
  return pattern;
}

// RAISERROR's options come in any order: WITH NOWAIT, LOG logs as well.
const SqlPattern& with_log_regex() {
  static const SqlPattern pattern("\\bWITH\\s+(?:(?:NOWAIT|SETERROR)\\s*,\\s*)*LOG\\b");
  return pattern;
}

bool logs_an_error(std::string_view normalized) {
  const auto raiserror = raiserror_regex().find(normalized);
  return raiserror && with_log_regex().found_in(normalized.substr(raiserror->second));
}

const SqlPattern& merge_regex() {
  static const SqlPattern pattern("\\bMERGE\\b");
  return pattern;
}

// Letters, digits and the underscore of every script, as \b sees them.
const SqlPattern& word_regex() {
  static const SqlPattern pattern("\\A\\w*");
  return pattern;
}

const KeywordRegexes& keyword_regexes() {
  static const KeywordRegexes regexes = build_keyword_regexes();
  return regexes;
}

// The first word of a normalised statement: after leading white space, up to the first
// character that is not a letter, a digit or "_" (so EXEC('…') reads as EXEC and a leading
// comment, already a blank, is no word).
std::string_view first_word(std::string_view normalized) {
  const std::string_view rest = text::trim(normalized);
  const auto match = word_regex().find(rest);
  return match ? rest.substr(0, match->second) : std::string_view();
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view w : words) {
    if (word == w) {
      return true;
    }
  }
  return false;
}

// A byte that can continue a T-SQL name (any byte of a non-ASCII character counts: it may be a
// letter).
bool continues_name(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// A code point that SQL Server lets continue a name: a letter or decimal digit of any script,
// "_", "@", "#" or "$". Bytes that are not UTF-8 continue nothing.
bool is_name_char(UChar32 c) {
  return c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == '_' || c == '@' || c == '#' || c == '$');
}

bool name_char_before(std::string_view s, size_t i) {
  if (i == 0) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_PREV(bytes, 0, at, c);
  return is_name_char(c);
}

bool name_char_at(std::string_view s, size_t i) {
  if (i >= s.size()) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, at, static_cast<int32_t>(s.size()), c);
  return is_name_char(c);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F');
}

// The currency symbols that may open a money constant ($12, €1.50), as bytes of UTF-8.
constexpr std::string_view k_currency_symbols[] = {
    "$",      "\u00a2", "\u00a3", "\u00a4", "\u00a5", "\u09f2", "\u09f3", "\u0e3f", "\u17db",
    "\u20a0", "\u20a1", "\u20a2", "\u20a3", "\u20a4", "\u20a5", "\u20a6", "\u20a7", "\u20a8",
    "\u20a9", "\u20aa", "\u20ab", "\u20ac", "\u20ad", "\u20ae", "\u20af", "\u20b0", "\u20b1",
    "\ufdfc", "\ufe69", "\uff04", "\uffe0", "\uffe1", "\uffe5", "\uffe6"};

size_t currency_length(std::string_view s, size_t i) {
  for (const std::string_view symbol : k_currency_symbols) {
    if (s.substr(i, symbol.size()) == symbol) {
      return symbol.size();
    }
  }
  return 0;
}

size_t skip_digits(std::string_view s, size_t j) {
  while (j < s.size() && is_digit(s[j])) {
    ++j;
  }
  return j;
}

// One past the numeric constant that starts at `i` of the upper-cased text, or `i` when none
// starts there. SQL Server ends a constant at the first character that cannot continue it, and
// whatever follows is the next token even without a blank: "SELECT 1COMMIT" is the number 1 and
// a COMMIT. The forms: 0x with hexadecimal digits; digits with an optional decimal point and
// digits (either side may be empty, not both); an exponent E with an optional sign, only when
// digits follow it; and a currency symbol before a money amount.
// A digit, a point or the first byte of a currency symbol ($, or the lead byte of one in UTF-8).
bool may_open_constant(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return is_digit(ch) || c == '.' || c == '$' || c == 0xC2 || c == 0xE0 || c == 0xE1 || c == 0xE2 ||
         c == 0xEF;
}

size_t numeric_constant_end(std::string_view s, size_t i) {
  if (!may_open_constant(s[i]) || name_char_before(s, i)) {
    return i; // a digit inside a name (x1, a2b) belongs to the name
  }
  if (s.substr(i, 2) == "0X") {
    size_t j = i + 2;
    while (j < s.size() && is_hex_digit(s[j])) {
      ++j;
    }
    return j;
  }
  const size_t start = i + currency_length(s, i);
  size_t j = skip_digits(s, start);
  bool digits = j > start;
  if (j < s.size() && s[j] == '.') {
    const size_t fraction_end = skip_digits(s, j + 1);
    if (digits || fraction_end > j + 1) {
      digits = true;
      j = fraction_end;
    }
  }
  if (!digits) {
    return i;
  }
  if (j < s.size() && s[j] == 'E') {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
      ++k;
    }
    // Without digits the E is left to the next token: "1ELSE" is 1 and ELSE.
    if (const size_t exponent_end = skip_digits(s, k); exponent_end > k) {
      j = exponent_end;
    }
  }
  return j;
}

// One past the closing `close` of a quoted run that opens at `open` (a doubled `close` inside
// stands for itself), or npos when the run is never closed.
size_t quoted_end(std::string_view s, size_t open, char close) {
  size_t j = open + 1;
  while (true) {
    j = s.find(close, j);
    if (j == std::string_view::npos) {
      return j;
    }
    if (j + 1 < s.size() && s[j + 1] == close) {
      j += 2;
      continue;
    }
    return j + 1;
  }
}

struct BlockComment {
  size_t first_close; // one past the first "*/", or npos
  size_t end;         // one past the "*/" that closes the outermost comment, or npos
};

// SQL Server nests block comments: every "/*" inside one opens another that needs its own "*/",
// and nothing else (no apostrophe, no "--") has a meaning in there.
BlockComment scan_block_comment(std::string_view s, size_t open) {
  BlockComment c{std::string_view::npos, std::string_view::npos};
  size_t depth = 1;
  size_t j = open + 2;
  while (true) {
    j = s.find_first_of("/*", j);
    if (j == std::string_view::npos || j + 1 >= s.size()) {
      return c;
    }
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      j += 2;
      if (c.first_close == std::string_view::npos) {
        c.first_close = j;
      }
      if (--depth == 0) {
        c.end = j;
        return c;
      }
    } else {
      ++j;
    }
  }
}

} // namespace

std::string keyword_pattern(std::string_view keyword) {
  std::string pattern = "\\b";
  for (const char c : keyword) {
    if (std::string_view("\\^$.|?*+()[]{}#").find(c) != std::string_view::npos) {
      pattern.push_back('\\');
    }
    pattern.push_back(c);
  }
  pattern += "\\b";
  return pattern;
}

void insert_keyword_regexes(KeywordRegexes& regexes, std::span<const std::string_view> keywords) {
  for (const std::string_view keyword : keywords) {
    regexes.emplace_back(std::string(keyword), SqlPattern(keyword_pattern(keyword)));
  }
}

KeywordRegexes build_keyword_regexes() {
  KeywordRegexes regexes;
  regexes.reserve(blocked_keywords.size() + blocked_procedures.size());
  insert_keyword_regexes(regexes, blocked_keywords);
  insert_keyword_regexes(regexes, blocked_procedures);
  return regexes;
}

const SqlPattern& keyword_regex(std::string_view keyword) {
  for (const auto& [name, pattern] : keyword_regexes()) {
    if (name == keyword) {
      return pattern;
    }
  }
  guard_programming_error(fmt::format("„{}\" steht in keiner Schlüsselwortliste", keyword));
}

// The blanking is a hand-written scanner, not a chain of regex replacements: comments, literals
// and quoted identifiers must be recognised together, whichever starts first, or a comment marker
// inside a literal (SELECT '--', 1 DROP …) would hide what follows from every later check.
// Replacements run one after the other cannot see which construct began first.
namespace {

// Appends s[from, to) as code: each numeric constant that a name follows gets a blank after it,
// the word boundary that the server's lexer sees there but \b does not (a digit and a letter are
// both word characters).
void append_code(std::string& out, std::string_view s, size_t from, size_t to) {
  const std::string_view code = s.substr(0, to);
  size_t i = from;
  while (i < to) {
    size_t run_end = i;
    while (run_end < to && !may_open_constant(code[run_end])) {
      ++run_end;
    }
    out.append(code.substr(i, run_end - i));
    i = run_end;
    if (i == to) {
      return;
    }
    const size_t number_end = numeric_constant_end(code, i);
    if (number_end == i) {
      out.push_back(code[i++]);
      continue;
    }
    out.append(code.substr(i, number_end - i));
    if (name_char_at(code, number_end)) {
      out.push_back(' ');
    }
    i = number_end;
  }
}

} // namespace

std::string normalize_sql(std::string_view sql) {
  const std::string upper = text::unicode_upper(sql);
  const std::string_view s = upper;
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  size_t code_from = 0; // where the plain code not yet appended begins
  while (i < s.size()) {
    i = s.find_first_of("'N[\"-/", i);
    if (i == npos) {
      break;
    }
    const char c = s[i];
    // An N that ends a longer word (SHUTDOWN'…') is part of that word, not a literal prefix.
    const bool n_prefix = c == 'N' && i + 1 < s.size() && s[i + 1] == '\'' &&
                          (i == 0 || !continues_name(static_cast<unsigned char>(s[i - 1])));
    const bool literal = c == '\'' || n_prefix;
    const bool quoted = literal || c == '[' || c == '"';
    const bool line_comment = c == '-' && i + 1 < s.size() && s[i + 1] == '-';
    const bool block_comment = c == '/' && i + 1 < s.size() && s[i + 1] == '*';
    if (!quoted && !line_comment && !block_comment) {
      ++i;
      continue;
    }
    append_code(out, s, code_from, i);
    if (quoted) {
      const size_t open = n_prefix ? i + 1 : i;
      const size_t end = quoted_end(s, open, c == '[' ? ']' : s[open]);
      if (end == npos) {
        // Never closed: the server refuses it, the guard reads all of it.
        append_code(out, s, i, s.size());
        return out;
      }
      if (literal) {
        out += "''";
      } else {
        out.append(s.substr(i, end - i)); // identifiers stay: EXEC [SP_EXECUTESQL] must show
      }
      i = end;
    } else if (line_comment) {
      // SQL Server ends a line comment at a carriage return as well as at a line feed; ending it
      // only at the line feed would blank a statement that follows a lone carriage return.
      const size_t end = s.find_first_of("\r\n", i + 2);
      out.push_back(' ');
      i = end == npos ? s.size() : end;
    } else {
      const BlockComment comment = scan_block_comment(s, i);
      if (comment.first_close == npos) {
        append_code(out, s, i, s.size());
        return out;
      }
      // Blank up to the first "*/". What a nested comment keeps commented beyond it stays
      // visible, as written: the keyword search still sees it, but nothing in it (an apostrophe
      // above all) may start a literal that the server would never see.
      out.push_back(' ');
      const size_t end = comment.end == npos ? s.size() : comment.end;
      append_code(out, s, comment.first_close, end);
      i = end;
    }
    code_from = i;
  }
  append_code(out, s, code_from, s.size());
  return out;
}

namespace {

// The three questions the guard answers, each on the normalised text.

std::optional<std::string> refusal_of(const std::string& n) {
  for (const auto& [keyword, pattern] : keyword_regexes()) {
    if (pattern.found_in(n)) {
      return fmt::format("Blocked: {} not allowed", keyword);
    }
  }
  if (exec_call_regex().found_in(n)) {
    return std::string("Blocked: EXEC() not allowed");
  }
  const std::string_view w = first_word(n);
  if (w == "UPDATE" || w == "DELETE") {
    if (!where_regex().found_in(n)) {
      return fmt::format("Blocked: {} without WHERE clause", w);
    }
    if (trivial_where_regex().found_in(n)) {
      return fmt::format("Blocked: {} with trivial WHERE clause", w);
    }
  }
  std::string_view rest = text::trim(n);
  while (!rest.empty() && rest.back() == ';') {
    rest.remove_suffix(1);
  }
  if (rest.find(';') != std::string_view::npos) {
    return std::string("Blocked: multiple SQL statements (stacked queries)");
  }
  return std::nullopt;
}

bool reads(const std::string& n) {
  if (is_one_of(first_word(n), {"EXEC", "EXECUTE", "INSERT", "UPDATE", "DELETE", "MERGE"})) {
    return false;
  }
  return !merge_regex().found_in(n);
}

bool hides(const std::string& n) {
  const std::string_view rest = text::trim(n);
  if (rest.empty()) {
    return false;
  }
  if (write_word_regex().found_in(n) || untransacted_regex().found_in(n) || logs_an_error(n)) {
    return true;
  }
  if (is_one_of(first_word(n), {"SELECT", "WITH", "DECLARE", "SET"})) {
    return false;
  }
  // A bare name at the start of a batch runs that procedure, no EXEC needed (dbo.spLoeschen);
  // only a parenthesised query may begin with something other than a reading word.
  return rest.front() != '(';
}

} // namespace

SqlClass classify_sql(std::string_view sql) {
  const std::string n = normalize_sql(sql);
  SqlClass out;
  out.refusal = refusal_of(n);
  out.reads = reads(n);
  out.hides_write = hides(n);
  return out;
}

std::optional<std::string> check_sql(std::string_view sql) {
  return refusal_of(normalize_sql(sql));
}

bool is_read_statement(std::string_view sql) {
  return reads(normalize_sql(sql));
}

bool hides_write(std::string_view sql) {
  return hides(normalize_sql(sql));
}
