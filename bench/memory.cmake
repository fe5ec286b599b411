# Memory API: guest RAM access against memcpy, MMIO dispatch cost and the
# commit of a flat-view change with 1,000 regions.
if(TARGET yavo_system)
  add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
  target_link_libraries(memory_bench PRIVATE yavo_system benchmark::benchmark)
endif()
