# guard_bench: time of check_sql on a typical statement and on large ones (not a test).
add_executable(guard_bench ${CMAKE_CURRENT_LIST_DIR}/guard_bench.cpp)
target_link_libraries(guard_bench PRIVATE zelvo_core project_warnings)
