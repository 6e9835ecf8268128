/*
 * Drives cloud_worker end to end against a scripted cloud service and a sample database. Each test
 * checks what every claimed job delivers, what the audit log records and what reaches stderr. The
 * Relay fixture owns a temporary home, a database with one generated 5000-row rule, and the
 * service. run() builds a RelayEnvironment whose wait callback records each requested pause and
 * keeps the worker looping only while the service still has scripted claims, so every run ends
 * once the script is spent. Results are read back from the service in delivery order, and
 * audit_outcomes() reduces each audit line to three of its fields.
 */
#include "core/audit_log.hpp"
#include "relay/worker.hpp"
#include "tests/relay/fake_cloud_service.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Builds an exact-match rule answered in one step by `rows` generated rows with no delay between
// them; the remaining step argument is passed through as given.
sample_sql::Rule generated(const std::string& sql, uint64_t rows) {
  return sample_sql::Rule{sample_sql::Match::exact,
                          sql,
                          {sample_sql::GeneratedStep{rows, 4, std::chrono::milliseconds{0}}}};
}

class Relay : public testing::Test {
protected:
  TempHome m_home;
  // The fixture's only rule answers the exact text of the `big` job with 5000 rows, which the
  // worker is expected to cut down before delivery.
  SampleDatabase m_db{{generated("SELECT * FROM fuenftausend", 5000)}};
  FakeCloudService m_service;
  // Every pause the worker asks for, in call order, appended by the wait callback in run().
  std::vector<std::chrono::seconds> m_waits;

  Config config(bool allow_writes) {
    Config c;
    c.connections = {Connection{"Müller & Söhne GmbH", m_db.settings()}};
    // A trailing double slash is appended to the service URL; the deliveries asserted below show
    // the worker still reaches the service with it.
    c.api_base_url = m_service.base_url() + "//";
    c.source = "eigene Konfiguration";
    c.allow_writes = allow_writes;
    // Audit logging is switched on so audit_outcomes() has a file to read.
    c.audit_log = true;
    return c;
  }

  // Runs the relay until the service has no scripted answers left.
  std::string run(bool allow_writes, std::chrono::seconds http_limit = std::chrono::seconds{20}) {
    // The key given here is expected in every claim and delivery, but must never appear in the
    // captured log.
    RelayEnvironment env{make_curl_http_client(http_limit), "schluessel-123",
                         [this](std::chrono::seconds s) {
                           // Returning whether claims remain is what ends cloud_worker: once the
                           // last scripted claim has been served the callback answers false and
                           // the worker returns.
                           m_waits.push_back(s);
                           return m_service.claims_left();
                         }};
    // Stderr is captured around the whole worker run so tests can check its log lines afterwards.
    testing::internal::CaptureStderr();
    const Config c = config(allow_writes);
    // Only the first connection is relayed; the call blocks until the wait callback returns false.
    cloud_worker(c, c.connections.front(), std::move(env));
    return testing::internal::GetCapturedStderr();
  }

  // An empty read_only leaves the key out of the job entirely, which the write-off test expects to
  // be treated as a modifying job.
  json job(const std::string& id, const std::string& sql, std::optional<bool> read_only) {
    json j{{"jobId", id}, {"sql", sql}, {"database", "andere_db"}};
    if (read_only) {
      j["readOnly"] = *read_only;
    }
    return j;
  }

  // Splits each audit line on tabs, skips field 0 and joins fields 1 to 3 with '|'; at() throws if
  // a line has fewer than four fields, which fails the test.
  std::vector<std::string> audit_outcomes() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(audit_path()));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream s(line);
      for (std::string field; std::getline(s, field, '\t');) {
        f.push_back(field);
      }
      out.push_back(f.at(1) + "|" + f.at(2) + "|" + f.at(3));
    }
    return out;
  }
};

} // namespace

// One job of each kind runs with writes allowed: a read, an update, a blocked DROP, a 5000-row
// read that must be cut to 1000 rows, and a read of a table that does not exist.
TEST_F(Relay, RunsAndDeliversEveryKindOfJob) {
  const std::string before = m_db.scalar("SELECT COUNT(*) FROM tKunde");
  m_service.add_job(job("q", "SELECT TOP 2 kArtikel FROM tArtikel ORDER BY kArtikel", true));
  m_service.add_job(job("w", "UPDATE tArtikel SET nLagerbestand = 7 WHERE kArtikel <= 3", false));
  m_service.add_job(job("g", "DROP TABLE tKunde", false));
  m_service.add_job(job("big", "SELECT * FROM fuenftausend", true));
  m_service.add_job(job("err", "SELECT * FROM tGibtEsNicht", true));
  const std::string log = run(true);

  const auto results = m_service.results();
  ASSERT_EQ(results.size(), 5u);
  // The whole first delivery is compared byte for byte: keys are sorted, the body is itself a JSON
  // string, and error is null on success.
  EXPECT_EQ(results[0].dump(), R"({"apiKey":"schluessel-123","body":"{\"columns\":[\"kArtikel\"],)"
                               R"(\"rows\":[[1],[2]]}","error":null,"jobId":"q"})");
  // A write is reported as one rows_affected column; kArtikel <= 3 touches three rows.
  EXPECT_EQ(results[1]["body"], R"({"columns":["rows_affected"],"rows":[[3]]})");
  EXPECT_EQ(results[2]["error"], "Abgewiesen: Blocked: DROP not allowed");
  EXPECT_TRUE(results[2]["body"].is_null());
  // The body of the 5000-row job holds exactly 1000 rows.
  const json big = json::parse(results[3]["body"].get<std::string>());
  EXPECT_EQ(big["rows"].size(), 1000u);
  EXPECT_THAT(results[4]["error"].get<std::string>(), StartsWith("SQL-Fehler: Token error: "));
  // The DROP was refused before it reached the server, so tKunde keeps its row count.
  EXPECT_EQ(m_db.scalar("SELECT COUNT(*) FROM tKunde"), before);
  EXPECT_EQ(m_db.scalar("SELECT nLagerbestand FROM tArtikel WHERE kArtikel = 2"), "7");

  EXPECT_THAT(
      audit_outcomes(),
      testing::ElementsAre("Müller & Söhne GmbH|cloud|2 Zeilen",
                           "Müller & Söhne GmbH|cloud|3 Zeilen geändert",
                           "Müller & Söhne GmbH|cloud|abgewiesen: Blocked: DROP not allowed",
                           "Müller & Söhne GmbH|cloud|1000 Zeilen",
                           testing::StartsWith("Müller & Söhne GmbH|cloud|Fehler: SQL-Fehler: ")));
  const auto claims = m_service.claim_requests();
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims[0]["apiKey"], "schluessel-123");
  EXPECT_EQ(claims[0]["appVersion"], "0.3.1");
  // The worker id ends in the connection name lower-cased, with each character that is not an
  // ASCII letter or digit replaced by '-': each umlaut gives one '-', the blank-ampersand-blank
  // gives three.
  EXPECT_THAT(claims[0]["workerId"].get<std::string>(), testing::EndsWith("-m-ller---s-hne-gmbh"));
  EXPECT_THAT(log, HasSubstr("[zelvoai-mcp] Cloud-Zugang „Müller & Söhne GmbH\" aktiv — warte auf "
                             "Anfragen aus dem Browser.\n"));
  // The API key must never reach the log.
  EXPECT_THAT(log, testing::Not(HasSubstr("schluessel-123")));
}

// With writes off, only jobs flagged readOnly that contain nothing but a read run; every other job
// is refused, including reads with a write, COMMIT or DBCC hidden after them.
TEST_F(Relay, WithWritesOffOnlyPlainReadsRun) {
  const std::string before = m_db.scalar("SELECT COUNT(*) FROM tKunde");
  m_service.add_job(job("a", "SELECT 1 AS eins", std::nullopt)); // no readOnly: modifying
  m_service.add_job(job("b", "DELETE FROM tKunde WHERE kKunde = 1", true));
  m_service.add_job(job("c", "SELECT 1 DELETE FROM tKunde WHERE kKunde = 2", true));
  m_service.add_job(
      job("d", "WITH k AS (SELECT 1 AS x) DELETE FROM tKunde WHERE kKunde = 3", true));
  m_service.add_job(job("g", "SELECT 1COMMIT DELETE FROM tKunde WHERE kKunde = 4", true));
  m_service.add_job(job("h", "SELECT 1 DBCC FREEPROCCACHE", true)); // outside any transaction
  m_service.add_job(job("e", "DROP TABLE tKunde", false));          // the guard answers first
  m_service.add_job(job("f", "SELECT 1 AS eins", true));
  run(false);
  const auto results = m_service.results();
  ASSERT_EQ(results.size(), 8u);
  // The first six jobs all get the same write-off refusal, whether readOnly is missing or true
  // over a hidden write.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i]["error"], "Schreibzugriff ist in dieser Installation abgeschaltet.") << i;
  }
  // DROP is refused by the guard with its own text, before the write-off check is reached.
  EXPECT_EQ(results[6]["error"], "Abgewiesen: Blocked: DROP not allowed");
  EXPECT_EQ(results[7]["body"], R"({"columns":["eins"],"rows":[[1]]})");
  EXPECT_EQ(m_db.scalar("SELECT COUNT(*) FROM tKunde"), before);
  // Only the first audit outcome is checked: the refusal of job a.
  EXPECT_EQ(audit_outcomes().front(),
            "Müller & Söhne GmbH|cloud|abgewiesen: Schreibzugriff gesperrt");
}

// Scripted claim failures come first: an HTTP 500, a 204, a body that is not JSON, a job without
// sql, and a reply held for 3000 ms. One real job follows, and its delivery is answered with 503.
TEST_F(Relay, FailedClaimsAndDeliveriesAreLoggedAndTheTaskGoesOn) {
  m_service.add_claim({500, R"({"job":{"jobId":"x","sql":"DELETE FROM tKunde"}})"});
  m_service.add_claim({204, ""});
  m_service.add_claim({200, "kein json"});
  m_service.add_claim({200, R"({"job":{"jobId":"x"}})"});
  // The 3 s delay against the 2 s client limit passed to run() produces the timeout text checked
  // below.
  m_service.add_claim({200, R"({"job":null})", std::chrono::milliseconds{3000}});
  m_service.add_job(job("ok", "SELECT 1 AS eins", true));
  m_service.set_result_status(503);
  const std::string log = run(true, std::chrono::seconds{2});
  EXPECT_THAT(log, HasSubstr("Abholung fehlgeschlagen (The requested URL returned error: 500) — "
                             "warte.\n"));
  EXPECT_THAT(log, HasSubstr("missing field `sql`"));
  EXPECT_THAT(log, HasSubstr("timed out"));
  EXPECT_THAT(log, HasSubstr("[zelvoai-mcp] Cloud-Zugang: Ergebnis nicht zustellbar ("));
  // Five failed claims wait 30 s each; the job is delivered (and fails) without a wait.
  EXPECT_EQ(std::count(m_waits.begin(), m_waits.end(), std::chrono::seconds{30}), 5);
  // The service records the single delivery attempt even though it answered 503.
  EXPECT_EQ(m_service.results().size(), 1u);
}

// An empty SQL text, a read followed by a 3 MiB comment, and a 65 MiB claim body are sent; the
// first two are answered and the third fails at claim time.
TEST_F(Relay, OddJobsAreAnsweredAndOversizedAnswersRefused) {
  m_service.add_job(job("leer", "", true));
  // Megabytes of comment behind a read: the guard reads it in one pass and the server gets it
  // whole.
  m_service.add_job(job("lang", "SELECT 7 AS sieben --" + std::string(3u << 20, 'x'), true));
  m_service.add_claim(
      {200, R"({"job":{"jobId":"riesig","sql":")" + std::string(65u << 20, 'a') + R"("}})"});
  const std::string log = run(false);
  const auto results = m_service.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["jobId"], "leer");
  EXPECT_NE(results[0]["body"].is_null(), results[0]["error"].is_null()); // exactly one of them
  EXPECT_EQ(results[1]["body"], R"({"columns":["sieben"],"rows":[[7]]})");
  // The 65 MiB claim is rejected on its size and produces no delivery, which is why only two
  // results exist.
  EXPECT_THAT(log, HasSubstr("Abholung fehlgeschlagen (Antwort größer als"));
}

// A delivery stays within what one answer of the program may take, like a tool's answer line;
// the body has no field to say that rows were left out.
TEST_F(Relay, ALargeResultIsCutToFitItsDelivery) {
  // k_long_texts_sql is answered by long_texts_rule() with rows of long text, more than one
  // delivery can hold.
  const std::string sql = k_long_texts_sql;
  ASSERT_TRUE(m_db.server().add_rule(long_texts_rule()));
  m_service.add_job(job("gross", sql, true));
  m_service.add_job(job("danach", "SELECT 1 AS eins", true));
  run(false);

  const auto results = m_service.results();
  ASSERT_EQ(results.size(), 2u);
  // The stored delivery must stay under 8 MiB.
  EXPECT_LT(m_service.result_sizes()[0], size_t{8} << 20);
  const json body = json::parse(results[0]["body"].get<std::string>());
  EXPECT_EQ(body.size(), 2u); // columns and rows only
  // Between 100 and 1000 rows survive, and the last kept row is whole, with its index and the full
  // long text: rows are dropped from the end rather than shortened.
  const size_t kept = body["rows"].size();
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 1000u);
  EXPECT_EQ(body["rows"][kept - 1], json({kept - 1, long_text()}));
  EXPECT_EQ(results[1]["body"], R"({"columns":["eins"],"rows":[[1]]})");
  // The audit line counts the rows actually delivered, not the rows the server sent.
  EXPECT_EQ(audit_outcomes().front(),
            "Müller & Söhne GmbH|cloud|" + std::to_string(kept) + " Zeilen");
}

// Nothing is expected to answer at this address, so each claim fails and the worker asks for a 30
// s wait; the callback stops it at the second wait.
TEST(RelayService, UnreachableServiceWaitsThirtySeconds) {
  TempHome home;
  Config c;
  c.connections = {Connection{"Standard", MssqlConfig{}}};
  c.api_base_url = "http://127.0.0.1:9/api";
  int attempts = 0;
  RelayEnvironment env{make_curl_http_client(std::chrono::seconds{2}), "",
                       [&](std::chrono::seconds s) {
                         EXPECT_EQ(s, std::chrono::seconds{30});
                         return ++attempts < 2;
                       }};
  testing::internal::CaptureStderr();
  cloud_worker(c, c.connections.front(), std::move(env));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(log, HasSubstr("Cloud-Zugang „Standard\": Abholung fehlgeschlagen ("));
}
