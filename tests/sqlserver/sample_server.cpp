#include "tests/sqlserver/sample_server.hpp"

#include "common/text.hpp"
#include "tests/sqlserver/tds_values.hpp"
#include "tests/sqlserver/tds_wire.hpp"
#include "tests/sqlserver/tls_channel.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sample_sql {

namespace {

using std::chrono::milliseconds;

struct CompiledRule {
  Rule rule;
  std::optional<std::regex> re;
};
using RulePtr = std::shared_ptr<const CompiledRule>;

Result<RulePtr> compile_rule(Rule rule) {
  auto out = std::make_shared<CompiledRule>();
  if (rule.match == Match::regex) {
    try {
      out->re.emplace(rule.pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return fail("Regel \"" + rule.pattern + "\": ungültiger regulärer Ausdruck: " + e.what());
    }
  }
  out->rule = std::move(rule);
  return RulePtr(std::move(out));
}

bool rule_matches(const CompiledRule& r, const std::string& text) {
  if (r.re) {
    return std::regex_search(text, *r.re);
  }
  return r.rule.pattern == text;
}

bool same_name(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

ServerError make_error(int32_t number, uint8_t state, uint8_t severity, std::string message) {
  ServerError e;
  e.number = number;
  e.state = state;
  e.severity = severity;
  e.message = std::move(message);
  return e;
}

ServerError sample_error(std::string detail) {
  return make_error(50000, 1, 16, "Testserver: " + std::move(detail));
}

std::string first_word(std::string_view sql) {
  const std::string_view t = text::trim(sql);
  std::size_t n = 0;
  while (n < t.size() && t[n] != ' ' && t[n] != '\t' && t[n] != '\r' && t[n] != '\n' &&
         t[n] != ';' && t[n] != '(') {
    ++n;
  }
  return std::string(t.substr(0, n));
}

// The columns of a generated result; a step uses the first 4 to 10 of them.
const Column k_generated_columns[] = {
    {"id", SqlType::int_, 0, 18, 0, true},
    {"name", SqlType::nvarchar, 50, 18, 0, true},
    {"menge", SqlType::bigint, 0, 18, 0, true},
    {"preis", SqlType::float_, 0, 18, 0, true},
    {"zeitpunkt", SqlType::datetime2, 0, 18, 7, true},
    {"betrag", SqlType::decimal, 0, 18, 2, true},
    {"aktiv", SqlType::bit, 0, 18, 0, true},
    {"daten", SqlType::varbinary, 16, 18, 0, true},
    {"kennung", SqlType::uniqueidentifier, 0, 18, 0, true},
    {"datum", SqlType::date, 0, 18, 0, true},
};

Value generated_value(uint64_t i, unsigned j) {
  if (j >= 2 && (i + j) % 7 == 0) {
    return Null{};
  }
  switch (j) {
  case 0:
    return static_cast<int64_t>(static_cast<int32_t>(i));
  case 1:
    return "Zeile " + std::to_string(i);
  case 2:
    return static_cast<int64_t>(i * 1000003);
  case 3:
    return static_cast<double>(i) / 8.0;
  case 4: {
    DateTime t;
    t.year = 2024;
    t.month = 1;
    t.day = static_cast<int>(1 + i % 28);
    t.hour = static_cast<int>((i / 28) % 24);
    t.minute = static_cast<int>((i / 7) % 60);
    t.second = static_cast<int>(i % 60);
    t.nanos = static_cast<uint32_t>((i % 1000) * 1'000'000);
    return t;
  }
  case 5: {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(i / 100),
                  static_cast<unsigned long long>(i % 100));
    return std::string(buf);
  }
  case 6:
    return i % 2 == 1;
  case 7:
    return Bytes{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                 static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  case 8: {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(i & 0xFFFFFFFFu),
                  static_cast<unsigned long long>(i));
    return std::string(buf);
  }
  default: {
    DateTime t;
    t.year = static_cast<int>(2000 + i % 50);
    t.month = static_cast<int>(1 + i % 12);
    t.day = static_cast<int>(1 + i % 28);
    return t;
  }
  }
}

// How a reply goes on after a step.
enum class Flow {
  go_on,
  ended,     // an error ended the statements; the reply is closed as usual
  cancelled, // the client sent an attention: the reply ends with DONE_ATTN
  closed,    // the connection is gone (dropped on purpose, broken, or the server stops)
};

// The tokens of one reply, sent in packets of the session's size as they fill up. The last
// completion token is held back so that it can go out without DONE_MORE when the reply ends.
class Reply {
public:
  explicit Reply(TdsChannel& channel) : m_channel(channel) {}

  tds::WireWriter& token() {
    release_pending(true);
    return m_w;
  }
  void done(uint8_t token, uint16_t status, uint16_t command, uint64_t count) {
    release_pending(true);
    m_pending = Pending{token, status, command, count};
  }
  void raw_done(const DoneStep& d) {
    release_pending(true);
    static const uint8_t k_tokens[] = {tds::k_token_done, tds::k_token_done_in_proc,
                                       tds::k_token_done_proc};
    tds::put_done(m_w, k_tokens[static_cast<int>(d.kind)], d.status, d.current_command, d.count);
    m_any_done = true;
  }
  // Sends the full packets gathered so far. Returns false when there was nothing to send.
  Result<bool> send_full_packets() {
    const std::size_t chunk = m_channel.packet_size() - tds::k_header_size;
    if (m_w.size() < chunk) {
      return false;
    }
    const std::size_t n = m_w.size() / chunk * chunk;
    if (auto sent =
            m_channel.send(tds::k_reply, std::string_view(m_w.buffer()).substr(0, n), false);
        !sent) {
      return fail(sent.error());
    }
    m_w.buffer().erase(0, n);
    return true;
  }
  // Sends everything encoded so far without ending the message.
  Result<void> push() {
    if (m_w.size() == 0) {
      return {};
    }
    auto sent = m_channel.send(tds::k_reply, m_w.buffer(), false);
    m_w.buffer().clear();
    return sent;
  }
  Result<void> finish() {
    release_pending(false);
    if (!m_any_done) {
      tds::put_done(m_w, tds::k_token_done, 0, 0, 0);
    }
    auto sent = m_channel.send(tds::k_reply, m_w.buffer(), true);
    m_w.buffer().clear();
    return sent;
  }
  Result<void> finish_cancelled() {
    release_pending(true);
    tds::put_done(m_w, tds::k_token_done, k_done_attn, 0, 0);
    m_any_done = true;
    return finish();
  }

private:
  struct Pending {
    uint8_t token;
    uint16_t status, command;
    uint64_t count;
  };
  void release_pending(bool more) {
    if (!m_pending) {
      return;
    }
    const uint16_t status = more ? static_cast<uint16_t>(m_pending->status | k_done_more)
                                 : static_cast<uint16_t>(m_pending->status & ~k_done_more);
    tds::put_done(m_w, m_pending->token, status, m_pending->command, m_pending->count);
    m_pending.reset();
    m_any_done = true;
  }

  TdsChannel& m_channel;
  tds::WireWriter m_w;
  std::optional<Pending> m_pending;
  bool m_any_done = false;
};

} // namespace

struct SampleServer::Impl {
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
    int fd = -1; // guarded by mutex; -1 once the connection thread closed it
  };

  ServerOptions options;
  std::shared_ptr<TlsContext> tls;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  uint16_t port = 0;
  std::vector<int> filler_fds;
  std::thread acceptor;

  mutable std::mutex mutex; // records, rules, connections
  std::vector<SessionRecord> records;
  std::vector<RulePtr> rules;
  std::list<std::unique_ptr<Connection>> connections;
  std::mutex backend_mutex;

  ~Impl();
  Result<void> listen_and_start();
  void accept_loop();
  void serve(Connection& conn, int fd, std::size_t index);

  template <typename F> void update(std::size_t index, F&& f) {
    std::lock_guard lock(mutex);
    f(records[index]);
  }
  RulePtr find_rule(const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const RulePtr& r : rules) {
      if (rule_matches(*r, text)) {
        return r;
      }
    }
    return nullptr;
  }
};

namespace {

// One logged-in (or logging-in) client connection.
class Session {
public:
  Session(SampleServer::Impl& server, TdsChannel& channel, std::size_t index)
      : m_server(server), m_channel(channel), m_index(index) {}

  // Runs the connection to its end; returns why the server ended it ("" when the client did).
  std::string run();

private:
  enum class Context { batch, rpc };

  Result<bool> log_in(); // false: refused (the client was told)
  std::string serve_requests();
  Flow handle_batch(const std::string& payload);
  Flow handle_rpc(const std::string& payload);
  Flow run_statement(const std::string& sql, Context ctx, Reply& reply);
  Flow run_steps(const std::vector<Step>& steps, Context ctx, Reply& reply, bool& closing_done);
  Flow run_outcome(const BatchOutcome& outcome, Context ctx, Reply& reply);
  Flow run_result(const std::vector<Column>& columns, const std::vector<std::vector<Value>>& rows,
                  const ResultStep* extras, Context ctx, Reply& reply);
  Flow run_generated(const GeneratedStep& g, Context ctx, Reply& reply);
  Flow error_item(const ServerError& e, Context ctx, Reply& reply, uint64_t count = 0);
  Flow after_row(Reply& reply);
  Flow pause(Reply& reply, std::optional<milliseconds> duration);
  Flow close_reply(Flow flow, Context ctx, Reply& reply, bool closing_done);
  Flow check_attention();
  uint8_t done_token(Context ctx) const {
    return ctx == Context::batch ? tds::k_token_done : tds::k_token_done_in_proc;
  }
  void note_end(std::string reason) {
    if (m_end_reason.empty()) {
      m_end_reason = std::move(reason);
    }
  }

  SampleServer::Impl& m_server;
  TdsChannel& m_channel;
  std::size_t m_index;
  std::unique_ptr<BackendSession> m_backend;
  std::string m_end_reason;
  uint8_t m_encryption_answer = tds::k_encrypt_not_sup; // what PRELOGIN told the client
};

std::string Session::run() {
  const ServerOptions& opt = m_server.options;
  auto first = m_channel.read_message();
  if (!first) {
    return first.error();
  }
  if (first->type != tds::k_prelogin) {
    return "erste Nachricht ist kein PRELOGIN (Typ " + std::to_string(first->type) + ")";
  }
  auto pre = tds::parse_prelogin(first->payload);
  if (!pre) {
    return pre.error();
  }
  m_server.update(m_index, [&](SessionRecord& r) { r.instance = pre->instance; });
  if (opt.fault == Fault::close_after_prelogin) {
    return "nach PRELOGIN geschlossen (Fehlerfall)";
  }
  const uint8_t client = pre->encryption.value_or(tds::k_encrypt_not_sup);
  uint8_t answer = tds::k_encrypt_not_sup;
  if (client != tds::k_encrypt_not_sup) {
    switch (opt.encryption) {
    case Encryption::on:
      answer = client == tds::k_encrypt_off ? tds::k_encrypt_off : tds::k_encrypt_on;
      break;
    case Encryption::off:
      answer = tds::k_encrypt_off;
      break;
    case Encryption::refuse:
      answer = tds::k_encrypt_not_sup;
      break;
    }
  }
  m_encryption_answer = answer;
  const bool check_possible = answer == tds::k_encrypt_on;
  if (check_possible) {
    m_server.update(m_index, [](SessionRecord& r) { r.prelogin_check = true; });
  }
  if (auto sent = m_channel.send(tds::k_reply, tds::prelogin_reply(answer), true); !sent) {
    return sent.error();
  }
  if (check_possible) {
    if (m_channel.wait_readable(std::nullopt) == WaitResult::stopped) {
      return "Server wird beendet";
    }
    char next = 0;
    if (::recv(m_channel.fd(), &next, 1, MSG_PEEK) == 0) {
      return ""; // the client closed the connection: it only wanted the answer
    }
    m_server.update(m_index, [](SessionRecord& r) { r.prelogin_check = false; });
  }
  const bool use_tls = answer != tds::k_encrypt_not_sup;
  if (use_tls) {
    if (auto tls = m_channel.accept_tls(m_server.tls->native()); !tls) {
      return tls.error();
    }
  }
  auto logged_in = log_in();
  if (!logged_in) {
    return logged_in.error();
  }
  if (!*logged_in) {
    return "Anmeldung abgewiesen";
  }
  return serve_requests();
}

Result<bool> Session::log_in() {
  const ServerOptions& opt = m_server.options;
  auto message = m_channel.read_message();
  if (!message) {
    return fail(message.error());
  }
  if (message->type != tds::k_login7) {
    return fail("LOGIN7 erwartet, Typ " + std::to_string(message->type) + " erhalten");
  }
  const bool encrypted = m_channel.tls_active();
  // Whole-session TLS only when the client was told ON; after OFF only the LOGIN7 was inside.
  const bool whole = encrypted && m_encryption_answer == tds::k_encrypt_on;
  if (!whole) {
    m_channel.end_tls();
  }
  auto login = tds::parse_login7(message->payload);
  if (!login) {
    return fail(login.error());
  }
  uint32_t packet_size = login->packet_size;
  if (packet_size < 512 || packet_size > 32767) {
    packet_size = tds::k_default_packet_size;
  }
  m_server.update(m_index, [&](SessionRecord& r) {
    r.login_encrypted = encrypted;
    r.user = login->user_name;
    r.database = login->database;
    r.app_name = login->app_name;
    r.host_name = login->host_name;
    r.tds_version = login->tds_version;
    r.packet_size = packet_size;
  });
  if (opt.fault == Fault::slow_login) {
    pollfd stop = {m_server.stop_pipe[0], POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(opt.login_delay.count()));
  }

  tds::WireWriter w;
  const User* user = nullptr;
  for (const User& u : opt.users) {
    if (same_name(u.name, login->user_name) && u.password == login->password) {
      user = &u;
    }
  }
  const ServerError refused =
      make_error(18456, 1, 14, "Login failed for user '" + login->user_name + "'.");
  std::string database = login->database;
  bool known = false;
  if (user != nullptr) {
    if (database.empty()) {
      database = user->default_database.empty() ? "master" : user->default_database;
    }
    if (same_name(database, "master")) {
      known = true;
      database = "master";
    }
    for (const std::string& d : opt.databases) {
      if (!known && same_name(d, database)) {
        known = true;
        database = d;
      }
    }
    if (opt.backend) {
      std::lock_guard lock(m_server.backend_mutex);
      if (opt.backend->has_database(database)) {
        known = true;
        m_backend = opt.backend->open_session(database);
      }
    }
  }
  if (user == nullptr || !known) {
    if (user != nullptr) {
      tds::put_message(w, true,
                       make_error(4060, 1, 11,
                                  "Cannot open database \"" + database +
                                      "\" requested by the login. The login failed."),
                       opt.server_name);
    }
    tds::put_message(w, true, refused, opt.server_name);
    tds::put_done(w, tds::k_token_done, k_done_error, 0, 0);
    if (auto sent = m_channel.send(tds::k_reply, w.buffer(), true); !sent) {
      return fail(sent.error());
    }
    return false;
  }
  m_server.update(m_index, [&](SessionRecord& r) { r.tls_whole_session = whole; });

  tds::put_envchange(w, 1, database, "master");
  tds::put_message(w, false,
                   make_error(5701, 2, 0, "Changed database context to '" + database + "'."),
                   opt.server_name);
  tds::put_envchange_collation(w);
  tds::put_envchange(w, 2, "us_english", "");
  tds::put_message(w, false, make_error(5703, 1, 0, "Changed language setting to us_english."),
                   opt.server_name);
  tds::put_loginack(w, "Microsoft SQL Server");
  tds::put_envchange(w, 4, std::to_string(packet_size), std::to_string(tds::k_default_packet_size));
  tds::put_done(w, tds::k_token_done, 0, 0, 0);
  if (auto sent = m_channel.send(tds::k_reply, w.buffer(), true); !sent) {
    return fail(sent.error());
  }
  m_channel.set_packet_size(packet_size);
  m_server.update(m_index, [&](SessionRecord& r) { r.logged_in = true; });
  return true;
}

std::string Session::serve_requests() {
  for (;;) {
    auto message = m_channel.read_message();
    if (!message) {
      return m_end_reason;
    }
    Flow flow = Flow::go_on;
    switch (message->type) {
    case tds::k_sql_batch:
      flow = handle_batch(message->payload);
      break;
    case tds::k_rpc:
      flow = handle_rpc(message->payload);
      break;
    case tds::k_attention: {
      m_server.update(m_index, [](SessionRecord& r) { ++r.attentions; });
      Reply reply(m_channel);
      if (m_server.options.answers_attention && !reply.finish_cancelled()) {
        flow = Flow::closed;
      }
      break;
    }
    default: {
      Reply reply(m_channel);
      error_item(
          sample_error("Anfragetyp " + std::to_string(message->type) + " wird nicht unterstützt"),
          Context::batch, reply);
      if (!reply.finish()) {
        flow = Flow::closed;
      }
      break;
    }
    }
    if (flow == Flow::closed) {
      return m_end_reason;
    }
  }
}

Flow Session::handle_batch(const std::string& payload) {
  Reply reply(m_channel);
  auto sql = tds::parse_sql_batch(payload);
  if (!sql) {
    return close_reply(error_item(sample_error(sql.error()), Context::batch, reply), Context::batch,
                       reply, false);
  }
  m_server.update(m_index, [&](SessionRecord& r) { r.batches.push_back(*sql); });
  return run_statement(*sql, Context::batch, reply);
}

Flow Session::handle_rpc(const std::string& payload) {
  Reply reply(m_channel);
  auto request = tds::parse_rpc(payload);
  auto refuse = [&](const ServerError& e) {
    return close_reply(error_item(e, Context::rpc, reply), Context::rpc, reply, false);
  };
  if (!request) {
    return refuse(make_error(request.error().number, 1, 16, request.error().message));
  }
  const bool is_executesql = request->proc_name.empty()
                                 ? request->proc_id == 10
                                 : same_name(request->proc_name, "sp_executesql") ||
                                       same_name(request->proc_name, "sys.sp_executesql");
  if (!is_executesql) {
    const std::string name =
        request->proc_name.empty() ? "#" + std::to_string(request->proc_id) : request->proc_name;
    return refuse(make_error(2812, 62, 16, "Could not find stored procedure '" + name + "'."));
  }
  const std::vector<tds::RpcParam>& params = request->params;
  if (params.empty()) {
    return refuse(make_error(201, 4, 16,
                             "Procedure or function 'sp_executesql' expects parameter "
                             "'@statement', which was not supplied."));
  }
  if (!params[0].is_unicode_text) {
    return refuse(make_error(214, 2, 16,
                             "Procedure expects parameter '@statement' of type "
                             "'ntext/nchar/nvarchar'."));
  }
  if (params.size() > 2) {
    return refuse(sample_error("Parameterwerte für sp_executesql werden nicht unterstützt"));
  }
  const std::string sql = params[0].is_null ? std::string() : params[0].text;
  m_server.update(m_index, [&](SessionRecord& r) { r.rpc_statements.push_back(sql); });
  return run_statement(sql, Context::rpc, reply);
}

Flow Session::run_statement(const std::string& sql, Context ctx, Reply& reply) {
  if (RulePtr rule = m_server.find_rule(sql)) {
    bool closing_done = false;
    const Flow flow = run_steps(rule->rule.steps, ctx, reply, closing_done);
    return close_reply(flow, ctx, reply, closing_done);
  }
  // FreeTDS sends this right after the login when freetds.conf sets "text size"; SQL Server
  // answers with a bare DONE.
  static const std::regex k_set_textsize(R"(^\s*set\s+textsize\s+[0-9]+\s*;?\s*$)",
                                         std::regex::ECMAScript | std::regex::icase);
  if (std::regex_match(sql, k_set_textsize)) {
    return close_reply(Flow::go_on, ctx, reply, false);
  }
  if (m_backend) {
    BatchOutcome outcome;
    try {
      outcome = m_backend->run(sql);
    } catch (const std::exception& e) {
      outcome.items.emplace_back(sample_error(std::string("Datenbankfehler: ") + e.what()));
    }
    return close_reply(run_outcome(outcome, ctx, reply), ctx, reply, false);
  }
  return close_reply(
      error_item(make_error(102, 1, 16, "Incorrect syntax near '" + first_word(sql) + "'."), ctx,
                 reply),
      ctx, reply, false);
}

Flow Session::close_reply(Flow flow, Context ctx, Reply& reply, bool closing_done) {
  if (flow == Flow::closed) {
    return flow;
  }
  if (flow == Flow::cancelled) {
    m_server.update(m_index, [](SessionRecord& r) { ++r.attentions; });
    return reply.finish_cancelled() ? Flow::go_on : Flow::closed;
  }
  if (ctx == Context::rpc && !closing_done) {
    tds::put_return_status(reply.token(), 0);
    reply.done(tds::k_token_done_proc, flow == Flow::ended ? k_done_error : 0, 0xE0, 0);
  }
  if (auto sent = reply.finish(); !sent) {
    note_end(sent.error());
    return Flow::closed;
  }
  return Flow::go_on;
}

Flow Session::run_steps(const std::vector<Step>& steps, Context ctx, Reply& reply,
                        bool& closing_done) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    Flow flow = Flow::go_on;
    if (const auto* r = std::get_if<ResultStep>(&step)) {
      flow = run_result(r->columns, r->rows, r, ctx, reply);
    } else if (const auto* g = std::get_if<GeneratedStep>(&step)) {
      flow = run_generated(*g, ctx, reply);
    } else if (const auto* e = std::get_if<ErrorStep>(&step)) {
      flow = error_item(e->error, ctx, reply);
    } else if (const auto* c = std::get_if<RowCountStep>(&step)) {
      reply.done(done_token(ctx), k_done_count, 0xC5, c->rows);
    } else if (const auto* d = std::get_if<DoneStep>(&step)) {
      reply.raw_done(*d);
      closing_done = k + 1 == steps.size();
    } else if (const auto* p = std::get_if<DelayStep>(&step)) {
      flow = pause(reply, p->duration);
    } else if (std::holds_alternative<HangStep>(step)) {
      do { // an ignored attention ends only the wait, not the hang
        flow = pause(reply, std::nullopt);
      } while (flow == Flow::go_on);
    } else if (std::holds_alternative<DropStep>(step)) {
      (void)reply.push();
      note_end("Verbindung getrennt (Regel)");
      flow = Flow::closed;
    }
    if (flow != Flow::go_on) {
      return flow;
    }
  }
  return Flow::go_on;
}

Flow Session::run_outcome(const BatchOutcome& outcome, Context ctx, Reply& reply) {
  for (std::size_t k = 0; k < outcome.items.size(); ++k) {
    const BatchItem& item = outcome.items[k];
    Flow flow = Flow::go_on;
    if (const auto* rs = std::get_if<ResultSet>(&item)) {
      const ServerError* cut = nullptr;
      if (rs->error_after_metadata && k + 1 < outcome.items.size()) {
        cut = std::get_if<ServerError>(&outcome.items[k + 1]);
      }
      if (cut != nullptr) {
        // The error belongs inside this result set: after its rows, instead of its DONE.
        ResultStep extras;
        extras.error = *cut;
        extras.error_after_rows = rs->rows.size();
        flow = run_result(rs->columns, rs->rows, &extras, ctx, reply);
        ++k;
      } else {
        flow = run_result(rs->columns, rs->rows, nullptr, ctx, reply);
      }
    } else if (const auto* c = std::get_if<RowCount>(&item)) {
      reply.done(done_token(ctx), k_done_count, 0xC5, c->rows);
    } else if (const auto* e = std::get_if<ServerError>(&item)) {
      flow = error_item(*e, ctx, reply);
    }
    if (flow != Flow::go_on) {
      return flow;
    }
  }
  return Flow::go_on;
}

Flow Session::error_item(const ServerError& e, Context ctx, Reply& reply, uint64_t count) {
  tds::put_message(reply.token(), true, e, m_server.options.server_name);
  reply.done(done_token(ctx), k_done_error, 0xC1, count);
  return Flow::ended;
}

Flow Session::run_result(const std::vector<Column>& declared,
                         const std::vector<std::vector<Value>>& rows, const ResultStep* extras,
                         Context ctx, Reply& reply) {
  auto columns = tds::settle_columns(declared, &rows);
  if (!columns) {
    return error_item(sample_error(columns.error()), ctx, reply);
  }
  tds::put_colmetadata(reply.token(), *columns);
  const milliseconds delay = extras != nullptr ? extras->row_delay : milliseconds(0);
  for (std::size_t i = 0;; ++i) {
    if (extras != nullptr && extras->error && extras->error_after_rows == i) {
      return error_item(*extras->error, ctx, reply, i);
    }
    if (extras != nullptr && extras->drop_after_rows && *extras->drop_after_rows == i) {
      (void)reply.push();
      note_end("Verbindung nach " + std::to_string(i) + " Zeilen getrennt (Regel)");
      return Flow::closed;
    }
    if (i == rows.size()) {
      break;
    }
    if (delay.count() > 0) {
      if (const Flow f = pause(reply, delay); f != Flow::go_on) {
        return f;
      }
    }
    if (auto put = tds::put_row(reply.token(), *columns, rows[i]); !put) {
      return error_item(sample_error("Zeile " + std::to_string(i + 1) + ": " + put.error()), ctx,
                        reply, i);
    }
    if (const Flow f = after_row(reply); f != Flow::go_on) {
      return f;
    }
  }
  reply.done(done_token(ctx), k_done_count, 0xC1, rows.size());
  return Flow::go_on;
}

Flow Session::run_generated(const GeneratedStep& g, Context ctx, Reply& reply) {
  const unsigned n = std::clamp(g.columns, 4u, 10u);
  const std::vector<Column> columns(std::begin(k_generated_columns),
                                    std::begin(k_generated_columns) + n);
  tds::put_colmetadata(reply.token(), columns);
  std::vector<Value> row(n);
  for (uint64_t i = 0; i < g.rows; ++i) {
    if (g.row_delay.count() > 0) {
      if (const Flow f = pause(reply, g.row_delay); f != Flow::go_on) {
        return f;
      }
    }
    for (unsigned j = 0; j < n; ++j) {
      row[j] = generated_value(i, j);
    }
    if (auto put = tds::put_row(reply.token(), columns, row); !put) {
      return error_item(sample_error(put.error()), ctx, reply, i);
    }
    if (const Flow f = after_row(reply); f != Flow::go_on) {
      return f;
    }
  }
  reply.done(done_token(ctx), k_done_count, 0xC1, g.rows);
  return Flow::go_on;
}

// Sends full packets as they fill up and, whenever it did, looks for a cancel from the client.
Flow Session::after_row(Reply& reply) {
  auto sent = reply.send_full_packets();
  if (!sent) {
    note_end(sent.error());
    return Flow::closed;
  }
  if (!*sent || !m_channel.readable_now()) {
    return Flow::go_on;
  }
  return check_attention();
}

Flow Session::check_attention() {
  auto message = m_channel.read_message();
  if (!message) {
    note_end(message.error());
    return Flow::closed;
  }
  if (message->type == tds::k_attention) {
    if (!m_server.options.answers_attention) {
      m_server.update(m_index, [](SessionRecord& r) { ++r.attentions; });
      return Flow::go_on;
    }
    return Flow::cancelled;
  }
  note_end("Anfrage während einer laufenden Antwort");
  return Flow::closed;
}

Flow Session::pause(Reply& reply, std::optional<milliseconds> duration) {
  if (auto pushed = reply.push(); !pushed) {
    note_end(pushed.error());
    return Flow::closed;
  }
  switch (m_channel.wait_readable(duration)) {
  case WaitResult::timed_out:
    return Flow::go_on;
  case WaitResult::stopped:
    note_end("Server wird beendet");
    return Flow::closed;
  case WaitResult::readable:
    return check_attention();
  }
  return Flow::closed;
}

} // namespace

SampleServer::Impl::~Impl() {
  if (stop_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(stop_pipe[1], &byte, 1);
  }
  if (acceptor.joinable()) {
    acceptor.join();
  }
  {
    std::lock_guard lock(mutex);
    for (const auto& c : connections) {
      if (c->fd >= 0) {
        ::shutdown(c->fd, SHUT_RDWR); // wakes a send blocked on a client that stopped reading
      }
    }
  }
  for (const auto& c : connections) {
    if (c->thread.joinable()) {
      c->thread.join();
    }
  }
  for (const int fd : filler_fds) {
    ::close(fd);
  }
  for (const int fd : {listen_fd, stop_pipe[0], stop_pipe[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

Result<void> SampleServer::Impl::listen_and_start() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    return fail(std::string("socket: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("Port " + std::to_string(options.port) +
                " auf 127.0.0.1 nicht belegbar: " + std::strerror(errno));
  }
  const bool syn_drop = options.fault == Fault::syn_drop;
  if (::listen(listen_fd, syn_drop ? 0 : 128) != 0) {
    return fail(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (syn_drop) {
    // With backlog 0 one finished handshake fills the accept queue; Linux then drops further
    // SYNs (even with SYN cookies), so a client's connect times out as for a lost host.
    for (int k = 0; k < 2; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
      }
      filler_fds.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (k == 0) {
        pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) != 1) {
          return fail("Warteschlange für den SYN-Verlust nicht füllbar");
        }
      }
    }
    return {};
  }
  acceptor = std::thread([this] { accept_loop(); });
  return {};
}

void SampleServer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    records.emplace_back();
    const std::size_t index = records.size() - 1;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection& ref = *conn;
    connections.push_back(std::move(conn));
    ref.thread = std::thread([this, &ref, fd, index] { serve(ref, fd, index); });
  }
}

void SampleServer::Impl::serve(Connection& conn, int fd, std::size_t index) {
  auto channel = std::make_unique<TdsChannel>(fd, stop_pipe[0]);
  std::string reason;
  if (options.fault == Fault::silent) {
    char buf[4096];
    while (channel->wait_readable(std::nullopt) == WaitResult::readable &&
           ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else {
    Session session(*this, *channel, index);
    reason = session.run();
  }
  {
    std::lock_guard lock(mutex);
    conn.fd = -1;
    records[index].ended = true;
    records[index].end_reason = reason;
  }
  channel.reset();
  conn.done = true;
}

SampleServer::SampleServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SampleServer::~SampleServer() = default;

Result<std::unique_ptr<SampleServer>> SampleServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  for (Rule& r : options.rules) {
    auto compiled = compile_rule(std::move(r));
    if (!compiled) {
      return fail(compiled.error());
    }
    impl->rules.push_back(std::move(*compiled));
  }
  options.rules.clear();
  auto tls = TlsContext::make(options.server_name);
  if (!tls) {
    return fail(tls.error());
  }
  impl->tls = std::move(*tls);
  impl->options = std::move(options);
  if (auto started = impl->listen_and_start(); !started) {
    return fail(started.error());
  }
  return std::unique_ptr<SampleServer>(new SampleServer(std::move(impl)));
}

uint16_t SampleServer::port() const {
  return m_impl->port;
}

std::vector<SessionRecord> SampleServer::connections() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->records;
}

std::vector<SessionRecord> SampleServer::sessions() const {
  std::vector<SessionRecord> out;
  for (SessionRecord& r : connections()) {
    if (!r.prelogin_check) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<void> SampleServer::add_rule(Rule rule) {
  auto compiled = compile_rule(std::move(rule));
  if (!compiled) {
    return fail(compiled.error());
  }
  std::lock_guard lock(m_impl->mutex);
  m_impl->rules.push_back(std::move(*compiled));
  return {};
}

} // namespace sample_sql
