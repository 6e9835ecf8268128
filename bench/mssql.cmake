# SQL Server client figures; `cmake --build <dir> --target bench_mssql` prints them. bsqldb comes
# from Debian's freetds-bin.
if(TARGET zelvo_core AND TARGET sample_sqlserver)
  find_program(BSQLDB_PROGRAM bsqldb)
  add_executable(zelvo_bench_mssql ${CMAKE_CURRENT_LIST_DIR}/mssql_bench.cpp)
  target_link_libraries(zelvo_bench_mssql PRIVATE zelvo_core sample_sqlserver project_warnings)
  add_custom_target(bench_mssql
    COMMAND zelvo_bench_mssql $<$<BOOL:${BSQLDB_PROGRAM}>:${BSQLDB_PROGRAM}>
    DEPENDS zelvo_bench_mssql
    USES_TERMINAL)
endif()
