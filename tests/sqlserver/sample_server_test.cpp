// The sample SQL Server driven by the real FreeTDS db-lib client over TCP and TLS.
#include "tests/sqlserver/dblib_probe.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sybdb.h>

#include <csignal>
#include <cstring>
#include <sybfront.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace sample_sql;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;

// Encodes the low `bytes` bytes of v, least significant first, so le(1, 4) is 01 00 00 00 and
// le(0xFFFE, 2) is FE FF; `bytes` must stay at most 8, because a shift of 64 or more is undefined.
std::string le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, and a pair that is
// not hex makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Builds a result column; precision and scale only matter for the decimal, numeric and
// fractional-second types, and length 0 leaves the length to the server.
Column col(std::string name, SqlType type, uint32_t length = 0, uint8_t precision = 18,
           uint8_t scale = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.length = length;
  c.precision = precision;
  c.scale = scale;
  return c;
}

// Builds a DateTime; offset_minutes is only read for datetimeoffset, where 60 means one hour ahead
// of UTC.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t ns = 0,
            int16_t offset = 0) {
  DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.nanos = ns;
  t.offset_minutes = offset;
  return t;
}

// A rule that only answers a batch whose text is exactly `sql`.
Rule exact(std::string sql, std::vector<Step> steps) {
  return Rule{Match::exact, std::move(sql), std::move(steps)};
}

// One unnamed, non-nullable int column holding a single row with v, which db-lib reports as
// SYBINT4.
ResultStep one_int(int64_t v) {
  ResultStep r;
  Column c = col("", SqlType::int_);
  c.nullable = false;
  r.columns = {c};
  r.rows = {{Value(v)}};
  return r;
}

// Searches the server messages the probe has logged since the last probe::clear_log(), so callers
// clear the log before the batch they check.
bool saw_message(int number) {
  for (const probe::ServerMessage& m : probe::messages()) {
    if (m.number == number) {
      return true;
    }
  }
  return false;
}
// Like saw_message, but for db-lib's own client-side errors, compared by their DBERR number.
bool saw_client_error(int dberr) {
  for (const probe::ClientError& e : probe::errors()) {
    if (e.dberr == dberr) {
      return true;
    }
  }
  return false;
}

// Each test gets its own TempHome, and FREETDSCONF points into it, so a test's freetds.conf never
// reaches another test.
class SampleServerTest : public testing::Test {
protected:
  void SetUp() override {
    use_conf(probe::write_freetds_conf(m_home.root()));
    probe::clear_log();
    // A timeout is cancelled by default; the cancel test switches this to INT_TIMEOUT so that
    // db-lib sends an attention instead.
    probe::set_timeout_answer(INT_CANCEL);
  }
  // Only connections made after this call read the new file, which lets a test swap the
  // configuration after the server has started.
  void use_conf(const std::filesystem::path& file) { m_home.set_env("FREETDSCONF", file.string()); }

  // Without users given, two logins exist: one with no default database and one whose third field
  // makes eazybusiness its default. eazybusiness is always added to the databases. On a failed
  // start the failure is recorded and nullptr is returned, so callers still need ASSERT_TRUE
  // before they use the result.
  std::unique_ptr<SampleServer> start(ServerOptions options = {}) {
    if (options.users.empty()) {
      options.users = {{"zelvo", "geheim", ""}, {"lager", "pw2", "eazybusiness"}};
    }
    options.databases.push_back("eazybusiness");
    auto server = SampleServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }
  // Connects by address and port, which is why the session record later shows FreeTDS's default
  // instance name.
  probe::LoginParams login(const SampleServer& s) {
    probe::LoginParams p;
    p.server = "127.0.0.1:" + std::to_string(s.port());
    p.password = "geheim";
    return p;
  }
  // Records a failed connect as a non-fatal test failure and returns nullptr, so a test can go on
  // to check logs.
  std::unique_ptr<probe::Client> connect(const probe::LoginParams& p) {
    auto c = probe::Client::connect(p);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  TempHome m_home;
};

TEST_F(SampleServerTest, LogsInWithTlsForTheWholeSessionAndAnswersABatch) {
  ServerOptions o;
  o.rules = {exact("SELECT 1", {one_int(1)})};
  auto server = start(std::move(o));
  probe::LoginParams p = login(*server);
  p.database = "EazyBusiness"; // database names are not case-sensitive
  auto client = connect(p);
  ASSERT_TRUE(client);
  // Together with the 5701 message below, this shows the login got through to a chosen database.
  EXPECT_EQ(client->tds_version(), DBTDS_7_4);
  EXPECT_TRUE(saw_message(5701));

  const probe::Outcome out = client->batch("SELECT 1");
  ASSERT_TRUE(out.sent_ok);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_THAT(out.results[0].names, ElementsAre("")); // a column without a name
  EXPECT_THAT(out.results[0].types, ElementsAre(SYBINT4));
  ASSERT_EQ(out.results[0].rows.size(), 1u);
  // The cell holds the int in db-lib's native form, here the little-endian bytes of 1.
  EXPECT_EQ(out.results[0].rows[0][0].raw, le(1, 4));
  EXPECT_EQ(out.results[0].count, 1);
  // Ends the client's session before the server's record of it is read.
  client.reset();

  // The only connection of this test, so it is session 0.
  const SessionRecord r = server->sessions().at(0);
  EXPECT_EQ(r.instance, "MSSQLServer"); // what FreeTDS sends for host:port
  EXPECT_TRUE(r.login_encrypted);
  EXPECT_TRUE(r.tls_whole_session); // and the batch arrived through TLS, or it had no answer
  EXPECT_TRUE(r.logged_in);
  EXPECT_EQ(r.user, "zelvo");
  EXPECT_EQ(r.database, "EazyBusiness");
  EXPECT_EQ(r.app_name, "probe");
  // The version field from the login packet, the same 7.4 that db-lib reported above.
  EXPECT_EQ(r.tds_version, 0x74000004u);
  // No packet size was asked for, so this is the client's default; the streaming test asks for
  // 8192.
  EXPECT_EQ(r.packet_size, 4096u);
  ASSERT_FALSE(r.batches.empty()); // FreeTDS sends "set textsize" first
  EXPECT_EQ(r.batches.back(), "SELECT 1");
}

// lager has eazybusiness as its default database, and the login sends no database, so the server
// must say it changed to that database.
TEST_F(SampleServerTest, EmptyDatabaseNameLogsIntoTheUsersDefault) {
  auto server = start();
  probe::LoginParams p = login(*server);
  p.user = "LAGER"; // login names are not case-sensitive, passwords are
  p.password = "pw2";
  ASSERT_TRUE(connect(p));
  bool told = false;
  for (const probe::ServerMessage& m : probe::messages()) {
    // Only the exact text counts, which also checks the lower-case spelling of the default
    // database.
    told = told || (m.number == 5701 && m.text == "Changed database context to 'eazybusiness'.");
  }
  EXPECT_TRUE(told);
}

TEST_F(SampleServerTest, RefusedLoginsCarryTheServersOwnMessages) {
  struct Case {
    const char* name;
    std::string user, password, database;
    std::vector<int> numbers;
    std::string last_text;
  };
  // The wrong password differs only in the case of its first letter, which proves passwords are
  // compared exactly. An unknown database gives 4060 first and then the usual 18456.
  const Case cases[] = {
      {"wrong password", "zelvo", "Geheim", "", {18456}, "Login failed for user 'zelvo'."},
      {"unknown user", "niemand", "geheim", "", {18456}, "Login failed for user 'niemand'."},
      {"unknown database",
       "zelvo",
       "geheim",
       "gibtsnicht",
       {4060, 18456},
       "Login failed for user 'zelvo'."},
  };
  auto server = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log, so `numbers` holds this login's messages only.
    probe::clear_log();
    probe::LoginParams p = login(*server);
    p.user = c.user;
    p.password = c.password;
    p.database = c.database;
    EXPECT_FALSE(probe::Client::connect(p));
    std::vector<int> numbers;
    for (const probe::ServerMessage& m : probe::messages()) {
      numbers.push_back(m.number);
    }
    EXPECT_EQ(numbers, c.numbers);
    ASSERT_FALSE(probe::messages().empty());
    const probe::ServerMessage& last = probe::messages().back();
    EXPECT_EQ(last.text, c.last_text);
    EXPECT_EQ(last.state, 1);
    EXPECT_EQ(last.severity, 14);
    EXPECT_EQ(last.server, "SAMPLESQL");
    EXPECT_EQ(last.proc, "");
    EXPECT_EQ(last.line, 1);
    // Only the unknown-database case has a first message to check as well.
    if (c.numbers.size() == 2) {
      const probe::ServerMessage& first = probe::messages().front();
      EXPECT_EQ(first.severity, 11);
      EXPECT_EQ(first.text,
                "Cannot open database \"gibtsnicht\" requested by the login. The login failed.");
    }
    EXPECT_TRUE(saw_client_error(SYBEFCON)); // 20002: the login failed
  }
}

TEST_F(SampleServerTest, ConfSectionWithPortAndInstanceSendsTheInstance) {
  auto server = start();
  // The section is named by the login instead of host:port, and its instance line must reach the
  // server as the instance name.
  use_conf(probe::write_freetds_conf(
      m_home.root(), "require",
      "[zelvo_test]\n\thost = 127.0.0.1\n\tport = " + std::to_string(server->port()) +
          "\n\tinstance = JTLWAWI\n"));
  probe::LoginParams p = login(*server);
  p.server = "zelvo_test";
  ASSERT_TRUE(connect(p));
  EXPECT_EQ(server->sessions().at(0).instance, "JTLWAWI");
}

// Each block starts its own server, so sessions().at(0) is always the connection made in that
// block.
TEST_F(SampleServerTest, EncryptionAnswersRefuseAndOff) {
  {
    ServerOptions o;
    o.encryption = Encryption::refuse;
    auto server = start(std::move(o));
    EXPECT_FALSE(probe::Client::connect(login(*server))); // the client requires encryption
    EXPECT_TRUE(saw_client_error(SYBEFCON));
    // A refused login still leaves a session record, showing the login never ran under encryption.
    EXPECT_FALSE(server->sessions().at(0).login_encrypted);
  }
  {
    ServerOptions o;
    o.encryption = Encryption::off;
    o.rules = {exact("SELECT 1", {one_int(1)})};
    auto server = start(std::move(o));
    auto client = connect(login(*server)); // FreeTDS accepts OFF with login-only encryption
    ASSERT_TRUE(client);
    EXPECT_EQ(client->batch("SELECT 1").results.at(0).rows.size(), 1u);
    const SessionRecord r = server->sessions().at(0);
    EXPECT_TRUE(r.login_encrypted);
    // Only the login went through TLS; the batch arrived in the clear.
    EXPECT_FALSE(r.tls_whole_session);
  }
  {
    // A client that only requests encryption (FreeTDS's default) asks for OFF and gets it.
    use_conf(probe::write_freetds_conf(m_home.root(), "request"));
    ServerOptions o;
    o.rules = {exact("SELECT 1", {one_int(1)})};
    auto server = start(std::move(o));
    auto client = connect(login(*server));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->batch("SELECT 1").results.at(0).rows.size(), 1u);
    const SessionRecord r = server->sessions().at(0);
    EXPECT_TRUE(r.login_encrypted);
    EXPECT_FALSE(r.tls_whole_session);
  }
}

// One row with a value in every column type and one row of NULLs; each case pairs the column with
// the db-lib type it must arrive as and the bytes expected.
TEST_F(SampleServerTest, EveryColumnTypeWithAValueAndNull) {
  struct TypeCase {
    Column column;
    Value value;
    int dbcoltype;
    std::string raw; // empty: checked below
  };
  // 70000 characters lie above 65535 bytes, and 40000 characters take 80000 bytes in UTF-16, so
  // both need the max types' chunked form.
  const std::string long_text(70000, 'x');
  const std::string long_ntext(40000, 'y');
  const Bytes long_bytes(100000, 0xAB);
  // 13:45:30 is 49530 s, or 495,300,000,000 units of 100 ns.
  const uint64_t t_13_45_30 = (13 * 3600 + 45 * 60 + 30) * 10'000'000ull; // 100 ns units
  // The order of these cases is the column order; the indexes 5, 6, 9 and 10 checked below are
  // real, float, decimal and numeric. In the date cases 45320 is the day count of 2024-01-31 since
  // 1900-01-01, and the datetime time 14859299 is 49530.997 s in 1/300 s. A smallmoney of -1.5 is
  // -15000 ten-thousandths. A GUID's first three groups travel little-endian.
  const std::vector<TypeCase> cases = {
      {col("bit", SqlType::bit), true, SYBBIT, "\x01"},
      {col("tinyint", SqlType::tinyint), int64_t{255}, SYBINT1, "\xff"},
      {col("smallint", SqlType::smallint), int64_t{-2}, SYBINT2, le(0xFFFE, 2)},
      {col("int", SqlType::int_), int64_t{123456}, SYBINT4, le(123456, 4)},
      {col("bigint", SqlType::bigint), int64_t{-5}, SYBINT8, le(~uint64_t{4}, 8)},
      {col("real", SqlType::real), 0.1, SYBREAL, ""},
      {col("float", SqlType::float_), 2.5, SYBFLT8, ""},
      {col("money", SqlType::money), std::string("12.3456"), SYBMONEY, le(0, 4) + le(123456, 4)},
      {col("smallmoney", SqlType::smallmoney), std::string("-1.5"), SYBMONEY4,
       le(static_cast<uint32_t>(-15000), 4)},
      {col("decimal", SqlType::decimal, 0, 5, 2), std::string("-1.50"), SYBDECIMAL, ""},
      {col("numeric", SqlType::numeric, 0, 38, 0),
       std::string("12345678901234567890123456789012345678"), SYBNUMERIC, ""},
      {col("datetime", SqlType::datetime), at(2024, 1, 31, 13, 45, 30, 997'000'000), SYBDATETIME,
       le(45320, 4) + le(14859299, 4)},
      {col("smalldatetime", SqlType::smalldatetime), at(2024, 1, 31, 13, 45, 40), SYBDATETIME4,
       le(45320, 2) + le(13 * 60 + 46, 2)}, // seconds round to the minute
      {col("datetime2", SqlType::datetime2, 0, 18, 7), at(2024, 1, 31, 13, 45, 30, 123'456'700),
       SYBMSDATETIME2, le(t_13_45_30 + 1234567, 8) + le(45320, 4)},
      {col("date", SqlType::date), at(2024, 1, 31), SYBMSDATE, le(0, 8) + le(45320, 4)},
      {col("time", SqlType::time, 0, 18, 3), at(1900, 1, 1, 13, 45, 30, 123'000'000), SYBMSTIME,
       le(t_13_45_30 + 1230000, 8)},
      {col("datetimeoffset", SqlType::datetimeoffset, 0, 18, 7), at(2024, 1, 31, 13, 45, 30, 0, 60),
       SYBMSDATETIMEOFFSET,
       le(t_13_45_30 - 3600 * 10'000'000ull, 8) + le(45320, 4) + le(60, 2)}, // time in UTC
      {col("guid", SqlType::uniqueidentifier), std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       36 /* uniqueidentifier */, unhex("ff19966f868b11d0b42d00c04fc964ff")}, // wire order
      {col("binary", SqlType::binary, 4), Bytes{0x0A, 0x0B}, SYBBINARY,
       std::string("\x0a\x0b\x00\x00", 4)},
      {col("varbinary", SqlType::varbinary, 10), Bytes{0x0A, 0x0B}, SYBBINARY, "\x0a\x0b"},
      {col("varbinary_max", SqlType::varbinary_max), long_bytes, SYBBINARY,
       std::string(long_bytes.begin(), long_bytes.end())},
      {col("char", SqlType::char_, 5), std::string("äb"), SYBCHAR, "äb   "},
      {col("varchar", SqlType::varchar, 20), std::string("Größe 5 €"), SYBCHAR, "Größe 5 €"},
      {col("varchar_max", SqlType::varchar_max), long_text, SYBCHAR, long_text},
      {col("nchar", SqlType::nchar, 3), std::string("ab"), SYBCHAR, "ab "},
      {col("nvarchar", SqlType::nvarchar, 20), std::string("Ω日本 „x“"), SYBCHAR, "Ω日本 „x“"},
      {col("nvarchar_max", SqlType::nvarchar_max), long_ntext, SYBCHAR, long_ntext},
      {col("text", SqlType::text), std::string("Text ä"), SYBTEXT, "Text ä"},
      {col("ntext", SqlType::ntext), std::string("Ω"), SYBTEXT, "Ω"},
      {col("image", SqlType::image), Bytes{1, 2, 3}, SYBIMAGE, "\x01\x02\x03"},
      {col("", SqlType::xml), std::string("<a>ü</a>"), SYBTEXT, "<a>ü</a>"},
      {col("variant", SqlType::sql_variant), int64_t{42}, 98 /* sql_variant */, le(42, 4)},
  };
  ResultStep result;
  std::vector<Value> values, nulls;
  // Builds one column per case and fills the value row in the same order.
  for (const TypeCase& c : cases) {
    result.columns.push_back(c.column);
    values.push_back(c.value);
  }
  nulls.resize(values.size()); // a default Value is NULL
  // Row 0 holds every value and row 1 every NULL.
  result.rows = {values, nulls};
  ServerOptions o;
  o.rules = {exact("SELECT types", {result})};
  auto server = start(std::move(o));
  auto client = connect(login(*server));
  ASSERT_TRUE(client);
  const probe::Outcome out = client->batch("SELECT types");
  ASSERT_TRUE(out.sent_ok);
  ASSERT_EQ(out.results.size(), 1u) << (probe::messages().empty() ? "" : probe::messages()[0].text);
  const probe::ResultData& data = out.results[0];
  ASSERT_EQ(data.rows.size(), 2u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const TypeCase& c = cases[k];
    // The xml column has an empty name, so the trace needs a label of its own.
    SCOPED_TRACE(c.column.name.empty() ? "xml" : c.column.name);
    EXPECT_EQ(data.names[k], c.column.name);
    EXPECT_EQ(data.types[k], c.dbcoltype);
    const probe::Cell& cell = data.rows[0][k];
    ASSERT_FALSE(cell.null);
    // Cases with empty raw (real, float, decimal, numeric) are checked by hand after the loop.
    if (!c.raw.empty()) {
      EXPECT_EQ(cell.raw.substr(0, c.raw.size()), c.raw);
      // For expected lengths of 8, 12 and 14 bytes only the prefix is compared; every other cell
      // must match in length too.
      if (c.raw.size() != 12 && c.raw.size() != 14 && c.raw.size() != 8) {
        EXPECT_EQ(cell.raw.size(), c.raw.size());
      }
    }
    EXPECT_TRUE(data.rows[1][k].null);
  }
  float f = 0;
  // Copies the native float out of the cell, since its bytes are not written out above.
  std::memcpy(&f, data.rows[0][5].raw.data(), 4);
  EXPECT_EQ(f, 0.1f);
  double d = 0;
  std::memcpy(&d, data.rows[0][6].raw.data(), 8);
  EXPECT_EQ(d, 2.5);
  // DBDECIMAL: precision, scale, sign (1: negative), magnitude big-endian.
  EXPECT_EQ(data.rows[0][9].raw.substr(0, 6), std::string("\x05\x02\x01\x00\x00\x96", 6));
  // numeric(38,0): precision 0x26 is 38, scale 0, sign 0 for a positive value.
  EXPECT_EQ(data.rows[0][10].raw.substr(0, 3), std::string("\x26\x00\x00", 3));
}

TEST_F(SampleServerTest, ErrorsBeforeAfterAndBetweenRows) {
  ResultStep after_metadata;
  after_metadata.columns = {col("x", SqlType::int_)};
  after_metadata.error = ServerError{8134, 1, 16, "Divide by zero error encountered.", 1};
  // The copy keeps the same columns and error, but lets two of its three rows go out before the
  // error.
  ResultStep after_two = after_metadata;
  after_two.rows = {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}};
  after_two.error_after_rows = 2;
  ServerOptions o;
  o.rules = {exact("SELECT 1/0", {after_metadata}), exact("SELECT x/0", {after_two}),
             exact("SELECT * FROM nix",
                   {ErrorStep{ServerError{208, 1, 16, "Invalid object name 'nix'.", 1}}})};
  auto server = start(std::move(o));
  auto client = connect(login(*server));
  ASSERT_TRUE(client);

  probe::clear_log();
  probe::Outcome out = client->batch("SELECT 1/0");
  // db-lib accepts the batch, sees the columns and then the message, so the result has no rows.
  EXPECT_TRUE(out.sent_ok); // db-lib reports this error only through the message handler
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_TRUE(out.results[0].rows.empty());
  EXPECT_TRUE(saw_message(8134));

  probe::clear_log();
  out = client->batch("SELECT x/0");
  ASSERT_EQ(out.results.size(), 1u);
  // The third row never arrives: the error ends the result after two rows.
  EXPECT_EQ(out.results[0].rows.size(), 2u);
  EXPECT_TRUE(saw_message(8134));

  probe::clear_log();
  out = client->batch("SELECT * FROM nix");
  // A batch answered only by an error fails at the send, yet the connection stays open.
  EXPECT_FALSE(out.sent_ok);
  EXPECT_TRUE(saw_message(208));
  EXPECT_FALSE(client->dead());
}

TEST_F(SampleServerTest, DroppedConnectionEndsTheReadingAndTheSession) {
  ResultStep r;
  r.columns = {col("x", SqlType::int_)};
  for (int i = 0; i < 10; ++i) {
    r.rows.push_back({int64_t{i}});
  }
  // The connection is closed after 3 of the 10 rows, while db-lib is still reading.
  r.drop_after_rows = 3;
  ServerOptions o;
  // DropStep closes the connection without any answer at all.
  o.rules = {exact("SELECT drop", {r}), exact("SELECT gone", {DropStep{}})};
  auto server = start(std::move(o));
  for (const char* sql : {"SELECT drop", "SELECT gone"}) {
    SCOPED_TRACE(sql);
    // Each statement needs a fresh client, because the drop kills the connection.
    auto client = connect(login(*server));
    ASSERT_TRUE(client);
    const probe::Outcome out = client->batch(sql);
    // Whether the send or the read notices the drop depends on timing, so either is accepted.
    EXPECT_TRUE(out.read_failed || !out.sent_ok);
    EXPECT_TRUE(client->dead());
  }
}

TEST_F(SampleServerTest, ExecuteSqlByRpc) {
  ServerOptions o;
  // Any statement that starts with UPDATE gets a row count of 3. EXEC three sends two in-procedure
  // DONEs with counts 2 and 5 and then a procedure DONE with count 4.
  o.rules = {
      Rule{Match::regex, "^UPDATE ", {RowCountStep{3}}},
      exact("EXEC three", {DoneStep{DoneKind::done_in_proc, k_done_more | k_done_count, 2},
                           DoneStep{DoneKind::done_in_proc, k_done_more | k_done_count, 5},
                           DoneStep{DoneKind::done_proc, k_done_count, 4, 0xE0}}),
      exact("SELECT 7", {one_int(7)}),
  };
  auto server = start(std::move(o));
  auto client = connect(login(*server));
  ASSERT_TRUE(client);

  probe::Outcome out = client->execute_sql("UPDATE t SET a = 'ä' WHERE b = 2", SYBVARCHAR);
  ASSERT_TRUE(out.sent_ok);
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results.back().count, 3);
  // The RPC ends with a return status, and it is 0.
  EXPECT_EQ(out.return_status, 0);

  out = client->execute_sql("EXEC three", SYBVARCHAR);
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results.back().count, 5); // db-lib keeps only the last DONEINPROC count

  out = client->execute_sql("SELECT 7", SYBNTEXT); // sent as nvarchar(max)
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results[0].rows.at(0).at(0).raw, le(7, 4));

  probe::clear_log();
  out = client->execute_sql("SELECT 7", SYBNVARCHAR); // FreeTDS sends an undefined type 0x67
  // The request with the type FreeTDS gets wrong is refused with message 8009 and is not recorded,
  // so the server's list below stops at three statements.
  EXPECT_TRUE(saw_message(8009));

  EXPECT_THAT(server->sessions().at(0).rpc_statements,
              ElementsAre("UPDATE t SET a = 'ä' WHERE b = 2", "EXEC three", "SELECT 7"));
}

// A backend with the single database eazybusiness. Its sessions echo the statement text as a
// one-row nvarchar result followed by a row count of 4, and two texts are handled on their own.
class EchoBackend : public Backend {
public:
  bool has_database(std::string_view name) const override { return name == "eazybusiness"; }
  std::unique_ptr<BackendSession> open_session(std::string_view) override {
    struct Session : BackendSession {
      BatchOutcome run(std::string_view sql) override {
        BatchOutcome out;
        if (sql == "BEGIN TRANSACTION") {
          // No items at all: the batch succeeds without a result.
          return out;
        }
        if (sql == "SELECT 1/x FROM t") {
          ResultSet rs;
          rs.columns = {col("q", SqlType::int_)};
          rs.rows = {{int64_t{1}}};
          // Row 1 goes out and then the error item, which is how the test sees one row and then
          // message 8134.
          rs.error_after_metadata = true;
          out.items.emplace_back(std::move(rs));
          out.items.emplace_back(ServerError{8134, 1, 16, "Divide by zero error encountered.", 1});
          return out;
        }
        ResultSet rs;
        rs.columns = {col("sql", SqlType::nvarchar)}; // length 0: fitted to the values
        rs.rows = {{std::string(sql)}};
        out.items.emplace_back(std::move(rs));
        out.items.emplace_back(RowCount{4});
        return out;
      }
    };
    return std::make_unique<Session>();
  }
};

// A rule still wins over the backend; every other statement reaches the backend, by batch or by
// RPC, but only in a database the backend knows.
TEST_F(SampleServerTest, StatementsWithoutARuleGoToTheBackend) {
  ServerOptions o;
  o.backend = std::make_shared<EchoBackend>();
  o.rules = {exact("SELECT 1", {one_int(1)})};
  auto server = start(std::move(o));
  probe::LoginParams p = login(*server);
  p.database = "eazybusiness";
  auto client = connect(p);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->batch("SELECT 1").results.at(0).rows.at(0).at(0).raw, le(1, 4)); // rule first
  EXPECT_TRUE(client->batch("BEGIN TRANSACTION").sent_ok);
  const probe::Outcome out = client->batch("SELECT name FROM tKunde");
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].rows.at(0).at(0).raw, "SELECT name FROM tKunde");
  // The backend's RowCount arrives as the second, empty result carrying only a count.
  EXPECT_EQ(out.results[1].count, 4);
  probe::clear_log();
  const probe::Outcome cut = client->batch("SELECT 1/x FROM t"); // error after the first row
  ASSERT_EQ(cut.results.size(), 1u);
  EXPECT_EQ(cut.results[0].rows.size(), 1u);
  EXPECT_TRUE(saw_message(8134));
  const probe::Outcome rpc = client->execute_sql("UPDATE x SET y = 1", SYBVARCHAR);
  ASSERT_FALSE(rpc.results.empty());
  EXPECT_EQ(rpc.results[0].rows.at(0).at(0).raw, "UPDATE x SET y = 1");

  // master has no backend session: an honest refusal instead of an answer
  auto no_db = connect(login(*server));
  ASSERT_TRUE(no_db);
  probe::clear_log();
  EXPECT_FALSE(no_db->batch("SELECT name FROM tKunde").sent_ok);
  ASSERT_FALSE(probe::messages().empty());
  // A session in master has no backend session, so it answers with a syntax error on the first
  // word.
  EXPECT_EQ(probe::messages().back().number, 102);
  EXPECT_EQ(probe::messages().back().text, "Incorrect syntax near 'SELECT'.");
}

TEST_F(SampleServerTest, GeneratedResultIsStreamedAcrossPackets) {
  ServerOptions o;
  // 50,000 rows of 10 columns, produced with no pause, which is many times more than a packet of
  // 8192 bytes can hold.
  o.rules = {exact("SELECT many", {GeneratedStep{50'000, 10, milliseconds(0)}})};
  auto server = start(std::move(o));
  probe::LoginParams p = login(*server);
  p.packet_size = 8192;
  auto client = connect(p);
  ASSERT_TRUE(client);
  const probe::Outcome out = client->batch("SELECT many");
  ASSERT_EQ(out.results.size(), 1u);
  const probe::ResultData& data = out.results[0];
  EXPECT_EQ(data.types.size(), 10u);
  ASSERT_EQ(data.rows.size(), 50'000u);
  EXPECT_EQ(data.count, 50'000);
  const std::vector<probe::Cell>& row5 = data.rows[5];
  EXPECT_EQ(row5[0].raw, le(5, 4));
  // Row k carries k in its first column and "Zeile k" in its second.
  EXPECT_EQ(row5[1].raw, "Zeile 5");
  EXPECT_TRUE(row5[2].null); // (5 + 2) % 7 == 0
  EXPECT_FALSE(row5[3].null);
  EXPECT_EQ(data.rows[49'999][1].raw, "Zeile 49999");
  // The packet size the client asked for is the one the session uses.
  EXPECT_EQ(server->sessions().at(0).packet_size, 8192u);
}

TEST_F(SampleServerTest, CancelOfAHangingStatementKeepsTheSessionUsable) {
  ServerOptions o;
  o.rules = {exact("WAITFOR DELAY '01:00'", {HangStep{}}), exact("SELECT 1", {one_int(1)})};
  auto server = start(std::move(o));
  auto client = connect(login(*server));
  ASSERT_TRUE(client);
  // db-lib gives up after 1 s waiting on the hanging statement, and the timeout answer decides
  // what it does then.
  client->set_read_timeout(1);
  probe::set_timeout_answer(INT_TIMEOUT); // db-lib sends an attention
  const probe::Outcome hung = client->batch("WAITFOR DELAY '01:00'");
  // The batch fails with SYBETIME, but the attention lets the server end the statement and keep
  // the connection.
  EXPECT_FALSE(hung.sent_ok);
  EXPECT_TRUE(saw_client_error(SYBETIME));
  EXPECT_FALSE(client->dead());
  EXPECT_EQ(client->batch("SELECT 1").results.at(0).rows.size(), 1u);
  // The server counted exactly the one attention.
  EXPECT_EQ(server->sessions().at(0).attentions, 1u);
}

// Each fault makes the login fail with its own db-lib error within a bounded time; a slow login
// must still succeed, only later.
TEST_F(SampleServerTest, FaultModes) {
  struct FaultCase {
    const char* name;
    Fault fault;
    int expected_dberr;
  };
  const FaultCase cases[] = {
      {"silent", Fault::silent, SYBETIME},                             // 20003 after the login time
      {"close after prelogin", Fault::close_after_prelogin, SYBESEOF}, // 20017
      {"syn drop", Fault::syn_drop, SYBECONN},                         // 20009: connect timed out
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    probe::clear_log();
    ServerOptions o;
    o.fault = c.fault;
    auto server = start(std::move(o));
    probe::LoginParams p = login(*server);
    // The short login timeout is what keeps the silent and syn-drop cases under the 8 s bound
    // below.
    p.login_seconds = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe::Client::connect(p));
    EXPECT_TRUE(saw_client_error(c.expected_dberr));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)); // bounded
  }

  ServerOptions slow;
  slow.fault = Fault::slow_login;
  slow.login_delay = milliseconds(300);
  auto server = start(std::move(slow));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(connect(login(*server)));
  // The server waited at least the configured 300 ms before the login completed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
}

// Eight threads each run five batches on their own connection, so every one of the 40 answers must
// arrive and the server must record eight sessions.
TEST_F(SampleServerTest, ManySessionsAtOnce) {
  ServerOptions o;
  o.rules = {exact("SELECT 1", {one_int(1)})};
  auto server = start(std::move(o));
  const probe::LoginParams p = login(*server);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // All threads read the same LoginParams by reference and never change it.
    threads.emplace_back([&] {
      auto c = probe::Client::connect(p);
      for (int k = 0; c && k < 5; ++k) {
        const probe::Outcome out = (*c)->batch("SELECT 1");
        if (out.results.size() == 1 && out.results[0].rows.size() == 1) {
          ++answered;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(server->sessions().size(), 8u);
}

TEST(SampleServer, RejectsABadRegexAtStart) {
  ServerOptions o;
  // "([" is not a valid regular expression, so start must fail at once instead of at the first
  // batch.
  o.rules = {Rule{Match::regex, "([", {}}};
  auto server = SampleServer::start(std::move(o));
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error(), HasSubstr("ungültiger regulärer Ausdruck"));
}

// Starts the server program itself, reads the port it prints on its first output line, logs in to
// it and stops it with SIGTERM, expecting exit status 0.
TEST_F(SampleServerTest, ProgramPrintsItsPortAndStopsOnSigterm) {
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, stdout becomes the pipe's write end before the exec; _exit(127) only runs when
  // the exec fails.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::execl(SAMPLE_SQLSERVER_EXE, SAMPLE_SQLSERVER_EXE, "--user", "demo:s3cret:eazybusiness",
            "--database", "eazybusiness", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string first_line;
  char ch = 0;
  // Reads one byte at a time up to the first newline or the end of the pipe, so nothing past the
  // first line is consumed.
  while (::read(out_pipe[0], &ch, 1) == 1 && ch != '\n') {
    first_line += ch;
  }
  EXPECT_THAT(first_line, testing::MatchesRegex("port [0-9]+"));
  // Anything past the five characters "port " is taken as the port number.
  if (first_line.size() > 5) {
    probe::LoginParams p;
    p.server = "127.0.0.1:" + first_line.substr(5);
    p.user = "demo";
    p.password = "s3cret";
    EXPECT_TRUE(connect(p));
  }
  ::kill(pid, SIGTERM); // also when the line was wrong: no program is left behind
  int status = 0;
  // Waits for the child, so no zombie stays behind, and gets its exit status.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out_pipe[0]);
}

} // namespace
