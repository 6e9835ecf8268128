// The tools against the sample SQL Server: real FreeTDS, TLS, the sample ERP database.
#include "core/audit_log.hpp"
#include "mcp/self_test.hpp"
#include "mcp/tools.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Each test builds a fresh fixture: a temporary home, a sample database, a write-enabled config
// with one connection named "Standard", and the Mandant list derived from that config. The members
// depend on each other in declaration order: make_config reads m_db, build_mandanten reads
// m_config, and m_mandant refers into m_mandanten, so reordering these fields breaks the fixture.
class ToolsOnSampleDatabase : public testing::Test {
protected:
  TempHome m_home;
  SampleDatabase m_db;
  Config m_config = make_config(true);
  // Nothing may grow or replace this vector after construction, since m_mandant keeps a reference
  // to its first element.
  std::vector<Mandant> m_mandanten = build_mandanten(m_config);
  const Mandant& m_mandant = m_mandanten.front();

  // The only switch between configs is allow_writes. The audit log is always on, so tests can read
  // what each tool call recorded.
  Config make_config(bool writes) {
    Config c;
    c.connections = {Connection{"Standard", m_db.settings()}};
    c.source = "eigene Konfiguration";
    c.allow_writes = writes;
    c.audit_log = true;
    return c;
  }
  // Tool answers may carry a hint after a blank line. With the hint cut off, the rest parses as
  // JSON. When no hint is present, find gives npos and substr keeps the whole text. An error
  // answer is recorded as a failure but still parsed.
  json rows_of(const ToolAnswer& a) {
    EXPECT_FALSE(a.is_error) << a.text;
    return json::parse(a.text.substr(0, a.text.find("\n\nHinweis:")));
  }
  // A fingerprint of both tables the refusal tests try to change, e.g. counts 20 and 8 give
  // "20/8". Comparing it before and after shows that no row was added or removed.
  std::string table_state() {
    return m_db.scalar("SELECT COUNT(*) FROM tArtikel") + "/" +
           m_db.scalar("SELECT COUNT(*) FROM tKunde");
  }
};

} // namespace

// The list tool returns rows of schema, table and row count, so the table name sits at index 1 of
// each row.
TEST_F(ToolsOnSampleDatabase, ListAndDescribeTables) {
  const json all = rows_of(jtl_list_tables(m_mandant, json::object()));
  EXPECT_EQ(all["columns"], json({"schema_name", "table_name", "row_count"}));
  std::vector<std::string> names;
  for (const auto& row : all["rows"]) {
    names.push_back(row[1]);
  }
  EXPECT_THAT(names, testing::IsSupersetOf(
                         {"tArtikel", "tBestellPos", "tBestellung", "tKunde", "tLieferschein"}));
  // The filter keeps its surrounding spaces, yet two tables still match, so the padding does not
  // stop the match.
  const json filtered = rows_of(jtl_list_tables(m_mandant, json{{"filter", " bestell "}}));
  EXPECT_EQ(filtered["row_count"], 2);
  const json none = rows_of(jtl_list_tables(m_mandant, json{{"filter", "O'Neil"}}));
  EXPECT_EQ(none["row_count"], 0); // the apostrophe stayed inside the literal

  // Padding around the table name is also accepted here, and the first column row is the key
  // column.
  const json columns = rows_of(jtl_describe_table(m_mandant, json{{"table", "  tArtikel "}}));
  EXPECT_EQ(columns["columns"][0], "COLUMN_NAME");
  EXPECT_EQ(columns["rows"][0][0], "kArtikel");
  EXPECT_EQ(columns["rows"][0][6], 1); // the primary key
  const ToolAnswer missing = jtl_describe_table(m_mandant, json{{"table", "tGibtEsNicht"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Keine Tabelle namens 'tGibtEsNicht' gefunden. Mit jtl_list_tables "
                          "lässt sich der genaue Name nachschlagen.");
  EXPECT_FALSE(std::filesystem::exists(audit_path())); // neither tool writes the audit log
}

// A result whose row count equals max_rows is not marked truncated; one row fewer cuts it and
// appends the hint that rows_of strips.
TEST_F(ToolsOnSampleDatabase, QueryCapsRowsAndAudits) {
  const std::string sql = "SELECT TOP 3 kArtikel FROM tArtikel ORDER BY kArtikel";
  const json exact = rows_of(jtl_query(m_config, m_mandant, json{{"sql", sql}, {"max_rows", 3}}));
  EXPECT_EQ(exact["rows"], json::parse("[[1],[2],[3]]"));
  EXPECT_FALSE(exact["truncated"].get<bool>());
  const ToolAnswer cut = jtl_query(m_config, m_mandant, json{{"sql", sql}, {"max_rows", 2}});
  EXPECT_THAT(cut.text, HasSubstr("\n\nHinweis: Das Ergebnis wurde gekürzt."));
  EXPECT_EQ(rows_of(cut)["row_count"], 2);
  const json empty = rows_of(jtl_query(
      m_config, m_mandant, json{{"sql", "SELECT kArtikel FROM tArtikel WHERE kArtikel < 0"}}));
  // With no rows the columns list comes back empty too, even though the statement names kArtikel.
  EXPECT_EQ(empty["columns"], json::array());
  EXPECT_EQ(empty["rows"], json::array());

  const ToolAnswer wrong = jtl_query(m_config, m_mandant, json{{"sql", "SELECT * FROM tArtikl"}});
  EXPECT_TRUE(wrong.is_error);
  EXPECT_THAT(wrong.text, StartsWith("Abfrage fehlgeschlagen: SQL-Fehler: Token error: "));

  // The audit line names the connection, the tool and the number of rows answered, and failures
  // are logged with their error text.
  const std::string log = read_file(audit_path());
  EXPECT_THAT(log, testing::ContainsRegex("\tStandard\tjtl_query\t3 Zeilen in [0-9]+ ms\t"));
  EXPECT_THAT(log, HasSubstr("\tjtl_query\tFehler: SQL-Fehler: Token error: "));
}

// Each of these slipped past a guard that blanked comments before literals or read only the first
// word; the tables must be unchanged afterwards, whatever the answer.
TEST_F(ToolsOnSampleDatabase, ReadingToolLeavesTheDatabaseUnchanged) {
  // Writes are off here, so jtl_query must refuse or roll back anything that changes data.
  const Config reads_only = make_config(false);
  const std::string before = table_state();
  struct Case {
    const char* sql;
    const char* answer_starts;
  };
  const Case cases[] = {
      {"SELECT 1 DELETE FROM tKunde", "Dieses Statement verändert Daten."},
      {"SELECT '--', 1 DROP TABLE tArtikel --'", "Abgewiesen: Blocked: DROP not allowed"},
      {"SELECT '/*', 1; DROP TABLE tArtikel /*' */", "Abgewiesen: Blocked: DROP not allowed"},
      {"EXEC('DROP TABLE tArtikel')", "Abgewiesen: Blocked: EXEC() not allowed"},
      {"--x\nDELETE FROM tKunde WHERE kKunde = 1", "Dieses Statement verändert Daten."},
      {"MERGE tKunde AS t USING (SELECT 1 AS k) AS s ON t.kKunde = s.k WHEN MATCHED THEN DELETE",
       "Dieses Statement verändert Daten."},
      {"WITH c AS (SELECT 1 AS k) DELETE FROM tArtikel", "Dieses Statement verändert Daten."},
      {"SELECT 1 AS x UPDATE tKunde SET cName = 'x' WHERE kKunde = 1",
       "Dieses Statement verändert Daten."},
  };
  // Each refusal is an error answer. Its start tells whether the statement was blocked outright or
  // judged as changing data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ToolAnswer a = jtl_query(reads_only, m_mandant, json{{"sql", c.sql}});
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, StartsWith(c.answer_starts));
  }
  // Runs, but inside a transaction that is rolled back: the copy is gone afterwards.
  const ToolAnswer into =
      jtl_query(reads_only, m_mandant, json{{"sql", "SELECT * INTO tKopie FROM tArtikel"}});
  EXPECT_FALSE(into.is_error) << into.text;
  // Reading tKopie directly yields an error text because the table no longer exists after the
  // rollback.
  EXPECT_THAT(m_db.scalar("SELECT COUNT(*) FROM tKopie"), StartsWith("FEHLER: SQL-Fehler: "));
  EXPECT_EQ(table_state(), before);
  // The blocked-statement check applies to jtl_write as well, even with writes allowed. Its answer
  // adds a second line telling the model to rephrase.
  const ToolAnswer dynamic =
      jtl_write(m_config, m_mandant, json{{"sql", "EXEC('DR' + 'OP TABLE tArtikel')"}});
  EXPECT_EQ(dynamic.text, "Abgewiesen: Blocked: EXEC() not allowed\nDiese Anweisung ist auf der "
                          "Brücke generell gesperrt. Formuliere die Aufgabe ohne sie.");
  EXPECT_EQ(table_state(), before);
}

// A number glued to a keyword hides it from a pattern but not from the server's lexer; and some
// work survives the rolled-back transaction of a read. None of these may reach the server at all.
TEST_F(ToolsOnSampleDatabase, RefusedReadsNeverReachTheServer) {
  // Besides the table counts, the number of server sessions is compared, which shows that refusals
  // happen before any connection is made.
  const Config reads_only = make_config(false);
  const std::string before = table_state();
  const size_t sessions = m_db.server().sessions().size();
  struct Case {
    const char* sql;
    const char* answer_starts;
  };
  const Case cases[] = {
      {"SELECT 1COMMIT SELECT 1DROP TABLE tArtikel", "Abgewiesen: Blocked: DROP not allowed"},
      {"SELECT 1COMMIT DELETE FROM tKunde WHERE kKunde = 1", "Dieses Statement verändert Daten."},
      {"SELECT 0x1FTRUNCATE TABLE tKunde", "Abgewiesen: Blocked: TRUNCATE not allowed"},
      {"SELECT $1DELETE FROM tKunde WHERE kKunde = 2", "Dieses Statement verändert Daten."},
      {"SELECT 1.5E3UPDATE tKunde SET cName = 'x' WHERE kKunde = 3",
       "Dieses Statement verändert Daten."},
      {"SELECT 1 DBCC FREEPROCCACHE", "Dieses Statement verändert Daten."},
      {"SELECT 1 CHECKPOINT", "Dieses Statement verändert Daten."},
      {"SELECT 1 KILL 53", "Dieses Statement verändert Daten."},
      {"SELECT NEXT  VALUE\nFOR dbo.seqRechnungsnummer", "Dieses Statement verändert Daten."},
      {"SELECT 1 RAISERROR(N'x', 10, 1) WITH LOG", "Dieses Statement verändert Daten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ToolAnswer a = jtl_query(reads_only, m_mandant, json{{"sql", c.sql}});
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, StartsWith(c.answer_starts));
  }
  EXPECT_EQ(m_db.server().sessions().size(), sessions); // not even a connection was opened
  EXPECT_EQ(table_state(), before);
  const std::string log = read_file(audit_path());
  // Refusals are audited with their reason and the statement. Statements judged as changing data
  // are logged as "schreibend" rather than with the blocking rule.
  EXPECT_THAT(log, HasSubstr("\tjtl_query\tabgewiesen: Blocked: DROP not allowed\tSELECT 1COMMIT"));
  EXPECT_THAT(log, HasSubstr("\tjtl_query\tabgewiesen: schreibend\tSELECT 1 DBCC FREEPROCCACHE"));
}

// Server messages repeat what the statement named: an object name with line feeds and TABs
// must not forge entries in the audit log.
TEST_F(ToolsOnSampleDatabase, AServerMessageCannotForgeAuditEntries) {
  // This text has the shape of one audit entry: a timestamp followed by tab-separated fields. It
  // is wrapped in a bracketed identifier so the server repeats it in its error message.
  const std::string forged = "2024-01-01 00:00:00\tStandard\tjtl_query\t1 Zeilen in 1 ms\tSELECT 1";
  const ToolAnswer a =
      jtl_query(m_config, m_mandant, json{{"sql", "SELECT * FROM [t\n" + forged + "\n]"}});
  EXPECT_TRUE(a.is_error);
  EXPECT_THAT(a.text, HasSubstr("\n" + forged + "\n")); // the server did echo it
  const std::string log = read_file(audit_path());
  // One line feed means exactly one entry: the failed query itself, with the echoed text kept from
  // starting lines of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("\tjtl_query\tFehler: SQL-Fehler: Token error: "));
}

TEST_F(ToolsOnSampleDatabase, WriteReportsRowsAffected) {
  // The answer is a JSON object naming the database, the Mandant, the affected row count and a
  // status.
  const ToolAnswer three = jtl_write(
      m_config, m_mandant,
      json{{"sql", "UPDATE tArtikel SET nLagerbestand = 42 WHERE kArtikel IN (1, 2, 3)"}});
  EXPECT_EQ(
      three.text,
      R"({"datenbank":"eazybusiness","mandant":"Standard","rows_affected":3,"status":"ausgeführt"})");
  // Three rows at 42 each sum to 126, which confirms that the update touched exactly the reported
  // rows.
  EXPECT_EQ(m_db.scalar("SELECT SUM(nLagerbestand) FROM tArtikel WHERE kArtikel IN (1, 2, 3)"),
            "126");
  // A write that matches no rows is not an error; it reports zero and is still audited.
  const ToolAnswer none =
      jtl_write(m_config, m_mandant,
                json{{"sql", "UPDATE tArtikel SET nLagerbestand = 1 WHERE kArtikel < 0"}});
  EXPECT_THAT(none.text, HasSubstr("\"rows_affected\":0"));
  // kArtikel 1 already exists, so the insert fails. The failure comes back as an error answer with
  // the server's message after the prefix.
  const ToolAnswer clash = jtl_write(
      m_config, m_mandant,
      json{{"sql", "INSERT INTO tArtikel (kArtikel, cArtNr, cName) VALUES (1, 'X', 'Doppelt')"}});
  EXPECT_TRUE(clash.is_error);
  EXPECT_THAT(clash.text, StartsWith("Änderung fehlgeschlagen: SQL-Fehler: Token error: '"));
  const std::string log = read_file(audit_path());
  EXPECT_THAT(log, HasSubstr("\tjtl_write\t3 Zeilen geändert\tUPDATE tArtikel"));
  EXPECT_THAT(log, HasSubstr("\tjtl_write\t0 Zeilen geändert\t"));
}

// Three connections cover the three outcomes of the test: one lacks a user name and is skipped,
// one reaches the sample server, and one points at port 9 with an instance name and fails to
// connect.
TEST(SelfTest, ReportsEachConnectionAndTheVerdict) {
  TempHome home;
  SampleDatabase db;
  Config c;
  c.source = "eigene Konfiguration";
  c.audit_log = false;
  MssqlConfig no_user = db.settings();
  no_user.username.clear();
  MssqlConfig closed = db.settings();
  closed.port = 9;
  closed.instance = "SQLEXPRESS";
  c.connections = {Connection{"Ohne Benutzer", no_user}, Connection{"Haupt", db.settings()},
                   Connection{"Weg", closed}};
  std::ostringstream out;
  // The exit code is 2 whenever a reachable set of credentials fails to connect. The verdict
  // counts the skipped and the failed connection together: 3 connections minus 1 connected gives 2
  // unreachable.
  EXPECT_EQ(run_self_test(c, out), 2);
  const std::string report = out.str();
  EXPECT_THAT(report, StartsWith("Zelvo AI Bridge 0.3.1 — Selbsttest\n\nAllgemein\n"
                                 "  Quelle der Zugangsdaten : eigene Konfiguration\n"));
  EXPECT_THAT(report, HasSubstr("  Zugriffsprotokoll       : abgeschaltet\n"
                                "  Cloud-Zugang            : aus\n\nMandant „Ohne Benutzer\"\n"));
  EXPECT_THAT(report, HasSubstr("  Verbindungstest         : übersprungen (Zugangsdaten "
                                "unvollständig)\n\nMandant „Haupt\"\n"));
  EXPECT_THAT(report, testing::ContainsRegex("  Verbindungstest         : Verbunden mit [^\n]+ "
                                             "\\(Datenbank: eazybusiness\\)\n\n"));
  EXPECT_THAT(report, HasSubstr("  SQL Server              : 127.0.0.1:9 (Instanz SQLEXPRESS)\n"));
  EXPECT_THAT(report, HasSubstr("  Verbindungstest         : fehlgeschlagen — Verbindung zu "
                                "127.0.0.1:9 fehlgeschlagen: "));
  EXPECT_THAT(report, testing::EndsWith("\n\nErgebnis: 2 von 3 Mandanten sind nicht erreichbar — "
                                        "die übrigen arbeiten normal.\n"));
  // With only the working connection the code is 0. With only the failing one it is 2 with a
  // different verdict. With only incomplete credentials it is 1, and no connection test is
  // attempted.
  c.connections = {Connection{"Haupt", db.settings()}};
  std::ostringstream ok;
  EXPECT_EQ(run_self_test(c, ok), 0);
  EXPECT_THAT(ok.str(), testing::EndsWith(")\n\nErgebnis: Die Brücke ist einsatzbereit.\n"));
  c.connections = {Connection{"Weg", closed}};
  std::ostringstream down;
  EXPECT_EQ(run_self_test(c, down), 2);
  EXPECT_THAT(down.str(), testing::EndsWith("Ergebnis: Keine der Datenbanken ist erreichbar.\n"));
  c.connections = {Connection{"Ohne Benutzer", no_user}};
  std::ostringstream none;
  EXPECT_EQ(run_self_test(c, none), 1);
  EXPECT_THAT(none.str(),
              testing::EndsWith("  Cloud-Zugang            : aus\n\nErgebnis: Es fehlen "
                                "Zugangsdaten (Server und Benutzer sind Pflicht).\n"));
}
