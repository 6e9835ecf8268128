# check_sql_fuzz: the SQL guard under libFuzzer, AddressSanitizer and UBSan. The guard is compiled
# into the target itself so that the fuzzer sees its branches.
add_executable(check_sql_fuzz ${CMAKE_CURRENT_LIST_DIR}/check_sql_fuzz.cpp
                              ${PROJECT_SOURCE_DIR}/core/guard.cpp
                              ${PROJECT_SOURCE_DIR}/core/sql_pattern.cpp)
target_compile_options(check_sql_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(check_sql_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(check_sql_fuzz PRIVATE zelvo_common PkgConfig::PCRE2 project_warnings)
