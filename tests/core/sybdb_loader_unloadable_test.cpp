// zelvo_core's FreeTDS forwarders built against ZELVO_SYBDB_LIBRARY, a library that cannot serve
// as FreeTDS (absent, or without db-lib's names): no call may crash, each answers db-lib's
// failure value, and connect() says which library is missing and why.
#include "core/mssql_session.hpp"
#include "core/sybdb_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sybdb.h>

#include <functional>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

int on_error(DBPROCESS*, int, int, int, char*, char*) {
  return INT_CANCEL;
}

int on_message(DBPROCESS*, DBINT, int, int, char*, char*, char*, int) {
  return 0;
}

TEST(SybdbLoaderUnloadableTest, LoadFailsNamingTheLibraryAndTheReason) {
  const auto loaded = load_freetds();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(),
              StartsWith("FreeTDS-Bibliothek " ZELVO_SYBDB_LIBRARY " nicht ladbar"));
  EXPECT_THAT(loaded.error(), HasSubstr(ZELVO_EXPECTED_REASON));
  const auto again = load_freetds();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), loaded.error());
}

TEST(SybdbLoaderUnloadableTest, ConnectFailsWithTheLoadFailure) {
  MssqlConfig settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  settings.username = "zelvo";
  const auto session = connect(settings);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error(), StartsWith("Verbindung zu 127.0.0.1:1 fehlgeschlagen: "
                                          "FreeTDS-Bibliothek " ZELVO_SYBDB_LIBRARY));
  EXPECT_THAT(session.error(), HasSubstr(ZELVO_EXPECTED_REASON));
}

struct ForwarderCase {
  const char* name;
  std::function<bool()> answers_failure;
};

// Each row catches a forwarder that calls through an unresolved pointer (a crash) or answers
// something db-lib would only answer on success.
TEST(SybdbLoaderUnloadableTest, EveryForwarderAnswersFailure) {
  static char text[] = "x";
  BYTE* bytes = reinterpret_cast<BYTE*>(text);
  const ForwarderCase cases[] = {
      {"dbinit", [] { return dbinit() == FAIL; }},
      {"dberrhandle", [] { return dberrhandle(on_error) == nullptr; }},
      {"dbmsghandle", [] { return dbmsghandle(on_message) == nullptr; }},
      {"dbsetlogintime", [] { return dbsetlogintime(10) == FAIL; }},
      {"dblogin", [] { return dblogin() == nullptr; }},
      {"dbloginfree", [] { return dbloginfree(nullptr), true; }},
      {"dbsetlname", [] { return DBSETLUSER(nullptr, "zelvo") == FAIL; }},
      {"dbsetlversion", [] { return dbsetlversion(nullptr, DBVERSION_74) == FAIL; }},
      {"dbopen", [] { return dbopen(nullptr, "127.0.0.1:1") == nullptr; }},
      {"dbclose", [] { return dbclose(nullptr), true; }},
      {"dbsetuserdata", [bytes] { return dbsetuserdata(nullptr, bytes), true; }},
      {"dbgetuserdata", [] { return dbgetuserdata(nullptr) == nullptr; }},
      {"dbsetopt", [] { return dbsetopt(nullptr, DBSETTIME, "1", 0) == FAIL; }},
      {"dbdead", [] { return dbdead(nullptr) == TRUE; }},
      {"dbcmd", [] { return dbcmd(nullptr, "SELECT 1") == FAIL; }},
      {"dbsqlexec", [] { return dbsqlexec(nullptr) == FAIL; }},
      {"dbresults", [] { return dbresults(nullptr) == FAIL; }},
      {"dbnumcols", [] { return dbnumcols(nullptr) == 0; }},
      {"dbnextrow", [] { return dbnextrow(nullptr) == FAIL; }},
      {"dbcolname", [] { return dbcolname(nullptr, 1) == nullptr; }},
      {"dbcoltype", [] { return dbcoltype(nullptr, 1) == -1; }},
      {"dbcollen", [] { return dbcollen(nullptr, 1) == -1; }},
      {"dbdata", [] { return dbdata(nullptr, 1) == nullptr; }},
      {"dbdatlen", [] { return dbdatlen(nullptr, 1) == -1; }},
      {"dbcount", [] { return dbcount(nullptr) == -1; }},
      {"dbrpcinit", [] { return dbrpcinit(nullptr, "sp_executesql", 0) == FAIL; }},
      {"dbrpcparam",
       [bytes] { return dbrpcparam(nullptr, "@stmt", 0, SYBNTEXT, -1, 1, bytes) == FAIL; }},
      {"dbrpcsend", [] { return dbrpcsend(nullptr) == FAIL; }},
      {"dbsqlok", [] { return dbsqlok(nullptr) == FAIL; }},
      {"dbcancel", [] { return dbcancel(nullptr) == FAIL; }},
      {"dbiordesc", [] { return dbiordesc(nullptr) == -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.answers_failure());
  }
}

} // namespace
