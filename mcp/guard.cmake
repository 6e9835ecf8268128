# zelvo_guard: the SQL guard (PCRE2 patterns, ICU upper-casing through zelvo_common).
add_library(zelvo_guard STATIC ${CMAKE_CURRENT_LIST_DIR}/guard.cpp)
target_link_libraries(zelvo_guard PUBLIC zelvo_common PRIVATE PkgConfig::PCRE2 project_warnings)

# zelvo_audit: the audit log zugriffe.log in the settings folder.
add_library(zelvo_audit STATIC ${CMAKE_CURRENT_LIST_DIR}/audit_log.cpp)
target_link_libraries(zelvo_audit PUBLIC zelvo_config zelvo_common PRIVATE project_warnings)
