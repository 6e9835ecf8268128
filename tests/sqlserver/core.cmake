# The sample SQL Server: TDS side (library, program, tests). The database behind it comes from
# sqlite.cmake.
add_library(sample_sqlserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sample_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tds_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tds_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_channel.cpp)
target_include_directories(sample_sqlserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sample_sqlserver
  PUBLIC zelvo_common tl::expected
  PRIVATE OpenSSL::SSL OpenSSL::Crypto ICU::uc Threads::Threads project_warnings)

add_executable(sample-sqlserver ${CMAKE_CURRENT_LIST_DIR}/sample_server_main.cpp)
target_link_libraries(sample-sqlserver PRIVATE sample_sqlserver
  sample_sqlite_backend project_warnings)
target_compile_definitions(sample-sqlserver PRIVATE SAMPLE_SQL_HAVE_SQLITE=1)

if(BUILD_TESTING)
  include(GoogleTest)
  add_executable(sample_server_test
    ${CMAKE_CURRENT_LIST_DIR}/sample_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dblib_probe.cpp)
  target_link_libraries(sample_server_test PRIVATE sample_sqlserver test_support freetds::sybdb
    GTest::gtest_main Threads::Threads project_warnings)
  target_compile_definitions(sample_server_test PRIVATE
    SAMPLE_SQLSERVER_EXE="$<TARGET_FILE:sample-sqlserver>")
  add_dependencies(sample_server_test sample-sqlserver)
  gtest_discover_tests(sample_server_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver)
endif()
