# zelvoai-mcp over real pipes: start-up time, ping rate and peak memory (`cmake --build <dir>
# --target bench_startup_ping`), and the memory of one 50 MiB request line (`bench_request_memory`).
if(TARGET zelvoai-mcp)
  foreach(bench startup_ping request_memory)
    add_executable(zelvo_bench_${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
    target_link_libraries(zelvo_bench_${bench} PRIVATE test_support project_warnings)
    target_compile_definitions(zelvo_bench_${bench}
                               PRIVATE ZELVOAI_MCP_PATH="$<TARGET_FILE:zelvoai-mcp>")
    add_custom_target(bench_${bench}
      COMMAND zelvo_bench_${bench} $<TARGET_FILE:zelvoai-mcp>
      DEPENDS zelvo_bench_${bench} zelvoai-mcp
      USES_TERMINAL)
  endforeach()
endif()
