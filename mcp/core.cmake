# zelvo_core: what both programs share — connection settings and both settings files,
# SQL Server sessions on FreeTDS db-lib with result values as JSON, the SQL guard (PCRE2) and the
# audit log.
add_library(zelvo_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mssql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encryption_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cancel_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mssql_cells.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mssql_conf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sybdb_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audit_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_probe.cpp)
target_include_directories(zelvo_core PUBLIC ${PROJECT_SOURCE_DIR})
# FreeTDS's header only: sybdb_loader.cpp opens libsybdb on the first database call, so the
# programs start without loading it (about 5 ms).
target_include_directories(zelvo_core PRIVATE ${SYBDB_INCLUDE_DIR})
target_link_libraries(zelvo_core PUBLIC zelvo_common zelvo_platform
                                 PRIVATE ${CMAKE_DL_LIBS} PkgConfig::PCRE2 ICU::uc Threads::Threads
                                         project_warnings)
