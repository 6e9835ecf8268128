/*
 * Tests the SQL guard against one table of statements, each paired with the refusal text check_sql
 * must give, whether is_read_statement counts it a read and whether hides_write flags it. The same
 * table is checked against classify_sql's single combined result, and from eight threads at once
 * to show that the shared keyword patterns give the same answers under concurrent first use.
 * Further tests pin normalize_sql's single pass, the escaping and order of the keyword patterns,
 * the abort on an unlisted keyword, and that invalid bytes and 10 MiB inputs still get an answer.
 */
#include "core/guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

// The refusal text for stacked statements, shared by every case that has two statements or a
// semicolon inside an identifier.
constexpr std::string_view k_stacked = "Blocked: multiple SQL statements (stacked queries)";

// How the tools treat a statement: the verdict of check_sql, is_read_statement, hides_write.
struct GuardCase {
  // Shown by SCOPED_TRACE, so a failing expectation names its case.
  std::string_view name;
  std::string sql;
  // Compared with check_sql(...).value_or(""), so an allowed statement, which returns
  // std::nullopt, matches the empty verdict.
  std::string_view verdict; // empty: the statement is allowed
  // Independent of the verdict: "DROP TABLE x" is refused yet still counts as a read, because the
  // first word decides this flag.
  bool reads;               // is_read_statement
  // Set when a write or side-effect word appears anywhere, even behind a reading first word, as in
  // "SELECT 1 DELETE FROM tKunde" (reads true, hides true).
  bool hides;               // hides_write
};

// Groups run from plain statements, through keyword lists, WHERE rules and stacked statements, to
// constants glued to keywords and side effects that a rollback cannot undo. Within each group, the
// order of expectations only matters for the "list order wins" pairs: with several blocked words
// present, the earlier list entry names the refusal.
const GuardCase k_guard_cases[] = {
    // Ordinary statements that must keep working.
    {"plain read", "select * from tArtikel", "", true, false},
    {"empty statement", "", "", true, false},
    {"comment only", "/* nichts */ -- mehr nicht", "", true, false},
    {"leading white space", " \t\r\n SELECT 1", "", true, false},
    {"cte read", "WITH c AS (SELECT 1 AS k) SELECT k FROM c", "", true, false},
    {"declare then read", "DECLARE @k INT = 1 SELECT @k", "", true, false},
    {"set then read", "SET NOCOUNT ON SELECT 1", "", true, false},
    {"parenthesised query", "(SELECT 1) UNION (SELECT 2)", "", true, false},
    {"keyword in a literal", "SELECT 'DROP' AS x", "", true, false}, // emptied
    {"write word in a literal", "SELECT 'DELETE', N'UPDATE' FROM t", "", true, false},
    {"keyword in a comment", "SELECT 1 -- DROP TABLE t\n/* DELETE */", "", true, false},
    {"unicode literals", "SELECT N'a', n'it''s DROP' FROM t", "", true, false}, // N goes too
    {"doubled apostrophe", "SELECT 'O''Neil; DROP' FROM t", "", true, false},   // one literal
    {"markers in identifiers", "SELECT [Bestand -- alt], [a/*b], \"c--d\" FROM [t]", "", true,
     false}, // no comment
    {"word boundaries", "SELECT dropped, drop_x, xdrop, updated FROM t", "", true, false},
    {"exec of a procedure", "EXEC dbo.p 1", "", false, true},
    {"execute lower case", "execute dbo.p", "", false, true},
    {"insert", "INSERT INTO t (a) VALUES (1)", "", false, true},
    {"update with where", "UPDATE t SET a = 1 WHERE k = 7", "", false, true},
    {"delete with where", "DELETE FROM t WHERE k = 7", "", false, true},
    {"trailing semicolons", "SELECT 1;;", "", true, false},
    {"semicolon in literal and comment", "SELECT ';' -- ;\n", "", true, false},

    // The keyword lists.
    {"drop", "DROP TABLE x", "Blocked: DROP not allowed", true, true},
    {"lower case", "drop table x", "Blocked: DROP not allowed", true, true}, // upper-cased first
    {"list order wins", "TRUNCATE TABLE t DROP TABLE x", "Blocked: DROP not allowed", true, true},
    {"procedure list", "SELECT * FROM OPENROWSET('a', 'b')", "Blocked: OPENROWSET not allowed",
     true, false},
    {"bulk insert", "BULK INSERT t FROM 'f'", "Blocked: BULK INSERT not allowed", true, true},
    {"two spaces are not BULK INSERT", "BULK  INSERT t FROM 'f'", "", true, true},
    {"keyword list before procedures", "EXEC xp_cmdshell 'dir' DROP TABLE t",
     "Blocked: DROP not allowed", false, true},
    {"bracketed procedure name", "EXEC [sp_executesql] N'SELECT 1'",
     "Blocked: SP_EXECUTESQL not allowed", false, true}, // identifiers stay visible
    {"bracketed keyword", "SELECT [Drop] FROM t", "Blocked: DROP not allowed", true, false},
    {"nested comment keeps its tail", "SELECT 1 /* a /* b */ DROP */", "Blocked: DROP not allowed",
     true, false},
    {"unterminated comment stays", "SELECT 1 /* DROP TABLE t", "Blocked: DROP not allowed", true,
     false},
    {"unterminated literal stays", "SELECT 'x -- DROP TABLE t", "Blocked: DROP not allowed", true,
     false},

    // WHERE rules.
    {"update without where", "UPDATE t SET a = 1", "Blocked: UPDATE without WHERE clause", false,
     true},
    {"lower-case update", "update t set a = 1", "Blocked: UPDATE without WHERE clause", false,
     true},
    {"where in a comment", "UPDATE t SET a = 1 -- WHERE k = 1",
     "Blocked: UPDATE without WHERE clause", false, true},
    {"where in a literal", "DELETE FROM t WHERE_ = 'WHERE'", "Blocked: DELETE without WHERE clause",
     false, true},
    {"word ends at a bracket", "UPDATE[t] SET a = 1", "Blocked: UPDATE without WHERE clause", false,
     true},
    {"1=1", "DELETE FROM t WHERE 1=1", "Blocked: DELETE with trivial WHERE clause", false, true},
    {"1 = 1", "DELETE FROM t WHERE 1 = 1", "Blocked: DELETE with trivial WHERE clause", false,
     true},
    {"true", "DELETE FROM t WHERE TRUE", "Blocked: DELETE with trivial WHERE clause", false, true},
    {"bare 1", "DELETE FROM t WHERE 1", "Blocked: DELETE with trivial WHERE clause", false, true},
    {"1=11", "DELETE FROM t WHERE 1=11", "Blocked: DELETE with trivial WHERE clause", false, true},
    {"10=10 is not trivial", "DELETE FROM t WHERE 10=10", "", false, true},
    {"(1=1) is not trivial", "DELETE FROM t WHERE (1=1)", "", false, true},

    // Stacked statements.
    {"two statements", "SELECT 1; SELECT 2", k_stacked, true, false},
    {"semicolons with a blank between", "SELECT 1; ;", k_stacked, true, false},
    {"semicolon in an identifier counts", "SELECT [a;b] FROM t", k_stacked, true, false},

    // Statements that used to pass as allowed and reading.
    {"second statement without separator", "SELECT 1 DELETE FROM tKunde", "", true, true},
    {"line comment marker in a literal", "SELECT '--', 1 DROP TABLE tArtikel --'",
     "Blocked: DROP not allowed", true, false},
    {"block comment marker in a literal", "SELECT '/*', 1; DROP TABLE tArtikel /*' */",
     "Blocked: DROP not allowed", true, false},
    {"apostrophe in an identifier", "SELECT [O'Neil] FROM t DROP TABLE x --'",
     "Blocked: DROP not allowed", true, false},
    {"apostrophe in a quoted identifier", "SELECT \"O'Neil\" FROM t DROP TABLE x --'",
     "Blocked: DROP not allowed", true, false},
    {"apostrophe in a nested comment", "SELECT 1 /* /* */ ' */ DROP TABLE tArtikel --'",
     "Blocked: DROP not allowed", true, false}, // the server's comment hides that apostrophe
    {"line comment ends at a carriage return", "SELECT 1 --x\rDROP TABLE tArtikel",
     "Blocked: DROP not allowed", true, false},
    {"dynamic sql", "EXEC('DROP TABLE tArtikel')", "Blocked: EXEC() not allowed", false, true},
    {"dynamic sql pieced together", "EXEC('DR' + 'OP TABLE tArtikel')",
     "Blocked: EXEC() not allowed", false, true},
    {"execute with blanks and a comment", "execute /**/ (@sql)", "Blocked: EXEC() not allowed",
     false, true},
    {"dynamic sql inside insert", "INSERT INTO t EXEC ('SELECT 1')", "Blocked: EXEC() not allowed",
     false, true},
    {"leading comment is no word", "--x\nDELETE FROM tKunde WHERE kKunde = 1", "", false, true},
    {"merge",
     "MERGE tArtikel AS z USING tNeu AS q ON z.kArtikel = q.kArtikel "
     "WHEN MATCHED THEN DELETE;",
     "", false, true},
    {"merge after a cte",
     "WITH c AS (SELECT 1 AS k) MERGE INTO t USING c ON t.k = c.k "
     "WHEN NOT MATCHED THEN INSERT (k) VALUES (c.k);",
     "", false, true},
    {"cte ending in delete", "WITH c AS (SELECT 1 AS k) DELETE FROM tArtikel", "", true, true},
    {"commit after a read", "SELECT 1 COMMIT", "", true, true},
    {"rollback after a read", "select 1 rollback", "", true, true},
    {"bare procedure name", "dbo.spLoeschen", "", true, true},
    {"bracketed procedure call", "[dbo].[spLoeschen] 1", "", true, true},
    {"other first word", "DBCC CHECKDB", "", true, true},
    // Creates a table, but reads are rolled back by run_query: nothing of it stays.
    {"select into", "SELECT * INTO tKopie FROM tArtikel", "", true, false},

    // The server ends a numeric constant at the first character that cannot continue it: the
    // word glued to it is a keyword all the same, whatever form the constant has.
    {"glued to an integer", "SELECT 1DROP TABLE t", "Blocked: DROP not allowed", true, false},
    {"commit then drop", "SELECT 1COMMIT SELECT 1DROP TABLE tArtikel", "Blocked: DROP not allowed",
     true, true},
    {"glued commit", "SELECT 1COMMIT", "", true, true},
    {"glued to a decimal", "SELECT 1.5DELETE FROM t WHERE k = 1", "", true, true},
    {"glued to a point and digits", "SELECT .5DROP TABLE t", "Blocked: DROP not allowed", true,
     false},
    {"glued to digits and a point", "SELECT 1.DROP TABLE t", "Blocked: DROP not allowed", true,
     false},
    {"glued to an exponent", "SELECT 1E5DROP TABLE t", "Blocked: DROP not allowed", true, false},
    {"glued to a signed exponent", "select 2.5e-3commit", "", true, true},
    {"E without digits is the next word", "SELECT 1EXEC dbo.p", "", true, true},
    {"glued to money", "SELECT $1DROP TABLE t", "Blocked: DROP not allowed", true, false},
    {"glued to money in euro", "SELECT \u20ac1.50DROP TABLE t", "Blocked: DROP not allowed", true,
     false},
    {"glued to money without digits before the point", "SELECT $.5COMMIT", "", true, true},
    {"glued to a binary constant", "SELECT 0x1FTRUNCATE TABLE t", "Blocked: TRUNCATE not allowed",
     true, false},
    {"binary constant takes every hex digit", "SELECT 0xDROP", "", true, false}, // 0xD, then ROP
    {"glued dynamic sql", "SELECT 1EXEC('DROP TABLE t')", "Blocked: EXEC() not allowed", true,
     true},
    {"glued merge", "SELECT 1MERGE t USING s ON t.k = s.k WHEN MATCHED THEN DELETE;", "", false,
     true},
    {"glued and", "DELETE FROM t WHERE 1=1AND k = 5", "Blocked: DELETE with trivial WHERE clause",
     false, true},
    {"glued bare 1", "DELETE FROM t WHERE 1AND k = 5", "Blocked: DELETE with trivial WHERE clause",
     false, true},
    {"glued where counts", "UPDATE t SET a = 1WHERE k = 5", "", false, true},
    {"digits inside names stay",
     "SELECT x1DROP, a2DROP, _3drop, @v1drop, #t1drop, x$1drop, "
     "\u00c41drop FROM t",
     "", true, false},
    {"plain numbers of every form",
     "SELECT 1, 1.5, .5, 1., 1E5, 1.5E-3, -73.52E8, $1, $.10, +$156.45, \u20ac2.50, 0x1F, 0x, "
     "CASE WHEN a = 1 THEN 1ELSE 0END FROM t",
     "", true, false},

    // Work that a rolled-back read cannot undo.
    {"dbcc after a read", "SELECT 1 DBCC FREEPROCCACHE", "", true, true},
    {"dbcc in lower case", "select 1 dbcc dropcleanbuffers", "", true, true},
    {"dbcc traceon", "SELECT 1 DBCC TRACEON(3604, -1)", "", true, true},
    {"dbcc sqlperf clear", "SELECT 1 DBCC SQLPERF('sys.dm_os_wait_stats', CLEAR)", "", true, true},
    {"checkpoint", "SELECT 1 CHECKPOINT", "", true, true},
    {"kill", "SELECT 1 KILL 53", "", true, true},
    {"glued dbcc", "SELECT 1DBCC FREEPROCCACHE", "", true, true},
    {"next value for", "SELECT NEXT VALUE FOR dbo.seqRechnungsnummer", "", true, true},
    {"next value for over lines and comments",
     "SELECT next\n\tVALUE /* x */ for dbo.seqRechnungsnummer", "", true, true},
    {"raiserror with log", "SELECT 1 RAISERROR(N'x', 10, 1) WITH LOG", "", true, true},
    {"raiserror with nowait and log", "SELECT 1 RAISERROR('x', 10, 1) WITH NOWAIT,LOG", "", true,
     true},
    {"raiserror without log", "SELECT 1 RAISERROR('x', 16, 1) WITH NOWAIT", "", true, false},
    {"with log before raiserror", "WITH LOG AS (SELECT 1 AS k) SELECT k FROM LOG", "", true, false},
    {"shutdown stays a keyword", "SELECT 1 SHUTDOWN", "Blocked: SHUTDOWN not allowed", true, true},
    {"such words inside names", "SELECT kill_count, dbcc_x, checkpoints, next_value FROM t", "",
     true, false},
};

// Every case is checked through the three separate functions and through classify_sql, so the
// single-call result must agree field by field with the separate ones.
TEST(Guard, VerdictAndClassificationOfEveryCase) {
  for (const auto& c : k_guard_cases) {
    SCOPED_TRACE(c.name);
    // value_or("") maps the allowed result std::nullopt onto the empty verdict of the table.
    EXPECT_EQ(check_sql(c.sql).value_or(""), c.verdict);
    EXPECT_EQ(is_read_statement(c.sql), c.reads);
    EXPECT_EQ(hides_write(c.sql), c.hides);
    // classify_sql returns refusal, reads and hides_write together in one SqlClass.
    const SqlClass once = classify_sql(c.sql);
    EXPECT_EQ(once.refusal.value_or(""), c.verdict);
    EXPECT_EQ(once.reads, c.reads);
    EXPECT_EQ(once.hides_write, c.hides);
  }
}

// normalize_sql upper-cases with full case mapping ("straße" becomes "STRASSE", longer than its
// input). It replaces each comment by one space while keeping the line end that closes a line
// comment. It empties literals down to a pair of apostrophes and leaves bracketed or double-quoted
// identifiers as written.
TEST(Guard, NormalisationBlanksCommentsAndEmptiesLiteralsInOnePass) {
  struct Case {
    // One name, input statement and expected normal form per row.
    std::string_view name, sql, normalized;
  };
  const Case cases[] = {
      {"upper-cased with the full mapping", "select straße", "SELECT STRASSE"},
      {"literal with N prefix and doubled apostrophe", "select n'it''s', 'a'", "SELECT '', ''"},
      {"N ending a word is no prefix", "shutdown'x'", "SHUTDOWN''"},
      {"line comment to the line feed", "a -- b\nc", "A  \nC"},
      {"line comment to a carriage return", "a -- b\r\nc", "A  \r\nC"},
      {"line comment at the end", "a --", "A  "},
      {"block comment", "a/* b\n c */d", "A D"},
      {"nested comment: tail stays as written", "/* a /* b */ c' */ d", "  C' */ D"},
      {"nested comment never closed", "x /* /* */ 'y", "X   'Y"},
      {"identifiers stay", "[a'b]]c] \"d''e\"", "[A'B]]C] \"D''E\""},
      {"literal first", "'/*' x '--' y", "'' X '' Y"},
      {"comment first", "/* ' */ x -- '\ny", "  X  \nY"},
      {"unterminated literal", "select 'abc''", "SELECT 'ABC''"},
      {"unterminated identifier", "select [a -- b", "SELECT [A -- B"},
      {"constant ends before a name", "select 1drop, 0x1fg, $5and, 1e5x, 1e+x, .5e2e",
       "SELECT 1 DROP, 0X1F G, $5 AND, 1E5 X, 1 E+X, .5E2 E"},
      {"constants without a name behind", "1.5+2E3*$4-0xAB/.5", "1.5+2E3*$4-0XAB/.5"},
      {"digits in names and after literals", "x1y 'a'1b [c]2d", "X1Y ''1 B [C]2 D"},
  };
  // Each row is compared in full, so a changed amount of blanking also fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_sql(c.sql), c.normalized);
  }
}

// keyword_pattern escapes regex metacharacters (".", "(", ")") and wraps the keyword in \b word
// boundaries, keeping its inner single space literal.
TEST(Guard, KeywordPatternsInListOrder) {
  EXPECT_EQ(keyword_pattern("BULK INSERT"), "\\bBULK INSERT\\b");
  EXPECT_EQ(keyword_pattern("A.B(C)"), "\\bA\\.B\\(C\\)\\b");

  // One regex per entry of blocked_keywords followed by blocked_procedures, each paired with its
  // keyword text as .first.
  const KeywordRegexes regexes = build_keyword_regexes();
  ASSERT_EQ(regexes.size(), blocked_keywords.size() + blocked_procedures.size());
  EXPECT_EQ(regexes.front().first, "DROP");
  // Indices 13 and 14 fix the boundary between the last keyword and the first procedure, so
  // inserting into either list shifts these expectations.
  EXPECT_EQ(regexes[13].first, "WAITFOR DELAY");
  EXPECT_EQ(regexes[14].first, "XP_CMDSHELL");
  EXPECT_EQ(regexes.back().first, "XP_SUBDIRS");

  EXPECT_TRUE(keyword_regex("WAITFOR DELAY").found_in("SELECT 1 WAITFOR DELAY '0:0:5'"));
  // The pattern holds exactly one space, so "WAITFOR  DELAY" with two spaces is not matched.
  EXPECT_FALSE(keyword_regex("WAITFOR DELAY").found_in("WAITFOR  DELAY"));
  // \b is Unicode-aware: a letter of another script is part of the word.
  EXPECT_FALSE(keyword_regex("DROP").found_in("ÄDROP DROPÉ DROP١"));
  // Guillemets are not word characters, so the boundaries hold and DROP is found.
  EXPECT_TRUE(keyword_regex("DROP").found_in("«DROP»"));
  // Equal addresses show that keyword_regex returns one stored object per keyword rather than
  // building a new one per call.
  EXPECT_EQ(&keyword_regex("DROP"), &keyword_regex("DROP")); // built once, shared
}

TEST(GuardDeathTest, UnlistedKeywordIsAProgrammingError) {
  // Asking for a keyword that is in neither list kills the process, and its message must contain
  // the keyword asked for.
  EXPECT_DEATH(keyword_regex("SELECT"), "SELECT");
}

// The s suffix makes std::string literals that keep their embedded NUL bytes; a plain char literal
// would end at the first NUL.
TEST(Guard, BadBytesAndHugeStatementsGetAnAnswer) {
  // Invalid UTF-8 and NUL bytes must neither fail a match nor hide a keyword.
  EXPECT_EQ(check_sql("SELECT '\xff' \xc3\x28 \0 DROP TABLE t"s).value_or(""),
            "Blocked: DROP not allowed");
  // Invalid UTF-8 around an ordinary SELECT leaves it allowed, giving std::nullopt rather than an
  // error.
  EXPECT_EQ(check_sql("\xff\xfe SELECT \x80"s), std::nullopt);
  // A leading NUL does not hide the DELETE from hides_write.
  EXPECT_TRUE(hides_write("\0DELETE FROM t WHERE k = 1"s));

  // 10 MiB of nested comments, quotes and bad bytes: one linear pass, no recursion to overflow.
  const size_t size = 10u << 20;
  std::string nested;
  // Only openers, none closed: an unterminated comment stays as written, so the DROP after it must
  // still be found.
  while (nested.size() < size) {
    nested += "/*";
  }
  EXPECT_EQ(check_sql("SELECT 1 " + nested + " DROP"), "Blocked: DROP not allowed");
  std::string mixed;
  // One piece mixing a doubled apostrophe, comment openers and closers, quote and bracket
  // characters, an invalid byte, NUL, CR, LF and an N literal, repeated to 10 MiB.
  const std::string piece = "'a''/*\"[--\xff\0\r\n*/]\" N'x' "s;
  while (mixed.size() < size) {
    mixed += piece;
  }
  // These calls need only return; their verdicts on this input are not checked.
  EXPECT_NO_FATAL_FAILURE((void)check_sql(mixed));
  EXPECT_NO_FATAL_FAILURE((void)hides_write(mixed));
  std::string wheres;
  while (wheres.size() < size) {
    // Each WHERE is followed by 1000 spaces and the constant 2, which is not a trivial condition,
    // so the first statement below is allowed.
    wheres += "WHERE" + std::string(1000, ' ') + "2 "; // \s+ must not backtrack quadratically
  }
  EXPECT_EQ(check_sql("DELETE FROM t " + wheres), std::nullopt);
  // Appending one "WHERE 1" after all the non-trivial ones turns the verdict into the
  // trivial-WHERE refusal, so every WHERE is examined, not only the first.
  EXPECT_EQ(check_sql("DELETE FROM t " + wheres + "WHERE 1"),
            "Blocked: DELETE with trivial WHERE clause");
}

// Eight threads run every table case 50 times, starting together so that the first use of the
// patterns may happen on any of them.
TEST(Guard, ThreadsShareThePatternsFromTheFirstUse) {
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so no lock is needed; the main
  // thread reads them after joining.
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& c : k_guard_cases) {
          // check_sql and hides_write are compared against the same table as the single-thread
          // test.
          if (check_sql(c.sql).value_or("") != c.verdict || hides_write(c.sql) != c.hides) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  // Joining before the check makes every counter's last write visible to this thread.
  for (auto& thread : threads) {
    thread.join();
  }
  // Any mismatch in any thread shows up as a non-zero entry, naming which thread diverged.
  EXPECT_THAT(mismatches, testing::Each(0));
}

} // namespace
