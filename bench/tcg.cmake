# Code generator benchmarks.
if(TARGET yavo_tcg)
  add_executable(tcg_bench ${CMAKE_CURRENT_LIST_DIR}/tcg_bench.cpp)
  target_link_libraries(tcg_bench PRIVATE yavo_tcg benchmark::benchmark)
endif()
