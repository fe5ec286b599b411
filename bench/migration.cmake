# Migration: 1 GiB of guest RAM through the RAM section over a UNIX socket
# against a plain write of the same bytes, and an all-zero guest.
if(TARGET yavo_migration)
  add_executable(migration_bench ${CMAKE_CURRENT_LIST_DIR}/migration_bench.cpp)
  target_link_libraries(migration_bench PRIVATE yavo_migration yavo_system yavo_hw_core benchmark::benchmark)
  # The migration library reaches the monitor: link the engine as one group.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL yavo_link_engine_group migration_bench yavo_migration
                 benchmark::benchmark)
endif()
