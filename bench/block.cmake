# Block layer: 4 KiB sequential and random reads and writes through a qcow2
# node over a file node against plain pread/pwrite on the same file.
if(TARGET yavo_block)
  add_executable(block_bench ${CMAKE_CURRENT_LIST_DIR}/block_bench.cpp)
  target_link_libraries(block_bench PRIVATE yavo_block benchmark::benchmark)
endif()
