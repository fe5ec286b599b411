# Hypervisor exit round trips: port I/O and MMIO through the platform layer,
# the exit handlers and the memory API, against raw KVM_RUN on the same code.
if(TARGET yavo_target_i386)
  add_executable(cpu_bench ${CMAKE_CURRENT_LIST_DIR}/cpu_bench.cpp)
  target_link_libraries(cpu_bench PRIVATE yavo_target_i386 benchmark::benchmark
    -Wl,--start-group $<TARGET_FILE:yavo_system> $<TARGET_FILE:yavo_hw_core> -Wl,--end-group)
endif()
