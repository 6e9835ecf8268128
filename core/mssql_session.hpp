#pragma once
#include "common/result.hpp"
#include "core/mssql_settings.hpp"

#include <memory>

// One open, logged-in SQL Server session (FreeTDS db-lib underneath). Owned by one caller at a
// time; dropping it closes the TCP connection.
class SqlSession {
public:
  struct Impl;
  explicit SqlSession(std::unique_ptr<Impl> impl);
  SqlSession(SqlSession&&) noexcept;
  SqlSession& operator=(SqlSession&&) noexcept;
  ~SqlSession();
  Impl& impl() { return *m_impl; }

private:
  std::unique_ptr<Impl> m_impl;
};

// Opens an encrypted session (TDS 7.4, UTF-8, server certificate trusted as presented). 10 s
// bound the TCP connect and the login. A server that does not agree to encrypt the whole session
// gets no login. Failure texts: "Zeitueberschreitung beim Verbinden zu {}:{}. …", "Verbindung zu
// {}:{} fehlgeschlagen: {}", "Anmeldung am SQL Server fehlgeschlagen: {}".
Result<SqlSession> connect(const MssqlConfig& settings);
