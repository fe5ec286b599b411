# Block jobs and NBD: backup, mirror, commit and stream against a plain
# copy, write latency under copy-before-write and write-blocking mirror,
# nbdcopy from our export against nbdkit, our client against nbdcopy.
if(TARGET yavo_nbd)
  add_executable(block_jobs_bench ${CMAKE_CURRENT_LIST_DIR}/block_jobs_bench.cpp)
  target_link_libraries(block_jobs_bench PRIVATE yavo_nbd yavo_block benchmark::benchmark)
  # The job and export commands reach the monitor: link the engine as one group.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL yavo_link_engine_group block_jobs_bench yavo_nbd
                 benchmark::benchmark)
endif()
