# own_file_fuzz: the strict config.json reader under libFuzzer, AddressSanitizer and UBSan. The
# reader and the strict JSON reader under it are compiled into the target itself so that the
# fuzzer sees their branches.
add_executable(own_file_fuzz ${CMAKE_CURRENT_LIST_DIR}/own_file_fuzz.cpp
                             ${PROJECT_SOURCE_DIR}/core/settings_file_reader.cpp
                             ${PROJECT_SOURCE_DIR}/common/strict_json.cpp)
target_compile_options(own_file_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(own_file_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(own_file_fuzz PRIVATE zelvo_platform zelvo_common project_warnings)
