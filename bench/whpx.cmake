# The hypervisor accelerator against the physical limit: exit round trips
# through the run loop against raw KVM_RUN, and CPU-bound guest programs
# against the same machine code run natively.
if(TARGET yavo_target_i386)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(whpx_bench_guest_dir ${CMAKE_CURRENT_BINARY_DIR}/whpx-guests)
  set(whpx_bench_guests)
  foreach(name sieve heapsort sha256)
    set(src ${PROJECT_SOURCE_DIR}/target/i386/guests/${name}.asm)
    set(bin ${whpx_bench_guest_dir}/${name}.bin)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${whpx_bench_guest_dir}
      COMMAND ${ORVIK_NASM} -f bin -I ${PROJECT_SOURCE_DIR}/target/i386/guests/ -o ${bin} ${src}
      DEPENDS ${src} ${PROJECT_SOURCE_DIR}/target/i386/guests/usermode-start.inc
      COMMENT "Assembling benchmark guest ${name}.bin"
      VERBATIM)
    list(APPEND whpx_bench_guests ${bin})
  endforeach()
  add_custom_target(whpx_bench_guests DEPENDS ${whpx_bench_guests})
  add_executable(whpx_bench ${CMAKE_CURRENT_LIST_DIR}/whpx_bench.cpp)
  add_dependencies(whpx_bench whpx_bench_guests)
  target_compile_definitions(whpx_bench PRIVATE ORVIK_BENCH_GUEST_DIR="${whpx_bench_guest_dir}")
  target_link_libraries(whpx_bench PRIVATE yavo_target_i386 benchmark::benchmark
    -Wl,--start-group $<TARGET_FILE:yavo_system> $<TARGET_FILE:yavo_hw_core> -Wl,--end-group)
endif()
