# The cloud HTTPS client against curl on the loopback cloud test server: one
# 64 MiB GET, an 8 MiB object in 1 MiB ranges, and reading the sealed
# credentials.
if(TARGET orvik_cloud_session)
  add_executable(cloud_session_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_session_bench.cpp)
  target_include_directories(cloud_session_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(cloud_session_bench PRIVATE
    ORVIK_CLOUD_SERVER="${PROJECT_SOURCE_DIR}/frontend/cloud/testing/cloud_server.py")
  target_link_libraries(cloud_session_bench PRIVATE orvik_cloud_session GTest::gtest benchmark::benchmark)
endif()
