# Connection settings, the strict readers of both settings files and configuration resolution.
add_library(zelvo_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_reader.cpp)
target_include_directories(zelvo_config PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_config PUBLIC zelvo_common zelvo_platform PRIVATE project_warnings)
