# Socket channel: a vectored write of many page-sized entries (the shape of
# a migration stream) against one plain write of the same bytes.
if(TARGET yavo_io)
  add_executable(io_bench ${CMAKE_CURRENT_LIST_DIR}/io_bench.cpp)
  target_link_libraries(io_bench PRIVATE yavo_io benchmark::benchmark)
endif()
