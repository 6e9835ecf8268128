# Launch at login and the process's own arguments: plain C++, no display needed.
add_library(zelvo_autostart STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/process.cpp)
target_include_directories(zelvo_autostart PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_autostart PUBLIC zelvo_platform zelvo_common PRIVATE project_warnings)

if(BUILD_SETUP_APP)
  # The single-instance socket runs on the GLib main loop; the window shell on GTK 3 + WebKitGTK.
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
  add_library(zelvo_single_instance STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/single_instance.cpp)
  target_include_directories(zelvo_single_instance PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zelvo_single_instance PUBLIC zelvo_common PRIVATE PkgConfig::GLIB
                                              project_warnings)

  add_library(zelvo_desktop STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/webkit_shell.cpp)
  target_include_directories(zelvo_desktop PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zelvo_desktop
    PUBLIC zelvo_single_instance zelvo_autostart zelvo_common nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3 fmt::fmt project_warnings)
endif()
