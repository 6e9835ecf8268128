# The page records, the page commands, and the page itself in a browser.
add_executable(page_records_test ${CMAKE_CURRENT_LIST_DIR}/page_records_test.cpp)
target_link_libraries(page_records_test PRIVATE zelvo_page_records GTest::gtest_main project_warnings)
gtest_discover_tests(page_records_test)
