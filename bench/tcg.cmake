# Code generator and translated-block runtime benchmarks.
if(TARGET yavo_tcg AND TARGET yavo_accel_tcg)
  add_executable(tcg_bench ${CMAKE_CURRENT_LIST_DIR}/tcg_bench.cpp)
  target_link_libraries(tcg_bench PRIVATE yavo_accel_tcg yavo_tcg benchmark::benchmark)
endif()
