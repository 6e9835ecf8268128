# The setup program zelvoaibridge: start-up, application manifest, launch-at-login switch and the
# built-in page files.

# Build tools that run on the build machine.
add_executable(embed_page ${CMAKE_CURRENT_LIST_DIR}/tools/embed_page.cpp)
target_link_libraries(embed_page PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto project_warnings)

pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(embed_icon ${CMAKE_CURRENT_LIST_DIR}/tools/embed_icon.cpp)
target_link_libraries(embed_icon PRIVATE PkgConfig::GDK_PIXBUF project_warnings)

# The page's files: those of these that exist are embedded. A file added to or removed from the
# folder changes the folder, which makes CMake list them again.
set(page_dir ${CMAKE_CURRENT_LIST_DIR}/page)
set(page_files)
foreach(name index.html index.js index.css)
  if(EXISTS ${page_dir}/${name})
    list(APPEND page_files ${page_dir}/${name})
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_dir})

set(page_table_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/page_files.cpp)
add_custom_command(
  OUTPUT ${page_table_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND embed_page ${page_table_cpp} ${page_files}
  DEPENDS embed_page ${page_files}
  COMMENT "Embedding the setup page"
  VERBATIM)

set(window_icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${window_icon_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND embed_icon ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png ${window_icon_cpp}
  DEPENDS embed_icon ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png
  COMMENT "Embedding the window icon"
  VERBATIM)

# The built-in file table, without anything of GTK: the page's test host serves it too.
add_library(zelvo_page_files STATIC ${CMAKE_CURRENT_LIST_DIR}/file_table.cpp ${page_table_cpp})
target_include_directories(zelvo_page_files PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_page_files PUBLIC tl::expected PRIVATE PkgConfig::BROTLIDEC
                                       project_warnings)

add_library(zelvo_manifest STATIC ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp ${window_icon_cpp})
target_include_directories(zelvo_manifest PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_manifest
  PUBLIC zelvo_page_files nlohmann_json::nlohmann_json tl::expected
  PRIVATE zelvo_common CURL::libcurl fmt::fmt Threads::Threads project_warnings)

add_library(zelvo_autostart_switch STATIC ${CMAKE_CURRENT_LIST_DIR}/autostart_switch.cpp)
target_include_directories(zelvo_autostart_switch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_autostart_switch PUBLIC zelvo_autostart zelvo_common
                                             PRIVATE project_warnings)

add_library(zelvo_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(zelvo_startup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_startup
  PUBLIC zelvo_desktop zelvo_manifest zelvo_setup_commands zelvo_autostart_switch zelvo_core
  PRIVATE zelvo_worker project_warnings)

add_executable(zelvoaibridge ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelvoaibridge PRIVATE zelvo_startup project_warnings)
set_target_properties(zelvoaibridge PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELVO_PROGRAM_DIR})

# Installed into the same bin folder as zelvoai-mcp, with a desktop entry and its icons under the
# application's identifier.
install(TARGETS zelvoaibridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(size 32x32 128x128)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME com.morvent.zelvoaibridge.png)
endforeach()
install(CODE "
  set(zelvo_bindir [==[${CMAKE_INSTALL_BINDIR}]==])
  set(zelvo_datadir [==[${CMAKE_INSTALL_DATADIR}]==])
  set(zelvo_entry_template [==[${CMAKE_CURRENT_LIST_DIR}/com.morvent.zelvoaibridge.desktop.in]==])
  set(zelvo_entry_work [==[${CMAKE_CURRENT_BINARY_DIR}/install]==])")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake)
