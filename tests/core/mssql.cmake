# Sessions, queries, value conversion and statements through the real FreeTDS client against the
# sample SQL Server over TLS on 127.0.0.1.
add_executable(mssql_test
  ${CMAKE_CURRENT_LIST_DIR}/mssql_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/freetds_conf_test.cpp)
target_link_libraries(mssql_test PRIVATE zelvo_core sample_sqlserver test_support
  GTest::gmock GTest::gtest_main Threads::Threads project_warnings)
gtest_discover_tests(mssql_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver TIMEOUT 120)

# The same against the sample ERP database.
add_executable(mssql_db_test ${CMAKE_CURRENT_LIST_DIR}/mssql_db_test.cpp)
target_link_libraries(mssql_db_test PRIVATE zelvo_core sample_sqlserver sample_sqlite_backend
  GTest::gmock GTest::gtest_main project_warnings)
gtest_discover_tests(mssql_db_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver TIMEOUT 120)
