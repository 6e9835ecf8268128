# read_request_fuzz: the JSON-RPC request reader under libFuzzer, ASan and UBSan. The reader
# and the strict JSON reader under it are compiled into the target itself so that the fuzzer
# sees their branches. Run it with
#   read_request_fuzz -dict=fuzz/read_request.dict <work dir> fuzz/corpus/read_request
add_executable(read_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/read_request_fuzz.cpp
                                 ${PROJECT_SOURCE_DIR}/mcp/protocol.cpp
                                 ${PROJECT_SOURCE_DIR}/common/strict_json.cpp)
target_compile_options(read_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(read_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(read_request_fuzz PRIVATE zelvo_common project_warnings)
