# The rocker switch under the test protocol: frames per second forwarded
# port to port through its OF-DPA tables, against a network hub joining
# the same two back ends.
if(TARGET orvik)
  add_executable(rocker_bench ${CMAKE_CURRENT_LIST_DIR}/rocker_bench.cpp)
  add_dependencies(rocker_bench orvik)
  target_include_directories(rocker_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(rocker_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(rocker_bench PRIVATE GTest::gtest benchmark::benchmark Threads::Threads)
endif()
