# FreeTDS loaded on first use. With libsybdb also linked into the program: queries and statements
# against the sample SQL Server still work.
add_executable(sybdb_loader_test ${CMAKE_CURRENT_LIST_DIR}/sybdb_loader_test.cpp)
target_link_libraries(sybdb_loader_test PRIVATE zelvo_core sample_db freetds::sybdb
  GTest::gmock GTest::gtest_main project_warnings)
gtest_discover_tests(sybdb_loader_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS sqlserver)

# With `library` in place of libsybdb.so.5, which cannot serve as FreeTDS; `reason` is part of the
# dynamic loader's answer. The program's own copy of sybdb_loader.cpp defines every name the
# archive's copy would, so the linker never takes the archive's.
function(add_sybdb_unloadable_test name library reason)
  set(target sybdb_loader_${name}_test)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/sybdb_loader_unloadable_test.cpp
                           ${PROJECT_SOURCE_DIR}/core/sybdb_loader.cpp)
  target_include_directories(${target} PRIVATE ${SYBDB_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE ZELVO_SYBDB_LIBRARY="${library}"
                                               ZELVO_EXPECTED_REASON="${reason}")
  target_link_libraries(${target} PRIVATE zelvo_core ${CMAKE_DL_LIBS} GTest::gmock
                                          GTest::gtest_main project_warnings)
  gtest_discover_tests(${target} TEST_PREFIX ${name}.)
endfunction()
add_sybdb_unloadable_test(absent libzelvo-absent.so.5 "cannot open shared object file")
add_sybdb_unloadable_test(foreign libc.so.6 "undefined symbol") # a library without db-lib
