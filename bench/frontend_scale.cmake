# The front end at scale: one data root with 1,000 machines, each command run
# as a fresh `orvik` process.
if(TARGET orvik)
  add_executable(frontend_scale_bench ${CMAKE_CURRENT_SOURCE_DIR}/frontend_scale_bench.cpp)
  target_link_libraries(frontend_scale_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(frontend_scale_bench PRIVATE ORVIK_EXE="$<TARGET_FILE:orvik>")
  add_dependencies(frontend_scale_bench orvik)
endif()
