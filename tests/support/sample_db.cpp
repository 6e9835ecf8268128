/*
 * Runs the sample SQL Server for one test over an SQLite database in a fresh temporary folder,
 * with one user who logs in with a random password, and reads results back through the real query
 * client. The constructor creates the folder, then the backend, then the server, and throws if any
 * step fails. The destructor stops the server and then deletes the folder.
 */
#include "tests/support/sample_db.hpp"

#include "common/json_writer.hpp"
#include "core/mssql_query.hpp"
#include "tests/sqlserver/sqlite_backend.hpp"

#include <random>
#include <stdexcept>

SampleDatabase::SampleDatabase(std::vector<sample_sql::Rule> rules) {
  std::string templ = (std::filesystem::temp_directory_path() / "zelvo-db-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_dir = templ;
  std::random_device random;
  // The random number keeps each instance's password different, and the trailing Ä puts a
  // non-ASCII character into every login.
  m_password = "pw-" + std::to_string(random()) + "-Ä";
  sample_sql::ServerOptions options;
  options.users = {{"zelvo", m_password, "eazybusiness"}};
  auto backend = sample_sql::make_sqlite_backend(m_dir / "eazybusiness.sqlite");
  if (!backend) {
    throw std::runtime_error("sample database: " + backend.error());
  }
  options.backend = std::move(*backend);
  options.rules = std::move(rules);
  auto server = sample_sql::SampleServer::start(std::move(options));
  if (!server) {
    throw std::runtime_error("sample server: " + server.error());
  }
  m_server = std::move(*server);
}

SampleDatabase::~SampleDatabase() {
  // The server is destroyed before its folder is removed; passing ec keeps removal errors from
  // throwing out of the destructor.
  m_server.reset();
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

MssqlConfig SampleDatabase::settings() const {
  MssqlConfig s;
  s.host = "127.0.0.1";
  s.port = m_server->port();
  s.database = "eazybusiness";
  s.username = "zelvo";
  s.password = m_password;
  return s;
}

std::string SampleDatabase::scalar(const std::string& sql) const {
  const auto r = run_query(QueryRequest{settings(), sql, 30, 1});
  if (!r) {
    return "FEHLER: " + r.error();
  }
  if (r->rows.empty() || r->rows.front().empty()) {
    return "(keine Zeile)";
  }
  const auto& v = r->rows.front().front();
  // Strings come back bare and anything else as compact JSON, so a COUNT(*) of 3 reads "3".
  return v.is_string() ? v.get<std::string>() : json_writer::compact(v);
}

std::string long_text() {
  std::string html;
  // The loop stops at the first length of 12,288 bytes or more, so the text can run a little past
  // 12 KiB.
  while (html.size() < 12 * 1024) {
    html += "<p class=\"beschreibung\">Maße: \"groß\"\t</p>\n";
  }
  return html;
}

sample_sql::Rule long_texts_rule() {
  const std::string html = long_text();
  sample_sql::ResultStep texts;
  texts.columns = {{"kArtikel", sample_sql::SqlType::int_},
                   {"cBeschreibung", sample_sql::SqlType::nvarchar_max}};
  for (int64_t i = 0; i < 1000; ++i) {
    texts.rows.push_back({i, html});
  }
  return sample_sql::Rule{sample_sql::Match::exact, k_long_texts_sql, {texts}};
}
