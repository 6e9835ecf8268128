# Folders and password protection: the stand-ins for the Windows known folders and DPAPI.
add_library(zelvo_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/protect.cpp)
target_include_directories(zelvo_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zelvo_platform PUBLIC zelvo_common PRIVATE OpenSSL::Crypto project_warnings)
