add_executable(guard_test ${CMAKE_CURRENT_LIST_DIR}/guard_test.cpp)
target_link_libraries(guard_test PRIVATE zelvo_core GTest::gmock GTest::gtest_main
                                         project_warnings)
gtest_discover_tests(guard_test)

add_executable(audit_log_test ${CMAKE_CURRENT_LIST_DIR}/audit_log_test.cpp)
target_link_libraries(audit_log_test PRIVATE zelvo_core test_support GTest::gmock
                                             GTest::gtest_main Threads::Threads project_warnings)
gtest_discover_tests(audit_log_test)
