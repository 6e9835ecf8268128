# The sample ERP database behind the sample SQL Server: SQLite with a T-SQL translation.
add_library(sample_sqlite_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tsql_translate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tsql_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_data.cpp)
target_include_directories(sample_sqlite_backend PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sample_sqlite_backend
  PUBLIC zelvo_common tl::expected
  PRIVATE SQLite::SQLite3 ICU::i18n ICU::uc fmt::fmt project_warnings)

if(BUILD_TESTING)
  include(GoogleTest)
  add_executable(sqlite_backend_test ${CMAKE_CURRENT_LIST_DIR}/sqlite_backend_test.cpp)
  target_link_libraries(sqlite_backend_test PRIVATE sample_sqlite_backend test_support
    GTest::gmock GTest::gtest_main project_warnings)
  gtest_discover_tests(sqlite_backend_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver)
endif()
