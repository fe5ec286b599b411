# ACPI at start-up (a 64-CPU, 4-node Q35 with 32 memory slots to "cont",
# with ACPI on and off) and the time from a CPU's device_add to the test
# guest's online CPU.
if(TARGET orvik)
  add_executable(pc_acpi_bench ${CMAKE_CURRENT_LIST_DIR}/pc_acpi_bench.cpp)
  add_dependencies(pc_acpi_bench orvik)
  if(TARGET guest_kit)
    add_dependencies(pc_acpi_bench guest_kit)
  endif()
  target_include_directories(pc_acpi_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(pc_acpi_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(pc_acpi_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
