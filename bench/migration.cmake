# Migration: 1 GiB of guest RAM through the RAM section over a UNIX socket
# against a plain write of the same bytes, and an all-zero guest.
if(TARGET yavo_migration)
  add_executable(migration_bench ${CMAKE_CURRENT_LIST_DIR}/migration_bench.cpp)
  target_link_libraries(migration_bench PRIVATE yavo_migration yavo_system yavo_hw_core benchmark::benchmark)
endif()
