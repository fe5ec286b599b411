# The upload of 1 GiB of captured objects to the loopback cloud test server
# against curl -T uploading the same objects one at a time.
if(TARGET orvik_cloud_push)
  add_executable(cloud_push_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_push_bench.cpp)
  target_include_directories(cloud_push_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(cloud_push_bench PRIVATE
    ORVIK_CLOUD_SERVER="${PROJECT_SOURCE_DIR}/frontend/cloud/testing/cloud_server.py")
  target_link_libraries(cloud_push_bench PRIVATE orvik_cloud_push orvik_cloud_session GTest::gtest
                        benchmark::benchmark)
endif()
