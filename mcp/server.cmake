# zelvoai-mcp: the console MCP server. It waits for the libraries it is made of, so that a tree in
# which they are still missing configures all the same.
if(TARGET zelvo_tools AND TARGET zelvo_config)
  add_executable(zelvoai-mcp ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(zelvoai-mcp PRIVATE zelvo_protocol zelvo_tools zelvo_config
                                            project_warnings)
else()
  message(STATUS "zelvoai-mcp skipped: zelvo_tools or zelvo_config not defined yet")
endif()
