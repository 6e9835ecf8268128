/*
 * Turns T-SQL text into SQLite statements in three steps: tokenize splits the text into tokens
 * that carry their line, split_statements groups the tokens into statements by where statement
 * words begin, and translate turns one statement into a Plan of SQLite text plus facts about the
 * statement. Translator walks index ranges of one token vector; range dispatches each token by
 * kind to symbol, word, name or select, which return the index where translation goes on and call
 * range again, one depth deeper, for parenthesized parts. The first error is kept in m_failure and
 * stops every range loop, so translate reports that one error, shaped as SQL Server reports it.
 * Context supplies the session database and the columns known to hold text or dates, which choose
 * between + and || and turn date ± n into day arithmetic.
 */
#include "tests/sqlserver/tsql_translate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace sample_sql::tsql {

// Every error built here has state 1; `line` is the batch line where the offending token stands.
ServerError server_error(int32_t number, uint8_t severity, std::string message, int32_t line) {
  ServerError e;
  e.number = number;
  e.state = 1;
  e.severity = severity;
  e.message = std::move(message);
  e.line = line;
  return e;
}

// Message 40517 with severity 16, for T-SQL that is refused; `what` is quoted inside the message.
ServerError unsupported(std::string_view what, int32_t line) {
  return server_error(40517, 16,
                      "Keyword or statement option '" + std::string(what) +
                          "' is not supported in this version of SQL Server.",
                      line);
}

// Doubles each single quote, so O'Brien becomes 'O''Brien'. Bytes are copied one by one, so UTF-8
// text passes through unchanged.
std::string sqlite_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// Doubles each double quote inside the name, so a"b becomes "a""b". Every name it returns is
// quoted, so SQLite keywords and #names are read as plain names.
std::string sqlite_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

namespace {

// Changes case byte by byte through the C library, passing each byte as unsigned char so that
// bytes of UTF-8 sequences never reach toupper or tolower as negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Case-insensitive equality of two words, byte by byte; words of different lengths are never
// equal.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool is_word(const Token& t, std::string_view w) {
  return t.kind == TokenKind::word && same(t.text, w);
}

bool is_symbol(const Token& t, std::string_view s) {
  return t.kind == TokenKind::symbol && t.text == s;
}

// Bare words and bracketed or double-quoted names can both name objects and columns.
bool is_name_token(const Token& t) {
  return t.kind == TokenKind::word || t.kind == TokenKind::quoted_name;
}

// Bytes of UTF-8 sequences count as letters: SQL Server allows Unicode letters in names.
bool is_ident_start(unsigned char c) {
  return std::isalpha(c) != 0 || c == '_' || c == '#' || c >= 0x80;
}

// Later characters may also be digits, $ and @, which the start may not.
bool is_ident_char(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

using WordSet = std::set<std::string, std::less<>>;

// The transparent comparator of WordSet lets a string_view be looked up without building a string;
// callers pass the word already in upper case.
bool in(const WordSet& set, std::string_view upper_word) {
  return set.find(upper_word) != set.end();
}

// Words that begin a statement of their own.
const WordSet k_statement_words = {
    "ALTER",     "BACKUP",      "BEGIN",    "BULK",   "CHECKPOINT", "COMMIT",   "CREATE",
    "DBCC",      "DEALLOCATE",  "DECLARE",  "DELETE", "DENY",       "DROP",     "EXEC",
    "EXECUTE",   "GRANT",       "IF",       "INSERT", "KILL",       "MERGE",    "PRINT",
    "RAISERROR", "RECONFIGURE", "RESTORE",  "RETURN", "REVOKE",     "ROLLBACK", "SAVE",
    "SELECT",    "SET",         "SHUTDOWN", "THROW",  "TRUNCATE",   "UPDATE",   "USE",
    "WAITFOR",   "WHILE",       "WITH"};

// Keywords that can end neither an expression nor be an alias.
const WordSet k_keywords = {
    "ALL",    "AND",  "ANY",      "AS",    "ASC",    "BETWEEN",   "BY",    "CASE",   "COLLATE",
    "CROSS",  "DESC", "DISTINCT", "ELSE",  "ESCAPE", "EXISTS",    "FROM",  "FULL",   "GROUP",
    "HAVING", "IN",   "INNER",    "INTO",  "IS",     "JOIN",      "LEFT",  "LIKE",   "NOT",
    "ON",     "OR",   "ORDER",    "OUTER", "OVER",   "PARTITION", "RIGHT", "SELECT", "SET",
    "SOME",   "THEN", "TOP",      "UNION", "VALUES", "WHEN",      "WHERE", "WITH"};

// SQLite dialect that T-SQL does not have: refused, so that it never answers by accident.
const WordSet k_sqlite_only = {"ATTACH", "AUTOINCREMENT", "DETACH", "GLOB",   "LIMIT",
                               "MATCH",  "NOTNULL",       "PRAGMA", "REGEXP", "VACUUM"};

// A call to one of these that is not followed by OVER makes hint_items demand that plain select
// columns be grouped.
const WordSet k_aggregates = {"AVG", "COUNT", "COUNT_BIG", "MAX", "MIN", "STRING_AGG", "SUM"};

// Table hints: FROM t WITH (NOLOCK) reads the same here.
const WordSet k_table_hints = {
    "FORCESEEK",    "HOLDLOCK",      "INDEX",    "NOEXPAND",        "NOLOCK",         "NOWAIT",
    "PAGLOCK",      "READCOMMITTED", "READPAST", "READUNCOMMITTED", "REPEATABLEREAD", "ROWLOCK",
    "SERIALIZABLE", "TABLOCK",       "TABLOCKX", "UPDLOCK",         "XLOCK"};

// Session options that change nothing this stand-in does.
const WordSet k_set_options = {"ANSI_DEFAULTS",
                               "ANSI_NULL_DFLT_ON",
                               "ANSI_NULLS",
                               "ANSI_PADDING",
                               "ANSI_WARNINGS",
                               "ARITHABORT",
                               "ARITHIGNORE",
                               "CONCAT_NULL_YIELDS_NULL",
                               "CURSOR_CLOSE_ON_COMMIT",
                               "DATEFIRST",
                               "DATEFORMAT",
                               "DEADLOCK_PRIORITY",
                               "LANGUAGE",
                               "LOCK_TIMEOUT",
                               "NOCOUNT",
                               "NUMERIC_ROUNDABORT",
                               "QUOTED_IDENTIFIER",
                               "STATISTICS",
                               "TEXTSIZE",
                               "TRANSACTION",
                               "XACT_ABORT"};

// Functions whose T-SQL name SQLite reads as a keyword or knows under another name.
const std::map<std::string, std::string, std::less<>> k_function_names = {
    {"ATN2", "atan2"},       {"ISNULL", "ifnull"},
    {"LEFT", "tsql_left"},   {"LOG", "tsql_log"}, // natural logarithm; SQLite's log is to base 10
    {"RIGHT", "tsql_right"}, {"STRING_AGG", "group_concat"},
};

// SQLite's own functions that T-SQL does not have (or has with other meanings): SQL Server
// knows none of them, so neither does this stand-in.
const WordSet k_sqlite_functions = {"CEIL",
                                    "CHANGES",
                                    "DATE",
                                    "DATETIME",
                                    "GROUP_CONCAT",
                                    "HEX",
                                    "IFNULL",
                                    "INSTR",
                                    "JSON",
                                    "JULIANDAY",
                                    "LAST_INSERT_ROWID",
                                    "LENGTH",
                                    "LIKELIHOOD",
                                    "LIKELY",
                                    "LN",
                                    "LOAD_EXTENSION",
                                    "MOD",
                                    "OCTET_LENGTH",
                                    "PRINTF",
                                    "QUOTE",
                                    "RANDOM",
                                    "RANDOMBLOB",
                                    "SQLITE_SOURCE_ID",
                                    "SQLITE_VERSION",
                                    "STRFTIME",
                                    "SUBSTR",
                                    "TIME",
                                    "TOTAL",
                                    "TOTAL_CHANGES",
                                    "TRUNC",
                                    "TYPEOF",
                                    "UNHEX",
                                    "UNIXEPOCH",
                                    "UNLIKELY",
                                    "ZEROBLOB"};

// T-SQL functions that this stand-in does not compute.
const WordSet k_unsupported_functions = {"FORMAT",    "PARSE", "TRY_PARSE", "STUFF",
                                         "TRANSLATE", "STR",   "CHOOSE"};

// Their first argument is a bare datepart word, which word() passes on as a lower-case string
// literal.
const WordSet k_datepart_functions = {"DATEADD", "DATEDIFF", "DATEDIFF_BIG", "DATENAME",
                                      "DATEPART"};

// Message 102 with severity 15, quoting the token as it was written.
ServerError syntax_error(const Token& near) {
  return server_error(102, 15, "Incorrect syntax near '" + near.text + "'.", near.line);
}

// ---- Statement boundaries ----------------------------------------------------------------------

bool starts_statement(const std::vector<Token>& tokens, std::size_t i) {
  // A word right after '.' is part of a dotted name, as in t.update, never the start of a
  // statement. For WITH, WITH cte AS (…) and WITH cte (a, b) AS pass the test below, while WITH
  // (NOLOCK) and WITH TIES fail it.
  const Token& t = tokens[i];
  if (t.kind != TokenKind::word || (i > 0 && is_symbol(tokens[i - 1], "."))) {
    return false;
  }
  const std::string u = upper(t.text);
  if (!in(k_statement_words, u)) {
    return false;
  }
  if (u == "WITH") { // a common table expression, not a table hint or WITH TIES
    return i + 2 < tokens.size() && is_name_token(tokens[i + 1]) &&
           (is_word(tokens[i + 2], "AS") || is_symbol(tokens[i + 2], "("));
  }
  return true;
}

// State of the statement split_statements is gathering: its first word and what has been met
// since, which continues() consults to decide whether a statement word belongs to it.
struct Head {
  std::string first;
  bool awaiting_body = false; // an IF whose statement has not begun yet
  std::set<std::string> seen; // statement words (and VALUES) met at depth 0 since `first`

  // Clearing `seen` keeps facts from an IF's condition from carrying over to its body.
  void start(const std::string& word) {
    first = word;
    seen.clear();
    awaiting_body = word == "IF";
  }
  bool saw(std::string_view w) const { return seen.count(std::string(w)) != 0; }
  bool saw_main() const { return saw("SELECT") || saw("INSERT") || saw("UPDATE") || saw("DELETE"); }
};

// True when statement word `w` stays inside the current statement instead of starting a new one.
// GRANT, REVOKE, DENY, MERGE and BULK take every word up to the next ';'. In CREATE, ALTER and
// DECLARE a word after ON, FOR, AFTER, OF or a comma stays, as in CREATE TRIGGER tr ON t AFTER
// INSERT, UPDATE. In INSERT INTO t SELECT 1 SELECT 2 the first SELECT joins the INSERT and the
// second starts a new statement, because SELECT is then in `seen`.
bool continues(const Head& h, const std::string& w, const Token& prev) {
  const std::string& f = h.first;
  if (f == "GRANT" || f == "REVOKE" || f == "DENY" || f == "MERGE" || f == "BULK") {
    return true;
  }
  const bool after_ddl_word =
      (f == "CREATE" || f == "ALTER" || f == "DECLARE") &&
      (is_word(prev, "ON") || is_word(prev, "FOR") || is_word(prev, "AFTER") ||
       is_word(prev, "OF") || is_symbol(prev, ","));
  // A SELECT after a set operator, or after AS as in a view or CTE body, always continues.
  if (w == "SELECT") {
    if (is_word(prev, "UNION") || is_word(prev, "ALL") || is_word(prev, "EXCEPT") ||
        is_word(prev, "INTERSECT") || is_word(prev, "AS")) {
      return true;
    }
    return (f == "INSERT" && !h.saw("VALUES") && !h.saw("SELECT")) ||
           (f == "WITH" && !h.saw_main());
  }
  if (w == "INSERT" || w == "UPDATE" || w == "DELETE") {
    return after_ddl_word || (f == "WITH" && !h.saw_main());
  }
  // Only the first SET of an UPDATE belongs to it: UPDATE t SET a = 1 SET NOCOUNT ON splits before
  // the second SET. In CREATE, SET after DELETE or UPDATE is the ON DELETE SET NULL of a foreign
  // key.
  if (w == "SET") {
    return (f == "UPDATE" && !h.saw("SET")) || (f == "WITH" && h.saw("UPDATE") && !h.saw("SET")) ||
           f == "ALTER" || (f == "CREATE" && (is_word(prev, "DELETE") || is_word(prev, "UPDATE")));
  }
  // Inside CREATE or ALTER these words are clauses, as in ALTER TABLE t DROP COLUMN c.
  if (w == "DROP" || w == "ALTER" || w == "WITH") {
    return f == "ALTER" || f == "CREATE";
  }
  if (w == "IF") { // DROP TABLE IF EXISTS, ALTER TABLE t DROP COLUMN IF EXISTS c
    static const WordSet k_objects = {"COLUMN", "CONSTRAINT", "FUNCTION", "INDEX",
                                      "PROC",   "PROCEDURE",  "SCHEMA",   "SEQUENCE",
                                      "TABLE",  "TRIGGER",    "TYPE",     "VIEW"};
    return prev.kind == TokenKind::word && in(k_objects, upper(prev.text));
  }
  // INSERT INTO t EXEC p stays one statement, which statement() then refuses as a whole.
  if (w == "EXEC" || w == "EXECUTE") {
    return f == "INSERT" && !h.saw("VALUES") && !h.saw("SELECT");
  }
  return false;
}

} // namespace

// ---- Tokens ------------------------------------------------------------------------------------

Outcome<std::vector<Token>> tokenize(std::string_view sql) {
  std::vector<Token> out;
  // Lines count from 1, and every token records the line where it starts.
  int32_t line = 1;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  // Reads past the end as '\0', so lookahead such as at(i + 1) needs no bounds check.
  auto at = [&](std::size_t k) -> unsigned char { return k < n ? sql[k] : '\0'; };
  // Message 105 quotes everything after the opening mark, up to the end of the batch.
  auto unclosed = [&](std::string_view rest, int32_t where) {
    return tl::unexpected(server_error(
        105, 15, "Unclosed quotation mark after the character string '" + std::string(rest) + "'.",
        where));
  };
  // Reads a quoted text from `open` (the opening mark) up to its closing mark; a doubled closing
  // mark stands for itself.
  auto quoted = [&](std::size_t open, char close, std::string& text) -> bool {
    // On success `i` moves past the closing mark; on failure `i` stays where it was. 'it''s'
    // yields it's, and newlines inside the text still advance the line count.
    std::size_t k = open + 1;
    while (k < n) {
      if (sql[k] == close) {
        if (at(k + 1) == static_cast<unsigned char>(close)) {
          text += close;
          k += 2;
          continue;
        }
        i = k + 1;
        return true;
      }
      if (sql[k] == '\n') {
        ++line;
      }
      text += sql[k];
      ++k;
    }
    return false;
  };

  while (i < n) {
    const unsigned char c = sql[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // The line comment stops before its newline, which the loop then counts.
    if (c == '-' && at(i + 1) == '-') {
      while (i < n && sql[i] != '\n') {
        ++i;
      }
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const int32_t start_line = line;
      int depth = 1;
      std::size_t k = i + 2;
      while (k < n && depth > 0) {
        if (sql[k] == '/' && at(k + 1) == '*') {
          ++depth;
          k += 2;
        } else if (sql[k] == '*' && at(k + 1) == '/') {
          --depth;
          k += 2;
        } else {
          if (sql[k] == '\n') {
            ++line;
          }
          ++k;
        }
      }
      if (depth > 0) {
        return tl::unexpected(server_error(113, 15, "Missing end comment mark '*/'.", start_line));
      }
      i = k;
      continue;
    }
    Token t;
    t.line = line;
    // N'…' is a Unicode literal; the N is not part of the text.
    if (c == '\'' || ((c == 'N' || c == 'n') && at(i + 1) == '\'')) {
      const std::size_t open = c == '\'' ? i : i + 1;
      t.kind = TokenKind::string;
      t.unicode = open != i;
      if (!quoted(open, '\'', t.text)) {
        return unclosed(sql.substr(open + 1), t.line);
      }
      out.push_back(std::move(t));
      continue;
    }
    // [name] closes with ] and "name" with ", so [a]]b] reads as a]b.
    if (c == '[' || c == '"') {
      t.kind = TokenKind::quoted_name;
      if (!quoted(i, c == '[' ? ']' : '"', t.text)) {
        return unclosed(sql.substr(i + 1), t.line);
      }
      out.push_back(std::move(t));
      continue;
    }
    // Takes the @ and every identifier character after it; since @ is an identifier character, @p1
    // and @@VERSION each become one token.
    if (c == '@') {
      std::size_t k = i + 1;
      while (k < n && is_ident_char(at(k))) {
        ++k;
      }
      t.kind = TokenKind::variable;
      t.text = std::string(sql.substr(i, k - i));
      out.push_back(std::move(t));
      i = k;
      continue;
    }
    // A '.' followed by a digit also starts a number, as in .5.
    if (std::isdigit(c) != 0 || (c == '.' && std::isdigit(at(i + 1)) != 0)) {
      std::size_t k = i;
      // 0x1F becomes a binary token whose text is 1F, without the prefix; 0x with no digits gives
      // empty text.
      if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
        k = i + 2;
        while (k < n && std::isxdigit(at(k)) != 0) {
          ++k;
        }
        t.kind = TokenKind::binary;
        t.text = std::string(sql.substr(i + 2, k - i - 2));
      } else {
        while (k < n && std::isdigit(at(k)) != 0) {
          ++k;
        }
        if (at(k) == '.') {
          ++k;
          while (k < n && std::isdigit(at(k)) != 0) {
            ++k;
          }
        }
        // The exponent is taken only when a digit follows the e or its sign: 1e5 and 1E-3 are one
        // number each, while in 1e the e starts a separate word.
        if ((at(k) == 'e' || at(k) == 'E') &&
            (std::isdigit(at(k + 1)) != 0 ||
             ((at(k + 1) == '+' || at(k + 1) == '-') && std::isdigit(at(k + 2)) != 0))) {
          // Skips the e and the sign or first digit; the loop below takes the remaining digits.
          k += 2;
          while (k < n && std::isdigit(at(k)) != 0) {
            ++k;
          }
        }
        t.kind = TokenKind::number;
        t.text = std::string(sql.substr(i, k - i));
      }
      out.push_back(std::move(t));
      i = k;
      continue;
    }
    if (is_ident_start(c)) {
      std::size_t k = i;
      while (k < n && is_ident_char(at(k))) {
        ++k;
      }
      t.kind = TokenKind::word;
      t.text = std::string(sql.substr(i, k - i));
      out.push_back(std::move(t));
      i = k;
      continue;
    }
    // Longer symbols are matched first in list order, so ->> wins over ->; any other byte becomes
    // a symbol of one character.
    static constexpr std::string_view k_long_symbols[] = {"->>", "<>", "<=", ">=", "!=", "!<",
                                                          "!>",  "||", "==", "->", "+=", "-=",
                                                          "*=",  "/=", "%=", "&=", "|=", "^="};
    t.kind = TokenKind::symbol;
    t.text = std::string(1, static_cast<char>(c));
    for (const std::string_view s : k_long_symbols) {
      if (sql.substr(i, s.size()) == s) {
        t.text = std::string(s);
        break;
      }
    }
    i += t.text.size();
    out.push_back(std::move(t));
  }
  return out;
}

// Splits on ';' at parenthesis depth 0, and also before a statement word that continues() does not
// join to the current statement, so batches without semicolons still split. The ';' tokens are
// dropped, and an empty piece is never kept.
std::vector<std::vector<Token>> split_statements(const std::vector<Token>& tokens) {
  std::vector<std::vector<Token>> out;
  std::vector<Token> current;
  Head head;
  int depth = 0;
  auto flush = [&] {
    if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (depth == 0 && is_symbol(t, ";")) {
      flush();
      continue;
    }
    if (is_symbol(t, "(")) {
      ++depth;
    } else if (is_symbol(t, ")")) {
      // A stray ) never pushes the depth below zero.
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && !current.empty() && is_word(t, "VALUES")) {
      // Recording VALUES makes a later SELECT or EXEC start its own statement instead of joining
      // an INSERT.
      head.seen.insert("VALUES");
    } else if (depth == 0 && starts_statement(tokens, i)) {
      const std::string w = upper(t.text);
      if (current.empty()) {
        head.start(w);
      } else if (head.awaiting_body) {
        // After IF, the first statement word begins the body inside the same statement, and the
        // head now describes the body.
        head.start(w);
      } else if (continues(head, w, current.back())) {
        // A joined statement word is remembered for later continues() checks.
        head.seen.insert(w);
      } else {
        flush();
        head.start(w);
      }
    } else if (current.empty() && t.kind == TokenKind::word) {
      // A piece that starts with a word outside k_statement_words still gets a head, so the next
      // statement word splits from it unless continues() joins it.
      head.start(upper(t.text));
    }
    current.push_back(t);
  }
  flush();
  return out;
}

// ---- Translation -------------------------------------------------------------------------------

namespace {

// A dotted name as parse_name read it; `parts` and `quoted` run in parallel, and an empty part
// stands for an omitted schema, as in db..t.
struct NameRef {
  std::vector<std::string> parts;
  std::vector<bool> quoted;
  std::size_t end = 0; // index after the name

  // The name joined with dots and without its brackets, so db..t comes back as db..t.
  std::string written() const {
    std::string w;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      w += (k > 0 ? "." : "") + parts[k];
    }
    return w;
  }
  const std::string& last() const { return parts.back(); }
};

// Empty pieces add no blank, so pieces that translate to nothing leave no double spaces.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    if (p.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += p;
  }
  return out;
}

// Translates the tokens of one statement into m_plan. The token vector must be non-empty and must
// outlive the translator, which keeps only references to it and to the context and plan.
class Translator {
public:
  Translator(const std::vector<Token>& tokens, const Context& context, Plan& plan)
      : m_t(tokens), m_context(context), m_plan(plan) {}

  void statement();
  const std::optional<ServerError>& failure() const { return m_failure; }

private:
  const std::vector<Token>& m_t;
  const Context& m_context;
  Plan& m_plan;
  std::optional<ServerError> m_failure;
  bool m_main_done = false;    // the outer select list has been read
  bool m_creating = false;     // CREATE TABLE: a #name goes to the temp schema
  bool m_create_index = false; // CREATE INDEX … ON table

  bool failed() const { return m_failure.has_value(); }
  // Only the first error is kept; range and the callers that test failed() stop soon after, so
  // errors that follow from the first never replace it.
  void fail(ServerError e) {
    if (!m_failure) {
      m_failure = std::move(e);
    }
  }
  const Token& last_token() const { return m_t.back(); }
  std::size_t size() const { return m_t.size(); }

  std::size_t closing(std::size_t open, std::size_t e);
  std::size_t depth_find(std::size_t b, std::size_t e, const WordSet& words);
  std::vector<std::pair<std::size_t, std::size_t>> split_commas(std::size_t b, std::size_t e);
  NameRef parse_name(std::size_t i, std::size_t e) const;
  std::string object_sql(const NameRef& n, bool creating);
  bool object_position(std::size_t i, const std::string& clause) const;
  std::string type_text(std::size_t b, std::size_t e) const;
  bool texty_before(std::size_t k) const;
  bool texty_after(std::size_t k, std::size_t e) const;
  std::size_t operand_end(std::size_t k, std::size_t e);
  std::size_t day_arithmetic(const std::string& date_sql, std::size_t k, std::size_t e,
                             std::vector<std::string>& out);
  bool is_column_ref(std::size_t b, std::size_t e) const;

  std::string range(std::size_t b, std::size_t e, int depth);
  std::size_t symbol(std::size_t i, std::size_t b, std::size_t e, int depth,
                     std::vector<std::string>& out);
  std::size_t word(std::size_t i, std::size_t e, int depth, std::vector<std::string>& out,
                   std::optional<std::string>& limit, std::string& clause);
  std::size_t name(std::size_t i, std::size_t e, std::vector<std::string>& out,
                   const std::string& clause);
  std::size_t select(std::size_t i, std::size_t e, int depth, std::vector<std::string>& out,
                     std::optional<std::string>& limit);
  std::size_t offset_fetch(std::size_t i, std::size_t e, int depth, std::vector<std::string>& out,
                           std::optional<std::string>& limit);
  std::string variable(const Token& t);
  void hint_items(const std::vector<std::pair<std::size_t, std::size_t>>& items,
                  std::size_t list_end, std::size_t e);
  ColumnHint hint_for(std::size_t b, std::size_t e) const;

  void statement_with();
  void statement_create();
  void statement_drop();
  void statement_alter();
  void statement_truncate();
  void statement_transaction(StatementKind kind);
  void statement_set();
  void statement_if();
  void statement_exec();
};

// `open` must index a '('; returns the index of its matching ')' within [open, e). Without one, a
// syntax error is recorded near the token before e and e is returned.
std::size_t Translator::closing(std::size_t open, std::size_t e) {
  int depth = 0;
  for (std::size_t k = open; k < e; ++k) {
    if (is_symbol(m_t[k], "(")) {
      ++depth;
    } else if (is_symbol(m_t[k], ")") && --depth == 0) {
      return k;
    }
  }
  fail(syntax_error(e > 0 && e <= size() ? m_t[e - 1] : last_token()));
  return e;
}

// First index in [b, e) outside any parentheses whose token is one of `words`; e when none.
std::size_t Translator::depth_find(std::size_t b, std::size_t e, const WordSet& words) {
  // Parenthesized parts are skipped through closing, so in SELECT a, (SELECT b FROM t) FROM u only
  // the second FROM is found.
  for (std::size_t k = b; k < e; ++k) {
    if (is_symbol(m_t[k], "(")) {
      k = closing(k, e);
      continue;
    }
    if (m_t[k].kind == TokenKind::word && in(words, upper(m_t[k].text))) {
      return k;
    }
  }
  return e;
}

// Splits [b, e) at commas outside parentheses into [begin, end) pairs: a, f(b, c), d gives three
// items. Empty items are kept, so a trailing comma yields a last pair with begin == end for
// callers to report, and an empty range yields one empty pair.
std::vector<std::pair<std::size_t, std::size_t>> Translator::split_commas(std::size_t b,
                                                                          std::size_t e) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::size_t start = b;
  for (std::size_t k = b; k < e; ++k) {
    if (is_symbol(m_t[k], "(")) {
      k = closing(k, e);
    } else if (is_symbol(m_t[k], ",")) {
      parts.emplace_back(start, k);
      start = k + 1;
    }
  }
  parts.emplace_back(start, e);
  return parts;
}

// m_t[i] must be a name token. Each step needs a token after the dot, so db..t reads as db, an
// empty part and t, while t. stops after t and leaves the dot unread.
NameRef Translator::parse_name(std::size_t i, std::size_t e) const {
  NameRef r;
  r.parts.push_back(m_t[i].text);
  r.quoted.push_back(m_t[i].kind == TokenKind::quoted_name);
  std::size_t k = i + 1;
  while (k + 1 < e && is_symbol(m_t[k], ".")) {
    if (is_name_token(m_t[k + 1])) {
      r.parts.push_back(m_t[k + 1].text);
      r.quoted.push_back(m_t[k + 1].kind == TokenKind::quoted_name);
      k += 2;
    } else if (is_symbol(m_t[k + 1], ".")) { // db..table: the default schema
      r.parts.emplace_back();
      r.quoted.push_back(false);
      k += 1;
    } else {
      break;
    }
  }
  r.end = k;
  return r;
}

// The SQLite name of a table or view. dbo is the only schema; sys and INFORMATION_SCHEMA views
// exist as views named with their schema ("sys.tables"); #names are temporary tables.
std::string Translator::object_sql(const NameRef& n, bool creating) {
  const std::string written = n.written();
  // Errors point at the line of the name's last token.
  const int32_t line = m_t[n.end - 1].line;
  auto invalid = [&] {
    fail(server_error(208, 16, "Invalid object name '" + written + "'.", line));
    return std::string();
  };
  std::vector<std::string> p = n.parts;
  // A four-part name, server.db.schema.table, is never accepted.
  if (p.size() == 4) {
    return invalid();
  }
  if (p.size() == 3) {
    // A three-part name must name the session database, except tempdb.dbo.#t for temporary tables;
    // an empty schema becomes dbo, and the database part is then dropped.
    const bool temp_db = same(p[0], "tempdb") && !p[2].empty() && p[2][0] == '#';
    if (!same(p[0], m_context.database) && !temp_db) {
      return invalid();
    }
    if (p[1].empty()) {
      p[1] = "dbo";
    }
    p.erase(p.begin());
  }
  std::string object;
  if (p.size() == 2) {
    if (same(p[0], "sys") || same(p[0], "INFORMATION_SCHEMA")) {
      object = p[0] + "." + p[1];
    } else if (same(p[0], "dbo")) {
      object = p[1];
    } else {
      return invalid();
    }
  } else {
    object = p[0];
  }
  // Names are compared case-insensitively, so the lower-case key records how this name was written
  // in the statement.
  const std::string key = lower(object);
  if (key.rfind("sqlite_", 0) == 0 || key.rfind("pragma_", 0) == 0) {
    return invalid(); // SQLite's own tables and table functions: SQL Server has none of them
  }
  m_plan.written_names[key] = written;
  const bool temp = !object.empty() && object[0] == '#';
  // Only CREATE places a #name in SQLite's temp schema; other uses name it unqualified, which
  // SQLite resolves against the temp schema first.
  if (temp && creating) {
    return "temp." + sqlite_name(object);
  }
  return sqlite_name(object);
}

// True when the name at i stands where a table or view goes: right after FROM, JOIN, INTO, UPDATE,
// TABLE, VIEW or REFERENCES, after a comma in a FROM or TABLE clause, or after ON in CREATE INDEX.
// name() treats a name anywhere else as a column or function.
bool Translator::object_position(std::size_t i, const std::string& clause) const {
  if (i == 0) {
    return false;
  }
  const Token& prev = m_t[i - 1];
  if (is_word(prev, "FROM") || is_word(prev, "JOIN") || is_word(prev, "INTO") ||
      is_word(prev, "UPDATE") || is_word(prev, "TABLE") || is_word(prev, "VIEW") ||
      is_word(prev, "REFERENCES")) {
    return true;
  }
  if (is_symbol(prev, ",") && (clause == "FROM" || clause == "TABLE")) {
    return true;
  }
  return m_create_index && is_word(prev, "ON");
}

// A type as written in CAST, CONVERT or a column definition: "DECIMAL(18,2)", "NVARCHAR(MAX)".
std::string Translator::type_text(std::size_t b, std::size_t e) const {
  // DECIMAL ( 18 , 2 ) comes out as DECIMAL(18,2): a blank goes only before a word that does not
  // follow ( or a comma, so DOUBLE PRECISION keeps its blank.
  std::string out;
  for (std::size_t k = b; k < e; ++k) {
    const Token& t = m_t[k];
    if (!out.empty() && t.kind == TokenKind::word && out.back() != '(' && out.back() != ',') {
      out += ' ';
    }
    out += t.kind == TokenKind::word ? upper(t.text) : t.text;
  }
  return out;
}

// True when the token left of a + is a string literal or a name listed among the context's text
// columns; only that one token is looked at, so for t.name the check uses name.
bool Translator::texty_before(std::size_t k) const {
  const Token& t = m_t[k];
  return t.kind == TokenKind::string ||
         (is_name_token(t) && m_context.text_columns.count(lower(t.text)) != 0);
}

// Works like texty_before for the right operand, but reads the whole dotted name and checks its
// last part; a name followed by ( is a function call and never counts as text.
bool Translator::texty_after(std::size_t k, std::size_t e) const {
  const Token& t = m_t[k];
  if (t.kind == TokenKind::string) {
    return true;
  }
  if (!is_name_token(t)) {
    return false;
  }
  const NameRef n = parse_name(k, e);
  return !(n.end < e && is_symbol(m_t[n.end], "(")) &&
         m_context.text_columns.count(lower(n.last())) != 0;
}

// The end of the operand that starts at k: what `/` divides by.
std::size_t Translator::operand_end(std::size_t k, std::size_t e) {
  // Leading unary signs belong to the operand. In a / -(b + c) * d the operand ends after the ),
  // so only -(b + c) is checked as the divisor. CASE counts nested CASE and END, a name followed
  // by ( takes its argument list, a lone symbol is a syntax error, and any other token is one
  // token long.
  while (k < e && (is_symbol(m_t[k], "-") || is_symbol(m_t[k], "+") || is_symbol(m_t[k], "~"))) {
    ++k;
  }
  if (k >= e) {
    fail(syntax_error(last_token()));
    return e;
  }
  const Token& t = m_t[k];
  if (is_symbol(t, "(")) {
    return closing(k, e) + 1;
  }
  if (is_word(t, "CASE")) {
    int cases = 0;
    for (std::size_t j = k; j < e; ++j) {
      if (is_symbol(m_t[j], "(")) {
        j = closing(j, e);
      } else if (is_word(m_t[j], "CASE")) {
        ++cases;
      } else if (is_word(m_t[j], "END") && --cases == 0) {
        return j + 1;
      }
    }
    fail(syntax_error(last_token()));
    return e;
  }
  if (is_name_token(t)) {
    const NameRef n = parse_name(k, e);
    if (n.end < e && is_symbol(m_t[n.end], "(")) {
      return closing(n.end, e) + 1;
    }
    return n.end;
  }
  if (t.kind == TokenKind::symbol) {
    fail(syntax_error(t));
    return e;
  }
  return k + 1;
}

// `date + 1` and `date - 0.5` count days in T-SQL; SQLite would add to the year in the text.
// k is the index after the date operand; returns where translation goes on.
std::size_t Translator::day_arithmetic(const std::string& date_sql, std::size_t k, std::size_t e,
                                       std::vector<std::string>& out) {
  // Only a plain number after + or - counts, and not when *, / or % follows it: GETDATE() + 1
  // becomes tsql_add_days(getdate(), 1), and d - 0.5 becomes tsql_add_days(d, -0.5), while d + 1 *
  // 2 stays as written.
  const bool arithmetic =
      k + 1 < e && (is_symbol(m_t[k], "+") || is_symbol(m_t[k], "-")) &&
      m_t[k + 1].kind == TokenKind::number &&
      !(k + 2 < e &&
        (is_symbol(m_t[k + 2], "*") || is_symbol(m_t[k + 2], "/") || is_symbol(m_t[k + 2], "%")));
  if (!arithmetic) {
    out.push_back(date_sql);
    return k;
  }
  out.push_back("tsql_add_days(" + date_sql + ", " + (m_t[k].text == "-" ? "-" : "") +
                m_t[k + 1].text + ")");
  return k + 2;
}

// True when [b, e) is exactly one dotted name of up to four parts whose first token is neither a
// keyword, NULL nor CURRENT_TIMESTAMP; this tells plain columns from expressions.
bool Translator::is_column_ref(std::size_t b, std::size_t e) const {
  if (b >= e || !is_name_token(m_t[b])) {
    return false;
  }
  const NameRef n = parse_name(b, e);
  return n.end == e && n.parts.size() <= 4 &&
         !(m_t[b].kind == TokenKind::word && in(k_keywords, upper(m_t[b].text))) &&
         !is_word(m_t[b], "NULL") && !is_word(m_t[b], "CURRENT_TIMESTAMP");
}

// Global variables map to server functions or constants, matched case-insensitively. Any other
// variable, a local @name included, fails with 137, because DECLARE is refused and no statement
// here defines one.
std::string Translator::variable(const Token& t) {
  static const std::map<std::string, std::string, std::less<>> k_globals = {
      {"@@VERSION", "tsql_version()"},
      {"@@TRANCOUNT", "tsql_trancount()"},
      {"@@ROWCOUNT", "tsql_rowcount()"},
      {"@@SPID", "tsql_spid()"},
      {"@@SERVERNAME", "tsql_servername()"},
      {"@@IDENTITY", "last_insert_rowid()"},
      {"@@ERROR", "0"},
      {"@@DATEFIRST", "7"},
  };
  if (const auto it = k_globals.find(upper(t.text)); it != k_globals.end()) {
    return it->second;
  }
  fail(server_error(137, 15, "Must declare the scalar variable \"" + t.text + "\".", t.line));
  return {};
}

// Translates [b, e) piece by piece into SQLite text, each handler returning the next index to
// read. A TOP read by select() in this range sets `limit`, which is emitted once at the end, so a
// subquery's TOP stays inside its own parentheses. `clause` tracks the last clause word met in
// this range, for name().
std::string Translator::range(std::size_t b, std::size_t e, int depth) {
  std::vector<std::string> out;
  std::optional<std::string> limit;
  std::string clause;
  std::size_t i = b;
  while (i < e && !failed()) {
    const Token& t = m_t[i];
    switch (t.kind) {
    case TokenKind::string:
      out.push_back(sqlite_literal(t.text));
      ++i;
      break;
    case TokenKind::number:
      out.push_back(t.text);
      ++i;
      break;
    case TokenKind::binary:
      // SQL Server pads an odd number of digits with a leading zero: 0xABC is 0x0ABC.
      out.push_back("x'" + std::string(t.text.size() % 2, '0') + t.text + "'");
      ++i;
      break;
    case TokenKind::variable:
      out.push_back(variable(t));
      ++i;
      break;
    case TokenKind::symbol:
      i = symbol(i, b, e, depth, out);
      break;
    case TokenKind::word:
    case TokenKind::quoted_name:
      i = word(i, e, depth, out, limit, clause);
      break;
    }
  }
  if (limit) {
    out.push_back("LIMIT " + *limit);
  }
  return join(out);
}

std::size_t Translator::symbol(std::size_t i, std::size_t b, std::size_t e, int depth,
                               std::vector<std::string>& out) {
  const Token& t = m_t[i];
  // A ( is translated as a range of its own at depth + 1 and kept in parentheses; (MAX) and a lone
  // table hint are the exceptions.
  if (t.text == "(") {
    const std::size_t close = closing(i, e);
    if (failed()) {
      return e;
    }
    if (close == i + 2 && is_word(m_t[i + 1], "MAX")) { // NVARCHAR(MAX): SQLite wants a number
      out.push_back("(-1)");
    } else if (close == i + 2 && m_t[i + 1].kind == TokenKind::word &&
               in(k_table_hints, upper(m_t[i + 1].text))) {
      // FROM t (NOLOCK): nothing to say to SQLite
    } else {
      out.push_back("(" + range(i + 1, close, depth + 1) + ")");
    }
    return close + 1;
  }
  if (t.text == "/" || t.text == "%") {
    // SQLite answers NULL for a division by zero; SQL Server raises 8134.
    const std::size_t end = operand_end(i + 1, e);
    // a / b + c becomes a / tsql_divisor(b) + c, and a % (b - 1) wraps the whole (b - 1).
    out.push_back(t.text);
    out.push_back("tsql_divisor(" + range(i + 1, end, depth + 1) + ")");
    return end;
  }
  if (t.text == "+") {
    // A + at the start of the range, or after any symbol other than ), is unary. A binary + joins
    // text when either side is text: 'a' + name becomes 'a' || name, while 1 + 2 keeps its +.
    const bool unary = i == b || (m_t[i - 1].kind == TokenKind::symbol && m_t[i - 1].text != ")");
    const bool concat = !unary && (texty_before(i - 1) || (i + 1 < e && texty_after(i + 1, e)));
    out.push_back(concat ? "||" : "+");
    return i + 1;
  }
  if (t.text == "!<") {
    out.push_back(">=");
    return i + 1;
  }
  if (t.text == "!>") {
    out.push_back("<=");
    return i + 1;
  }
  // A ) met here has no ( in this range, since each ( consumes its own ); the other symbols are
  // operators that T-SQL does not have.
  static const WordSet k_foreign = {")", "||", "==", "->", "->>", "?", ":", "$", "`", "{", "}"};
  if (in(k_foreign, t.text)) {
    fail(syntax_error(t));
    return e;
  }
  // Compound assignments such as += and *= are refused as unsupported; the four two-character
  // comparisons pass through.
  if (t.text.size() == 2 && t.text[1] == '=' && t.text != "<=" && t.text != ">=" &&
      t.text != "!=" && t.text != "<>") {
    fail(unsupported(t.text, t.line));
    return e;
  }
  out.push_back(t.text);
  return i + 1;
}

// Handles one word token, or hands a quoted name to name(): SQLite-only words and functions are
// refused, T-SQL functions get their SQLite form, some clauses are rewritten or dropped, and every
// other word goes to name() as an object or a column.
std::size_t Translator::word(std::size_t i, std::size_t e, int depth, std::vector<std::string>& out,
                             std::optional<std::string>& limit, std::string& clause) {
  const Token& t = m_t[i];
  if (t.kind == TokenKind::quoted_name) {
    return name(i, e, out, clause);
  }
  const std::string u = upper(t.text);
  const bool call = i + 1 < e && is_symbol(m_t[i + 1], "(");
  // ISNULL without a call is SQLite's postfix operator, which T-SQL does not have.
  if (in(k_sqlite_only, u) || (u == "ISNULL" && !call)) {
    fail(syntax_error(t));
    return e;
  }
  const bool defining = m_plan.verb == "CREATE" || m_plan.verb == "ALTER"; // TIME(7) is a type
  if (call && !defining && in(k_sqlite_functions, u)) {
    fail(server_error(195, 15, "'" + t.text + "' is not a recognized built-in function name.",
                      t.line));
    return e;
  }
  if (call && in(k_unsupported_functions, u)) {
    fail(unsupported(u, t.line));
    return e;
  }
  if (call && (u == "MAX" || u == "MIN") && split_commas(i + 2, closing(i + 1, e)).size() > 1) {
    // SQLite's scalar max(a, b); SQL Server's MAX is an aggregate of one argument
    fail(server_error(174, 15, "The " + lower(u) + " function requires 1 argument(s).", t.line));
    return e;
  }
  if (call) {
    // Only the function name is replaced; its argument list follows as a ( symbol, so ISNULL(a, 0)
    // becomes ifnull (a , 0).
    if (const auto it = k_function_names.find(u); it != k_function_names.end()) {
      out.push_back(it->second);
      return i + 1;
    }
    // DATEADD(day, 1, d) becomes dateadd('day', 1 , d). At least a datepart, a comma and one more
    // token must come before the ), and the datepart must not be a symbol.
    if (in(k_datepart_functions, u)) {
      const std::size_t close = closing(i + 1, e);
      if (failed() || close < i + 4 || !is_symbol(m_t[i + 3], ",") ||
          m_t[i + 2].kind == TokenKind::symbol) {
        fail(syntax_error(failed() ? last_token() : m_t[std::min(i + 2, close)]));
        return e;
      }
      out.push_back(lower(u) + "(" + sqlite_literal(lower(m_t[i + 2].text)) + ", " +
                    range(i + 4, close, depth + 1) + ")");
      return close + 1;
    }
    // The type after the top-level AS is passed as a literal: CAST(x AS DECIMAL(10,2)) becomes
    // tsql_convert('DECIMAL(10,2)', x). A missing AS, or an AS right before the ), is a syntax
    // error.
    if (u == "CAST" || u == "TRY_CAST") {
      const std::size_t close = closing(i + 1, e);
      const std::size_t as = depth_find(i + 2, close, {"AS"});
      if (failed() || as >= close || as + 1 == close) {
        fail(syntax_error(failed() || as >= close ? m_t[std::min(close, size() - 1)] : m_t[as]));
        return e;
      }
      out.push_back(std::string(u == "CAST" ? "tsql_convert(" : "tsql_try_convert(") +
                    sqlite_literal(type_text(as + 1, close)) + ", " + range(i + 2, as, depth + 1) +
                    ")");
      return close + 1;
    }
    // CONVERT takes a type, a value and an optional style, which goes through as a third argument;
    // fewer than two or more than three arguments, or an empty type, are syntax errors.
    if (u == "CONVERT" || u == "TRY_CONVERT") {
      const std::size_t close = closing(i + 1, e);
      if (failed()) {
        return e;
      }
      const auto args = split_commas(i + 2, close);
      if (args.size() < 2 || args.size() > 3 || args[0].first == args[0].second) {
        fail(syntax_error(m_t[close]));
        return e;
      }
      std::string text = std::string(u == "CONVERT" ? "tsql_convert(" : "tsql_try_convert(") +
                         sqlite_literal(type_text(args[0].first, args[0].second)) + ", " +
                         range(args[1].first, args[1].second, depth + 1);
      if (args.size() == 3) {
        text += ", " + range(args[2].first, args[2].second, depth + 1);
      }
      out.push_back(text + ")");
      return close + 1;
    }
  }
  // CURRENT_TIMESTAMP is written without parentheses and stands for getdate().
  if (u == "CURRENT_TIMESTAMP") {
    return day_arithmetic("getdate()", i + 1, e, out);
  }
  // These functions take no arguments; anything between the parentheses is a syntax error.
  if (call &&
      (u == "GETDATE" || u == "GETUTCDATE" || u == "SYSDATETIME" || u == "SYSUTCDATETIME")) {
    const std::size_t close = closing(i + 1, e);
    if (failed() || close != i + 2) {
      fail(syntax_error(m_t[std::min(i + 2, size() - 1)]));
      return e;
    }
    return day_arithmetic(lower(u) + "()", close + 1, e, out);
  }
  if (u == "SELECT") {
    clause = u;
    return select(i, e, depth, out, limit);
  }
  // WITH (…) after a table and OPTION (…) are dropped together with their contents.
  if ((u == "WITH" || u == "OPTION") && call) { // table hints, query hints
    return closing(i + 1, e) + 1;
  }
  if (u == "FOR" && i + 1 < e &&
      (is_word(m_t[i + 1], "XML") || is_word(m_t[i + 1], "JSON") ||
       is_word(m_t[i + 1], "BROWSE"))) {
    fail(unsupported("FOR " + upper(m_t[i + 1].text), t.line));
    return e;
  }
  // INT IDENTITY(1,1) becomes INTEGER, with seed and step dropped; the type word was already
  // emitted, so it is replaced in place, and only when it is one of the four integer types.
  if (u == "IDENTITY") {
    // SQLite numbers an INTEGER PRIMARY KEY by itself; that is what IDENTITY stands for here.
    if (!out.empty() && (same(out.back(), "INT") || same(out.back(), "BIGINT") ||
                         same(out.back(), "SMALLINT") || same(out.back(), "TINYINT"))) {
      out.back() = "INTEGER";
    }
    return call ? closing(i + 1, e) + 1 : i + 1;
  }
  // These index kinds are dropped from the SQLite text.
  if (u == "CLUSTERED" || u == "NONCLUSTERED") {
    return i + 1;
  }
  if (u == "DEFAULT" && i + 2 < e && m_t[i + 1].kind == TokenKind::word &&
      is_symbol(m_t[i + 2], "(")) { // DEFAULT GETDATE(): SQLite wants the call in parentheses
    const std::size_t end = closing(i + 2, e) + 1;
    out.push_back("DEFAULT (" + range(i + 1, end, depth + 1) + ")");
    return end;
  }
  if (u == "OFFSET") {
    return offset_fetch(i, e, depth, out, limit);
  }
  // A collation whose name contains _CI becomes tsql_ci and any other becomes BINARY:
  // Latin1_General_CI_AS gives tsql_ci, Latin1_General_BIN gives BINARY.
  if (u == "COLLATE" && i + 1 < e && is_name_token(m_t[i + 1])) {
    const bool ci = upper(m_t[i + 1].text).find("_CI") != std::string::npos;
    out.push_back(ci ? "COLLATE tsql_ci" : "COLLATE BINARY");
    return i + 2;
  }
  // OUTPUT is refused only when plan.kind is modify, that is, in INSERT, UPDATE and DELETE.
  if (u == "APPLY" || u == "PIVOT" || u == "UNPIVOT" || u == "TOP" || u == "ROLLUP" ||
      u == "CUBE" || u == "GROUPING" || (u == "OUTPUT" && m_plan.kind == StatementKind::modify)) {
    fail(unsupported(u, t.line));
    return e;
  }
  static const WordSet k_clauses = {"FROM", "GROUP", "HAVING", "ON",   "ORDER",
                                    "SET",  "TABLE", "VALUES", "WHERE"};
  // Clause words are remembered for object_position and for the SET column rule in name().
  if (in(k_clauses, u)) {
    clause = u;
  }
  return name(i, e, out, clause);
}

// Writes a name that word() did not handle as a keyword: object positions go through object_sql,
// and every other name is a column or a function.
std::size_t Translator::name(std::size_t i, std::size_t e, std::vector<std::string>& out,
                             const std::string& clause) {
  const NameRef n = parse_name(i, e);
  const bool call = n.end < e && is_symbol(m_t[n.end], "(");
  if (object_position(i, clause)) {
    out.push_back(object_sql(n, m_creating));
    return n.end;
  }
  // A part is quoted for SQLite only when it was quoted in T-SQL or holds a #.
  auto part = [&](std::size_t k) {
    const std::string& p = n.parts[k];
    return n.quoted[k] || p.find('#') != std::string::npos ? sqlite_name(p) : p;
  };
  // A column listed among the context's date columns, matched by its last part, gets day
  // arithmetic, so d + 1 adds one day.
  const bool dated = !call && m_context.datetime_columns.count(lower(n.last())) != 0;
  if (n.parts.size() == 1) {
    return dated ? day_arithmetic(part(0), n.end, e, out) : (out.push_back(part(0)), n.end);
  }
  // A dotted call such as dbo.f(x) is refused with 4121.
  if (call) {
    fail(server_error(4121, 16,
                      "Cannot find either column \"" + n.parts[0] +
                          "\" or the user-defined function or aggregate \"" + n.written() +
                          "\", or the name is ambiguous.",
                      m_t[i].line));
    return e;
  }
  // UPDATE t SET t.col = …: SQLite names the column alone.
  if (clause == "SET" && i > 0 && (is_word(m_t[i - 1], "SET") || is_symbol(m_t[i - 1], ",")) &&
      n.end < e && is_symbol(m_t[n.end], "=")) {
    out.push_back(sqlite_name(n.last()));
    return n.end;
  }
  // db.dbo.t.col and db..t.col drop the database and schema, and dbo.t.col drops the schema; any
  // other name of three or more parts fails with 4104. The column part is always quoted, so t.col
  // becomes t."col".
  std::size_t first = 0;
  if (n.parts.size() == 4 && same(n.parts[0], m_context.database) &&
      (same(n.parts[1], "dbo") || n.parts[1].empty())) {
    first = 2;
  } else if (n.parts.size() == 3 && same(n.parts[0], "dbo")) {
    first = 1;
  } else if (n.parts.size() > 2) {
    fail(server_error(4104, 16,
                      "The multi-part identifier \"" + n.written() + "\" could not be bound.",
                      m_t[i].line));
    return e;
  }
  const std::string column = part(first) + "." + sqlite_name(n.parts[first + 1]);
  return dated ? day_arithmetic(column, n.end, e, out) : (out.push_back(column), n.end);
}

// Emits SELECT and its select list, then returns where the list ends, or where the SELECT … INTO
// target ends, so that range goes on with FROM and the rest.
std::size_t Translator::select(std::size_t i, std::size_t e, int depth,
                               std::vector<std::string>& out, std::optional<std::string>& limit) {
  // Only the first SELECT at depth 0 is main and describes the result columns in m_plan. A later
  // depth-0 SELECT, such as the one after UNION, is not main, and neither is a subquery or CTE
  // body, since those lie deeper.
  const bool main = depth == 0 && !m_main_done;
  m_main_done = m_main_done || depth == 0;
  out.push_back("SELECT");
  std::size_t k = i + 1;
  if (k < e && (is_word(m_t[k], "ALL") || is_word(m_t[k], "DISTINCT"))) {
    out.push_back(upper(m_t[k].text));
    ++k;
  }
  if (k < e && is_word(m_t[k], "TOP")) {
    const Token& top = m_t[k];
    // One TOP per range: SELECT TOP 1 a UNION SELECT TOP 2 b would need two LIMITs and is refused.
    if (limit) {
      fail(unsupported("TOP", top.line));
      return e;
    }
    ++k;
    // TOP (expr) is translated as an expression, while TOP 5 is taken as written.
    if (k < e && is_symbol(m_t[k], "(")) {
      const std::size_t close = closing(k, e);
      limit = range(k + 1, close, depth + 1);
      k = close + 1;
    } else if (k < e && m_t[k].kind == TokenKind::number) {
      limit = m_t[k].text;
      ++k;
    } else {
      fail(syntax_error(k < e ? m_t[k] : top));
      return e;
    }
    if (k < e && is_word(m_t[k], "PERCENT")) {
      fail(unsupported("TOP … PERCENT", top.line));
      return e;
    }
    if (k + 1 < e && is_word(m_t[k], "WITH") && is_word(m_t[k + 1], "TIES")) {
      fail(unsupported("TOP … WITH TIES", top.line));
      return e;
    }
  }
  static const WordSet k_list_end = {"EXCEPT", "FOR",    "FROM",  "GROUP", "HAVING", "INTERSECT",
                                     "INTO",   "OPTION", "ORDER", "UNION", "WHERE",  "WINDOW"};
  // The list ends at the first clause word at depth 0, and commas outside parentheses split it
  // into items.
  const std::size_t list_end = depth_find(k, e, k_list_end);
  const auto items = split_commas(k, list_end);
  for (std::size_t n = 0; n < items.size() && !failed(); ++n) {
    auto [b, end] = items[n];
    if (b == end) {
      fail(syntax_error(b < size() ? m_t[b] : last_token()));
      return e;
    }
    std::optional<std::string> alias;
    const std::size_t len = end - b;
    auto alias_token = [&](const Token& t) {
      return t.kind == TokenKind::quoted_name || t.kind == TokenKind::string ||
             (t.kind == TokenKind::word && !in(k_keywords, upper(t.text)) && !is_word(t, "NULL") &&
              !is_word(t, "END"));
    };
    auto operand_last = [&](const Token& t) {
      return t.kind == TokenKind::number || t.kind == TokenKind::string ||
             t.kind == TokenKind::binary || t.kind == TokenKind::quoted_name ||
             t.kind == TokenKind::variable || is_symbol(t, ")") ||
             (t.kind == TokenKind::word &&
              (!in(k_keywords, upper(t.text)) || is_word(t, "END") || is_word(t, "NULL")));
    };
    // Three alias forms are recognized: name = expr, expr AS alias, and expr alias where the alias
    // follows an operand such as ) or a name. In COUNT(*) Anzahl the last token is a word that is
    // not a keyword and the one before it is ), so Anzahl becomes the alias.
    if (len >= 3 && is_name_token(m_t[b]) && is_symbol(m_t[b + 1], "=")) {
      alias = m_t[b].text; // Anzahl = COUNT(*)
      b += 2;
    } else if (len >= 3 && is_word(m_t[end - 2], "AS") && alias_token(m_t[end - 1])) {
      alias = m_t[end - 1].text;
      end -= 2;
    } else if (len >= 2 && alias_token(m_t[end - 1]) && operand_last(m_t[end - 2])) {
      alias = m_t[end - 1].text; // COUNT(*) Anzahl
      end -= 1;
    }
    // Items are translated one depth deeper, so a SELECT inside an item is never main.
    std::string text = range(b, end, depth + 1);
    if (alias) {
      text += " AS " + sqlite_name(*alias);
    }
    out.push_back(n + 1 < items.size() ? text + "," : text);
    if (main) {
      // A * or t.* adds an empty placeholder column whose index `star` records; once a star was
      // already recorded, columns_known turns false.
      const bool star =
          is_symbol(m_t[end - 1], "*") && (end - b == 1 || is_symbol(m_t[end - 2], "."));
      if (star) {
        m_plan.columns_known = m_plan.columns_known && !m_plan.star;
        m_plan.star = m_plan.columns.size();
        m_plan.columns.emplace_back();
        continue;
      }
      ColumnHint hint = hint_for(b, end);
      if (!alias && !is_column_ref(b, end)) {
        hint.name = ""; // SQL Server gives an expression without alias no name
      }
      m_plan.columns.push_back(std::move(hint));
    }
  }
  // The GROUP BY check runs once, for the main select only.
  if (main && !failed()) {
    hint_items(items, list_end, e);
  }
  std::size_t next = list_end;
  // SELECT … INTO is accepted only in the main select of a plain query. It turns the plan into
  // select_into with a target built by object_sql as a creation, so INTO #t lands in SQLite's temp
  // schema.
  if (next < e && is_word(m_t[next], "INTO")) {
    if (!main || m_plan.kind != StatementKind::query || next + 1 >= e ||
        !is_name_token(m_t[next + 1])) {
      fail(syntax_error(m_t[next]));
      return e;
    }
    const NameRef target = parse_name(next + 1, e);
    m_plan.kind = StatementKind::select_into;
    m_plan.target = object_sql(target, true);
    m_plan.target_name = target.written();
    next = target.end;
  }
  return next;
}

// Refuses what SQLite would answer with a made-up value: a plain column beside an aggregate
// that the GROUP BY does not name.
void Translator::hint_items(const std::vector<std::pair<std::size_t, std::size_t>>& items,
                            std::size_t list_end, std::size_t e) {
  // First pass: does any item call an aggregate outside a subquery and without OVER? SUM(x) OVER
  // (…) is a window function and does not count.
  bool aggregate = false;
  for (const auto& [b, end] : items) {
    for (std::size_t k = b; k + 1 < end; ++k) {
      if (is_symbol(m_t[k], "(") && is_word(m_t[k + 1], "SELECT")) {
        k = closing(k, end); // a subquery's aggregates are its own
        continue;
      }
      if (m_t[k].kind == TokenKind::word && in(k_aggregates, upper(m_t[k].text)) &&
          is_symbol(m_t[k + 1], "(")) {
        const std::size_t close = closing(k + 1, end);
        aggregate = aggregate || !(close + 1 < end && is_word(m_t[close + 1], "OVER"));
      }
    }
  }
  static const WordSet k_block_end = {"EXCEPT", "INTERSECT", "UNION"};
  // Only this SELECT's part up to UNION, EXCEPT or INTERSECT is searched for GROUP BY.
  const std::size_t block_end = depth_find(list_end, e, k_block_end);
  const std::size_t group = depth_find(list_end, block_end, {"GROUP"});
  std::set<std::string> grouped;
  if (group < block_end) {
    static const WordSet k_after_group = {"HAVING", "OPTION", "ORDER", "WINDOW"};
    const std::size_t group_end = depth_find(group, block_end, k_after_group);
    // Every name token in the GROUP BY counts as grouped, lower-cased; items are matched by their
    // last part, so GROUP BY t.a covers a.
    for (std::size_t k = group; k < group_end; ++k) {
      if (is_name_token(m_t[k])) {
        grouped.insert(lower(m_t[k].text));
      }
    }
  }
  // Without aggregates and without GROUP BY, any plain column is allowed.
  if (!aggregate && group >= block_end) {
    return;
  }
  // Aliases are stripped much as select() strips them, then each item that is a plain column must
  // be grouped: SELECT a, COUNT(*) FROM t fails with 8120 for a.
  for (const auto& [b, end] : items) {
    std::size_t x = b, y = end;
    if (y - x >= 3 && is_symbol(m_t[x + 1], "=")) {
      x += 2;
    } else if (y - x >= 3 && is_word(m_t[y - 2], "AS")) {
      y -= 2;
    } else if (y - x >= 2 && !is_column_ref(x, y) && is_column_ref(x, y - 1)) {
      y -= 1;
    }
    if (is_column_ref(x, y)) {
      const NameRef n = parse_name(x, y);
      if (grouped.count(lower(n.last())) == 0) {
        fail(server_error(8120, 16,
                          "Column '" + n.written() +
                              "' is invalid in the select list because it is not contained in "
                              "either an aggregate function or the GROUP BY clause.",
                          m_t[x].line));
        return;
      }
    }
  }
}

// Derives a ColumnHint for one main select item from its tokens: a type for known calls, casts and
// date steps, or the column that an aggregate, ISNULL or COALESCE follows. Items it cannot place
// keep the default hint.
ColumnHint Translator::hint_for(std::size_t b, std::size_t e) const {
  ColumnHint hint;
  const Token& first = m_t[b];
  // Only items that start with a word are examined.
  if (first.kind != TokenKind::word) {
    return hint;
  }
  const std::string u = upper(first.text);
  if (e - b == 1) {
    if (u == "CURRENT_TIMESTAMP") {
      hint.type = "DATETIME";
    }
    return hint;
  }
  // date ± days stays a datetime
  const bool day_step = (is_symbol(m_t[e - 2], "+") || is_symbol(m_t[e - 2], "-")) &&
                        m_t[e - 1].kind == TokenKind::number;
  // d + 1, three tokens with d a date column, and GETDATE() + 1, five tokens, stay DATETIME,
  // matching what day_arithmetic emits.
  if (day_step && ((e - b == 3 && m_context.datetime_columns.count(lower(first.text)) != 0) ||
                   (e - b == 5 && is_symbol(m_t[b + 1], "(") && is_symbol(m_t[b + 2], ")") &&
                    (u == "GETDATE" || u == "GETUTCDATE")))) {
    hint.type = "DATETIME";
    return hint;
  }
  if (!is_symbol(m_t[b + 1], "(")) {
    return hint;
  }
  // the whole item must be the one call
  int depth = 0;
  // COUNT(*) + 1 fails this test: the depth returns to 0 at the ) before the +, which is not the
  // last token.
  for (std::size_t k = b + 1; k < e; ++k) {
    depth += is_symbol(m_t[k], "(") ? 1 : is_symbol(m_t[k], ")") ? -1 : 0;
    if (depth == 0 && k + 1 != e) {
      return hint;
    }
  }
  const std::size_t close = e - 1;
  // Finds the first top-level token in [from, close) that matches pred, or close when there is
  // none.
  auto top_level = [&](std::size_t from, auto pred) {
    int d = 0;
    for (std::size_t k = from; k < close; ++k) {
      d += is_symbol(m_t[k], "(") ? 1 : is_symbol(m_t[k], ")") ? -1 : 0;
      if (d == 0 && pred(m_t[k])) {
        return k;
      }
    }
    return close;
  };
  static const std::map<std::string, std::string, std::less<>> k_function_types = {
      {"COUNT", "INT"},
      {"COUNT_BIG", "BIGINT"},
      {"DATEADD", "DATETIME"},
      {"DATEFROMPARTS", "DATE"},
      {"EOMONTH", "DATE"},
      {"GETDATE", "DATETIME"},
      {"GETUTCDATE", "DATETIME"},
      {"NEWID", "UNIQUEIDENTIFIER"},
      {"SYSDATETIME", "DATETIME2(7)"},
      {"SYSUTCDATETIME", "DATETIME2(7)"},
  };
  // CAST types come from after the AS, CONVERT types from before the first comma, as type_text
  // writes them: CAST(x AS nvarchar(50)) gives NVARCHAR(50).
  if (u == "CAST" || u == "TRY_CAST") {
    const std::size_t as = top_level(b + 2, [](const Token& t) { return is_word(t, "AS"); });
    hint.type = type_text(as + 1, close);
  } else if (u == "CONVERT" || u == "TRY_CONVERT") {
    const std::size_t comma = top_level(b + 2, [](const Token& t) { return is_symbol(t, ","); });
    hint.type = type_text(b + 2, comma);
  } else if (const auto it = k_function_types.find(u); it != k_function_types.end()) {
    hint.type = it->second;
  } else if (u == "SUM" || u == "AVG" || u == "MIN" || u == "MAX") {
    // SUM, AVG, MIN and MAX of a plain column, with DISTINCT or ALL allowed, follow that column,
    // and the aggregate's name is kept with it.
    std::size_t x = b + 2;
    if (x < close && (is_word(m_t[x], "DISTINCT") || is_word(m_t[x], "ALL"))) {
      ++x;
    }
    if (is_column_ref(x, close)) {
      hint.like_column = parse_name(x, close).last();
      hint.aggregate = u;
    }
  } else if (u == "ISNULL" || u == "COALESCE") {
    // ISNULL and COALESCE follow their first argument when it is a plain column.
    const std::size_t comma = top_level(b + 2, [](const Token& t) { return is_symbol(t, ","); });
    if (is_column_ref(b + 2, comma)) {
      hint.like_column = parse_name(b + 2, comma).last();
    }
  }
  return hint;
}

// OFFSET n ROWS [FETCH NEXT|FIRST m ROWS ONLY] becomes LIMIT m OFFSET n; without FETCH the count
// is -1, which SQLite reads as no limit. OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY gives LIMIT 5
// OFFSET 10. An empty count, or a missing ROWS or ONLY, is a syntax error.
std::size_t Translator::offset_fetch(std::size_t i, std::size_t e, int depth,
                                     std::vector<std::string>& out,
                                     std::optional<std::string>& limit) {
  static const WordSet k_rows = {"ROW", "ROWS"};
  const std::size_t rows = depth_find(i + 1, e, k_rows);
  if (rows >= e || rows == i + 1) {
    fail(syntax_error(m_t[i]));
    return e;
  }
  const std::string offset = range(i + 1, rows, depth + 1);
  std::string count = "-1";
  std::size_t k = rows + 1;
  if (k < e && is_word(m_t[k], "FETCH")) {
    if (k + 1 >= e || !(is_word(m_t[k + 1], "NEXT") || is_word(m_t[k + 1], "FIRST"))) {
      fail(syntax_error(m_t[k]));
      return e;
    }
    const std::size_t fetch_rows = depth_find(k + 2, e, k_rows);
    if (fetch_rows >= e || fetch_rows == k + 2 || fetch_rows + 1 >= e ||
        !is_word(m_t[fetch_rows + 1], "ONLY")) {
      fail(syntax_error(m_t[std::min(fetch_rows, e - 1)]));
      return e;
    }
    count = range(k + 2, fetch_rows, depth + 1);
    k = fetch_rows + 2;
  }
  // A TOP in the same range would give a second LIMIT, so TOP together with OFFSET is refused.
  if (limit) {
    fail(unsupported("TOP … OFFSET", m_t[i].line));
    return e;
  }
  out.push_back("LIMIT " + count + " OFFSET " + offset);
  return k;
}

// ---- Statements --------------------------------------------------------------------------------

void Translator::statement() {
  // Dispatches on the upper-cased first word; each branch sets m_plan.kind and adds the SQLite
  // text to m_plan.sql, one entry per SQLite statement.
  const std::string& verb = m_plan.verb;
  const std::size_t n = size();
  if (verb == "SELECT") {
    m_plan.kind = StatementKind::query;
    m_plan.sql.push_back(range(0, n, 0));
  } else if (verb == "WITH") {
    statement_with();
  } else if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE") {
    m_plan.kind = StatementKind::modify;
    if (n > 1 && is_word(m_t[1], "TOP")) {
      fail(unsupported(verb + " TOP", m_t[1].line));
      return;
    }
    // translate has already put FROM after DELETE, so a FROM found from index 2 on is a second
    // one, as in DELETE t FROM t JOIN u ….
    if (verb == "DELETE" && depth_find(2, n, {"FROM"}) < n) {
      fail(unsupported("DELETE … FROM", m_t[0].line));
      return;
    }
    if (verb == "INSERT" && depth_find(1, n, {"EXEC", "EXECUTE"}) < n) {
      fail(unsupported("INSERT … EXEC", m_t[0].line));
      return;
    }
    m_plan.sql.push_back(range(0, n, 0));
  } else if (verb == "CREATE") {
    statement_create();
  } else if (verb == "DROP") {
    statement_drop();
  } else if (verb == "ALTER") {
    statement_alter();
  } else if (verb == "TRUNCATE") {
    statement_truncate();
  } else if (verb == "BEGIN") {
    statement_transaction(StatementKind::begin_tran);
  } else if (verb == "COMMIT") {
    statement_transaction(StatementKind::commit_tran);
  } else if (verb == "ROLLBACK") {
    statement_transaction(StatementKind::rollback_tran);
  } else if (verb == "SET") {
    statement_set();
  } else if (verb == "IF") {
    statement_if();
  } else if (verb == "EXEC" || verb == "EXECUTE") {
    // Known T-SQL statement words without a branch of their own are refused as unsupported;
    // unknown first words are syntax errors.
    statement_exec();
  } else if (in(k_statement_words, verb)) {
    fail(unsupported(verb, m_t[0].line));
  } else {
    fail(syntax_error(m_t[0]));
  }
}

// Skips the CTE definitions to reach the main verb; each is a name, an optional column list and AS
// (…), separated by commas. The whole statement, CTEs included, is then translated in one range,
// and a main verb of INSERT, UPDATE or DELETE replaces WITH in m_plan.verb.
void Translator::statement_with() {
  const std::size_t n = size();
  std::size_t k = 1;
  while (k < n && is_name_token(m_t[k])) {
    ++k;
    if (k < n && is_symbol(m_t[k], "(")) {
      k = closing(k, n) + 1;
    }
    if (k + 1 >= n || !is_word(m_t[k], "AS") || !is_symbol(m_t[k + 1], "(")) {
      fail(syntax_error(m_t[std::min(k, n - 1)]));
      return;
    }
    k = closing(k + 1, n) + 1;
    if (failed()) {
      return;
    }
    if (k < n && is_symbol(m_t[k], ",")) {
      ++k;
      continue;
    }
    break;
  }
  if (k >= n || m_t[k].kind != TokenKind::word) {
    fail(syntax_error(m_t[std::min(k, n - 1)]));
    return;
  }
  const std::string main = upper(m_t[k].text);
  if (main == "SELECT") {
    m_plan.kind = StatementKind::query;
  } else if (main == "INSERT" || main == "UPDATE" || main == "DELETE") {
    m_plan.kind = StatementKind::modify;
    m_plan.verb = main;
  } else {
    fail(main == "MERGE" ? unsupported(main, m_t[k].line) : syntax_error(m_t[k]));
    return;
  }
  m_plan.sql.push_back(range(0, n, 0));
}

// CREATE TABLE, CREATE [UNIQUE] [NON]CLUSTERED INDEX and CREATE VIEW are translated as written,
// and the flag set here steers object_sql or object_position for the whole statement; every other
// CREATE is refused.
void Translator::statement_create() {
  const std::size_t n = size();
  const std::string what = n > 1 ? upper(m_t[1].text) : "";
  if (what == "TABLE") {
    m_creating = true;
  } else if (what == "INDEX" || what == "UNIQUE" || what == "CLUSTERED" || what == "NONCLUSTERED") {
    m_create_index = true;
  } else if (what != "VIEW") {
    fail(unsupported("CREATE " + what, m_t[0].line));
    return;
  }
  m_plan.kind = StatementKind::schema;
  m_plan.sql.push_back(range(0, n, 0));
}

void Translator::statement_drop() {
  const std::size_t n = size();
  const std::string what = n > 1 ? upper(m_t[1].text) : "";
  m_plan.kind = StatementKind::schema;
  if (what == "TABLE" || what == "VIEW") {
    // DROP TABLE [IF EXISTS] a, b: SQLite drops one table per statement.
    std::size_t k = 2;
    std::string text = "DROP " + what;
    if (k + 1 < n && is_word(m_t[k], "IF") && is_word(m_t[k + 1], "EXISTS")) {
      text += " IF EXISTS";
      k += 2;
    }
    // Each name gets a statement of its own: DROP TABLE IF EXISTS a, b gives DROP TABLE IF EXISTS
    // "a" and DROP TABLE IF EXISTS "b".
    for (const auto& [b, end] : split_commas(k, n)) {
      if (b == end || !is_name_token(m_t[b]) || parse_name(b, end).end != end) {
        fail(syntax_error(m_t[std::min(b, n - 1)]));
        return;
      }
      m_plan.sql.push_back(text + " " + object_sql(parse_name(b, end), false));
    }
    return;
  }
  if (what != "INDEX") {
    fail(unsupported("DROP " + what, m_t[0].line));
    return;
  }
  // DROP INDEX ix ON t and DROP INDEX t.ix: SQLite names an index without its table.
  std::size_t k = 2;
  std::string text = "DROP INDEX";
  if (k + 1 < n && is_word(m_t[k], "IF") && is_word(m_t[k + 1], "EXISTS")) {
    text += " IF EXISTS";
    k += 2;
  }
  if (k >= n || !is_name_token(m_t[k])) {
    fail(syntax_error(m_t[std::min(k, n - 1)]));
    return;
  }
  // Only the last part of the index name is kept, so t.ix names ix; the tokens after ON are not
  // read.
  const NameRef index = parse_name(k, n);
  if (index.end < n && !is_word(m_t[index.end], "ON")) {
    fail(syntax_error(m_t[index.end]));
    return;
  }
  m_plan.sql.push_back(text + " " + sqlite_name(index.last()));
}

// Only ALTER TABLE t ADD … and ALTER TABLE t DROP COLUMN … are translated, one SQLite statement
// per comma-separated column, since SQLite's ALTER TABLE takes one column at a time. An ADD of a
// constraint, or an ADD with nothing after it, is refused.
void Translator::statement_alter() {
  const std::size_t n = size();
  if (n < 4 || !is_word(m_t[1], "TABLE") || !is_name_token(m_t[2])) {
    fail(unsupported("ALTER " + (n > 1 ? upper(m_t[1].text) : std::string()), m_t[0].line));
    return;
  }
  const NameRef table = parse_name(2, n);
  const std::string object = object_sql(table, false);
  std::size_t k = table.end;
  if (failed() || k >= n) {
    fail(syntax_error(last_token()));
    return;
  }
  const std::string action = upper(m_t[k].text);
  m_plan.kind = StatementKind::schema;
  static const WordSet k_constraints = {"CHECK",   "CONSTRAINT", "DEFAULT",
                                        "FOREIGN", "PRIMARY",    "UNIQUE"};
  if (action == "ADD") {
    if (k + 1 >= n ||
        (m_t[k + 1].kind == TokenKind::word && in(k_constraints, upper(m_t[k + 1].text)))) {
      fail(unsupported("ALTER TABLE … ADD CONSTRAINT", m_t[k].line));
      return;
    }
    for (const auto& [b, e] : split_commas(k + 1, n)) {
      m_plan.sql.push_back("ALTER TABLE " + object + " ADD COLUMN " + range(b, e, 1));
    }
    return;
  }
  if (action == "DROP" && k + 1 < n && is_word(m_t[k + 1], "COLUMN")) {
    for (const auto& [b, e] : split_commas(k + 2, n)) {
      if (e != b + 1 || !is_name_token(m_t[b])) {
        fail(syntax_error(m_t[std::min(b, n - 1)]));
        return;
      }
      m_plan.sql.push_back("ALTER TABLE " + object + " DROP COLUMN " + sqlite_name(m_t[b].text));
    }
    return;
  }
  fail(unsupported("ALTER TABLE … " + action, m_t[k].line));
}

// TRUNCATE TABLE t becomes DELETE FROM t, and the table name must end the statement.
void Translator::statement_truncate() {
  const std::size_t n = size();
  if (n < 3 || !is_word(m_t[1], "TABLE") || !is_name_token(m_t[2])) {
    fail(syntax_error(m_t[std::min<std::size_t>(1, n - 1)]));
    return;
  }
  const NameRef table = parse_name(2, n);
  if (table.end != n) {
    fail(syntax_error(m_t[table.end]));
    return;
  }
  m_plan.kind = StatementKind::truncate;
  m_plan.sql.push_back("DELETE FROM " + object_sql(table, false));
}

// Only sets the plan kind; no SQL text is produced. BEGIN needs TRAN or TRANSACTION, so BEGIN
// alone or BEGIN DISTRIBUTED is refused; COMMIT and ROLLBACK take an optional TRAN, TRANSACTION or
// WORK. After that, at most one name or variable may follow.
void Translator::statement_transaction(StatementKind kind) {
  const std::size_t n = size();
  std::size_t k = 1;
  const bool named_tran = k < n && (is_word(m_t[k], "TRAN") || is_word(m_t[k], "TRANSACTION"));
  if (kind == StatementKind::begin_tran && !named_tran) {
    fail(unsupported(n > 1 ? "BEGIN " + upper(m_t[1].text) : "BEGIN", m_t[0].line));
    return;
  }
  if (named_tran || (k < n && is_word(m_t[k], "WORK"))) {
    ++k;
  }
  if (k < n && (is_name_token(m_t[k]) || m_t[k].kind == TokenKind::variable)) {
    ++k; // a transaction name changes nothing here
  }
  if (k < n) {
    fail(syntax_error(m_t[k]));
    return;
  }
  m_plan.kind = kind;
}

// SET @v = … with a local variable fails with 137 through variable(). A listed session option
// makes the statement a no_op whatever follows it, so SET NOCOUNT ON runs nothing.
void Translator::statement_set() {
  if (size() < 2) {
    fail(syntax_error(m_t[0]));
    return;
  }
  const Token& option = m_t[1];
  if (option.kind == TokenKind::variable) {
    (void)variable(option);
    return;
  }
  const std::string u = upper(option.text);
  if (option.kind != TokenKind::word || !in(k_set_options, u)) {
    fail(unsupported("SET " + u, option.line));
    return;
  }
  m_plan.kind = StatementKind::no_op;
}

// Splits IF into condition and body at the first statement word outside parentheses: IF EXISTS
// (SELECT 1 FROM t) DROP TABLE t gives the condition EXISTS (SELECT 1 FROM t) and the body DROP
// TABLE t, since the inner SELECT lies at depth 1. The condition is translated now, while the body
// tokens are kept untranslated in m_plan.body.
void Translator::statement_if() {
  const std::size_t n = size();
  std::size_t body = n;
  int depth = 0;
  for (std::size_t k = 1; k < n; ++k) {
    depth += is_symbol(m_t[k], "(") ? 1 : is_symbol(m_t[k], ")") ? -1 : 0;
    if (depth == 0 && starts_statement(m_t, k)) {
      body = k;
      break;
    }
  }
  // A statement word right after IF leaves no condition, and none after it leaves no body; both
  // are syntax errors.
  if (body == 1 || body == n) {
    fail(syntax_error(body == 1 ? m_t[1] : last_token()));
    return;
  }
  int cases = 0;
  depth = 0;
  // An ELSE outside parentheses and outside CASE … END belongs to IF … ELSE, which is refused.
  for (std::size_t k = body; k < n; ++k) {
    depth += is_symbol(m_t[k], "(") ? 1 : is_symbol(m_t[k], ")") ? -1 : 0;
    cases += depth == 0 && is_word(m_t[k], "CASE") ? 1 : 0;
    cases -= depth == 0 && is_word(m_t[k], "END") ? 1 : 0;
    if (depth == 0 && cases == 0 && is_word(m_t[k], "ELSE")) {
      fail(unsupported("ELSE", m_t[k].line));
      return;
    }
  }
  m_plan.kind = StatementKind::if_then;
  m_plan.condition = range(1, body, 1);
  m_plan.body.assign(m_t.begin() + static_cast<std::ptrdiff_t>(body), m_t.end());
}

// Reads EXEC proc [arg, …] into m_plan.procedure and m_plan.args without any SQL text; EXEC (…)
// and EXEC @var are refused.
void Translator::statement_exec() {
  const std::size_t n = size();
  if (n < 2 || is_symbol(m_t[1], "(") || m_t[1].kind == TokenKind::variable) {
    fail(n < 2 ? syntax_error(m_t[0]) : unsupported("EXEC", m_t[1].line));
    return;
  }
  if (!is_name_token(m_t[1])) {
    fail(syntax_error(m_t[1]));
    return;
  }
  const NameRef proc = parse_name(1, n);
  m_plan.kind = StatementKind::exec;
  m_plan.procedure = proc.last();
  m_plan.procedure_written = proc.written();
  // A three-part name in another database leaves `procedure` empty, while procedure_written keeps
  // the name as written.
  if (proc.parts.size() == 3 && !same(proc.parts[0], m_context.database)) {
    m_plan.procedure.clear(); // another database's procedure is not found here
  }
  std::size_t k = proc.end;
  while (k < n) {
    ProcedureArg arg;
    // An argument may be named, as in @p = 5.
    if (m_t[k].kind == TokenKind::variable && k + 1 < n && is_symbol(m_t[k + 1], "=")) {
      arg.name = m_t[k].text;
      k += 2;
    }
    if (k >= n) {
      fail(syntax_error(last_token()));
      return;
    }
    // A sign is folded into the number that follows it, so -12 gives the integer -12.
    bool negative = false;
    if ((is_symbol(m_t[k], "-") || is_symbol(m_t[k], "+")) && k + 1 < n &&
        m_t[k + 1].kind == TokenKind::number) {
      negative = m_t[k].text == "-";
      ++k;
    }
    const Token& v = m_t[k];
    if (v.kind == TokenKind::number) {
      const std::string digits = (negative ? "-" : "") + v.text;
      int64_t whole = 0;
      // Integers that fit in int64 stay integers; decimals, exponents and larger values go through
      // strtod, so 1.5 and 1e3 become doubles.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        arg.value = whole;
      } else {
        arg.value = std::strtod(digits.c_str(), nullptr);
      }
    } else if (v.kind == TokenKind::string) {
      arg.value = v.text;
    } else if (is_word(v, "NULL")) {
      arg.value = Null{};
    } else if (is_word(v, "DEFAULT")) {
      fail(unsupported("DEFAULT", v.line));
      return;
    } else if (v.kind == TokenKind::word || v.kind == TokenKind::quoted_name) {
      arg.value = v.text; // EXEC p Müller: SQL Server reads a bare word as a string
    } else if (v.kind == TokenKind::variable) {
      (void)variable(v);
      return;
    } else {
      fail(syntax_error(v));
      return;
    }
    ++k;
    if (k < n && (is_word(m_t[k], "OUTPUT") || is_word(m_t[k], "OUT"))) {
      fail(unsupported("OUTPUT", m_t[k].line));
      return;
    }
    m_plan.args.push_back(std::move(arg));
    // Arguments must be separated by commas, and a trailing comma is a syntax error.
    if (k < n) {
      if (!is_symbol(m_t[k], ",") || k + 1 == n) {
        fail(syntax_error(m_t[k]));
        return;
      }
      ++k;
    }
  }
}

} // namespace

// Returns an empty Plan for an empty statement; otherwise returns the Plan from translating a copy
// of the tokens, or the first ServerError met.
Outcome<Plan> translate(const std::vector<Token>& statement, const Context& context) {
  Plan plan;
  if (statement.empty()) {
    return plan;
  }
  plan.line = statement.front().line;
  if (statement.front().kind != TokenKind::word) {
    return tl::unexpected(syntax_error(statement.front()));
  }
  plan.verb = upper(statement.front().text);
  // T-SQL lets INTO and FROM go unsaid; SQLite does not.
  std::vector<Token> tokens = statement;
  // INSERT t VALUES (1) becomes INSERT INTO t VALUES (1), and DELETE t WHERE … becomes DELETE FROM
  // t WHERE …; the added token takes the line of the token after it. DELETE TOP is left alone, so
  // statement() can refuse it.
  if (tokens.size() > 1 && plan.verb == "INSERT" && !is_word(tokens[1], "INTO")) {
    tokens.insert(tokens.begin() + 1, Token{TokenKind::word, "INTO", tokens[1].line, false});
  } else if (tokens.size() > 1 && plan.verb == "DELETE" && !is_word(tokens[1], "FROM") &&
             !is_word(tokens[1], "TOP")) {
    tokens.insert(tokens.begin() + 1, Token{TokenKind::word, "FROM", tokens[1].line, false});
  }
  Translator translator(tokens, context, plan);
  translator.statement();
  if (translator.failure()) {
    return tl::unexpected(*translator.failure());
  }
  return plan;
}

} // namespace sample_sql::tsql
