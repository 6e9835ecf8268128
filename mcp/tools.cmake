add_library(zelvo_tools STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mandant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/self_test.cpp)
target_link_libraries(zelvo_tools
  PUBLIC zelvo_protocol zelvo_core zelvo_common
  PRIVATE project_warnings)
