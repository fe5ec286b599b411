# The software TLB's refill after an address-space switch: one x86 vCPU
# state over guest RAM, long-mode tables, a CR3 write and then N pages
# loaded, each a page-table walk and a fill.
if(TARGET yavo_target_i386_tcg_system AND TARGET yavo_hw_core AND TARGET GTest::gtest)
  add_executable(x86_tlbfill_bench ${CMAKE_CURRENT_LIST_DIR}/x86_tlbfill_bench.cpp)
  target_link_libraries(x86_tlbfill_bench PRIVATE yavo_target_i386_tcg_system yavo_target_i386
    yavo_accel_tcg -Wl,--start-group $<TARGET_FILE:yavo_system> $<TARGET_FILE:yavo_hw_core>
    -Wl,--end-group GTest::gtest benchmark::benchmark)
endif()
