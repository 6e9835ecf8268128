// Reads and writes against the sample ERP database (SQLite behind the sample SQL Server): what a
// reading statement changes is gone afterwards, what a statement changes stays and is counted.
#include "mcp/mssql.hpp"
#include "tests/support/sample_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

namespace {

using namespace std::chrono_literals;

// Adds up the affected-row counts that execute_statement returns, so the tests need not depend on
// how the counts are split.
uint64_t sum_of(const std::vector<uint64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

class MssqlDbTest : public testing::Test {
protected:
  // Opens a fresh session for every statement and gives it a 30-second deadline from now. A failed
  // connect becomes a DbError of kind failed that carries connect's message.
  tl::expected<std::vector<uint64_t>, DbError> execute(const std::string& sql) {
    auto session = connect(m_db.settings());
    if (!session) {
      return tl::unexpected(DbError{DbFailure::failed, session.error()});
    }
    return execute_statement(*session, sql, std::chrono::steady_clock::now() + 30s);
  }

  SampleDatabase m_db;
};

// run_query takes an UPDATE and succeeds with no rows, yet the stored value afterwards equals the
// value read before. The check on `before` ensures the value was not already 4711 and that reading
// it did not fail, since a failed read starts with "FEHLER".
TEST_F(MssqlDbTest, WhatAReadingStatementChangesIsRolledBack) {
  const std::string before = m_db.scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1");
  const auto r = run_query(QueryRequest{
      m_db.settings(), "UPDATE tArtikel SET nLagerbestand = 4711 WHERE kArtikel = 1", 10, 200});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->row_count, 0u);
  EXPECT_THAT(before, testing::Not(testing::AnyOf("4711", testing::StartsWith("FEHLER"))));
  EXPECT_EQ(m_db.scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 1"), before);
}

// Unlike run_query, execute keeps its changes. Three matched rows count 3 and are still there on a
// separate read, and a statement matching no row counts 0 rather than failing.
TEST_F(MssqlDbTest, WritesStayAndTheirCountsAddUp) {
  const auto three =
      execute("UPDATE tArtikel SET nMindestbestand = 77 WHERE kArtikel IN (1, 2, 3)");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(sum_of(*three), 3u);
  EXPECT_EQ(m_db.scalar("SELECT COUNT(*) FROM tArtikel WHERE nMindestbestand = 77"), "3");

  const auto none = execute("UPDATE tArtikel SET nMindestbestand = 78 WHERE kArtikel = -1");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(sum_of(*none), 0u);

  const auto refused = execute("INSERT INTO tBestellPos (kBestellPos, kBestellung, kArtikel, "
                               "nPosition, cName, nAnzahl, fVKNetto) VALUES (1, 1, 1, 1, 'x', 1, 1)");
  ASSERT_FALSE(refused);
  // The INSERT is refused, and the database's own error text follows the "SQL-Fehler: " prefix.
  EXPECT_THAT(refused.error().message, testing::StartsWith("SQL-Fehler: Token error: '"));
}

} // namespace
