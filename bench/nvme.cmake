# The NVMe controller alone under the test protocol: ns per 4 KiB read with
# and without shadow doorbells, against pread of the image.
if(TARGET orvik)
  add_executable(nvme_controller_bench ${CMAKE_CURRENT_LIST_DIR}/nvme_controller_bench.cpp)
  add_dependencies(nvme_controller_bench orvik)
  target_include_directories(nvme_controller_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(nvme_controller_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(nvme_controller_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
