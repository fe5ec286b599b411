# The manager's cloud pages: building the versions page of a large listing
# and the overview's display lines of a large snapshot, without a window.
if(TARGET orvik_cloud)
  add_executable(cloud_pages_bench ${CMAKE_CURRENT_SOURCE_DIR}/cloud_pages_bench.cpp)
  target_include_directories(cloud_pages_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(cloud_pages_bench PRIVATE orvik_cloud benchmark::benchmark)
endif()
