# SQL Server sessions, queries and statements on FreeTDS db-lib, and result values to JSON.
add_library(zelvo_mssql STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mssql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mssql_cells.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mssql_conf.cpp)
target_include_directories(zelvo_mssql PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_mssql PUBLIC zelvo_config zelvo_common
                                  PRIVATE freetds::sybdb Threads::Threads project_warnings)
