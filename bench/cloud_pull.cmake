# The pull of a 1 GiB version from the loopback cloud test server against
# curl fetching the same signed URLs four at a time, the bytes written per
# 8 MiB object, and the object check over 1,000 objects against sha256sum.
if(TARGET orvik_cloud_pull)
  add_executable(cloud_pull_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_pull_bench.cpp)
  target_include_directories(cloud_pull_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(cloud_pull_bench PRIVATE
    ORVIK_CLOUD_SERVER="${PROJECT_SOURCE_DIR}/frontend/cloud/testing/cloud_server.py")
  target_link_libraries(cloud_pull_bench PRIVATE orvik_cloud_pull GTest::gtest benchmark::benchmark)
endif()
