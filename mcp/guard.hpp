#pragma once
#include <optional>
#include <string>
#include <string_view>

// Upper-cases the statement, blanks comments to one space and empties string literals to ''
// in one left-to-right pass (literals, [identifiers], "identifiers", -- and /* */ comments:
// whichever starts first wins).
std::string normalize_sql(std::string_view sql);

// Nothing when the statement may run, else the English verdict ("Blocked: DROP not allowed", …).
std::optional<std::string> check_sql(std::string_view sql);

// Classifies by the first word of the normalised text: EXEC, EXECUTE, INSERT, UPDATE, DELETE and
// MERGE statements write, everything else reads.
bool is_read_statement(std::string_view sql);

// For the reading paths (jtl_query, read-only relay jobs while writes are off): true when the
// statement must be treated as writing although is_read_statement() may say it reads — a write
// keyword anywhere as a whole word, or a first word that is not SELECT, WITH, DECLARE or SET
// (unless the normalised text starts with "(").
bool hides_write(std::string_view sql);
