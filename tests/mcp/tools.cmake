add_executable(tools_test
  ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools_test.cpp)
target_link_libraries(tools_test PRIVATE zelvo_mcp test_support GTest::gmock_main project_warnings)
gtest_discover_tests(tools_test)

add_executable(tools_db_test ${CMAKE_CURRENT_LIST_DIR}/tools_db_test.cpp)
target_link_libraries(tools_db_test PRIVATE zelvo_mcp sample_db GTest::gmock_main project_warnings)
gtest_discover_tests(tools_db_test DISCOVERY_TIMEOUT 30)
