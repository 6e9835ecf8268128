add_executable(protocol_test ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp)
target_link_libraries(protocol_test PRIVATE zelvo_mcp test_support GTest::gmock
                                            GTest::gtest_main project_warnings)
gtest_discover_tests(protocol_test)

# The real program over real pipes, for the database calls against the sample SQL Server.
add_executable(server_process_test ${CMAKE_CURRENT_LIST_DIR}/server_process_test.cpp)
target_link_libraries(server_process_test PRIVATE test_support sample_db GTest::gmock
                                                  GTest::gtest_main project_warnings)
target_compile_definitions(server_process_test PRIVATE ZELVOAI_MCP_PATH="$<TARGET_FILE:zelvoai-mcp>")
add_dependencies(server_process_test zelvoai-mcp)
gtest_discover_tests(server_process_test)
