# zelvoai-mcp: the console MCP server.
add_executable(zelvoai-mcp ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelvoai-mcp PRIVATE zelvo_protocol zelvo_tools zelvo_core project_warnings)
set_target_properties(zelvoai-mcp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELVO_PROGRAM_DIR})
install(TARGETS zelvoai-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
