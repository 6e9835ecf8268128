# The page records, the page commands, and the page itself in a browser. All of it belongs to
# the setup program, so a build without it (BUILD_SETUP_APP off) has none of these tests.
if(NOT TARGET zelvo_setup)
  return()
endif()

add_executable(page_records_test ${CMAKE_CURRENT_LIST_DIR}/page_records_test.cpp)
target_link_libraries(page_records_test PRIVATE zelvo_setup GTest::gtest_main
                                        project_warnings)
gtest_discover_tests(page_records_test)

add_executable(commands_test ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp)
target_link_libraries(commands_test PRIVATE zelvo_setup sample_sqlserver test_support
                                    GTest::gmock GTest::gtest_main Threads::Threads
                                    project_warnings)
gtest_discover_tests(commands_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver)

# The page outside the window: serves the built-in page files and answers the page's calls
# through the real commands.
add_executable(page_host ${CMAKE_CURRENT_LIST_DIR}/page_host.cpp)
target_link_libraries(page_host PRIVATE zelvo_setup sample_sqlserver
                                test_support PkgConfig::CPP_HTTPLIB Threads::Threads
                                project_warnings)

# Playwright (playwright-core from npm) driving Debian's Chromium against page_host. The npm
# packages go into the build folder, installed from the lock file when missing. Without Node.js
# the test is still registered, and fails saying what is missing.
find_program(NODE_EXECUTABLE node)
find_program(NPM_EXECUTABLE npm)
set(page_test_files ${CMAKE_CURRENT_LIST_DIR}/page/page.test.mjs)
add_test(NAME setup_page_browser
  COMMAND ${CMAKE_COMMAND}
    -DNODE=${NODE_EXECUTABLE} -DNPM=${NPM_EXECUTABLE}
    -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/page
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/page-tests
    -DPAGE_HOST=$<TARGET_FILE:page_host>
    "-DTEST_FILES=${page_test_files}"
    -P ${CMAKE_CURRENT_LIST_DIR}/page/run_page_tests.cmake)
set_tests_properties(setup_page_browser PROPERTIES TIMEOUT 600 LABELS browser)
