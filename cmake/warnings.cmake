# Warnings for our own targets only, never for third-party code.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                  $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
set(ZELVO_TEST_JOBS ${_cores} CACHE STRING "Parallel ctest jobs for the check target")
