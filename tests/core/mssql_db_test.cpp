// Reads and writes against the sample ERP database (SQLite behind the sample SQL Server): what a
// reading statement changes is gone afterwards, what a statement changes stays and is counted.
#include "common/json_writer.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_statement.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/sqlserver/sqlite_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

namespace {

using namespace std::chrono_literals;

// Each test gets its own server over a fresh SQLite copy of the sample database, reached with
// fixed credentials. scalar reads one value through run_query, while execute opens a session and
// runs execute_statement, whose per-statement row counts sum_of adds up. An update sent through
// run_query must leave the stored value as it was. The same kind of update sent through execute
// must stay, be seen by a later read on another session, and report how many rows it touched.
uint64_t sum_of(const std::vector<uint64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

// A fresh copy of the sample database behind its own server for each test.
class MssqlDbTest : public testing::Test {
protected:
  // A failed ASSERT here ends SetUp, and googletest then skips the test body.
  void SetUp() override {
    auto backend = sample_sql::make_sqlite_backend({});
    ASSERT_TRUE(backend) << backend.error();
    sample_sql::ServerOptions options;
    options.users = {{"zelvo", "geheim", "eazybusiness"}};
    options.backend = std::move(*backend);
    auto server = sample_sql::SampleServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    m_server = std::move(*server);
    m_settings.host = "127.0.0.1";
    m_settings.port = m_server->port();
    m_settings.database = "eazybusiness";
    m_settings.username = "zelvo";
    m_settings.password = "geheim";
  }

  // The one value of a one-row query, as JSON text.
  std::string scalar(const std::string& sql) const {
    // A 10 s limit and a cap of one row, in QueryRequest's order of settings, sql, timeout, rows.
    const auto r = run_query(QueryRequest{m_settings, sql, 10, 1});
    if (!r || r->rows.empty()) {
      // Neither text is a JSON value, so a failed or empty read never equals an expected number.
      return r ? "(keine Zeile)" : "FEHLER: " + r.error();
    }
    return json_writer::compact(r->rows[0][0]);
  }

  tl::expected<std::vector<uint64_t>, DbError> execute(const std::string& sql) const {
    auto session = connect(m_settings);
    if (!session) {
      return tl::unexpected(DbError{DbFailure::failed, session.error()});
    }
    // Each call opens a session of its own and gives the statement 30 s from now.
    return execute_statement(*session, sql, std::chrono::steady_clock::now() + 30s);
  }

  std::unique_ptr<sample_sql::SampleServer> m_server;
  MssqlConfig m_settings;
};

TEST_F(MssqlDbTest, WhatAReadingStatementChangesIsRolledBack) {
  const std::string before = scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1");
  const auto r = run_query(QueryRequest{
      m_settings, "UPDATE tArtikel SET nLagerbestand = 4711 WHERE kArtikel = 1", 10, 200});
  ASSERT_TRUE(r) << r.error();
  // The update yields no result set, so no row is counted.
  EXPECT_EQ(r->row_count, 0u);
  // Without this guard, a baseline that already read 4711 or failed would let the last check pass
  // without showing a rollback.
  EXPECT_THAT(before, testing::Not(testing::AnyOf("4711", testing::StartsWith("FEHLER"))));
  EXPECT_EQ(scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"), before);
}

TEST_F(MssqlDbTest, WritesStayAndTheirCountsAddUp) {
  const auto three =
      execute("UPDATE tArtikel SET nMindestbestand = 77 WHERE kArtikel IN (1, 2, 3)");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(sum_of(*three), 3u);
  // A new session counts the three changed rows, so the update was kept.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tArtikel WHERE nMindestbestand = 77"), "3");

  const auto none = execute("UPDATE tArtikel SET nMindestbestand = 78 WHERE kArtikel = -1");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(sum_of(*none), 0u);

  const auto refused =
      execute("INSERT INTO tBestellPos (kBestellPos, kBestellung, kArtikel, "
              "nPosition, cName, nAnzahl, fVKNetto) VALUES (1, 1, 1, 1, 'x', 1, 1)");
  // This insert fails on the sample database, and the failure is worded as a server error token.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, testing::StartsWith("SQL-Fehler: Token error: '"));
}

} // namespace
