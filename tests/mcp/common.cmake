add_executable(common_test ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cpp)
target_link_libraries(common_test PRIVATE zelvo_common test_support GTest::gtest_main project_warnings
                                          Threads::Threads)
gtest_discover_tests(common_test)
