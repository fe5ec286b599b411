# The PC boards under the translator: boot of the test guest to its marker,
# and from a firmware image of our own, configuration reads through
# 0xCF8/0xCFC and MMCONFIG, PM timer reads on one and four vCPUs, edu's MSI
# and rocker's MSI-X, fw_cfg DMA of a kernel and initrd and iommu-testdev
# DMA through VT-d, against unused ports and MMIO addresses or memcpy.
if(TARGET orvik)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(pc_bench_guest ${CMAKE_CURRENT_BINARY_DIR}/pc-guests/pci_config.bin)
  add_custom_command(
    OUTPUT ${pc_bench_guest}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pc-guests
    COMMAND ${ORVIK_NASM} -f bin -o ${pc_bench_guest} ${CMAKE_CURRENT_LIST_DIR}/pc-guests/pci_config.asm
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pc-guests/pci_config.asm
    COMMENT "Assembling benchmark firmware pci_config.bin"
    VERBATIM)
  add_custom_target(pc_bench_guests DEPENDS ${pc_bench_guest})
  add_executable(pc_boards_bench ${CMAKE_CURRENT_LIST_DIR}/pc_boards_bench.cpp)
  add_dependencies(pc_boards_bench pc_bench_guests orvik)
  if(TARGET guest_kit)
    add_dependencies(pc_boards_bench guest_kit)
  endif()
  target_include_directories(pc_boards_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(pc_boards_bench PRIVATE ORVIK_BENCH_PCI_GUEST="${pc_bench_guest}"
                             ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(pc_boards_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
