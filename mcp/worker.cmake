# The cloud job relay runs inside the setup program only.
add_library(zelvo_worker STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cloud_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp)
target_link_libraries(zelvo_worker
  PUBLIC zelvo_core zelvo_common
  PRIVATE CURL::libcurl Threads::Threads project_warnings)
