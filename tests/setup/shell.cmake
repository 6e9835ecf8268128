# The setup program's shell side: launch at login, the built-in page files, the manifest, and the
# real program in a real window under Xvfb.
if(NOT BUILD_SETUP_APP)
  return()
endif()
pkg_check_modules(SHELL_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)

add_executable(shell_test
  ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp)
target_link_libraries(shell_test PRIVATE zelvo_setup zelvo_platform test_support
  PkgConfig::SHELL_TEST_GLIB OpenSSL::Crypto GTest::gmock GTest::gtest_main project_warnings)
target_compile_definitions(shell_test PRIVATE
  ZELVO_PAGE_DIR="${PROJECT_SOURCE_DIR}/setup/page"
  ZELVO_EMBED_PAGE="$<TARGET_FILE:embed_page>")
add_dependencies(shell_test embed_page)
gtest_discover_tests(shell_test)

# ---- In a real window under Xvfb ---------------------------------------------------------------
pkg_check_modules(SHELL_TEST_X11 REQUIRED IMPORTED_TARGET x11)
find_program(XVFB_RUN xvfb-run REQUIRED)

# The shell with a page of its own that exercises the command bridge.
add_executable(shell_probe ${CMAKE_CURRENT_LIST_DIR}/window/shell_probe.cpp)
target_link_libraries(shell_probe PRIVATE zelvo_window project_warnings)

set(window_artefacts ${CMAKE_CURRENT_BINARY_DIR}/window-artefacts)
file(MAKE_DIRECTORY ${window_artefacts})
add_executable(window_test ${CMAKE_CURRENT_LIST_DIR}/window/window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window/x11_window.cpp)
target_link_libraries(window_test PRIVATE zelvo_platform test_support PkgConfig::SHELL_TEST_GLIB
  PkgConfig::SHELL_TEST_X11 PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json
  Threads::Threads GTest::gmock
  GTest::gtest_main
  project_warnings)
target_compile_definitions(window_test PRIVATE
  ZELVOAIBRIDGE="$<TARGET_FILE:zelvoaibridge>"
  SHELL_PROBE="$<TARGET_FILE:shell_probe>"
  ARTEFACT_DIR="${window_artefacts}"
  BUILD_DIR="${PROJECT_BINARY_DIR}"
  CMAKE_PROGRAM="${CMAKE_COMMAND}")
# One test installs the build into a temporary prefix: both programs must be there.
add_dependencies(window_test zelvoaibridge zelvoai-mcp shell_probe)

# Each test gets a display of its own, and, where the system allows it, a network namespace of its
# own: the single-instance socket is an abstract one, which lives in the network namespace, so a
# test then meets no other test and no program that the developer runs. -noreset: by default the
# server resets whenever its last client goes (a program that a test closes or kills, one of the
# test's xdotool calls), and a program that connects in that moment finds no display.
set(window_runner ${XVFB_RUN} -a -s "-screen 0 1280x1024x24 -noreset")
find_program(UNSHARE unshare)
if(UNSHARE)
  foreach(flags "-n" "-rn")
    execute_process(COMMAND ${UNSHARE} ${flags} true RESULT_VARIABLE unshare_result
                    OUTPUT_QUIET ERROR_QUIET)
    if(unshare_result EQUAL 0)
      set(window_runner ${UNSHARE} ${flags} ${window_runner})
      break()
    endif()
  endforeach()
endif()
set_property(TARGET window_test PROPERTY CROSSCOMPILING_EMULATOR ${window_runner})
# One display at a time: xvfb-run -a picks its display number racily.
gtest_discover_tests(window_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK xvfb LABELS window)
