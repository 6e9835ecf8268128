// Sessions, queries, value conversion and statements through the real FreeTDS client against the
// sample SQL Server (TLS, 127.0.0.1). Every server a test starts checks at the end that each
// session it saw was encrypted from the login on.
#include "common/json_writer.hpp"
#include "core/mssql_cells.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_statement.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/support/temp_home.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace sample_sql;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Runs connect, run_query, execute_statement and the cell conversion functions against a scripted
// SampleServer, whose rules map exact SQL texts to steps such as result sets, row counts, errors
// and hangs, and against a raw FixedAnswerServer for malformed PRELOGIN answers. MssqlTest::start
// adds answers for the BEGIN and ROLLBACK brackets that run_query sends, and it keeps every server
// alive until the test ends. TearDown then inspects the logged-in sessions of each server started
// with encryption on. The helpers col, result, server_error, exact, ints and at build the scripted
// data. This password, with its non-ASCII letter, is set on every server and in every settings
// object.
constexpr const char* k_password = "geheim-Ä";

// Length 0, precision 18 and scale 0 unless given; the decimal, numeric, time and datetime2 cases
// pass their own scale.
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

ResultStep result(std::vector<Column> columns, std::vector<std::vector<Value>> rows) {
  ResultStep r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

// State defaults to 1, which is why most expected error texts read "state: 1".
ServerError server_error(int32_t number, std::string message, uint8_t state = 1) {
  ServerError e;
  e.number = number;
  e.state = state;
  e.message = std::move(message);
  return e;
}

Rule exact(std::string sql, std::vector<Step> steps) {
  return Rule{Match::exact, std::move(sql), std::move(steps)};
}

// One row of integer cells, one Value per number.
std::vector<Value> ints(std::initializer_list<int64_t> values) {
  std::vector<Value> out;
  for (const int64_t v : values) {
    out.emplace_back(v);
  }
  return out;
}

// Fractional seconds on the steady clock, so the time limits measured below are not disturbed by
// wall-clock changes.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port that nobody listens on: bound once, then released.
uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so bind lets the kernel pick a free loopback port, which getsockname then
  // reads back into a.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A test fixture that starts scripted servers and checks at teardown how their sessions were
// encrypted.
class MssqlTest : public testing::Test {
protected:
  // The transaction brackets of run_query are answered with a plain DONE unless a test says
  // otherwise.
  SampleServer& start(std::vector<Rule> rules, ServerOptions options = {}) {
    // Users and databases are overwritten, so every server accepts the same login that settings()
    // produces.
    options.users = {{"zelvo", k_password, ""}};
    options.databases = {"eazybusiness"};
    rules.push_back(exact("BEGIN TRANSACTION", {}));
    rules.push_back(exact("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {}));
    options.rules = std::move(rules);
    // Read before options is moved away; only servers with Encryption::on are checked at teardown,
    // since the others are expected to refuse the login.
    const bool encrypted = options.encryption == Encryption::on;
    auto server = SampleServer::start(std::move(options));
    if (!server) {
      ADD_FAILURE() << server.error();
      // A reference must be returned, so there is nothing to go on with; ADD_FAILURE records the
      // reason first.
      std::abort();
    }
    // Held through unique_ptr, so the reference returned below stays valid when m_servers grows on
    // a later start.
    m_servers.push_back({std::move(*server), encrypted});
    return *m_servers.back().server;
  }

  MssqlConfig settings(const SampleServer& server) const {
    MssqlConfig s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.database = "eazybusiness";
    s.username = "zelvo";
    s.password = k_password;
    return s;
  }

  // By default 200 rows and 10 s, passed to QueryRequest as settings, sql, timeout, rows.
  Result<QueryResult> query(const SampleServer& server, const std::string& sql,
                            uint64_t max_rows = 200, uint64_t timeout_secs = 10) {
    return run_query(QueryRequest{settings(server), sql, timeout_secs, max_rows});
  }

  // Sessions that never logged in are skipped, because a refused or broken login proves nothing
  // about the encryption of statements.
  void TearDown() override {
    for (const auto& s : m_servers) {
      if (!s.encrypted) {
        continue;
      }
      for (const SessionRecord& r : s.server->sessions()) {
        if (r.logged_in) {
          // The user name tells which session broke the rule.
          EXPECT_TRUE(r.login_encrypted && r.tls_whole_session) << "session as " << r.user;
        }
      }
    }
  }

private:
  // Pairs a server with whether it was started with encryption on, the one servers TearDown
  // checks.
  struct Started {
    std::unique_ptr<SampleServer> server;
    bool encrypted;
  };
  std::vector<Started> m_servers;
};

// ---- value conversion ---------------------------------------------------------------------------

DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t nanos = 0) {
  // The time fields default to midnight with no fraction.
  DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.nanos = nanos;
  return t;
}

// column is what the server announces, value is what it sends in that column, and json is what
// run_query must turn the value into.
struct TypeCase {
  Column column;
  Value value;
  std::string json; // compact JSON text of the converted value
};

// Beyond the inline notes: decimal and numeric come back as JSON numbers that always show a
// fraction (42 becomes 42.0) and keep only a double's digits. datetime and datetime2 lose their
// fraction, while time keeps as many digits as its scale. datetimeoffset becomes null, a
// uniqueidentifier is lowercased, and binary values become lowercase hexadecimal. The last case
// checks that a column without a name still converts.
std::vector<TypeCase> type_cases() {
  const std::string long_text(70'000, 'x'); // beyond FreeTDS's default 64 KiB text size
  return {
      {col("bit", SqlType::bit), true, "true"},
      {col("tinyint", SqlType::tinyint), int64_t{255}, "255"}, // unsigned, not -1
      {col("smallint", SqlType::smallint), int64_t{-32768}, "-32768"},
      {col("int", SqlType::int_), int64_t{-2147483647 - 1}, "-2147483648"},
      {col("bigint", SqlType::bigint), int64_t{9007199254740993}, "9007199254740993"}, // no double
      {col("real", SqlType::real), 0.1, "0.10000000149011612"}, // widened, not re-rounded
      {col("float", SqlType::float_), -2.5e-300, "-2.5e-300"},
      {col("money", SqlType::money), std::string("12.3456"), "12.3456"},
      {col("money_min", SqlType::money), std::string("-922337203685477.5808"),
       "-922337203685477.6"}, // high word signed, low word unsigned
      {col("smallmoney", SqlType::smallmoney), std::string("-1.5"), "-1.5"},
      {col("decimal", SqlType::decimal, 0, 5, 2), std::string("-1.50"), "-1.5"},
      {col("decimal_whole", SqlType::decimal, 0, 5, 2), std::string("100.00"), "100.0"},
      {col("decimal_scale0", SqlType::decimal, 0, 10, 0), std::string("42"), "42.0"},
      {col("numeric_small", SqlType::numeric, 0, 9, 4), std::string("0.0001"), "0.0001"},
      {col("numeric_wide", SqlType::numeric, 0, 38, 10),
       std::string("1234567890123456789012345678.0123456789"), "1.2345678901234569e27"},
      {col("numeric_19", SqlType::numeric, 0, 19, 0), std::string("-9999999999999999999"),
       "-1e19"}, // 8 magnitude bytes: the byte count follows the precision
      {col("datetime", SqlType::datetime), at(2024, 1, 31, 13, 45, 30, 997'000'000),
       "\"2024-01-31T13:45:30\""}, // dropped, not rounded up
      {col("datetime_1753", SqlType::datetime), at(1753, 1, 1), "\"1753-01-01T00:00:00\""},
      {col("smalldatetime", SqlType::smalldatetime), at(2024, 1, 31, 13, 45),
       "\"2024-01-31T13:45:00\""},
      {col("datetime2", SqlType::datetime2, 0, 18, 7), at(2024, 12, 31, 23, 59, 59, 999'999'900),
       "\"2024-12-31T23:59:59\""},
      {col("datetime2_year1", SqlType::datetime2, 0, 18, 7), at(1, 1, 1),
       "\"0001-01-01T00:00:00\""}, // days before 1900 are negative
      {col("date", SqlType::date), at(2024, 2, 29), "\"2024-02-29\""},
      {col("time", SqlType::time, 0, 18, 7), at(1900, 1, 1, 13, 45, 30, 123'456'700),
       "\"13:45:30.1234567\""},
      {col("time0", SqlType::time, 0, 18, 0), at(1900, 1, 1, 8, 0, 0), "\"08:00:00\""},
      {col("time3", SqlType::time, 0, 18, 3), at(1900, 1, 1, 23, 59, 59, 123'000'000),
       "\"23:59:59.123\""}, // digits as the scale says, in 100 ns units whatever the scale
      {col("datetime2_0", SqlType::datetime2, 0, 18, 0), at(2000, 2, 29, 0, 0, 1),
       "\"2000-02-29T00:00:01\""},
      {col("datetimeoffset", SqlType::datetimeoffset, 0, 18, 7), at(2024, 1, 31, 12), "null"},
      {col("uniqueidentifier", SqlType::uniqueidentifier),
       std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\""},
      {col("binary", SqlType::binary, 2), Bytes{0x0a, 0x0b}, "\"0a0b\""},
      {col("varbinary_empty", SqlType::varbinary, 4), Bytes{}, "\"\""},
      {col("varbinary_max", SqlType::varbinary_max), Bytes{0xff, 0x00, 0x10}, "\"ff0010\""},
      {col("image", SqlType::image), Bytes{0xde, 0xad}, "\"dead\""},
      {col("char", SqlType::char_, 5), std::string("abcde"), "\"abcde\""},
      {col("varchar", SqlType::varchar, 20), std::string("Straße"), "\"Straße\""},
      {col("varchar_max", SqlType::varchar_max), std::string("max"), "\"max\""},
      {col("nchar", SqlType::nchar, 2), std::string("äö"), "\"äö\""},
      {col("nvarchar", SqlType::nvarchar, 20), std::string("Grüße € 😀"), "\"Grüße € 😀\""},
      {col("nvarchar_max", SqlType::nvarchar_max), long_text, json_writer::quote(long_text)},
      {col("text", SqlType::text), std::string("Text"), "\"Text\""},
      {col("ntext", SqlType::ntext), std::string("Ntext ä"), "\"Ntext ä\""},
      {col("xml", SqlType::xml), std::string("<a b=\"1\"/>"), "\"<a b=\\\"1\\\"/>\""},
      {col("sql_variant", SqlType::sql_variant), int64_t{5}, "\"05000000\""}, // bytes, no type
      {col("", SqlType::int_), int64_t{7}, "7"},
  };
}

// Every type sits in one result set with a value row and an all-null row, so a column that shifted
// the reading of its neighbours would break the cases after it.
TEST_F(MssqlTest, EveryColumnTypeConvertsItsValueAndItsNull) {
  const auto cases = type_cases();
  std::vector<Column> columns;
  std::vector<Value> values, nulls;
  for (const auto& c : cases) {
    columns.push_back(c.column);
    values.push_back(c.value);
    nulls.emplace_back(Null{});
  }
  // The rule answers "SELECT types" with a single result step carrying both rows.
  SampleServer& server = start({exact("SELECT types", {result(columns, {values, nulls})})});

  const auto r = query(server, "SELECT types");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 2u);
  ASSERT_EQ(r->columns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The unnamed column needs a label of its own in the trace.
    SCOPED_TRACE(cases[i].column.name.empty() ? "(unnamed)" : cases[i].column.name);
    EXPECT_EQ(r->columns[i], cases[i].column.name);
    EXPECT_EQ(json_writer::compact(r->rows[0][i]), cases[i].json);
    // Each type's null must come back as a JSON null, not as an empty value or zero.
    EXPECT_TRUE(r->rows[1][i].is_null());
  }
}

TEST(CellToJson, GuardsAgainstBytesThatDoNotFitTheirType) {
  const auto columns = std::make_shared<const std::vector<ColumnDesc>>(
      std::vector<ColumnDesc>{{"i", ColumnType::int_}, {"d", ColumnType::decimal}});
  // The cells hold raw bytes that are too short for their declared types.
  const ResultRow row{columns, {std::string("\x01\x02", 2), std::string("\x05", 1)}};
  EXPECT_TRUE(cell_to_json((*columns)[0], row, 0).is_null()); // 2 bytes for an int
  EXPECT_TRUE(cell_to_json((*columns)[1], row, 1).is_null()); // a DBDECIMAL cut short
  EXPECT_TRUE(cell_to_json((*columns)[0], row, 5).is_null()); // no such position
  EXPECT_TRUE(float_cell_to_json(row, 0).is_null());          // not a float column
  // Year 987 is padded to four digits, and 999999999 ns is dropped rather than carried into the
  // next second.
  EXPECT_EQ(datetime_to_json(LocalDateTime{987, 3, 4, 5, 6, 7, 999'999'999}),
            "0987-03-04T05:06:07");
}

// ---- rows, caps and result sets -----------------------------------------------------------------

TEST_F(MssqlTest, RowCapKeepsTheFirstRowsAndTellsWhetherMoreFollowed) {
  // rows is how many rows the server generates, cap is the max_rows passed, and kept and truncated
  // are the expected answer.
  struct CapCase {
    const char* name;
    uint64_t rows, cap, kept;
    bool truncated;
  } const cases[] = {
      {"no row", 0, 200, 0, false},        // columns stay empty although the set has some
      {"exactly the cap", 5, 5, 5, false}, // off by one would say truncated
      {"one more", 6, 5, 5, true},
      {"cap 0 still fills columns", 3, 0, 0, true},
  };
  std::vector<Rule> rules;
  for (const auto& c : cases) {
    GeneratedStep g;
    g.rows = c.rows;
    // Each case gets its own rule, named "GEN " plus the case name.
    rules.push_back(exact(std::string("GEN ") + c.name, {g}));
  }
  SampleServer& server = start(std::move(rules));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap is passed as max_rows: with 6 rows and cap 5, 5 are kept and truncated is set; with
    // 5 and 5, it is not.
    const auto r = query(server, std::string("GEN ") + c.name, c.cap);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, c.kept);
    EXPECT_EQ(r->rows.size(), c.kept);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->columns.size(), c.rows == 0 ? 0u : 4u);
    for (uint64_t i = 0; i < r->rows.size(); ++i) {
      // The generated rows are checked to carry their index in column 0 and "Zeile " plus the
      // index in column 1.
      EXPECT_EQ(r->rows[i][0], json(i));
      EXPECT_EQ(r->rows[i][1], json("Zeile " + std::to_string(i)));
    }
  }
}

// Rows whose text and bytes alone pass what any answer may carry are not kept, however high the
// cap: the kept ones' variable-length cells total at most k_result_text_limit bytes. The reading
// still goes on to the end of the batch.
TEST_F(MssqlTest, RowsBeyondWhatAnyAnswerCanCarryAreNotKept) {
  const size_t half = (k_result_text_limit - 1) / 2;
  // A size of 0 gives a null binary cell, so that row counts only its text.
  const auto row = [](size_t bytes, Value text, Value n) {
    return std::vector<Value>{bytes > 0 ? Value(Bytes(bytes, 0xab)) : Value(Null{}),
                              std::move(text), std::move(n)};
  };
  const std::vector<std::vector<Value>> rows = {
      row(half, Null{}, int64_t{0}),        row(half, Null{}, int64_t{1}),
      row(0, std::string("x"), int64_t{2}), // now exactly at the limit
      row(0, Null{}, int64_t{3}),           // numbers are not counted
      row(0, std::string("Ä"), int64_t{4}), // past the limit
      row(0, Null{}, int64_t{5}),           // after a row left out, none is kept
  };
  // A lambda, so each rule gets its own copy of the large result set.
  const auto big = [&] {
    return result({col("b", SqlType::varbinary_max), col("t", SqlType::nvarchar_max),
                   col("n", SqlType::int_)},
                  rows);
  };
  // A second result set that ends in an error, to show that reading continues past the rows left
  // out.
  ResultStep failing_later = result({col("a", SqlType::int_)}, {ints({9})});
  failing_later.error = server_error(8134, "Divide by zero error encountered.");
  SampleServer& server = start({exact("GROSSE ZELLEN", {big()}),
                                exact("GROSSE ZELLEN, DANN FEHLER", {big(), failing_later})});
  ASSERT_EQ(2 * half + 1, k_result_text_limit);

  const auto r = query(server, "GROSSE ZELLEN", 1000);
  ASSERT_TRUE(r) << r.error();
  // Rows 0 to 3 are kept: half, half and 1 byte reach the limit, and row 3 adds nothing; the 2
  // bytes of "Ä" go past it, and row 5 follows a row left out.
  ASSERT_EQ(r->rows.size(), 4u);
  EXPECT_EQ(r->row_count, 4u);
  EXPECT_TRUE(r->truncated);
  // The hexadecimal text is twice as long as the raw bytes, and only the raw bytes count against
  // the limit.
  EXPECT_EQ(r->rows[0][0].get_ref<const std::string&>().size(), 2 * half); // hexadecimal
  EXPECT_EQ(r->rows[2][1], json("x"));
  EXPECT_EQ(r->rows[3][2], json(3));

  const auto later = query(server, "GROSSE ZELLEN, DANN FEHLER", 1000);
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error(), StartsWith("Ergebnis konnte nicht gelesen werden: "));
}

TEST_F(MssqlTest, OnlyTheFirstResultSetIsKeptButEveryOneIsReadToTheEnd) {
  const auto a = [](std::vector<std::vector<Value>> rows) {
    return result({col("a", SqlType::int_)}, std::move(rows));
  };
  ResultStep failing_later = a({ints({9})});
  failing_later.error = server_error(8134, "Divide by zero error encountered.");
  SampleServer& server = start({
      exact("TWO SETS",
            {a({ints({1}), ints({2})}), result({col("b", SqlType::int_)}, {ints({3})})}),
      exact("EMPTY FIRST", {a({}), a({ints({4})})}),
      exact("COUNT THEN SELECT", {RowCountStep{3}, a({ints({5})})}),
      // an error in a later result set is only seen because the reading goes on to the end
      exact("LATER FAILS", {a({ints({1})}), failing_later}),
  });
  // columns and rows are the expected answer, rows as compact JSON.
  struct SetCase {
    const char* sql;
    std::vector<std::string> columns;
    std::string rows;
  } const cases[] = {
      {"TWO SETS", {"a"}, "[[1],[2]]"},
      {"EMPTY FIRST", {}, "[]"},
      {"COUNT THEN SELECT", {"a"}, "[[5]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto r = query(server, c.sql);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->columns, c.columns);
    EXPECT_EQ(json_writer::compact(json(r->rows)), c.rows);
    EXPECT_FALSE(r->truncated);
  }
  // This case stays out of the table because it has to fail.
  const auto later = query(server, "LATER FAILS");
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error(), StartsWith("Ergebnis konnte nicht gelesen werden: Token error: "
                                        "'Divide by zero error encountered.'"));
}

TEST_F(MssqlTest, ReadingIsBracketedByATransactionThatIsRolledBack) {
  SampleServer& server =
      start({exact("SELECT * INTO #t FROM x",
                   {RowCountStep{2}, result({col("a", SqlType::int_)}, {ints({1})})})});
  // The row count of 2 stands for SELECT INTO work that the rollback must undo.
  ASSERT_TRUE(query(server, "SELECT * INTO #t FROM x"));
  const auto sessions = server.sessions();
  // One logged-in session carries the text size setting, the bracket and the statement, in this
  // order.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_THAT(sessions[0].batches,
              testing::ElementsAre(StartsWith("set textsize"), "BEGIN TRANSACTION",
                                   "SELECT * INTO #t FROM x",
                                   "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"));
}

// ---- failures -----------------------------------------------------------------------------------

TEST_F(MssqlTest, ServerErrorsAreWordedByWhereTheyArrive) {
  // The expected text FreeTDS builds from a server error token with class 16, as the sample server
  // sends it.
  const auto token = [](const char* text, int number) {
    return fmt::format("Token error: '{}' on server SAMPLESQL executing  on line 1 (code: {}, "
                       "state: 1, class: 16)",
                       text, number);
  };
  ResultStep after_metadata = result({col("q", SqlType::int_)}, {ints({1})});
  after_metadata.error = server_error(8134, "Divide by zero error encountered.");
  ResultStep after_rows = result({col("q", SqlType::int_)}, {ints({1}), ints({2}), ints({3})});
  after_rows.error = server_error(8134, "Divide by zero error encountered.");
  // The error arrives after two of the three rows.
  after_rows.error_after_rows = 2;
  SampleServer& server = start({
      exact("SELECT * FROM tFehlt",
            {ErrorStep{server_error(208, "Invalid object name 'tFehlt'.")}}),
      exact("UPDATE THEN FAIL", {RowCountStep{1}, ErrorStep{server_error(208, "Invalid object "
                                                                              "name 'x'.")}}),
      exact("SELECT 1/0", {after_metadata}),
      exact("FAIL AFTER ROWS", {after_rows}),
  });
  // An error that arrives as its own step, even after a row count, is worded "SQL-Fehler", while
  // one that arrives inside a result set is worded "Ergebnis konnte nicht gelesen werden".
  struct ErrorCase {
    const char* sql;
    std::string error;
  } const cases[] = {
      {"SELECT * FROM tFehlt", "SQL-Fehler: " + token("Invalid object name 'tFehlt'.", 208)},
      {"UPDATE THEN FAIL", "SQL-Fehler: " + token("Invalid object name 'x'.", 208)},
      {"SELECT 1/0",
       "Ergebnis konnte nicht gelesen werden: " + token("Divide by zero error encountered.", 8134)},
      {"FAIL AFTER ROWS",
       "Ergebnis konnte nicht gelesen werden: " + token("Divide by zero error encountered.", 8134)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto r = query(server, c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(MssqlTest, AConnectionDroppedMidResultIsAReadFailure) {
  ResultStep dropping = result({col("a", SqlType::int_)}, {ints({1}), ints({2}), ints({3})});
  // The server closes the connection after two of the three rows.
  dropping.drop_after_rows = 2;
  SampleServer& server = start({exact("SELECT dropped", {dropping})});
  const auto r = query(server, "SELECT dropped");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Ergebnis konnte nicht gelesen werden: An error occured "
                                    "during the attempt of performing I/O: "));
}

// connect is called directly, with no query, so the failure can only come from the login.
TEST_F(MssqlTest, LoginFailuresCarryTheServersOwnMessage) {
  SampleServer& server = start({});
  MssqlConfig wrong_password = settings(server);
  wrong_password.password = "falsch";
  MssqlConfig unknown_database = settings(server);
  unknown_database.database = "gibtsnicht";
  // Class and code come from the server's answer: 14 for the wrong password and 11 for the unknown
  // database.
  struct LoginCase {
    const char* name;
    MssqlConfig settings;
    std::string error;
  } const cases[] = {
      {"wrong password", wrong_password,
       "Anmeldung am SQL Server fehlgeschlagen: Token error: 'Login failed for user 'zelvo'.' on "
       "server SAMPLESQL executing  on line 1 (code: 18456, state: 1, class: 14)"},
      {"unknown database", unknown_database,
       "Anmeldung am SQL Server fehlgeschlagen: Token error: 'Cannot open database "
       "\"gibtsnicht\" requested by the login. The login failed.' on server SAMPLESQL executing  "
       "on line 1 (code: 4060, state: 1, class: 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = connect(c.settings);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
  }
}

TEST_F(MssqlTest, FailuresBeforeAndAfterTheTcpConnectionHaveTheirOwnTexts) {
  ServerOptions closing;
  closing.fault = Fault::close_after_prelogin;
  ServerOptions plain;
  plain.encryption = Encryption::refuse;
  const SampleServer& closer = start({}, closing);
  const SampleServer& unencrypted = start({}, plain);
  MssqlConfig refused = settings(closer);
  // A copy of closer's settings with only the port replaced, so nothing listens there.
  refused.port = refused_port();
  struct FailCase {
    const char* name;
    MssqlConfig settings;
    std::string prefix;
    double at_most_secs;
  } const cases[] = {
      {"refused port", refused,
       fmt::format("Verbindung zu 127.0.0.1:{} fehlgeschlagen: Connection refused", refused.port),
       2},
      {"closed after PRELOGIN", settings(closer),
       "Anmeldung am SQL Server fehlgeschlagen: An error occured during the attempt of "
       "performing I/O: ",
       2},
      {"server without TLS", settings(unencrypted),
       "Anmeldung am SQL Server fehlgeschlagen: Error forming TLS connection: ", 2},
  };
  // Each failure must arrive within 2 s, far below the ten-second bounds tested later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start_time = Clock::now();
    const auto session = connect(c.settings);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error(), StartsWith(c.prefix));
    EXPECT_LT(seconds_since(start_time), c.at_most_secs);
  }
  // The server that refused TLS must not have let any session log in.
  EXPECT_TRUE(unencrypted.sessions().empty() || !unencrypted.sessions()[0].logged_in);
}

// FreeTDS would take "encryption off" for a login-only encryption and send the statements in
// clear; a server that does not support encryption at all it refuses by itself.
TEST_F(MssqlTest, AServerThatWillNotEncryptTheWholeSessionGetsNoLogin) {
  struct RefusalCase {
    const char* name;
    Encryption encryption;
    std::string error;
  } const cases[] = {
      {"encryption off", Encryption::off,
       "Anmeldung am SQL Server fehlgeschlagen: Error forming TLS connection: the server refused "
       "encryption (PRELOGIN answer: encryption off, which would encrypt the login packet only)"},
      {"encryption not supported", Encryption::refuse,
       "Anmeldung am SQL Server fehlgeschlagen: Error forming TLS connection: the server refused "
       "encryption (PRELOGIN answer: encryption not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.encryption = c.encryption;
    // Each case starts its own server; the SELECT 1 rule shows that run_query is refused the same
    // way as connect.
    const SampleServer& server =
        start({exact("SELECT 1", {result({col("", SqlType::int_)}, {ints({1})})})}, options);
    const auto session = connect(settings(server));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
    const auto read = query(server, "SELECT 1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    // One connection per attempt, the check's own: FreeTDS never dialled.
    const auto connections = server.connections();
    // The connect and the query each add one connection.
    EXPECT_EQ(connections.size(), 2u);
    for (const SessionRecord& r : connections) {
      EXPECT_TRUE(r.user.empty()); // no login packet arrived
      EXPECT_FALSE(r.logged_in);
      EXPECT_TRUE(r.batches.empty());
      EXPECT_TRUE(r.rpc_statements.empty());
    }
  }
}

// Answers one connection's first packet with fixed bytes and closes it.
class FixedAnswerServer {
public:
  // Listens on a loopback port the kernel picks, with room for four queued connections.
  explicit FixedAnswerServer(std::string answer) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    m_port = ntohs(a.sin_port);
    // answer is captured by copy, so the thread does not depend on the constructor's argument.
    m_thread = std::thread([this, answer] {
      const int client = ::accept(m_fd, nullptr, nullptr);
      // On Linux, accept fails once the destructor shuts the listening socket down, so the thread
      // ends even when no client came.
      if (client < 0) {
        return;
      }
      // One recv takes the client's first packet, assuming it arrives in one piece.
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      // Draining until the client closes keeps unread incoming data from resetting the connection
      // before the answer is read.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    });
  }
  // The thread is joined before the socket is closed, so accept never runs on a closed descriptor.
  ~FixedAnswerServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }

private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

// A PRELOGIN answer packet: type 4, the status (1: the message ends here), then the payload.
std::string answer_packet(std::string_view payload, uint8_t status = 1) {
  // The payload plus the eight-byte header, in big-endian order: a 7-byte payload gives length 15,
  // sent as 0x00 0x0F.
  const auto length = static_cast<uint16_t>(payload.size() + 8);
  std::string packet = {'\x04', static_cast<char>(status), static_cast<char>(length >> 8),
                        static_cast<char>(length & 0xFF)};
  // The other four header bytes stay zero.
  packet.append(4, '\0');
  return packet.append(payload);
}

TEST_F(MssqlTest, AGarbledPreloginAnswerIsAProtocolError) {
  using namespace std::string_literals;
  const std::string off = "\x01\x00\x06\x00\x01\xFF\x00"s; // encryption at 6: off
  // description is what must follow the login-failure prefix.
  struct AnswerCase {
    const char* name;
    std::string answer;
    std::string description;
  } const cases[] = {
      {"not an answer packet", "\x12\x01\x00\x08\x00\x00\x00\x00"s,
       "Protocol error: unexpected answer to PRELOGIN (packet type 0x12, length 8)"},
      {"option beyond the packet", answer_packet("\x01\x00\x50\x00\x01\xFF"s),
       "Protocol error: invalid PRELOGIN answer: option outside the packet"},
      {"unknown encryption value", answer_packet("\x01\x00\x06\x00\x01\xFF\x07"s),
       "Protocol error: invalid PRELOGIN answer: unknown encryption value 0x07"},
      {"answer in two packets", answer_packet(off.substr(0, 4), 0) + answer_packet(off.substr(4)),
       "Error forming TLS connection: the server refused encryption (PRELOGIN answer: encryption "
       "off, which would encrypt the login packet only)"},
      {"cut short", "\x04\x01\x00\x20"s,
       "An error occured during the attempt of performing I/O: Unexpected EOF from the server "
       "(127.0.0.1)"},
  };
  // "answer in two packets" sends status 0 first, so the pieces must be joined before the options
  // are read. "cut short" announces more bytes than ever arrive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FixedAnswerServer server(c.answer);
    // No database or password is set, since no login is reached.
    MssqlConfig s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.username = "zelvo";
    const auto session = connect(s);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Anmeldung am SQL Server fehlgeschlagen: " + c.description);
  }
}

// The one slow test: both ten-second bounds run side by side.
TEST_F(MssqlTest, ConnectAndLoginAreEachBoundedByTenSeconds) {
  ServerOptions silent_options, dropping_options;
  // As the checks below show, the silent server lets the TCP connection open but never finishes
  // the login, while syn_drop never lets the connection open.
  silent_options.fault = Fault::silent;
  dropping_options.fault = Fault::syn_drop;
  const SampleServer& silent = start({}, silent_options);
  const SampleServer& dropping = start({}, dropping_options);
  // Both runs share one start time, so each duration includes the other's start-up.
  const auto started = Clock::now();
  auto login = std::async(std::launch::async, [&] {
    const auto r = connect(settings(silent));
    return std::make_pair(r ? std::string() : r.error(), seconds_since(started));
  });
  auto tcp = std::async(std::launch::async, [&] {
    const auto r = connect(settings(dropping));
    return std::make_pair(r ? std::string() : r.error(), seconds_since(started));
  });
  const auto [login_error, login_secs] = login.get();
  const auto [tcp_error, tcp_secs] = tcp.get();
  EXPECT_THAT(login_error, StartsWith("Anmeldung am SQL Server fehlgeschlagen: "));
  EXPECT_EQ(tcp_error, fmt::format("Zeitueberschreitung beim Verbinden zu 127.0.0.1:{}. Laeuft der "
                                   "SQL Server und ist der Port erreichbar?",
                                   dropping.port()));
  // Each bound must have taken effect, not earlier than 9 s and not much later than 10 s.
  for (const double secs : {login_secs, tcp_secs}) {
    EXPECT_GT(secs, 9.0);
    EXPECT_LT(secs, 14.0);
  }
}

// ---- time limits --------------------------------------------------------------------------------

TEST_F(MssqlTest, OneDeadlineCoversTheWholeReadingButNotTheLogin) {
  // One row, then nothing more: the server hangs after sending it.
  ResultStep hanging = result({col("a", SqlType::int_)}, {ints({1})});
  ResultStep trickling = result({col("a", SqlType::int_)}, {});
  for (int64_t i = 0; i < 20; ++i) {
    trickling.rows.push_back(ints({i}));
  }
  trickling.row_delay = 400ms; // never 1 s of silence: only the check between rows can see it
  ServerOptions slow_login;
  slow_login.fault = Fault::slow_login;
  // A login of 1.5 s takes longer than the 1 s limit, which it must not consume.
  slow_login.login_delay = 1500ms;
  SampleServer& server =
      start({exact("SELECT hang", {hanging, HangStep{}}), exact("SELECT trickle", {trickling})});
  SampleServer& slow =
      start({exact("SELECT 1", {result({col("", SqlType::int_)}, {ints({1})})})}, slow_login);
  struct LimitCase {
    const char* name;
    SampleServer* server;
    const char* sql;
    bool times_out;
    double min_secs, max_secs;
  } const cases[] = {
      {"silent server", &server, "SELECT hang", true, 0.9, 2.8},
      {"rows trickling in", &server, "SELECT trickle", true, 0.9, 2.8},
      {"slow login not counted", &slow, "SELECT 1", false, 1.4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    // Cap 200 and a 1 s limit.
    const auto r = query(*c.server, c.sql, 200, 1);
    const double secs = seconds_since(started);
    if (c.times_out) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Zeitueberschreitung nach 1 s");
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_GT(secs, c.min_secs);
    EXPECT_LT(secs, c.max_secs);
  }
  // Cancelled, not only left: the server stops the statement and lets go of its locks.
  const auto sessions = server.sessions();
  // Only the two sessions on server are counted, and each received one attention.
  ASSERT_EQ(sessions.size(), 2u);
  for (const SessionRecord& r : sessions) {
    EXPECT_EQ(r.attentions, 1u);
  }
}

// A server that never acknowledges the cancel request keeps no session waiting beyond the grace
// of two seconds: neither while it stays silent nor while it goes on sending rows.
TEST_F(MssqlTest, ACancelThatIsNeverAcknowledgedEndsTheSessionAfterAShortGrace) {
  GeneratedStep streaming;
  // A million rows, one every 100 ms: the stream never ends within the test.
  streaming.rows = 1'000'000;
  streaming.row_delay = 100ms;
  ServerOptions deaf;
  // The server ignores attentions, so the client must give up on its own.
  deaf.answers_attention = false;
  SampleServer& server =
      start({exact("SELECT hang", {result({col("a", SqlType::int_)}, {ints({1})}), HangStep{}}),
             exact("SELECT stream", {streaming}), exact("UPDATE hang SET a = 1", {HangStep{}})},
            deaf);
  const auto read = [&](const char* sql) {
    const auto r = query(server, sql, 200, 1);
    return r ? std::string("(Ergebnis)") : r.error();
  };
  // The deadline error is turned into run_query's wording, so all three cases compare against one
  // text.
  const auto statement = [&] {
    auto session = connect(settings(server));
    if (!session) {
      return session.error();
    }
    const auto counts = execute_statement(*session, "UPDATE hang SET a = 1", Clock::now() + 1s);
    if (counts) {
      return std::string("(Zeilenzahlen)");
    }
    // The callers word the time limit; this is their text.
    return counts.error().kind == DbFailure::timed_out ? std::string("Zeitueberschreitung nach 1 s")
                                                       : counts.error().message;
  };
  struct CancelCase {
    const char* name;
    std::function<std::string()> run;
  } const cases[] = {
      {"silent read", [&] { return read("SELECT hang"); }},
      {"streaming read", [&] { return read("SELECT stream"); }},
      {"statement", statement},
  };
  // All three run at once, so their graces overlap instead of adding up.
  std::vector<std::future<std::pair<std::string, double>>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto started = Clock::now();
      std::string outcome = c.run();
      return std::make_pair(std::move(outcome), seconds_since(started));
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [outcome, secs] = runs[i].get();
    EXPECT_EQ(outcome, "Zeitueberschreitung nach 1 s");
    EXPECT_GT(secs, 2.6); // the acknowledgement was waited for
    EXPECT_LT(secs, 5.0); // 1 s limit, at most 1 s until db-lib asks, 2 s grace
  }
  const auto sessions = server.sessions();
  // One session each for the two reads and the statement, each sent one attention.
  ASSERT_EQ(sessions.size(), 3u);
  for (const SessionRecord& r : sessions) {
    EXPECT_EQ(r.attentions, 1u);
  }
}

TEST_F(MssqlTest, ALimitBeyondTheClockIsNoLimit) {
  SampleServer& server =
      start({exact("SELECT 1", {result({col("", SqlType::int_)}, {ints({1})})})});
  // UINT64_MAX seconds cannot be added to the clock, so the read runs without a deadline and
  // finishes.
  const auto r = query(server, "SELECT 1", 200, UINT64_MAX);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_writer::compact(json(r->rows)), "[[1]]");
}

// ---- statements ---------------------------------------------------------------------------------

TEST_F(MssqlTest, StatementsRunThroughExecuteSqlAndReportTheirCounts) {
  // 9000 characters, 18000 bytes in UTF-8, more than the 4000 characters a sized nvarchar
  // parameter holds.
  std::string umlauts;
  for (int i = 0; i < 9000; ++i) {
    umlauts += "ä";
  }
  const std::string long_statement =
      "UPDATE tArtikel SET cName = '" + umlauts + "' WHERE kArtikel = 1";
  SampleServer& server = start({
      exact("UPDATE t SET a = 1 WHERE b IN (1, 2, 3)", {RowCountStep{3}}),
      exact("UPDATE t SET a = 1 WHERE 1 = 0", {RowCountStep{0}}),
      exact("DELETE FROM t OUTPUT deleted.a WHERE a < 3",
            {result({col("a", SqlType::int_)}, {ints({1}), ints({2})})}),
      exact(long_statement, {RowCountStep{1}}),
      exact("INSERT INTO t VALUES (1)",
            {ErrorStep{server_error(547,
                                    "The INSERT statement conflicted with the FOREIGN KEY "
                                    "constraint \"FK_t\".",
                                    0)}}),
  });
  struct StatementCase {
    std::string sql;
    uint64_t sum;
    // The expected sum of the counts is checked only when error is empty.
    std::string error; // empty: succeeds
  } const cases[] = {
      {"UPDATE t SET a = 1 WHERE b IN (1, 2, 3)", 3, ""},
      {"UPDATE t SET a = 1 WHERE 1 = 0", 0, ""},
      {"DELETE FROM t OUTPUT deleted.a WHERE a < 3", 2, ""}, // rows read, only counted
      {long_statement, 1, ""},                               // nvarchar(max), not 4000
      {"INSERT INTO t VALUES (1)", 0,
       "SQL-Fehler: Token error: 'The INSERT statement conflicted with the FOREIGN KEY constraint "
       "\"FK_t\".' on server SAMPLESQL executing  on line 1 (code: 547, state: 0, class: 16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 40));
    // Each case connects anew, so every statement has a session of its own.
    auto session = connect(settings(server));
    ASSERT_TRUE(session) << session.error();
    const auto counts = execute_statement(*session, c.sql, Clock::now() + 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(counts) << counts.error().message;
      uint64_t sum = 0;
      for (const uint64_t n : *counts) {
        sum += n;
      }
      EXPECT_EQ(sum, c.sum);
    } else {
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error().kind, DbFailure::failed);
      EXPECT_EQ(counts.error().message, c.error);
    }
  }
  std::vector<std::string> sent;
  for (const SessionRecord& r : server.sessions()) {
    // Each session sent only the text size batch; the statement itself went as an RPC.
    EXPECT_TRUE(r.batches.size() == 1 && r.batches[0].rfind("set textsize", 0) == 0);
    sent.insert(sent.end(), r.rpc_statements.begin(), r.rpc_statements.end());
  }
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], cases[i].sql); // unchanged, as one statement text
  }
}

TEST_F(MssqlTest, AStatementPastItsDeadlineLeavesTheSessionOnlyToBeDropped) {
  SampleServer& server = start({exact("UPDATE slow SET a = 1 WHERE b = 2", {HangStep{}})});
  auto session = connect(settings(server));
  ASSERT_TRUE(session) << session.error();
  const auto started = Clock::now();
  // The server hangs on this statement, so only the 1 s deadline can end it.
  const auto counts =
      execute_statement(*session, "UPDATE slow SET a = 1 WHERE b = 2", Clock::now() + 1s);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind, DbFailure::timed_out);
  // The deadline plus the wait for the cancel's acknowledgement stay under 2.8 s.
  EXPECT_LT(seconds_since(started), 2.8);
  EXPECT_EQ(server.sessions().at(0).attentions, 1u);
  // Without a deadline the call would wait forever on a live session; that it fails at once shows
  // the session was given up.
  const auto again = execute_statement(*session, "UPDATE slow SET a = 1 WHERE b = 2", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DbFailure::failed);
}

TEST_F(MssqlTest, AStatementWithANulCharacterIsRefusedNotCut) {
  SampleServer& server = start({});
  // The length of 26 keeps the NUL and the text after it in the string.
  const std::string sql("DELETE FROM t \0WHERE a = 1", 26);
  auto session = connect(settings(server));
  ASSERT_TRUE(session) << session.error();
  const auto counts = execute_statement(*session, sql, std::nullopt);
  ASSERT_FALSE(counts);
  EXPECT_THAT(counts.error().message, StartsWith("SQL-Fehler: Encoding error: "));
  const auto read = query(server, sql);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), StartsWith("SQL-Fehler: Encoding error: "));
  // Neither call sent the statement, neither as an RPC nor inside any batch.
  for (const SessionRecord& r : server.sessions()) {
    EXPECT_TRUE(r.rpc_statements.empty());
    for (const auto& b : r.batches) {
      EXPECT_THAT(b, testing::Not(HasSubstr("DELETE")));
    }
  }
}

// ---- instance names -----------------------------------------------------------------------------

// ---- the client's configuration ----------------------------------------------------------------

TEST_F(MssqlTest, AnInstanceNameReachesThePreloginWhileTheConfiguredPortIsDialled) {
  // One server for all cases; the session count grows only with the accepted cases.
  SampleServer& server = start({});
  struct InstanceCase {
    const char* host;
    const char* instance;
    const char* sent; // what the server saw; nullptr: refused before dialling
  } const cases[] = {
      {"127.0.0.1", "SQLEXPRESS", "SQLEXPRESS"},
      {"127.0.0.1", "JTL WAWI", "JTL WAWI"},
      {"127.0.0.1", "SQLEXPRESS", "SQLEXPRESS"}, // the same section again
      {"127.0.0.1", " \t ", "MSSQLServer"},      // blank: FreeTDS's default, none of ours
      {"127.0.0.1", "X\n[global]\nencryption = off", nullptr},
      {"127.0.0.1", "INST;comment", nullptr},
      {"127.0.0.1", " SQLEXPRESS", nullptr}, // the conf file cannot carry the space
      {" 127.0.0.1", "", nullptr},           // nor this one: refused, not trimmed
      {"127.0.0.1\n\tencryption = off", "", nullptr},
  };
  // Counts the successful connects so far, against which the server's records are checked.
  std::size_t expected_sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "/" + c.instance);
    MssqlConfig s = settings(server);
    s.host = c.host;
    s.instance = c.instance;
    const auto session = connect(s);
    if (c.sent == nullptr) {
      ASSERT_FALSE(session);
      // A refused case fails before any connection and names the host exactly as given.
      EXPECT_THAT(session.error(),
                  StartsWith(fmt::format("Verbindung zu {}:{} fehlgeschlagen: ", c.host, s.port)));
      continue;
    }
    ASSERT_TRUE(session) << session.error();
    ++expected_sessions;
    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), expected_sessions);
    EXPECT_EQ(sessions.back().instance, c.sent);
    // The encryption check before the session names the same instance.
    const auto connections = server.connections();
    // Each accepted case adds two connections, the encryption check and then the session, while
    // refused ones add none; the check is therefore the second to last.
    ASSERT_EQ(connections.size(), 2 * expected_sessions);
    EXPECT_TRUE(connections[connections.size() - 2].prelogin_check);
    EXPECT_EQ(connections[connections.size() - 2].instance, c.sent);
  }
}

// FreeTDS reads further freetds.conf files for any server name that our own file does not
// define; their [global] would then override ours.
TEST_F(MssqlTest, OtherFreetdsConfFilesCannotTurnEncryptionOffOrCutTexts) {
  // Far longer than the text size of 100 that the other file sets.
  const std::string long_text(5000, 'y');
  SampleServer& server = start(
      {exact("SELECT long", {result({col("t", SqlType::nvarchar_max)}, {{Value(long_text)}})})});
  TempHome home;
  // The file's [global] tries to turn encryption off and to cut texts to 100 bytes.
  home.write_file(home.root() / "etc" / "freetds.conf",
                  "[global]\n\tencryption = off\n\ttext size = 100\n");
  // FREETDS makes FreeTDS look in this directory for its configuration.
  home.set_env("FREETDS", home.root().string());
  const auto r = query(server, "SELECT long");
  ASSERT_TRUE(r) << r.error();
  // The whole 5000-character text arrives and the session was encrypted throughout, so the other
  // file's settings did not apply.
  EXPECT_EQ(r->rows[0][0], json(long_text));
  ASSERT_EQ(server.sessions().size(), 1u);
  EXPECT_TRUE(server.sessions()[0].tls_whole_session);
}

} // namespace
