/*
 * Checks the tool layer's helpers and its refusal paths: the row cap read from max_rows, the
 * German hint added to each blocked verdict, the indented result text, how fitted_result_text
 * drops rows to fit a byte budget, and the table-name and literal checks. The ToolRefusals fixture
 * gives each refusal test a temporary home, turns writes and audit logging on, and uses a mandant
 * whose server port is closed, so a case that reached the database would fail. Audit outcomes are
 * read back from the third and fourth tab-separated fields of each log line.
 */
#include "common/json_writer.hpp"
#include "core/audit_log.hpp"
#include "mcp/tools.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;
using testing::HasSubstr;

// Each case wraps the raw JSON text in {"max_rows": ...}. Non-negative integers are clamped to
// 1..1000, so 0 gives 1, and 5000 or the largest uint64 give 1000. Negatives, fractions, exponent
// notation, strings and null all fall back to the default of 200.
TEST(Tools, RowCapFromMaxRows) {
  struct Case {
    const char* arg;
    uint64_t cap;
  };
  const Case cases[] = {
      {"0", 1},    {"1", 1},     {"1000", 1000}, {"5000", 1000},  {"18446744073709551615", 1000},
      {"-5", 200}, {"2.5", 200}, {"1e2", 200},   {"\"50\"", 200}, {"null", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(query_row_cap(json::parse(std::string(R"({"max_rows":)") + c.arg + "}")), c.cap);
  }
  // A missing key and an argument that is not an object both get the default 200.
  EXPECT_EQ(query_row_cap(json::object()), 200u);
  EXPECT_EQ(query_row_cap(json::array()), 200u);
}

// The verdict is kept whole after the German prefix, and one hint line follows it, chosen by the
// kind of block: missing WHERE, trivial WHERE, stacked statements, or a statement barred outright.
TEST(Tools, RejectionHintFollowsTheVerdict) {
  EXPECT_EQ(rejection_text("Blocked: UPDATE without WHERE clause"),
            "Abgewiesen: Blocked: UPDATE without WHERE clause\nErgänze eine WHERE-Bedingung, die "
            "genau die gewünschten Zeilen trifft.");
  EXPECT_THAT(rejection_text("Blocked: DELETE with trivial WHERE clause"),
              HasSubstr("\n'WHERE 1=1' trifft alle Zeilen und ist deshalb gesperrt."));
  EXPECT_THAT(rejection_text("Blocked: multiple SQL statements (stacked queries)"),
              HasSubstr("\nSende die Anweisungen einzeln, eine pro Aufruf."));
  EXPECT_THAT(rejection_text("Blocked: DROP not allowed"),
              HasSubstr("\nDiese Anweisung ist auf der Brücke generell gesperrt."));
}

// The text is the result object dumped with a two-space indent and its keys in sorted order:
// columns, execution_time_ms, row_count, rows, truncated.
TEST(Tools, ResultTextIsIndentedWithTheTruncationHint) {
  QueryResult r;
  r.columns = {"a", ""};
  r.rows = {{json(1), json(nullptr)}};
  r.row_count = 1;
  r.execution_time_ms = 4;
  EXPECT_EQ(query_result_text(r), "{\n  \"columns\": [\n    \"a\",\n    \"\"\n  ],\n"
                                  "  \"execution_time_ms\": 4,\n  \"row_count\": 1,\n"
                                  "  \"rows\": [\n    [\n      1,\n      null\n    ]\n  ],\n"
                                  "  \"truncated\": false\n}");
  const std::string plain = query_result_text(r);
  r.truncated = true;
  const std::string cut = query_result_text(r);
  // Setting truncated swaps "false" (5 bytes) for "true" (4 bytes), one byte shorter, so adding
  // that byte back leaves only the appended hint: two newlines plus the sentence, 137 bytes in
  // UTF-8.
  EXPECT_EQ(cut.size() + 1 - plain.size(), 137u); // "false" became "true", then the hint
  EXPECT_THAT(cut, testing::EndsWith("\n\nHinweis: Das Ergebnis wurde gekürzt. Sage dem Nutzer, "
                                     "dass weitere Zeilen existieren — grenze die Abfrage ein "
                                     "oder erhöhe max_rows."));
  // With no columns the array is still written, as [] on one line rather than as an indented
  // block.
  r.columns.clear();
  r.rows.clear();
  EXPECT_THAT(query_result_text(r), HasSubstr("\"columns\": [],\n"));
}

// The room counts the text as it is escaped into the answer line: the cells' quotes, tabs and
// control characters are escaped once in the text and once more in the line.
TEST(Tools, ResultTextKeepsTheRowsThatFitItsRoom) {
  // Each cell holds quotes, a tab and a control byte, which all grow when escaped. Each row's
  // length differs by one, so dropping any row changes the size.
  QueryResult all;
  all.columns = {"cBeschreibung"};
  for (int i = 0; i < 10; ++i) {
    all.rows.push_back({json("<p class=\"x\">\tÄ\x01 " + std::string(100 + i, 'a') + "</p>")});
  }
  all.row_count = 10;
  all.execution_time_ms = 3;
  // Builds the expected result of keeping the first n rows: row_count follows n, and truncated is
  // set even for n == 0.
  const auto first = [&all](size_t n) {
    QueryResult r = all;
    r.rows.resize(n);
    r.row_count = n;
    r.truncated = true;
    return r;
  };
  // The room a result needs is the escaped size of its text, the same measure fitted_result_text
  // is held to.
  const auto room_of = [](const QueryResult& r) {
    return json_writer::escaped_size(query_result_text(r));
  };
  struct Case {
    std::string_view name;
    size_t room;
    QueryResult expected;
  };
  // Each room is taken from the exact size of a known result, so every case sits on a boundary or
  // one byte below it. One byte under the full text already costs a row, because the hint is
  // added. A room too small even for the empty frame still yields the zero-row truncated text,
  // although that text is larger than the room.
  const Case cases[] = {
      {"everything fits", room_of(all), all},
      {"one byte short of everything", room_of(all) - 1, first(9)},
      {"exactly five rows", room_of(first(5)), first(5)},
      {"one byte short of five", room_of(first(5)) - 1, first(4)},
      {"not even one row", room_of(first(1)) - 1, first(0)},
      {"not even the frame", 10, first(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fitted_result_text trims its argument in place, so the rows, count and flag are checked on r
    // as well as on the returned text.
    QueryResult r = all;
    const std::string text = fitted_result_text(r, c.room);
    EXPECT_EQ(text, query_result_text(c.expected));
    EXPECT_EQ(r.rows, c.expected.rows);
    EXPECT_EQ(r.row_count, c.expected.row_count);
    EXPECT_EQ(r.truncated, c.expected.truncated);
  }
}

// Names of 1 to 128 characters made of ASCII letters, digits, underscore, # and $ pass. Empty,
// schema-qualified, bracketed, spaced, non-ASCII and quoted names fail.
TEST(Tools, TableNamesAndLiterals) {
  EXPECT_TRUE(is_valid_table_name("tArtikel"));
  EXPECT_TRUE(is_valid_table_name("#temp$1_x"));
  EXPECT_TRUE(is_valid_table_name(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_table_name(std::string(129, 'a')));
  for (const char* bad : {"", "dbo.tArtikel", "[tArtikel]", "t Artikel", "tÄrtikel", "t'x"}) {
    EXPECT_FALSE(is_valid_table_name(bad)) << bad;
  }
  // Every single quote is doubled, including quotes that are already doubled: 1 + 2 quotes become
  // 2 + 4.
  EXPECT_EQ(escape_sql_literal("O'Neil''s"), "O''Neil''''s");
}

// Writes and audit logging are both on, so every refusal past the argument check gets logged, and
// none is caused by the writes switch.
class ToolRefusals : public testing::Test {
protected:
  TempHome m_home;
  Config m_config = [] {
    Config c;
    c.allow_writes = true;
    c.audit_log = true;
    return c;
  }();
  Mandant m_mandant = [] {
    MssqlConfig s;
    s.host = "127.0.0.1";
    s.port = 9; // closed: nothing may get this far in these cases
    s.username = "sa";
    // apply_defaults fills in the settings not given here before the mandant is built from them.
    s = apply_defaults(s);
    return Mandant{Connection{"Haupt", s}, s};
  }();

  // Turns each audit line into "tool | outcome" from its third and fourth tab-separated fields. A
  // line with fewer than four fields makes at() throw.
  std::vector<std::string> audit_outcomes() const {
    std::vector<std::string> outcomes;
    std::istringstream lines(read_file(audit_path()));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '\t');) {
        fields.push_back(field);
      }
      outcomes.push_back(fields.at(2) + " | " + fields.at(3));
    }
    return outcomes;
  }
};

// Every refusal is an error answer. A missing sql argument is refused without a log line, while
// each classification or block is logged under the tool that refused it.
TEST_F(ToolRefusals, AnswersAndAuditOutcomes) {
  struct Case {
    bool write;
    const char* sql; // nullptr: argument missing
    const char* starts;
    const char* outcome; // nullptr: nothing logged
  };
  // The text "SELECT 1 DELETE ..." is refused by both tools: jtl_query refuses it as writing, and
  // jtl_write refuses it as reading. A CTE or a bare procedure name also counts as writing for
  // jtl_query.
  const Case cases[] = {
      {false, nullptr, "Parameter 'sql' fehlt.", nullptr},
      {false, "UPDATE tKunde SET cName = 'x' WHERE kKunde = 1",
       "Dieses Statement verändert Daten. Dafür ist jtl_write zuständig",
       "jtl_query | abgewiesen: schreibend"},
      {false, "DELETE FROM tKunde", "Abgewiesen: Blocked: DELETE without WHERE clause\n",
       "jtl_query | abgewiesen: Blocked: DELETE without WHERE clause"},
      {false, "SELECT 1 DELETE FROM tKunde WHERE kKunde = 1", "Dieses Statement verändert Daten.",
       "jtl_query | abgewiesen: schreibend"},
      {false, "WITH c AS (SELECT 1 AS k) DELETE FROM tArtikel WHERE kArtikel = 1",
       "Dieses Statement verändert Daten.", "jtl_query | abgewiesen: schreibend"},
      {false, "dbo.spLoeschen", "Dieses Statement verändert Daten.",
       "jtl_query | abgewiesen: schreibend"},
      {true, nullptr, "Parameter 'sql' fehlt.", nullptr},
      {true, "SELECT 1", "Dieses Statement verändert nichts. Für SELECT ist jtl_query zuständig.",
       "jtl_write | abgewiesen: lesend"},
      {true, "SELECT 1 DELETE FROM tKunde WHERE kKunde = 1", "Dieses Statement verändert nichts.",
       "jtl_write | abgewiesen: lesend"},
      {true, "EXEC('DR' + 'OP TABLE tArtikel')", "Abgewiesen: Blocked: EXEC() not allowed\n",
       "jtl_write | abgewiesen: Blocked: EXEC() not allowed"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql ? c.sql : "(missing)");
    // A missing sql is simulated by passing a number, so a value of the wrong type is treated the
    // same as an absent one.
    const json args = c.sql ? json{{"sql", c.sql}} : json{{"sql", 1}};
    const ToolAnswer a =
        c.write ? jtl_write(m_config, m_mandant, args) : jtl_query(m_config, m_mandant, args);
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, testing::StartsWith(c.starts));
    if (c.outcome) {
      expected.push_back(c.outcome);
    }
  }
  // The log must hold exactly the expected lines, in call order.
  EXPECT_EQ(audit_outcomes(), expected);
}

// Bad names and a null table are refused without any connection. With writes off, jtl_write
// refuses before it checks its arguments and audits nothing, so no log file appears.
TEST_F(ToolRefusals, DescribeTableChecksTheNameBeforeAnyConnection) {
  // A name of only spaces fails the name check rather than counting as missing.
  for (const char* bad : {"dbo.tArtikel", "  "}) {
    const ToolAnswer a = jtl_describe_table(m_mandant, json{{"table", bad}});
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, testing::EndsWith(" sieht nicht wie ein Tabellenname aus. Erlaubt sind "
                                          "Buchstaben, Ziffern, Unterstrich, # und $ — ohne "
                                          "Schema-Präfix."));
  }
  EXPECT_EQ(jtl_describe_table(m_mandant, json{{"table", nullptr}}).text,
            "Parameter 'table' fehlt.");
  m_config.allow_writes = false;
  EXPECT_EQ(jtl_write(m_config, m_mandant, json::object()).text,
            "Schreibzugriff ist in dieser Installation abgeschaltet (allow_writes = false).");
  EXPECT_FALSE(std::filesystem::exists(audit_path()));
}
