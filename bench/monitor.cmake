# YMP round trips over a socket pair: one request at a time, and eight
# pipelined requests.
if(TARGET yavo_monitor)
  add_executable(monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
  yavo_link_engine_group(monitor_bench yavo_monitor benchmark::benchmark)
endif()
