// zelvo_core's FreeTDS table in a program that also links libsybdb itself, as a test driving
// db-lib directly next to zelvo_core would: the table must point into the one FreeTDS the program
// has mapped (not a second copy), and queries and statements must work through it.
#include "core/mssql_query.hpp"
#include "core/mssql_statement.hpp"
#include "core/sybdb_loader.hpp"
#include "tests/support/sample_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sybdb.h>

#include <chrono>
#include <dlfcn.h>

namespace {

using testing::HasSubstr;

TEST(SybdbLoaderTest, UsesTheLibraryTheProgramLinks) {
  // The program's own db-lib calls bind it to libsybdb, loaded at start.
  ASSERT_THAT(dbversion(), HasSubstr("freetds"));
  ASSERT_NE(::dlopen("libsybdb.so.5", RTLD_NOW | RTLD_NOLOAD), nullptr);
  ASSERT_TRUE(load_sybdb()) << load_sybdb().error();
  Dl_info linked{};
  Dl_info loaded{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dbinit), &linked), 0);
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(sybdb().dbinit), &loaded), 0);
  EXPECT_EQ(loaded.dli_fbase, linked.dli_fbase) << loaded.dli_fname << " / " << linked.dli_fname;

  SampleDatabase db;
  const auto read = run_query(QueryRequest{db.settings(), "SELECT 1 AS eins", 30, 10});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->columns, std::vector<std::string>{"eins"});
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], 1);

  auto session = connect(db.settings());
  ASSERT_TRUE(session) << session.error();
  const auto counts =
      execute_statement(*session, "UPDATE tArtikel SET nMindestbestand = 5 WHERE kArtikel = 1",
                        std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, std::vector<uint64_t>{1});
}

} // namespace
