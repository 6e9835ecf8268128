// zelvo_core's FreeTDS table built against ZELVO_SYBDB_LIBRARY, a library that cannot serve as
// FreeTDS (absent, or without db-lib's names): the load fails saying which library is missing and
// why, connect() says so too, and the table is out of reach rather than a set of null pointers.
#include "core/mssql_session.hpp"
#include "core/sybdb_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST(SybdbLoaderUnloadableTest, LoadFailsNamingTheLibraryAndTheReason) {
  const auto loaded = load_sybdb();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(),
              StartsWith("FreeTDS-Bibliothek " ZELVO_SYBDB_LIBRARY " nicht ladbar"));
  EXPECT_THAT(loaded.error(), HasSubstr(ZELVO_EXPECTED_REASON));
  const auto again = load_sybdb();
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

// Catches a table handed out unresolved, which would crash only at some later db-lib call.
TEST(SybdbLoaderUnloadableTest, TableEndsTheProgramWhenTheLoadFailed) {
  ASSERT_FALSE(load_sybdb());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)sybdb(), "FreeTDS-Bibliothek " ZELVO_SYBDB_LIBRARY " nicht ladbar");
}

} // namespace
