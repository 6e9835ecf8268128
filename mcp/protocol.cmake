# zelvo_protocol: JSON-RPC requests and answers, and the line loop that serves them.
add_library(zelvo_protocol STATIC ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/server_loop.cpp)
target_link_libraries(zelvo_protocol PUBLIC zelvo_common PRIVATE project_warnings)
