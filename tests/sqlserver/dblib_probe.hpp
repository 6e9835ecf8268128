#pragma once
// A small FreeTDS db-lib client for the sample server's tests: it logs in, runs batches and
// sp_executesql calls, and keeps what the handlers saw. db-lib calls its handlers on the calling
// thread, so everything here is per thread.
#include "common/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace probe {

struct ServerMessage {
  int number = 0, state = 0, severity = 0, line = 0;
  std::string text, server, proc;
};
struct ClientError {
  int severity = 0, dberr = 0, oserr = 0;
  std::string text;
};

struct Cell {
  bool null = true;
  std::string raw; // dbdata bytes as db-lib holds them
};
struct ResultData {
  std::vector<std::string> names;
  std::vector<int> types; // dbcoltype
  std::vector<std::vector<Cell>> rows;
  long count = -1; // DBCOUNT
};
struct Outcome {
  bool sent_ok = false; // dbsqlexec / dbsqlok
  std::vector<ResultData> results;
  bool read_failed = false; // dbresults or dbnextrow returned FAIL
  std::optional<int> return_status;
};

// Writes `dir`/freetds.conf with TDS 7.4, full encryption, no text size limit and the extra
// `sections`; returns its path (to be put into FREETDSCONF before connecting).
std::filesystem::path write_freetds_conf(const std::filesystem::path& dir,
                                         const std::string& encryption = "require",
                                         const std::string& sections = "");

struct LoginParams {
  std::string server; // "127.0.0.1:PORT" or a freetds.conf section
  std::string user = "zelvo", password, database, app = "probe";
  int login_seconds = 5;
  int packet_size = 0; // 0: FreeTDS's default
};

// What the handlers collected on this thread since the last clear.
std::vector<ServerMessage>& messages();
std::vector<ClientError>& errors();
void clear_log();
// What the error handler answers to a timeout (20003) on this thread; INT_CANCEL by default.
void set_timeout_answer(int answer);

class Client {
public:
  // Logs in; on failure the text lists the client errors and server messages seen.
  static Result<std::unique_ptr<Client>> connect(const LoginParams& params);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome batch(const std::string& sql);
  // sp_executesql by name with @stmt as `param_type` (a SYB* type number).
  Outcome execute_sql(const std::string& stmt, int param_type);
  bool dead() const;
  // Seconds for db-lib's per-read timeout on this connection (0: none).
  void set_read_timeout(int seconds);
  int tds_version() const;

private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

} // namespace probe
