# UEFI variable store: a non-volatile SetVariable's commit (JSON written
# and synced) against a plain write and fsync of the same file.
if(TARGET yavo_hw_uefi)
  add_executable(uefi_vars_bench ${CMAKE_CURRENT_LIST_DIR}/uefi_vars_bench.cpp)
  target_include_directories(uefi_vars_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(uefi_vars_bench PRIVATE yavo_hw_uefi benchmark::benchmark)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL yavo_link_engine_group uefi_vars_bench yavo_hw_uefi
                 benchmark::benchmark)
endif()
