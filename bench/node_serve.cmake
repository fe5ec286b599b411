# An idle serving node against the loopback cloud test server: gateway
# requests per minute, processor use and the time from `orvik node serve`
# to "online", with a gateway that keeps connections open and one that
# closes each.
if(TARGET orvik_node)
  add_executable(node_serve_bench ${CMAKE_CURRENT_LIST_DIR}/node_serve_bench.cpp)
  target_include_directories(node_serve_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(node_serve_bench PRIVATE
    ORVIK_CLOUD_SERVER="${PROJECT_SOURCE_DIR}/frontend/cloud/testing/cloud_server.py"
    ORVIK_BUILT_EXE="${PROJECT_BINARY_DIR}/orvik")
  target_link_libraries(node_serve_bench PRIVATE orvik_node GTest::gtest benchmark::benchmark)
endif()
