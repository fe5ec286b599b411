# Memory API: guest RAM access against memcpy, MMIO dispatch cost and the
# commit of a flat-view change with 1,000 regions (a new map, a ROM device
# switching mode, a transaction that changes nothing).
if(TARGET yavo_system)
  add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
  # The memory API calls into the device core (CPUs, RAM block notifiers).
  target_link_libraries(memory_bench PRIVATE yavo_system yavo_hw_core benchmark::benchmark)
endif()
