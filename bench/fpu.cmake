# Software floating point against the host instructions on the same operands.
if(TARGET yavo_fpu)
  add_executable(fpu_bench ${CMAKE_CURRENT_LIST_DIR}/fpu_bench.cpp)
  target_link_libraries(fpu_bench PRIVATE yavo_fpu benchmark::benchmark)
endif()
