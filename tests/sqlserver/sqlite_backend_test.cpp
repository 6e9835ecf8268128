/*
 * Runs T-SQL batches against the SQLite-backed sample server and checks what it answers: the
 * sample data, the bridge's catalogue statements, translated T-SQL forms, writes, procedures, DDL,
 * transactions and SQL Server style errors. Most tests use the SampleDatabase fixture, which
 * builds a fresh backend in a temporary folder by passing an empty path to make_sqlite_backend and
 * opens one session on "eazybusiness". Each batch's BatchOutcome is either rendered to text by
 * show() or taken apart by the helpers result(), scalar(), error() and counts(). Each helper
 * records a failure when the outcome does not have the shape it expects. Tests that need several
 * databases, files on disk or two backends build their own backends, and the statement-splitting
 * test calls the tsql tokenizer without any backend.
 */
#include "tests/sqlserver/sample_data.hpp"
#include "tests/sqlserver/sqlite_backend.hpp"
#include "tests/sqlserver/tsql_translate.hpp"
#include "tests/support/temp_home.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace sample_sql {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The fixed statements of the bridge's tools and of its connection test, verbatim.
constexpr std::string_view k_list_tables =
    "SELECT s.name AS schema_name, t.name AS table_name, SUM(p.rows) AS row_count FROM sys.tables "
    "t JOIN sys.schemas s ON s.schema_id = t.schema_id JOIN sys.partitions p ON p.object_id = "
    "t.object_id AND p.index_id IN (0, 1) {} GROUP BY s.name, t.name ORDER BY t.name";
// The tool's column description. The '{}' inside the quoted TABLE_NAME literal takes the escaped
// table name. The primary-key flag comes from an EXISTS over the key-usage and constraint views,
// so it is 1 or 0 and never NULL.
constexpr std::string_view k_describe_table =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
    "c.NUMERIC_SCALE, c.IS_NULLABLE, CASE WHEN EXISTS ( SELECT 1 FROM "
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE k JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON "
    "tc.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND tc.CONSTRAINT_TYPE = 'PRIMARY KEY' WHERE "
    "k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME ) THEN 1 ELSE 0 END AS "
    "is_primary_key FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_NAME = '{}' ORDER BY "
    "c.ORDINAL_POSITION";
// The probe the bridge sends once per connection. It expects one result set holding a version text
// and the current database name.
constexpr std::string_view k_connection_test = "SELECT @@VERSION AS version, DB_NAME() AS db_name";

// The tool's literal: apostrophes doubled, nothing else escaped.
std::string escaped(std::string_view s) {
  // Doubling every apostrophe keeps the value inside one string literal, so "O'Neil" becomes
  // "O''Neil".
  std::string out;
  for (const char c : s) {
    // The one-character std::string gives both branches of the conditional the type std::string.
    out += c == '\'' ? "''" : std::string(1, c);
  }
  return out;
}

std::string list_tables(std::string_view filter) {
  // An empty filter drops the WHERE clause entirely. Any other filter is wrapped in % so it
  // matches anywhere in the name. LIKE wildcards inside the filter (_ % [..]) stay active, which
  // the filter test relies on.
  const std::string condition =
      filter.empty() ? "" : "WHERE t.name LIKE '%" + escaped(filter) + "%'";
  // The condition fills the single placeholder between the joins and GROUP BY.
  return fmt::format(fmt::runtime(k_list_tables), condition);
}

std::string describe_table(std::string_view table) {
  // The escaped name fills the c.TABLE_NAME literal, so an unknown or quoted name yields an empty
  // result, not a syntax error.
  return fmt::format(fmt::runtime(k_describe_table), escaped(table));
}

// A value as text for comparisons: 42, 'Müller', 0x0a0b, 2024-03-01T00:00:00.000, NULL.
std::string show(const Value& v) {
  // One overload per alternative of Value. Strings are quoted, doubles get a trailing "d" so 2.0
  // shows as "2d" and cannot be mistaken for the integer 2, and bit values show as true/false.
  struct Visitor {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    // fmt's "{}" writes the shortest text that reads back as the same double. A REAL 0.1 widened
    // to double therefore shows all its digits: 0.10000000149011612d.
    std::string operator()(double d) const { return fmt::format("{}d", d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const Bytes& b) const {
      std::string out = "0x";
      for (const uint8_t byte : b) {
        // Two lowercase hex digits per byte, so 0x0A0B shows as "0x0a0b" and an empty value as
        // just "0x".
        out += fmt::format("{:02x}", byte);
      }
      return out;
    }
    std::string operator()(const DateTime& t) const {
      // Milliseconds are truncated from nanos: 997000000 ns gives ".997". A value with
      // sub-millisecond digits shows only the whole milliseconds.
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day,
                         t.hour, t.minute, t.second, t.nanos / 1000000);
    }
  };
  return std::visit(Visitor{}, v);
}

// Concatenates one bracketed tag per item with no separator. An outcome with no items renders as
// "", which is what statements like BEGIN TRANSACTION are expected to give.
std::string show(const BatchOutcome& outcome) {
  std::string out;
  for (const BatchItem& item : outcome.items) {
    if (const auto* rs = std::get_if<ResultSet>(&item)) {
      // ", cut" marks a result set whose rows stopped because an error followed its metadata.
      out += fmt::format("[result set, {} rows{}]", rs->rows.size(),
                         rs->error_after_metadata ? ", cut" : "");
    } else if (const auto* c = std::get_if<RowCount>(&item)) {
      out += fmt::format("[{} rows affected]", c->rows);
    } else if (const auto* e = std::get_if<ServerError>(&item)) {
      out += fmt::format("[error {}: {}]", e->number, e->message);
    }
  }
  return out;
}

// Uses at(k), so asking for a column a row does not have throws instead of reading past the row.
std::vector<std::string> column(const ResultSet& rs, std::size_t k) {
  std::vector<std::string> values;
  for (const auto& row : rs.rows) {
    values.push_back(show(row.at(k)));
  }
  return values;
}

std::vector<std::string> names(const ResultSet& rs) {
  std::vector<std::string> out;
  for (const Column& c : rs.columns) {
    out.push_back(c.name);
  }
  return out;
}

// EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
// returns a value. On failure it returns nullptr, and each caller asserts on that.
std::unique_ptr<Backend> fresh_backend(std::vector<std::string> databases = {"eazybusiness"}) {
  auto backend = make_sqlite_backend({}, std::move(databases));
  EXPECT_TRUE(backend) << backend.error();
  return backend ? std::move(*backend) : nullptr;
}

class SampleDatabase : public testing::Test {
protected:
  // Every test gets its own fresh copy, so writes in one test are never seen by another.
  void SetUp() override {
    m_backend = fresh_backend();
    // A fatal failure in SetUp stops this test before its body runs, so the session is only opened
    // on a real backend.
    ASSERT_NE(m_backend, nullptr);
    m_session = m_backend->open_session("eazybusiness");
  }

  // Runs the batch on the fixture's own session.
  BatchOutcome run(std::string_view sql) { return m_session->run(sql); }

  // The result set of a batch that must give exactly one and nothing else.
  ResultSet result(std::string_view sql, BackendSession* session = nullptr) {
    // The optional session lets a test read through a second connection, for example to check what
    // another session can see before a commit.
    const BatchOutcome out = (session != nullptr ? session : m_session.get())->run(sql);
    // Anything other than exactly one result set records a failure and returns an empty ResultSet.
    // Later expectations then fail on empty data instead of crashing on std::get.
    if (out.items.size() != 1 || !std::holds_alternative<ResultSet>(out.items[0])) {
      ADD_FAILURE() << sql << "\n  gave " << show(out);
      return {};
    }
    return std::get<ResultSet>(out.items[0]);
  }

  std::string scalar(std::string_view sql, BackendSession* session = nullptr) {
    const ResultSet rs = result(sql, session);
    // Needs exactly one row with one column. Otherwise it returns a marker text that never equals
    // an expected value.
    return rs.rows.size() == 1 && rs.rows[0].size() == 1 ? show(rs.rows[0][0]) : "(not one value)";
  }

  // The error that ended a batch.
  ServerError error(std::string_view sql) {
    const BatchOutcome out = run(sql);
    // The error is taken from the last item, because statements before it in the same batch may
    // already have produced counts or a cut result set.
    if (out.items.empty() || !std::holds_alternative<ServerError>(out.items.back())) {
      ADD_FAILURE() << sql << "\n  gave no error but " << show(out);
      return {};
    }
    return std::get<ServerError>(out.items.back());
  }

  // Every item must be a row count. Statements that report no count (CREATE, TRUNCATE, DROP) add
  // nothing, so an empty vector means "no count at all", which differs from a count of 0.
  std::vector<uint64_t> counts(std::string_view sql) {
    std::vector<uint64_t> out;
    const BatchOutcome outcome = run(sql);
    for (const BatchItem& item : outcome.items) {
      if (const auto* c = std::get_if<RowCount>(&item)) {
        out.push_back(c->rows);
      } else {
        ADD_FAILURE() << sql << "\n  gave " << show(outcome);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the session goes before the backend
  // that opened it.
  std::unique_ptr<Backend> m_backend;
  std::unique_ptr<BackendSession> m_session;
};

// ---- The sample data -----------------------------------------------------------------------

TEST_F(SampleDatabase, ListTablesShowsTheFiveTablesWithTheirRowCounts) {
  // The empty filter gives the statement without a WHERE clause.
  const ResultSet rs = result(list_tables(""));
  EXPECT_THAT(names(rs), ElementsAre("schema_name", "table_name", "row_count"));
  ASSERT_EQ(rs.columns.size(), 3u);
  // SUM over the partition rows must come back as bigint.
  EXPECT_EQ(rs.columns[2].type, SqlType::bigint);
  EXPECT_THAT(column(rs, 0), ElementsAre("'dbo'", "'dbo'", "'dbo'", "'dbo'", "'dbo'"));
  // Rows follow ORDER BY t.name. The row-count expectations use the k_sample_* constants in that
  // same table order.
  EXPECT_THAT(column(rs, 1), ElementsAre("'tArtikel'", "'tBestellPos'", "'tBestellung'", "'tKunde'",
                                         "'tLieferschein'"));
  EXPECT_THAT(column(rs, 2),
              ElementsAre(std::to_string(k_sample_articles), std::to_string(k_sample_positions),
                          std::to_string(k_sample_orders), std::to_string(k_sample_customers),
                          std::to_string(k_sample_delivery_notes)));
}

TEST_F(SampleDatabase, DataCarriesUmlautsAndDeclaredTypes) {
  // Customer 1 holds the umlaut and ß samples.
  const ResultSet kunde = result("SELECT cVorname, cName, cStrasse, cOrt, cFirma, nGesperrt, "
                                 "fRabatt FROM tKunde WHERE kKunde = 1");
  ASSERT_EQ(kunde.rows.size(), 1u);
  std::vector<std::string> row;
  for (const Value& v : kunde.rows[0]) {
    row.push_back(show(v));
  }
  // nGesperrt is a bit and shows as false. fRabatt is a decimal and comes back as text with its
  // two scale digits.
  EXPECT_THAT(row, ElementsAre("'Jürgen'", "'Müller'", "'Hauptstraße 1'", "'Köln'",
                               "'Müller Gartenbau GmbH'", "false", "'5.00'"));

  struct Expected {
    std::string_view table, column;
    SqlType type;
    uint32_t length;
    uint8_t precision, scale;
    bool nullable;
  };
  // Every row expects precision 18. Scale is nonzero only for decimal (2) and datetime2 (7), and
  // length only for the sized character and binary types. nvarchar_max reports length 0.
  const Expected k_columns[] = {
      {"tArtikel", "kArtikel", SqlType::int_, 0, 18, 0, false}, // INTEGER PRIMARY KEY
      {"tArtikel", "cArtNr", SqlType::nvarchar, 50, 18, 0, false},
      {"tArtikel", "cBeschreibung", SqlType::nvarchar_max, 0, 18, 0, true},
      {"tArtikel", "cBarcode", SqlType::varchar, 20, 18, 0, true},
      {"tArtikel", "fVKNetto", SqlType::decimal, 0, 18, 2, false},
      {"tArtikel", "fGewicht", SqlType::float_, 0, 18, 0, true},
      {"tArtikel", "nMindestbestand", SqlType::smallint, 0, 18, 0, true},
      {"tArtikel", "nAktiv", SqlType::bit, 0, 18, 0, false},
      {"tArtikel", "dErstellt", SqlType::datetime, 0, 18, 0, false},
      {"tKunde", "cGuid", SqlType::uniqueidentifier, 0, 18, 0, false},
      {"tBestellung", "cWaehrung", SqlType::char_, 3, 18, 0, false},
      {"tBestellung", "fVersandkosten", SqlType::money, 0, 18, 0, false},
      {"tBestellung", "dLieferdatum", SqlType::date, 0, 18, 0, true},
      {"tLieferschein", "nPakete", SqlType::tinyint, 0, 18, 0, false},
      {"tLieferschein", "nSendungsnummer", SqlType::bigint, 0, 18, 0, true},
      {"tLieferschein", "dVersendet", SqlType::datetime2, 0, 18, 7, true},
      {"tLieferschein", "bSignatur", SqlType::varbinary, 16, 18, 0, true},
  };
  for (const Expected& e : k_columns) {
    SCOPED_TRACE(std::string(e.table) + "." + std::string(e.column));
    // TOP 1 keeps the query small; only the column metadata is compared here.
    const ResultSet rs = result(fmt::format("SELECT TOP 1 {} FROM {}", e.column, e.table));
    ASSERT_EQ(rs.columns.size(), 1u);
    const Column& c = rs.columns[0];
    EXPECT_EQ(c.name, e.column);
    EXPECT_EQ(c.type, e.type);
    EXPECT_EQ(c.length, e.length);
    EXPECT_EQ(c.precision, e.precision);
    EXPECT_EQ(c.scale, e.scale);
    EXPECT_EQ(c.nullable, e.nullable);
  }
  const ResultSet artikel =
      result("SELECT cName, fVKNetto, dErstellt, nAktiv FROM tArtikel WHERE kArtikel = 1");
  ASSERT_EQ(artikel.rows.size(), 1u);
  EXPECT_EQ(show(artikel.rows[0][0]), "'T-Shirt Größe M'");
  EXPECT_EQ(show(artikel.rows[0][1]), "'19.90'"); // decimal text with its scale
  // Only the alternative is checked here; the exact time of article 1 is traced in the
  // column-typing test.
  EXPECT_TRUE(std::holds_alternative<DateTime>(artikel.rows[0][2]));
  EXPECT_EQ(show(artikel.rows[0][3]), "true");
}

TEST(SampleData, EveryFreshCopyHoldsTheSameRows) {
  // Catches data made from a clock or a random device: tests could not name their values.
  auto a = fresh_backend();
  auto b = fresh_backend();
  ASSERT_TRUE(a && b);
  auto sa = a->open_session("eazybusiness");
  auto sb = b->open_session("eazybusiness");
  // Rows and cells are compared by position, so both copies must also return their rows in the
  // same order.
  for (const char* table : {"tKunde", "tArtikel", "tBestellung", "tBestellPos", "tLieferschein"}) {
    SCOPED_TRACE(table);
    const BatchOutcome x = sa->run(std::string("SELECT * FROM ") + table);
    const BatchOutcome y = sb->run(std::string("SELECT * FROM ") + table);
    // These asserts guard the std::get calls below against an error outcome.
    ASSERT_EQ(x.items.size(), 1u);
    ASSERT_EQ(y.items.size(), 1u);
    const auto& rx = std::get<ResultSet>(x.items[0]).rows;
    const auto& ry = std::get<ResultSet>(y.items[0]).rows;
    ASSERT_EQ(rx.size(), ry.size());
    for (std::size_t r = 0; r < rx.size(); ++r) {
      for (std::size_t k = 0; k < rx[r].size(); ++k) {
        ASSERT_EQ(show(rx[r][k]), show(ry[r][k])) << "row " << r << ", column " << k;
      }
    }
  }
}

// Checks that a file-backed database is filled only on first use. The inner block closes the first
// backend before the same files are opened again.
TEST(SampleData, AFileIsFilledOnceAndThenReused) {
  TempHome home; // a folder of its own for the database files
  const std::filesystem::path file = home.root() / "demo.sqlite";
  {
    // Two names: the first lives in demo.sqlite, the second beside it as demo.Mandant_2.sqlite.
    auto backend = make_sqlite_backend(file, {"eazybusiness", "Mandant_2"});
    ASSERT_TRUE(backend) << backend.error();
    auto session = (*backend)->open_session("eazybusiness");
    const BatchOutcome out = session->run("DELETE FROM tLieferschein WHERE kLieferschein = 1");
    ASSERT_EQ(show(out), "[1 rows affected]");
  }
  // The further database's file name is "<stem>.<name><extension>".
  EXPECT_TRUE(std::filesystem::exists(home.root() / "demo.Mandant_2.sqlite"));
  // Opening again finds tables in the file, so it must not insert the sample rows a second time.
  auto again = make_sqlite_backend(file, {"eazybusiness", "Mandant_2"});
  ASSERT_TRUE(again) << again.error();
  auto session = (*again)->open_session("eazybusiness");
  const BatchOutcome out = session->run("SELECT COUNT(*) FROM tLieferschein");
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(show(std::get<ResultSet>(out.items[0]).rows.at(0).at(0)),
            std::to_string(k_sample_delivery_notes - 1)); // not filled a second time
}

TEST(SampleData, BadArgumentsFailWithAText) {
  // An empty database list is rejected.
  EXPECT_FALSE(make_sqlite_backend({}, {}));
  // Names are compared without regard to ASCII case, so these two count as the same database. The
  // error text mentions the duplicate ("doppelt").
  const auto twice = make_sqlite_backend({}, {"eazybusiness", "EAZYBUSINESS"});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), HasSubstr("doppelt"));
  // This path cannot be created. The error text must name the path so the cause can be seen.
  const auto nowhere = make_sqlite_backend("/proc/no-such-folder/x.sqlite");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error(), HasSubstr("/proc/no-such-folder/x.sqlite"));
}

// ---- Catalogue statements ---------------------------------------------------------------------

TEST_F(SampleDatabase, ListTablesFilterHasLikeSemantics) {
  struct Case {
    std::string_view filter;
    std::vector<std::string> tables;
  };
  // Each filter goes through list_tables, so it is wrapped in % and matched with LIKE. The
  // expected names keep ORDER BY t.name order.
  const Case k_cases[] = {
      {"Bestell", {"'tBestellPos'", "'tBestellung'"}},
      {"bestell", {"'tBestellPos'", "'tBestellung'"}}, // case does not matter
      {"_unde", {"'tKunde'"}},                         // _ is one character
      {"[AK]", {"'tArtikel'", "'tKunde'"}},            // a set
      {"Best%Pos", {"'tBestellPos'"}},                 // % inside the filter
      {"O'Neil", {}},                                  // the doubled apostrophe
      {"[^t]schein", {"'tLieferschein'"}},             // a negated set
      {"Lager", {}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.filter));
    // Column 1 of the result is table_name.
    EXPECT_THAT(column(result(list_tables(c.filter)), 1), ElementsAreArray(c.tables));
  }
}

TEST_F(SampleDatabase, DescribeTableReadsTheSchema) {
  const ResultSet rs = result(describe_table("tArtikel"));
  EXPECT_THAT(names(rs),
              ElementsAre("COLUMN_NAME", "DATA_TYPE", "CHARACTER_MAXIMUM_LENGTH",
                          "NUMERIC_PRECISION", "NUMERIC_SCALE", "IS_NULLABLE", "is_primary_key"));
  std::vector<std::string> lines;
  for (const auto& row : rs.rows) {
    std::string line;
    for (const Value& v : row) {
      line += (line.empty() ? "" : " ") + show(v);
    }
    lines.push_back(line);
  }
  // tArtikel has 14 columns; only some are checked line by line, the rest only through this count.
  ASSERT_EQ(lines.size(), 14u);
  // int reports precision 10 and scale 0, with no character length. The final 1 marks the primary
  // key.
  EXPECT_EQ(lines[0], "'kArtikel' 'int' NULL 10 0 'NO' 1");
  EXPECT_EQ(lines[1], "'cArtNr' 'nvarchar' 50 NULL NULL 'NO' 0");
  EXPECT_EQ(lines[3], "'cBeschreibung' 'nvarchar' -1 NULL NULL 'YES' 0"); // MAX
  EXPECT_EQ(lines[4], "'cBarcode' 'varchar' 20 NULL NULL 'YES' 0");
  EXPECT_EQ(lines[5], "'fVKNetto' 'decimal' NULL 18 2 'NO' 0");
  // float reports a numeric precision of 53 and no scale.
  EXPECT_EQ(lines[8], "'fGewicht' 'float' NULL 53 NULL 'YES' 0");
  EXPECT_EQ(lines[11], "'nAktiv' 'bit' NULL NULL NULL 'NO' 0");
  EXPECT_EQ(lines[12], "'dErstellt' 'datetime' NULL NULL NULL 'NO' 0");

  EXPECT_EQ(result(describe_table("TARTIKEL")).rows.size(), 14u); // names compare without case
  // An unknown table still yields all seven columns, just without rows.
  const ResultSet unknown = result(describe_table("tGibtEsNicht"));
  EXPECT_TRUE(unknown.rows.empty());
  EXPECT_EQ(unknown.columns.size(), 7u);
  // The escaped apostrophe keeps the statement valid; the name simply matches no table.
  EXPECT_TRUE(result(describe_table("O'Neil")).rows.empty());
}

TEST(SampleData, ConnectionTestNamesVersionAndDatabase) {
  // Two databases, so DB_NAME() can be checked for each session.
  auto backend = fresh_backend({"eazybusiness", "Mandant_2"});
  ASSERT_NE(backend, nullptr);
  // has_database ignores case and knows only the configured names, so "master" is absent.
  EXPECT_TRUE(backend->has_database("EAZYBUSINESS"));
  EXPECT_FALSE(backend->has_database("master"));
  for (const char* db : {"eazybusiness", "Mandant_2"}) {
    SCOPED_TRACE(db);
    auto session = backend->open_session(db);
    const BatchOutcome out = session->run(k_connection_test);
    ASSERT_EQ(out.items.size(), 1u) << show(out);
    const auto& rs = std::get<ResultSet>(out.items[0]);
    EXPECT_THAT(names(rs), ElementsAre("version", "db_name"));
    const std::string version = std::get<std::string>(rs.rows.at(0).at(0));
    // Only the first line of the version text is compared against a fixed opening; the rest is
    // only checked for a following line starting with newline and tab.
    EXPECT_THAT(version.substr(0, version.find('\n')),
                testing::StartsWith("Microsoft SQL Server 2019 (sample stand-in)"));
    EXPECT_NE(version.find("\n\t"), std::string::npos); // more than one line
    // DB_NAME() answers with the name as given in the backend's list, for example "Mandant_2".
    EXPECT_EQ(show(rs.rows[0][1]), "'" + std::string(db) + "'");
  }
}

// ---- Translation ---------------------------------------------------------------------------

TEST_F(SampleDatabase, TSqlFormsGiveSqlServersAnswers) {
  struct Case {
    std::string_view sql;
    std::vector<std::string> values; // first column
  };
  // Only the first column of each result is compared. For instance, the LEN/UPPER case checks just
  // the length 5, and "7 / 2, 7.0 / 2" checks just the integer quotient 3.
  const Case k_cases[] = {
      {"SELECT TOP 3 kArtikel FROM dbo.tArtikel ORDER BY kArtikel", {"1", "2", "3"}},
      {"SELECT TOP (2) [kArtikel] FROM [dbo].[tArtikel] ORDER BY [kArtikel] DESC", {"200", "199"}},
      {"SELECT \"cName\" FROM eazybusiness.dbo.tKunde WHERE cOrt = N'KÖLN' AND kKunde = 1",
       {"'Müller'"}}, // three parts, no case
      {"SELECT kKunde FROM tKunde WHERE cName = 'O''Neil'", {"7"}},
      {"SELECT ISNULL(cFirma, N'privat') FROM tKunde WHERE kKunde = 7", {"'privat'"}},
      {"SELECT cVorname + N' ' + cName FROM tKunde WHERE kKunde = 1", {"'Jürgen Müller'"}},
      {"SELECT LEN(N'Größe  '), UPPER(N'straße')", {"5"}}, // trailing blanks
      {"SELECT UPPER(N'straße')", {"'STRASSE'"}},
      {"SELECT kKunde FROM tKunde WITH (NOLOCK) ORDER BY kKunde OFFSET 5 ROWS FETCH NEXT 2 ROWS "
       "ONLY",
       {"6", "7"}},
      {"SELECT kKunde FROM tKunde WHERE kKunde < 3 AND cOrt LIKE N'%ÖLN%'", {"1"}},
      {"SELECT (SELECT TOP 1 kKunde FROM tKunde ORDER BY kKunde DESC)",
       {std::to_string(k_sample_customers)}}, // TOP in a subquery
      {"SELECT DATEADD(day, 30, CAST('2024-01-31' AS DATETIME))", {"2024-03-01T00:00:00.000"}},
      {"SELECT CONVERT(VARCHAR(10), CAST('2024-01-31' AS DATE), 104)", {"'31.01.2024'"}},
      {"SELECT DATEDIFF(month, '2023-12-31', '2024-01-01')", {"1"}}, // boundaries crossed
      {"WITH n AS (SELECT 1 AS i UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT SUM(i) FROM n",
       {"15"}},
      {"SELECT 7 / 2, 7.0 / 2", {"3"}}, // integer division stays
      {"SELECT COUNT(*) FROM tKunde WHERE cFirma IS NULL AND kKunde = 7", {"1"}},
      {"SELECT 'a;b' AS x -- a comment; with a semicolon", {"'a;b'"}},
      {"SELECT k.kKunde, (SELECT COUNT(*) FROM tBestellung b WHERE b.kKunde = k.kKunde) "
       "FROM tKunde k WHERE k.kKunde = 1",
       {"1"}}, // a subquery's COUNT groups nothing here
      {"SELECT kKunde, COUNT(*) FROM tBestellung WHERE kKunde = 1 GROUP BY kKunde", {"1"}},
      {"SELECT DISTINCT cLand FROM tKunde ORDER BY cLand",
       {"'Deutschland'", "'Österreich'", "'Schweiz'"}}, // Ö sorts with O
      {"SELECT ROUND(LOG(EXP(2)), 6)", {"2d"}},         // natural logarithm
      {"SELECT COUNT(*) FROM tBestellung WHERE dErstellt < GETDATE() - 30000", {"0"}}, // days
      {"SELECT dErstellt + 1.5 FROM tArtikel WHERE kArtikel = 1", {"2020-01-05T21:00:00.000"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.sql));
    // A case whose statement fails records a failure through result(), which returns an empty set,
    // so the comparison fails as well.
    EXPECT_THAT(column(result(c.sql), 0), ElementsAreArray(c.values));
  }
}

TEST_F(SampleDatabase, ColumnsAreNamedAndTypedAsSqlServerDoes) {
  // Covers each way a column gets its name: none for a bare literal, AS, "alias = expression", a
  // bare alias after the expression, and a bracketed name with a space.
  const ResultSet rs = result(
      "SELECT 1, 2 AS b, Anzahl = COUNT(*), MAX(dErstellt) letzte, SUM(fVKNetto) AS summe, "
      "CAST(-1.50 AS DECIMAL(5,2)) AS d, CAST(100 AS DECIMAL(5,2)) AS h, "
      "CAST(12.3456 AS MONEY) AS m, CAST(0.1 AS REAL) AS r, "
      "CAST('2024-01-31T13:45:30.997' AS DATETIME) AS t, 0x0A0B AS v, "
      "CAST('' AS VARBINARY(4)) AS e, [Mit Leerzeichen] = N'ä' FROM tArtikel WHERE kArtikel = 1");
  // The bare literal 1 has an empty name, as SQL Server gives it.
  EXPECT_THAT(names(rs), ElementsAre("", "b", "Anzahl", "letzte", "summe", "d", "h", "m", "r", "t",
                                     "v", "e", "Mit Leerzeichen"));
  ASSERT_EQ(rs.rows.size(), 1u);
  std::vector<SqlType> types;
  std::vector<std::string> values;
  for (std::size_t k = 0; k < rs.columns.size(); ++k) {
    types.push_back(rs.columns[k].type);
    values.push_back(show(rs.rows[0][k]));
  }
  // COUNT(*) is int, SUM over a decimal stays decimal, a hex literal is varbinary and an N''
  // literal is nvarchar.
  EXPECT_THAT(types, ElementsAre(SqlType::int_, SqlType::int_, SqlType::int_, SqlType::datetime,
                                 SqlType::decimal, SqlType::decimal, SqlType::decimal,
                                 SqlType::money, SqlType::real, SqlType::datetime,
                                 SqlType::varbinary, SqlType::varbinary, SqlType::nvarchar));
  // CAST(100 AS DECIMAL(5,2)) gives "100.00". MAX(dErstellt) equals article 1's 2020-01-04 09:00,
  // which plus 1.5 days gives the 2020-01-05 21:00 expected in the translation test.
  EXPECT_THAT(values, ElementsAre("1", "2", "1", "2020-01-04T09:00:00.000", "'19.90'", "'-1.50'",
                                  "'100.00'", "'12.3456'", "0.10000000149011612d",
                                  "2024-01-31T13:45:30.997", "0x0a0b", "0x", "'ä'"));

  // Columns after a * keep their own names: the hints must not shift.
  const ResultSet star = result("SELECT kLieferschein AS k, *, 1 FROM tLieferschein "
                                "WHERE kLieferschein = 1");
  // 11 columns: k, then the * columns, then the unnamed 1. That leaves 9 for tLieferschein's own
  // columns.
  ASSERT_EQ(star.columns.size(), 11u);
  EXPECT_EQ(star.columns.front().name, "k");
  EXPECT_EQ(star.columns[1].name, "kLieferschein");
  // The trailing literal keeps its empty name instead of taking a name from the * columns.
  EXPECT_EQ(star.columns.back().name, "");
}

// Uses the tokenizer and splitter directly and records the first token of each statement.
// Statements are split at keywords even without semicolons. Keywords that belong to the current
// statement (UNION ALL SELECT, WITH (NOLOCK), SET inside UPDATE, ON DELETE) and text in strings or
// comments must not split.
TEST(Statements, SplitWhereSqlServerWould) {
  struct Case {
    std::string_view sql;
    std::vector<std::string> first_words; // of each statement
  };
  const Case k_cases[] = {
      {"SELECT 1; SELECT 2;", {"SELECT", "SELECT"}},
      {"SET NOCOUNT ON SELECT 1", {"SET", "SELECT"}},
      {"SELECT 1 SELECT 2", {"SELECT", "SELECT"}},
      {"INSERT INTO t SELECT 1 UNION ALL SELECT 2", {"INSERT"}},
      {"INSERT INTO t VALUES (1) SELECT 2", {"INSERT", "SELECT"}},
      {"UPDATE t SET a = (SELECT 1) WHERE b = 2 SELECT 3", {"UPDATE", "SELECT"}},
      {"UPDATE t SET a = 1 SET NOCOUNT OFF", {"UPDATE", "SET"}},
      {"WITH x AS (SELECT 1 AS a) SELECT * FROM x", {"WITH"}},
      {"SELECT * FROM t WITH (NOLOCK) SELECT 1", {"SELECT", "SELECT"}},
      {"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {"IF"}},
      {"BEGIN TRANSACTION UPDATE t SET a = 1 WHERE b = 2 COMMIT", {"BEGIN", "UPDATE", "COMMIT"}},
      {"CREATE TABLE t (k INT REFERENCES u (k) ON DELETE CASCADE) INSERT INTO t VALUES (1)",
       {"CREATE", "INSERT"}},
      {"CREATE VIEW v AS SELECT 1 AS a", {"CREATE"}},
      {"DROP TABLE IF EXISTS t IF OBJECT_ID('u') IS NOT NULL DROP TABLE u", {"DROP", "IF"}},
      {"SELECT 'x; SELECT 2' /* ; */", {"SELECT"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.sql));
    const auto tokens = tsql::tokenize(c.sql);
    // A batch that fails to tokenize stops the case before its statements are split.
    ASSERT_TRUE(tokens);
    std::vector<std::string> first_words;
    for (const auto& statement : tsql::split_statements(*tokens)) {
      // Each statement is expected to hold at least one token; front() is the keyword that starts
      // it.
      first_words.push_back(statement.front().text);
    }
    EXPECT_EQ(first_words, c.first_words);
  }
}

// ---- Writes ---------------------------------------------------------------------------------

TEST_F(SampleDatabase, WritesReportTheRowsTheyChanged) {
  // Three keys in the IN list give one count of 3.
  EXPECT_THAT(counts("UPDATE tArtikel SET nLagerbestand = 11 WHERE kArtikel IN (1, 2, 3)"),
              ElementsAre(3u));
  // A WHERE that matches nothing still reports a count, 0, unlike statements that report none.
  EXPECT_THAT(counts("UPDATE tArtikel SET nLagerbestand = 0 WHERE 1 = 0"), ElementsAre(0u));
  EXPECT_THAT(counts("INSERT tKunde (cKundenNr, cName, cLand, cGuid, dErstellt) VALUES "
                     "(N'K1', N'Öztürk', N'Deutschland', NEWID(), GETDATE()), "
                     "(N'K2', N'Weiß', N'Österreich', NEWID(), GETDATE())"),
              ElementsAre(2u));
  // Two statements in one batch give two counts, in statement order.
  EXPECT_THAT(counts("DELETE tLieferschein WHERE kLieferschein <= 4; "
                     "UPDATE tBestellung SET cStatus = N'Offen' WHERE kBestellung = 1"),
              ElementsAre(4u, 1u));
  // Three articles set to 11 each sum to 33.
  EXPECT_EQ(scalar("SELECT SUM(nLagerbestand) FROM tArtikel WHERE kArtikel <= 3"), "33");
  // The new keys continue after the sample customers, so the second inserted row gets
  // k_sample_customers + 2. The IN match ignores case, including the umlauts.
  EXPECT_EQ(scalar("SELECT MAX(kKunde) FROM tKunde WHERE cName IN (N'ÖZTÜRK', N'WEIß')"),
            std::to_string(k_sample_customers + 2)); // keys numbered as IDENTITY would
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tLieferschein"),
            std::to_string(k_sample_delivery_notes - 4));
}

TEST_F(SampleDatabase, ProceduresRunTheirStatements) {
  // The procedure's two statements each report one count.
  EXPECT_THAT(counts("EXEC dbo.spLagerKorrektur @kArtikel = 1, @nMenge = 5"), ElementsAre(1u, 1u));
  // Positional arguments bind in parameter order: article 1, amount -2.
  EXPECT_THAT(counts("EXECUTE spLagerKorrektur 1, -2"), ElementsAre(1u, 1u));
  // Stock starts at 42 (as the rollback test shows): 42 + 5 - 2 = 45.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"), "45");
  // sp_executesql runs the statement in its first argument and reports that statement's count.
  EXPECT_THAT(counts("EXEC sp_executesql N'UPDATE tArtikel SET nLagerbestand = 1 WHERE kArtikel "
                     "= 2', N''"),
              ElementsAre(1u));
  // Column 3 of the search result must contain the stored spelling "Müller", found by an
  // upper-case search.
  EXPECT_THAT(column(result("EXEC dbo.spKundeSuchen @cSuche = N'MÜLLER'"), 3),
              testing::Contains("'Müller'"));

  struct Case {
    std::string_view sql;
    int32_t number;
    std::string_view message;
  };
  // Each case names the SQL Server error number and full message for a parameter-binding mistake
  // or an unknown procedure.
  const Case k_errors[] = {
      {"EXEC dbo.spGibtsNicht", 2812, "Could not find stored procedure 'dbo.spGibtsNicht'."},
      {"EXEC spLagerKorrektur @kArtikel = 1", 201,
       "Procedure or function 'spLagerKorrektur' expects parameter '@nMenge', which was not "
       "supplied."},
      {"EXEC spLagerKorrektur 1, 2, 3", 8144,
       "Procedure or function spLagerKorrektur has too many arguments specified."},
      {"EXEC spLagerKorrektur @kArtikel = 1, @nAnzahl = 2", 8145,
       "@nAnzahl is not a parameter for procedure spLagerKorrektur."},
      {"EXEC spLagerKorrektur @kArtikel = 'eins', @nMenge = 2", 245,
       "Conversion failed when converting the nvarchar value 'eins' to data type int."},
  };
  for (const Case& c : k_errors) {
    SCOPED_TRACE(std::string(c.sql));
    const ServerError e = error(c.sql);
    EXPECT_EQ(e.number, c.number);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST_F(SampleDatabase, DdlRunsWhereSqliteCan) {
  // CREATE TABLE reports no row count.
  EXPECT_THAT(counts("CREATE TABLE dbo.tNotiz (kNotiz INT IDENTITY(1,1) PRIMARY KEY, "
                     "cText NVARCHAR(MAX) NOT NULL, dAm DATETIME NOT NULL DEFAULT GETDATE())"),
              ElementsAre());
  EXPECT_THAT(counts("INSERT INTO tNotiz (cText) VALUES (N'eins'), (N'zwei')"), ElementsAre(2u));
  // IDENTITY(1,1) numbers the two new rows 1 and 2.
  EXPECT_THAT(column(result("SELECT kNotiz FROM tNotiz ORDER BY kNotiz"), 0),
              ElementsAre("1", "2"));
  EXPECT_THAT(counts("ALTER TABLE tNotiz ADD nPrio TINYINT NULL, cVon NVARCHAR(20) NULL"),
              ElementsAre());
  // The description lists the columns in order, with types as declared, including the two added by
  // ALTER TABLE.
  EXPECT_THAT(column(result(describe_table("tNotiz")), 1),
              ElementsAre("'int'", "'nvarchar'", "'datetime'", "'tinyint'", "'nvarchar'"));
  EXPECT_THAT(counts("TRUNCATE TABLE tNotiz"), ElementsAre()); // no count, as in SQL Server
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tNotiz"), "0");
  // SELECT INTO reports one count per statement, both for the # table and for the ordinary table.
  EXPECT_THAT(counts("SELECT 1 AS a INTO #zwei; SELECT 2 AS b INTO tDrei"), ElementsAre(1u, 1u));
  // One DROP may name several tables, including a # table.
  EXPECT_THAT(counts("DROP TABLE IF EXISTS dbo.tNotiz, tDrei, #zwei"), ElementsAre());
  // After the drop, both names are unknown objects.
  EXPECT_EQ(error("SELECT * FROM tNotiz").number, 208);
  EXPECT_EQ(error("SELECT * FROM #zwei").number, 208);
  // IF EXISTS on a table that is already gone gives no error and no count.
  EXPECT_THAT(counts("DROP TABLE IF EXISTS tNotiz"), ElementsAre());
}

// ---- Transactions ---------------------------------------------------------------------------

TEST_F(SampleDatabase, RollbackUndoesSelectIntoAndUpdate) {
  // The bridge's reading path: three batches on one session.
  EXPECT_EQ(show(run("BEGIN TRANSACTION")), "");
  // SELECT INTO inside the transaction creates tKopie with 10 rows.
  EXPECT_EQ(show(run("SELECT kArtikel, cName INTO tKopie FROM tArtikel WHERE kArtikel <= 10")),
            "[10 rows affected]");
  EXPECT_EQ(show(run("UPDATE tArtikel SET nLagerbestand = 0 WHERE kArtikel <= 5")),
            "[5 rows affected]");
  // The transaction opened in the first batch is still open in later batches on the same session.
  EXPECT_EQ(scalar("SELECT @@TRANCOUNT"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tKopie"), "10");
  EXPECT_EQ(show(run("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")), "");
  EXPECT_EQ(scalar("SELECT @@TRANCOUNT"), "0");
  // The rollback also undid the table creation, so tKopie is unknown again.
  EXPECT_EQ(error("SELECT * FROM tKopie").number, 208);
  // The article's stock is back to its original 42.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"), "42");
  EXPECT_EQ(show(run("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")), ""); // nothing to roll back
}

TEST_F(SampleDatabase, TransactionsCountAndOnlyCommittedWorkIsSeen) {
  // A second session, with its own connection and transaction state.
  auto other = m_backend->open_session("eazybusiness");
  // Two BEGINs raise the count to 2 and the COMMIT in the same batch lowers it to 1, so nothing is
  // committed yet.
  EXPECT_EQ(show(run("BEGIN TRAN BEGIN TRAN UPDATE tArtikel SET nLagerbestand = 7 "
                     "WHERE kArtikel = 1 COMMIT")),
            "[1 rows affected]");
  EXPECT_EQ(scalar("SELECT @@TRANCOUNT"), "1"); // an inner COMMIT only counts down
  // The other session still reads the committed 42, not the pending 7.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1", other.get()), "42");
  EXPECT_EQ(show(run("COMMIT TRANSACTION")), "");
  // The outermost COMMIT makes the change visible to the other session.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1", other.get()), "7");

  // COMMIT without an open transaction fails with 3902, and ROLLBACK with 3903.
  EXPECT_EQ(error("COMMIT").number, 3902);
  EXPECT_EQ(error("ROLLBACK TRANSACTION").number, 3903);
}

TEST_F(SampleDatabase, ParallelSessionsWaitForEachOthersWrites) {
  // Without a busy timeout the second writer fails at once ("database is locked").
  constexpr int k_threads = 4, k_updates = 25;
  // Four threads each run 25 increments on their own session, with a read between writes so
  // readers and writers overlap.
  std::vector<std::thread> threads;
  std::vector<std::string> failures(k_threads);
  for (int t = 0; t < k_threads; ++t) {
    // Captures t by value; everything else, including m_backend and failures, by reference. All of
    // it outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto session = m_backend->open_session("eazybusiness");
      for (int k = 0; k < k_updates; ++k) {
        const BatchOutcome out = session->run(
            "UPDATE tArtikel SET nLagerbestand = nLagerbestand + 1 WHERE kArtikel = 1");
        if (show(out) != "[1 rows affected]") {
          // Each thread writes only its own slot, so no two threads touch the same string. The
          // first bad outcome ends that thread's loop.
          failures[static_cast<std::size_t>(t)] = show(out);
          return;
        }
        (void)session->run("SELECT COUNT(*) FROM tBestellPos p JOIN tArtikel a ON a.kArtikel = "
                           "p.kArtikel");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Every slot must still be empty.
  EXPECT_THAT(failures, testing::Each(""));
  // 42 + 4 × 25 = 142, which holds only if no increment was lost.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"),
            std::to_string(42 + k_threads * k_updates));
}

TEST(SampleData, DatabasesAreSeparateFiles) {
  auto backend = fresh_backend({"eazybusiness", "Mandant_2"});
  ASSERT_NE(backend, nullptr);
  // The name is matched without regard to case against "Mandant_2".
  auto second = backend->open_session("mandant_2");
  auto first = backend->open_session("eazybusiness");
  // All delivery notes are deleted in the second database only.
  ASSERT_EQ(show(second->run("DELETE FROM tLieferschein")),
            fmt::format("[{} rows affected]", k_sample_delivery_notes));
  const BatchOutcome out = first->run("SELECT COUNT(*) FROM tLieferschein");
  ASSERT_EQ(out.items.size(), 1u);
  // The first database still holds every delivery note.
  EXPECT_EQ(show(std::get<ResultSet>(out.items[0]).rows.at(0).at(0)),
            std::to_string(k_sample_delivery_notes));
}

// ---- Errors ---------------------------------------------------------------------------------

TEST_F(SampleDatabase, ErrorsAreSqlServersOwn) {
  struct Case {
    std::string_view sql;
    int32_t number;
    std::string_view message; // a part of it
  };
  // Each message is a substring of the expected text. Number 0 marks a statement that must
  // succeed, because the DROP after it depends on the table it creates.
  const Case k_cases[] = {
      {"SELECT * FROM tNix", 208, "Invalid object name 'tNix'."},
      {"SELECT * FROM dbo.tNix", 208, "Invalid object name 'dbo.tNix'."},
      {"SELECT * FROM Verkauf.tAuftrag", 208, "Invalid object name 'Verkauf.tAuftrag'."},
      {"SELECT * FROM anderedb.dbo.tArtikel", 208, "Invalid object name 'anderedb.dbo.tArtikel'."},
      {"SELECT sql FROM sqlite_schema", 208, "Invalid object name 'sqlite_schema'."}, // SQLite's
      {"SELECT * FROM pragma_table_info('tArtikel')", 208, "Invalid object name"},
      {"SELECT cNix FROM tArtikel", 207, "Invalid column name 'cNix'."},
      {"SELECT \"cNix\" FROM tArtikel", 207, "Invalid column name 'cNix'."}, // a name, no string
      {"SELEC 1", 102, "Incorrect syntax near 'SELEC'."},
      {"SELECT * FROM tArtikel LIMIT 3", 102, "Incorrect syntax near 'LIMIT'."}, // SQLite only
      {"SELECT * FROM", 102, "Incorrect syntax near 'FROM'."},
      {"SELECT 'abc", 105, "Unclosed quotation mark after the character string 'abc'."},
      {"SELECT 1 /* offen", 113, "Missing end comment mark '*/'."},
      {"SELECT @x", 137, "Must declare the scalar variable \"@x\"."},
      {"DECLARE @x INT", 40517, "'DECLARE' is not supported"},
      {"SELECT FORMAT(GETDATE(), 'dd.MM.yyyy')", 40517, "'FORMAT' is not supported"},
      {"SELECT IFNULL(cFirma, N'x') FROM tKunde", 195,
       "'IFNULL' is not a recognized built-in function name."}, // SQLite's, not T-SQL's
      {"SELECT MAX(1, 2)", 174, "The max function requires 1 argument(s)."},
      {"SELECT cName, COUNT(*) FROM tKunde", 8120, "Column 'cName' is invalid in the select list"},
      {"SELECT cName, cOrt, COUNT(*) FROM tKunde GROUP BY cName", 8120, "Column 'cOrt' is invalid"},
      {"SELECT CAST('abc' AS INT)", 245, "converting the nvarchar value 'abc' to data type int"},
      {"SELECT CAST('31.02.2024' AS DATE)", 241, "Conversion failed when converting date"},
      {"INSERT INTO tArtikel (kArtikel, cArtNr, cName, fVKNetto, fMwSt, dErstellt) VALUES (1, "
       "N'X', N'Y', 1, 19, GETDATE())",
       2627,
       "Violation of PRIMARY KEY constraint 'PK_tArtikel'. Cannot insert duplicate key in "
       "object 'dbo.tArtikel'."},
      {"INSERT INTO tBestellPos (kBestellung, nPosition, cName, nAnzahl, fVKNetto) VALUES "
       "(99999, 1, N'x', 1, 1)",
       547, "The INSERT statement conflicted with the FOREIGN KEY constraint."},
      {"DELETE FROM tKunde WHERE kKunde = 1", 547,
       "The DELETE statement conflicted with the REFERENCE constraint."},
      {"UPDATE tKunde SET cName = NULL WHERE kKunde = 1", 515,
       "Cannot insert the value NULL into column 'cName', table 'eazybusiness.dbo.tKunde'; "
       "column does not allow nulls. UPDATE fails."},
      {"UPDATE tArtikel SET nLagerbestand = 'viel' WHERE kArtikel = 1", 245,
       "Conversion failed when converting the nvarchar value 'viel' to data type int."},
      {"UPDATE tArtikel SET dErstellt = N'morgen' WHERE kArtikel = 1", 241,
       "Conversion failed when converting date and/or time from character string."},
      {"UPDATE tKunde SET cPLZ = N'12345678901' WHERE kKunde = 1", 8152,
       "String or binary data would be truncated."},
      {"UPDATE tArtikel SET fMwSt = 1234.5 WHERE kArtikel = 1", 8115, "Arithmetic overflow"},
      {"SELECT * INTO tKunde FROM tArtikel", 2714,
       "There is already an object named 'tKunde' in the database."},
      {"SELECT 1 AS a INTO tLeer", 0, ""}, // no error: for the table below
      {"DROP TABLE tNix", 3701, "Cannot drop the table 'tNix'"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.sql));
    // The success case must report exactly one row written into tLeer.
    if (c.number == 0) {
      EXPECT_EQ(show(run(c.sql)), "[1 rows affected]");
      continue;
    }
    const ServerError e = error(c.sql);
    EXPECT_EQ(e.number, c.number);
    EXPECT_THAT(e.message, HasSubstr(std::string(c.message)));
    // Severity 11 or higher marks an error rather than an informational message.
    EXPECT_GE(e.severity, 11); // an error, not a message
  }
}

TEST_F(SampleDatabase, AnErrorEndsTheBatchAndNamesItsLine) {
  // Three statements on three lines of one batch.
  const BatchOutcome out = run("UPDATE tArtikel SET nLagerbestand = 1 WHERE kArtikel = 1\n"
                               "SELECT * FROM tNix\n"
                               "UPDATE tArtikel SET nLagerbestand = 2 WHERE kArtikel = 1");
  // The error ends the batch: the third UPDATE produces no item.
  ASSERT_EQ(show(out), "[1 rows affected][error 208: Invalid object name 'tNix'.]");
  // The error's line is counted within the batch, so the second statement's line is 2.
  EXPECT_EQ(std::get<ServerError>(out.items[1]).line, 2);
  // The first UPDATE stays applied and the third never ran, so the stock is 1.
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"), "1");
}

TEST_F(SampleDatabase, DivisionByZeroComesAfterTheMetadata) {
  // The divisor is kArtikel - 3. Article 1 gives 10 / -2 = -5, article 2 gives 10 / -1 = -10, and
  // article 3 divides by zero.
  const BatchOutcome out = run("SELECT kArtikel, 10 / (kArtikel - 3) AS q FROM tArtikel "
                               "WHERE kArtikel < 6 ORDER BY kArtikel");
  // Two items: the cut result set, then the error.
  ASSERT_EQ(out.items.size(), 2u) << show(out);
  const auto& rs = std::get<ResultSet>(out.items[0]);
  EXPECT_TRUE(rs.error_after_metadata);
  EXPECT_THAT(names(rs), ElementsAre("kArtikel", "q"));
  EXPECT_THAT(column(rs, 1), ElementsAre("-5", "-10")); // the rows before the error
  const auto& e = std::get<ServerError>(out.items[1]);
  EXPECT_EQ(e.number, 8134);
  EXPECT_EQ(e.severity, 16);
  EXPECT_EQ(e.message, "Divide by zero error encountered.");

  // Without any row before the error, the result set still comes first, with its metadata and no
  // rows.
  EXPECT_EQ(show(run("SELECT 1/0")), "[result set, 0 rows, cut][error 8134: Divide by zero error "
                                     "encountered.]");
  // Modulo by zero raises the same error as division.
  EXPECT_EQ(show(run("SELECT 5 % 0")), "[result set, 0 rows, cut][error 8134: Divide by zero error "
                                       "encountered.]");
  EXPECT_EQ(scalar("SELECT 10 / NULLIF(0, 0)"), "NULL"); // NULL is no zero
}

} // namespace
} // namespace sample_sql
