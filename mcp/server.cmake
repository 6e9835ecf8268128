# zelvoai-mcp: the console MCP server.
add_executable(zelvoai-mcp ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelvoai-mcp PRIVATE zelvo_protocol zelvo_tools zelvo_core project_warnings)
