# The disk controllers alone under the test protocol: ns per 4 KiB command
# of AHCI (queued reads) and of PIIX bus-master DMA against pread of the
# image, and the floppy controller's transfer rate by ISA DMA.
if(TARGET orvik)
  add_executable(disk_controllers_bench ${CMAKE_CURRENT_LIST_DIR}/disk_controllers_bench.cpp)
  add_dependencies(disk_controllers_bench orvik)
  target_include_directories(disk_controllers_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(disk_controllers_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(disk_controllers_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
