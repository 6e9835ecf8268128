add_executable(config_test
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_config_test.cpp)
target_link_libraries(config_test PRIVATE zelvo_core zelvo_platform test_support
                                          GTest::gtest_main project_warnings)
gtest_discover_tests(config_test)
