# Guest kernels run natively and under the x86 translator from the same
# bytes, with their checksums compared (bench/kernels/*.asm).
if(TARGET yavo_target_i386_tcg)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(x86_kernels_dir ${CMAKE_CURRENT_BINARY_DIR}/kernels)
  set(x86_kernels_bins)
  foreach(name sieve crc32 fib interp matmul scalar strings runonce runonce4m runonceb)
    set(src ${CMAKE_CURRENT_LIST_DIR}/kernels/${name}.asm)
    set(bin ${x86_kernels_dir}/${name}.bin)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${x86_kernels_dir}
      COMMAND ${ORVIK_NASM} -f bin -o ${bin} ${src}
      DEPENDS ${src}
      COMMENT "Assembling benchmark kernel ${name}.bin"
      VERBATIM)
    list(APPEND x86_kernels_bins ${bin})
  endforeach()
  add_custom_target(x86_kernels_bins DEPENDS ${x86_kernels_bins})
  add_executable(x86_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/x86_kernels_bench.cpp)
  add_dependencies(x86_kernels_bench x86_kernels_bins)
  target_link_libraries(x86_kernels_bench PRIVATE yavo_target_i386_tcg yavo_target_i386)
  target_compile_definitions(x86_kernels_bench PRIVATE X86_KERNELS_DIR="${x86_kernels_dir}")
endif()
