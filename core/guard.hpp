#pragma once
#include "core/sql_pattern.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Upper-cases the statement, blanks comments to one space and empties string literals to ''
// in one left-to-right pass (literals, [identifiers], "identifiers", -- and /* */ comments:
// whichever starts first wins). A numeric constant that the server's lexer ends before a letter
// (1DROP, 0x1FCOMMIT, $5AND) gets a blank after it, so that every pattern sees the next word.
std::string normalize_sql(std::string_view sql);

// Nothing when the statement may run, else the English verdict ("Blocked: DROP not allowed", …).
std::optional<std::string> check_sql(std::string_view sql);

// Classifies by the first word of the normalised text: EXEC, EXECUTE, INSERT, UPDATE, DELETE and
// MERGE statements write, everything else reads. A MERGE anywhere in the normalised text also
// makes the statement writing (MERGE changes data whatever it follows: WITH … MERGE); any other
// write word after a reading first word does not, so jtl_write still refuses "SELECT 1 DELETE …".
bool is_read_statement(std::string_view sql);

// For the reading paths (jtl_query, read-only relay jobs while writes are off): true when the
// statement must be treated as writing although is_read_statement() may say it reads — a write
// keyword anywhere as a whole word; work that a rolled-back transaction cannot undo (DBCC,
// CHECKPOINT, KILL, RECONFIGURE, SHUTDOWN, BACKUP, RESTORE, NEXT VALUE FOR, RAISERROR … WITH
// LOG); or a first word that is not SELECT, WITH, DECLARE or SET (unless the normalised text
// starts with "("). A statement that normalises to blanks only runs nothing and hides nothing.
bool hides_write(std::string_view sql);

// All three answers below from one normalisation, for callers that need more than one.
struct SqlClass {
  std::optional<std::string> refusal; // check_sql
  bool reads = false;                 // is_read_statement
  bool hides_write = false;           // hides_write
  // How a reading path (jtl_query, read-only relay jobs) must treat the statement.
  bool writes_on_reading_path() const { return !reads || hides_write; }
};
SqlClass classify_sql(std::string_view sql);

// The keyword lists in their stored order: a verdict names the first listed keyword it finds,
// wherever that stands in the statement.
extern const std::array<std::string_view, 14> blocked_keywords;
extern const std::array<std::string_view, 20> blocked_procedures;

// (keyword as listed, its compiled keyword_pattern) in list order.
using KeywordRegexes = std::vector<std::pair<std::string, SqlPattern>>;

// "\b{keyword}\b" with every pattern metacharacter of the keyword escaped (a space stays one
// literal space, so "BULK  INSERT" with two spaces is not "BULK INSERT").
std::string keyword_pattern(std::string_view keyword);

// Appends one pair per keyword, in the order given.
void insert_keyword_regexes(KeywordRegexes& regexes, std::span<const std::string_view> keywords);

// The pairs of blocked_keywords, then those of blocked_procedures.
KeywordRegexes build_keyword_regexes();

// The shared compiled pattern of one listed keyword (built once for the whole process). A keyword
// in neither list is a programming error: the program ends with a message.
const SqlPattern& keyword_regex(std::string_view keyword);
