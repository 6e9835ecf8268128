# Start-up time, ping rate and peak memory of zelvoai-mcp; `cmake --build <dir> --target
# bench_startup_ping` prints the figures.
if(TARGET zelvoai-mcp)
  add_executable(zelvo_bench_startup_ping ${CMAKE_CURRENT_LIST_DIR}/startup_ping.cpp)
  target_link_libraries(zelvo_bench_startup_ping PRIVATE test_support project_warnings)
  target_compile_definitions(zelvo_bench_startup_ping
                             PRIVATE ZELVOAI_MCP_PATH="$<TARGET_FILE:zelvoai-mcp>")
  add_custom_target(bench_startup_ping
    COMMAND zelvo_bench_startup_ping $<TARGET_FILE:zelvoai-mcp>
    DEPENDS zelvo_bench_startup_ping zelvoai-mcp
    USES_TERMINAL)
endif()

# Memory of one 50 MiB request line: `cmake --build <dir> --target bench_request_memory`.
if(TARGET zelvoai-mcp)
  add_executable(zelvo_bench_request_memory ${CMAKE_CURRENT_LIST_DIR}/request_memory.cpp)
  target_link_libraries(zelvo_bench_request_memory PRIVATE test_support project_warnings)
  target_compile_definitions(zelvo_bench_request_memory
                             PRIVATE ZELVOAI_MCP_PATH="$<TARGET_FILE:zelvoai-mcp>")
  add_custom_target(bench_request_memory
    COMMAND zelvo_bench_request_memory $<TARGET_FILE:zelvoai-mcp>
    DEPENDS zelvo_bench_request_memory zelvoai-mcp
    USES_TERMINAL)
endif()
