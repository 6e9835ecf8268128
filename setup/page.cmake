# The setup page's records and the five commands it calls (the page files themselves are embedded
# into the program by setup.cmake). The records stand alone so that their tests need no database.
add_library(zelvo_page_records STATIC ${CMAKE_CURRENT_LIST_DIR}/page_records.cpp)
target_include_directories(zelvo_page_records PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_page_records
  PUBLIC zelvo_common nlohmann_json::nlohmann_json tl::expected
  PRIVATE fmt::fmt project_warnings)

add_library(zelvo_setup_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_link_libraries(zelvo_setup_commands
  PUBLIC zelvo_page_records zelvo_core zelvo_platform
         zelvo_autostart_switch zelvo_common
  PRIVATE fmt::fmt Threads::Threads project_warnings)
