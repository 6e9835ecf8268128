/*
 * Tests the JSON-RPC layer in three parts: reading single request lines, building answers, and the
 * serve() line loop. read_request turns one line into a Request that views its text, and
 * read_params later builds params from that text, either whole or only as far as a MemberPick tree
 * reaches. Readable cases compare method, id, params and jsonrpc as compact JSON, and unreadable
 * ones compare the full error description with line and column. ServeTest runs serve() over real
 * pipes: a writer thread feeds input in chunks and a reader thread drains the answers, while
 * stderr goes to a temporary file. Each test thus sees both the answer lines and the log lines.
 * The echo handler returns each request's method and params, so the output shows exactly what
 * serve() passed on.
 */
#include "common/json_writer.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using testing::HasSubstr;

namespace {

// Ends every line with a line feed, the last one included, matching serve() writing each answer as
// one full line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading requests

struct ReadCase {
  std::string_view name;
  std::string text;
  std::string_view method;  // expected method when the text is readable
  std::string_view id;      // expected id, compact; "null" for a notification
  std::string_view params;  // expected params, compact
  std::string_view jsonrpc; // expected jsonrpc, "-" when absent
};

// Ids and params are compared as compact JSON text, so a string id keeps its quotes. The array
// form lists jsonrpc, id, method and, optionally, params by position. A double such as 1e2 stays a
// double and prints as 100.0.
const ReadCase k_readable[] = {
    // an unknown member is skipped whatever it holds, and jsonrpc may be missing
    {"extra member", R"({"method":"ping","id":1,"extra":[{"x":[1,2]},null]})", "ping", "1", "null",
     "-"},
    {"jsonrpc not compared", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "ping", R"("a")",
     "null", "1.0"},
    {"jsonrpc null", R"({"jsonrpc":null,"id":2,"method":"x"})", "x", "2", "null", "-"},
    {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "ping", "null",
     "null", "2.0"},
    // generic values: last repeated key wins, members come out sorted
    {"params repeated key", R"({"id":1,"method":"m","params":{"name":"a","b":[],"name":"b"}})", "m",
     "1", R"({"b":[],"name":"b"})", "-"},
    {"params repeated container key",
     R"({"id":1,"method":"m","params":{"a":{"x":1},"a":[{"y":2}]}})", "m", "1",
     R"({"a":[{"y":2}]})", "-"},
    {"array form", R"(["2.0",5,"ping"])", "ping", "5", "null", "2.0"},
    {"array form with params", R"([null,{"k":[1,{"z":0}]},"m",[true]])", "m",
     R"({"k":[1,{"z":0}]})", "[true]", "-"},
    // numbers: integer only without fraction or exponent and within 64 bits
    {"fraction id", R"({"id":1.50,"method":"m"})", "m", "1.5", "null", "-"},
    {"exponent id", R"({"id":1e2,"method":"m"})", "m", "100.0", "null", "-"},
    {"largest unsigned", R"({"id":18446744073709551615,"method":"m"})", "m", "18446744073709551615",
     "null", "-"},
    {"beyond unsigned is a double", R"({"id":18446744073709551616,"method":"m"})", "m",
     "1.8446744073709552e19", "null", "-"},
    {"smallest signed", R"({"id":-9223372036854775808,"method":"m"})", "m", "-9223372036854775808",
     "null", "-"},
    {"below signed is a double", R"({"id":-9223372036854775809,"method":"m"})", "m",
     "-9.223372036854776e18", "null", "-"},
    {"escapes", R"({"id":"\u0041\n\"\ud83d\ude00","method":"\u0070ing"})", "ping",
     "\"A\\n\\\"\xF0\x9F\x98\x80\"", "null", "-"},
    {"json white space inside", "{ \"id\"\t:\r1 ,\n\"method\" : \"m\" }", "m", "1", "null", "-"},
    {"key matched after unescaping", R"({"id":3,"meth\u006fd":"m"})", "m", "3", "null", "-"},
};

TEST(ReadRequest, ReadsObjectAndArrayForms) {
  for (const auto& c : k_readable) {
    SCOPED_TRACE(c.name);
    const auto r = read_request(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->id, c.id);
    // Both a missing id and an explicit null id read back as "null", and both count as
    // notifications.
    EXPECT_EQ(r->is_notification(), c.id == "null");
    EXPECT_EQ(json_writer::compact(read_params(*r)), c.params);
    EXPECT_EQ(r->jsonrpc.value_or("-"), c.jsonrpc);
  }
}

// What a method does not read of `params` is not built: members nobody picked are left out, and
// containers that no pick reaches come out empty, of their kind.
TEST(ReadRequest, ParamsAreBuiltOnlyAsFarAsPicked) {
  // "arguments" picks max_rows and sql; the top level picks arguments and name. Anything else is
  // dropped while params are built.
  static constexpr MemberPick k_arguments[] = {{"max_rows"}, {"sql"}};
  static constexpr MemberPick k_picks[] = {{"arguments", k_arguments}, {"name"}};
  struct Case {
    std::string_view name;
    std::string params; // "" for none
    std::string_view built;
  };
  // Picks apply only to object members. "name" has no sub-picks, so its object comes out as {},
  // and an array "arguments" becomes []. The second "arguments" object holds only the unpicked
  // "table", so it builds as {}. A string is kept whole, and missing params give null.
  const Case cases[] = {
      {"unpicked members left out",
       R"({"x":[1,{"a":2}],"name":"q","arguments":{"sql":"S","pad":[{},{}],"max_rows":5}})",
       R"({"arguments":{"max_rows":5,"sql":"S"},"name":"q"})"},
      {"containers no pick reaches", R"({"name":{"a":[1]},"arguments":[{"sql":"S"}]})",
       R"({"arguments":[],"name":{}})"},
      {"last of a repeated key", R"({"name":"a","name":"b"})", R"({"name":"b"})"},
      {"a repeated container replaces the first",
       R"({"arguments":{"sql":"a"},"arguments":{"table":"t"}})", R"({"arguments":{}})"},
      {"an array", R"([{"name":"x"}])", "[]"},
      {"a string is whole", R"("text")", R"("text")"},
      {"none", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the params member out entirely for the "none" case, so that case tests absence rather
    // than an empty value.
    const std::string text = c.params.empty()
                                 ? R"({"id":1,"method":"m"})"
                                 : R"({"id":1,"method":"m","params":)" + c.params + "}";
    const auto r = read_request(text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(json_writer::compact(read_params(*r, k_picks)), c.built);
  }
}

struct ErrorCase {
  std::string_view name;
  std::string text;
  std::string_view error; // the whole description, position included
};

// The column is that of the last character read, counted from 1 and reset at each line feed. For
// example, the missing method is noticed at the closing brace, character 20 of the first text, and
// on the third line of the second. Empty input reports column 0. A batch is read as the array form
// and fails on its first element. A byte-order mark or form feed is not skipped.
const ErrorCase k_unreadable[] = {
    {"missing method", R"({"id":1,"result":{}})", "missing field `method` at line 1 column 20"},
    {"missing method on a later line", "{\"id\":1,\n\"x\":2\n}",
     "missing field `method` at line 3 column 1"},
    {"duplicate method", R"({"method":"a","method":"b"})",
     "duplicate field `method` at line 1 column 22"},
    {"duplicate id", R"({"id":1,"method":"a","id":2})", "duplicate field `id` at line 1 column 25"},
    {"jsonrpc a number", R"({"jsonrpc":2,"method":"a"})",
     "invalid type: integer `2`, expected a string at line 1 column 13"},
    {"method null", R"({"id":1,"method":null})",
     "invalid type: null, expected a string at line 1 column 21"},
    {"method a map", R"({"id":1,"method":{"a":1}})",
     "invalid type: map, expected a string at line 1 column 18"},
    {"method a double", R"({"method":1.5})",
     "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
    {"empty array", "[]",
     "invalid length 0, expected struct Request with 4 elements at line 1 column 2"},
    {"one element", R"(["2.0"])",
     "invalid length 2, expected struct Request with 4 elements at line 1 column 7"},
    {"two elements", R"(["2.0",5])",
     "invalid length 2, expected struct Request with 4 elements at line 1 column 9"},
    {"five elements", R"(["2.0",5,"m",{},1])",
     "invalid length 5, expected fewer elements in array at line 1 column 18"},
    {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     "invalid type: map, expected a string at line 1 column 2"},
    {"string", R"("x")", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
    {"integer", "5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
    {"boolean", "true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
    {"null", "null", "invalid type: null, expected struct Request at line 1 column 4"},
    {"not json", "not json", "expected value at line 1 column 2"},
    {"empty", "", "EOF while parsing a value at line 1 column 0"},
    {"cut off", R"({"id":1,"method":"pi)", "EOF while parsing a string at line 1 column 20"},
    {"trailing text", R"({"method":"m"} x)", "trailing characters at line 1 column 16"},
    {"two values", R"({"method":"m"}{"method":"m"})", "trailing characters at line 1 column 15"},
    {"trailing comma", R"({"method":"m",})", "key must be a string at line 1 column 15"},
    {"comment", R"({"method":"m"} // hi)", "trailing characters at line 1 column 16"},
    {"single quotes", R"({'method':'m'})", "key must be a string at line 1 column 2"},
    {"byte-order mark", "\xEF\xBB\xBF{\"method\":\"m\"}", "expected value at line 1 column 1"},
    {"form feed is no json white space", "{\"method\":\f\"m\"}",
     "expected value at line 1 column 11"},
    {"no-break space is no json white space", "{\"method\":\xC2\xA0\"m\"}",
     "expected value at line 1 column 11"},
    {"raw control character", "{\"method\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
    {"lone leading surrogate", R"({"method":"m","id":"\ud800"})",
     "lone leading surrogate in hex escape at line 1 column 27"},
    {"lone trailing surrogate", R"({"method":"m","params":["\udc00"]})",
     "lone trailing surrogate in hex escape at line 1 column 31"},
    {"number out of range", R"({"method":"m","id":1e400})",
     "number out of range at line 1 column 24"},
    {"leading zero", R"({"method":"m","id":01})", "expected `,` or `}` at line 1 column 21"},
    // nlohmann would stop at the NUL and take it for the end of the text
    {"NUL after the value", std::string(R"({"method":"m"})") + '\0' + "junk",
     "trailing characters at line 1 column 15"},
    {"NUL at the end", std::string(R"({"method":"m"})") + '\0',
     "trailing characters at line 1 column 15"},
    {"NUL inside a string", std::string(R"({"method":"a)") + '\0' + "\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
};

TEST(ReadRequest, RefusesWithSerdeStyleDescriptions) {
  for (const auto& c : k_unreadable) {
    SCOPED_TRACE(c.name);
    const auto r = read_request(c.text);
    ASSERT_FALSE(r.has_value());
    // The whole description must match, so any change in wording or position breaks these cases.
    EXPECT_EQ(r.error(), c.error);
  }
}

// Builds depth opening brackets, the inner text and depth closing brackets, as a single nested
// array.
std::string nested(size_t depth, std::string_view inner = "") {
  std::string s(depth, '[');
  s += inner;
  s.append(depth, ']');
  return s;
}

TEST(ReadRequest, NestingStopsAt127ContainersRequestIncluded) {
  // a request views its text, which must stay for read_params()
  const auto read = [](const std::string& text) { return read_request(std::string_view(text)); };
  // the request object is the first container, so params may hold 126 more
  const std::string fits_text = R"({"method":"m","params":)" + nested(126) + "}";
  const auto fits = read_request(fits_text);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(json_writer::compact(read_params(*fits)), nested(126));

  // The prefix `{"method":"m","params":` is 23 characters, and the 127th bracket after it is
  // character 150. That is where the 128th container, counting the request object, is refused.
  const auto deep = read(R"({"method":"m","params":)" + nested(127) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 150");

  // skipped members count as well
  EXPECT_FALSE(read(R"({"method":"m","x":)" + nested(127) + "}").has_value());
  EXPECT_TRUE(read(R"({"method":"m","x":)" + nested(126) + "}").has_value());
  // A bare array counts its own brackets only, so 128 of them already exceed the limit.
  EXPECT_FALSE(read(nested(128)).has_value());

  // far beyond the limit nothing recurses: the reader stops at the 128th bracket
  const auto very_deep = read(R"({"id":1,"method":"m","params":)" + nested(10000) + "}");
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_THAT(very_deep.error(), HasSubstr("recursion limit exceeded"));
  // Ten thousand unclosed objects still report the depth limit rather than the missing end, so the
  // limit is checked while reading, before the end of the input.
  std::string objects;
  for (int i = 0; i < 10000; ++i) {
    objects += R"({"a":)";
  }
  EXPECT_THAT(read_request(objects).error(), HasSubstr("recursion limit exceeded"));
}

// ---------------------------------------------------------------------------------------------
// Building answers

TEST(Answers, ReadWithSortedKeysOnOneLine) {
  // Keys come out sorted. The id is given as compact text and inserted as is, so "null" becomes a
  // JSON null and an array id stays an array.
  EXPECT_EQ(response_text(error_response("null", -32700, "Ungültiges JSON")),
            R"({"error":{"code":-32700,"message":"Ungültiges JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      response_text(error_response(R"("x")", -32601, "Unbekannte Methode: a")),
      R"({"error":{"code":-32601,"message":"Unbekannte Methode: a"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(response_text(success_response(R"([1,"b"])", json::object())),
            R"({"id":[1,"b"],"jsonrpc":"2.0","result":{}})");
  // The newline and the quote are escaped, while "ä" stays as UTF-8 bytes.
  EXPECT_EQ(json_writer::compact(tool_result("Zeile\n\"ä\"", true)),
            R"({"content":[{"text":"Zeile\n\"ä\"","type":"text"}],"isError":true})");
  EXPECT_EQ(json_writer::compact(tool_result("", false)),
            R"({"content":[{"text":"","type":"text"}],"isError":false})");
}

// ---------------------------------------------------------------------------------------------
// The line loop, over real pipes

struct Transcript {
  // Holds every byte serve() wrote to its output pipe.
  std::string out;
  std::vector<std::string> log; // stderr lines without the prefix
  // Counts handler calls, which show which lines reached the handler.
  int handled = 0;
};

// Splits at line feeds and strips the required prefix from each line. A final piece without a line
// feed is still kept, and text ending in a line feed adds no empty entry. The min() keeps substr
// in range for a line shorter than the prefix.
std::vector<std::string> split_log(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf - start);
    const std::string prefix = "[zelvoai-mcp] ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    lines.push_back(line.substr(std::min(prefix.size(), line.size())));
    if (lf == std::string::npos) {
      break;
    }
    start = lf + 1;
  }
  return lines;
}

// Echoes every request as {"method":…,"params":…} under its own id.
Response echo(const Request& r) {
  json result = json::object();
  result["method"] = r.method;
  // Called without picks, so the whole params value is echoed, with its object keys sorted.
  result["params"] = read_params(r);
  return success_response(r.id, result);
}

class ServeTest : public testing::Test {
protected:
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the test
  // process. ClosedOutputEndsTheLoopWithItsReason depends on that.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Feeds `input` to serve() in pieces of `chunk` bytes while another thread drains its output;
  // stderr is caught in a file for the time of the call.
  Transcript run(const std::string& input, size_t chunk = 65536, bool close_output = false) {
    Transcript t;
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    char err_name[] = "/tmp/serve-stderr-XXXXXX";
    // Unlinking right away leaves only the open descriptor, so the file disappears once err_fd is
    // closed.
    const int err_fd = ::mkstemp(err_name);
    ::unlink(err_name);
    // The original stderr is kept so it can be restored before the captured log is read back.
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(err_fd, STDERR_FILENO);

    // A write error ends the loop, as happens once serve() has stopped and its read end is closed.
    // Closing in[1] gives serve() its end of input.
    std::thread writer([&] {
      for (size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.data() + done, std::min(chunk, input.size() - done));
        if (n <= 0) {
          break;
        }
        done += static_cast<size_t>(n);
      }
      ::close(in[1]);
    });
    // Closing the read end before serve() starts makes its first answer fail with EPIPE.
    if (close_output) {
      ::close(out[0]);
    }
    // Draining on its own thread keeps a full output pipe from blocking serve() on large answers.
    std::thread reader([&] {
      if (close_output) {
        return;
      }
      char buf[65536];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        t.out.append(buf, static_cast<size_t>(n));
      }
      ::close(out[0]);
    });
    serve(in[0], out[1], [&](const Request& r) {
      ++t.handled;
      return echo(r);
    });
    ::close(in[0]); // lets the writer finish when serve() stopped early
    ::close(out[1]);
    // The reader ends only when it sees end of file, which requires out[1] to be closed first.
    writer.join();
    reader.join();

    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_err);
    std::string err;
    char buf[4096];
    ssize_t n;
    ::lseek(err_fd, 0, SEEK_SET);
    while ((n = ::read(err_fd, buf, sizeof buf)) > 0) {
      err.append(buf, static_cast<size_t>(n));
    }
    ::close(err_fd);
    t.log = split_log(err);
    return t;
  }
};

// An unreadable line gets this answer with a null id, because no id could be read from it.
const std::string k_parse_error =
    R"({"error":{"code":-32700,"message":"Ungültiges JSON"},"id":null,"jsonrpc":"2.0"})";

// Lines may end in CRLF or carry surrounding blanks, and blank lines give no answer.
// Notifications, with no id or a null id, are only logged. Text that is not JSON gets the parse
// error, and the final line is answered without a line feed.
TEST_F(ServeTest, AnswersRequestsSkipsNotificationsAndSurvivesBadLines) {
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\r\n"
                            "not json\n"
                            " \t \r\n"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
                            "\n"
                            "\t "
                            R"({"id":"b","method":"tools/list","params":{"z":1,"a":[]}})"
                            "  \n"
                            "\xEF\xBB\xBF"
                            R"({"id":3,"method":"ping"})"
                            "\n"
                            R"({"id":4,"method":"ping"})"; // last line without a line feed
  const Transcript t = run(input);
  EXPECT_EQ(
      t.out,
      join_lines({
          R"({"id":1,"jsonrpc":"2.0","result":{"method":"ping","params":null}})",
          k_parse_error,
          R"({"id":"b","jsonrpc":"2.0","result":{"method":"tools/list","params":{"a":[],"z":1}}})",
          k_parse_error, // a byte-order mark is no white space
          R"({"id":4,"jsonrpc":"2.0","result":{"method":"ping","params":null}})",
      }));
  EXPECT_EQ(t.handled, 3); // notifications never reach the handler
  // Each unreadable line is logged with the reader's description, and each notification with its
  // method. The closing line comes last, once input has ended.
  EXPECT_THAT(t.log, testing::ElementsAre("Unlesbare Nachricht: expected value at line 1 column 2",
                                          "Hinweis empfangen: notifications/initialized",
                                          "Hinweis empfangen: ping",
                                          "Unlesbare Nachricht: expected value at line 1 column 1",
                                          "Verbindung beendet."));
}

// A client's text inside a log line must not start a line of its own.
TEST_F(ServeTest, ANotificationNameWithLineBreaksStaysOneLogLine) {
  // The line feed and carriage return in the method become spaces, so the injected text stays
  // inside the one log line.
  const Transcript t = run(R"({"jsonrpc":"2.0","method":"x\n[zelvoai-mcp] Verbindung beendet.\r"})"
                           "\n");
  EXPECT_THAT(t.log, testing::ElementsAre("Hinweis empfangen: x [zelvoai-mcp] Verbindung beendet. ",
                                          "Verbindung beendet."));
}

TEST_F(ServeTest, IdsComeBackAsRead) {
  const std::vector<std::string> ids = {
      R"("abc")",
      R"("\u0041\t")",
      "0",
      "-7",
      "18446744073709551615",
      "1.50",
      "1e2",
      "true",
      "false",
      R"([1,"a",null])",
      R"({"b":1,"a":{"d":2,"c":3}})",
      "18446744073709551616",
      R"([{"b":[],"a":{}},{"\u00e4":1,"z":{"y":2,"x":[1,{"q":0,"p":0}]},"z":3,"ab":0,"a":[]}])"};
  const std::vector<std::string> echoed = {R"("abc")",
                                           R"("A\t")",
                                           "0",
                                           "-7",
                                           "18446744073709551615",
                                           "1.5",
                                           "100.0",
                                           "true",
                                           "false",
                                           R"([1,"a",null])",
                                           R"({"a":{"c":3,"d":2},"b":1})",
                                           "1.8446744073709552e19",
                                           R"([{"a":{},"b":[]},{"a":[],"ab":0,"z":3,"ä":1}])"};
  std::string input;
  std::vector<std::string> expected;
  for (size_t i = 0; i < ids.size(); ++i) {
    input += R"({"id":)" + ids[i] + R"(,"method":"ping"})" + "\n";
    expected.push_back(R"({"id":)" + echoed[i] +
                       R"(,"jsonrpc":"2.0","result":{"method":"ping","params":null}})");
  }
  EXPECT_EQ(run(input).out, join_lines(expected));
}

// The 100000-byte line is longer than one read, and feeding it one byte or 8191 bytes at a time
// splits lines and CRLF pairs at arbitrary points.
TEST_F(ServeTest, LinesSurviveAnySplitBetweenReads) {
  // a line far longer than the read buffer, then short ones, fed one byte or 8191 bytes at a time
  const std::string big(100000, 'x');
  const std::string input = R"({"id":1,"method":"a","params":")" + big + "\"}\r\n" +
                            R"({"id":2,"method":"b"})" + "\r\n\n" + R"({"id":3,"method":"c"})";
  for (const size_t chunk : {size_t{1}, size_t{8191}}) {
    SCOPED_TRACE(chunk);
    const Transcript t = run(input, chunk);
    EXPECT_EQ(
        t.out,
        join_lines({R"({"id":1,"jsonrpc":"2.0","result":{"method":"a","params":")" + big + "\"}}",
                    R"({"id":2,"jsonrpc":"2.0","result":{"method":"b","params":null}})",
                    R"({"id":3,"jsonrpc":"2.0","result":{"method":"c","params":null}})"}));
  }
}

// Invalid UTF-8 ends the loop without an answer and without a "Unlesbare Nachricht" log line.
// Earlier answers stay written, and later lines are never read.
TEST_F(ServeTest, InvalidUtf8EndsServingSilentlyAfterEarlierAnswers) {
  const std::string input = R"({"id":1,"method":"ping"})"
                            "\n"
                            "{\"id\":2,\"method\":\"\xC3\x28\"}\n" // broken two-byte sequence
                            R"({"id":3,"method":"ping"})"
                            "\n";
  const Transcript t = run(input);
  EXPECT_EQ(t.out,
            join_lines({R"({"id":1,"jsonrpc":"2.0","result":{"method":"ping","params":null}})"}));
  EXPECT_THAT(t.log, testing::ElementsAre("Verbindung beendet."));

  // also as the last line without a line feed, and as an encoded surrogate
  EXPECT_EQ(run("{\"id\":1,\"method\":\"\xED\xA0\x80\"}").out, "");
}

// Empty input only logs the closing line. Lines of nothing but white space, including the em
// space, produce no output.
TEST_F(ServeTest, EmptyInputWritesNothing) {
  const Transcript t = run("");
  EXPECT_EQ(t.out, "");
  EXPECT_THAT(t.log, testing::ElementsAre("Verbindung beendet."));
  EXPECT_EQ(run(" \n\t\r\n\xE2\x80\x83\n").out, ""); // an em space is white space too
}

// The first answer fails with EPIPE, which is logged with the system's text for it. The loop stops
// there, so the second request never reaches the handler.
TEST_F(ServeTest, ClosedOutputEndsTheLoopWithItsReason) {
  const Transcript t =
      run(join_lines({R"({"id":1,"method":"ping"})", R"({"id":2,"method":"ping"})"}), 65536,
          /*close_output=*/true);
  EXPECT_EQ(t.handled, 1);
  EXPECT_THAT(t.log,
              testing::ElementsAre("stdout nicht schreibbar: Broken pipe", "Verbindung beendet."));
}

} // namespace
