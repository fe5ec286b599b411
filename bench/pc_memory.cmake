# Memory devices, CXL and IPMI under the translator: the guest reading its
# NVDIMM against the host reading the backing file, guest reads of boot
# RAM, a hot-plugged DIMM and CXL windows (direct and routed), and IPMI
# Get Device ID round trips through KCS, from a firmware image of our own.
if(TARGET orvik)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(pc_mem_guest ${CMAKE_CURRENT_BINARY_DIR}/pc-guests/mem_kcs.bin)
  add_custom_command(
    OUTPUT ${pc_mem_guest}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pc-guests
    COMMAND ${ORVIK_NASM} -f bin -o ${pc_mem_guest} ${CMAKE_CURRENT_LIST_DIR}/pc-guests/mem_kcs.asm
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pc-guests/mem_kcs.asm
    COMMENT "Assembling benchmark firmware mem_kcs.bin"
    VERBATIM)
  add_custom_target(pc_mem_bench_guests DEPENDS ${pc_mem_guest})
  add_executable(pc_memory_bench ${CMAKE_CURRENT_LIST_DIR}/pc_memory_bench.cpp)
  add_dependencies(pc_memory_bench pc_mem_bench_guests orvik)
  if(TARGET guest_kit)
    add_dependencies(pc_memory_bench guest_kit)
  endif()
  target_include_directories(pc_memory_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(pc_memory_bench PRIVATE ORVIK_BENCH_MEM_GUEST="${pc_mem_guest}"
                             ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(pc_memory_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
