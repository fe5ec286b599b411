# `orvik run --image` of a large exported disk against `cp --sparse=always`
# of the source disk, and a run to the guest's first marker against `orvik
# start` of an equal machine.
if(TARGET orvik)
  add_executable(image_run_bench ${CMAKE_CURRENT_LIST_DIR}/image_run_bench.cpp)
  add_dependencies(image_run_bench orvik)
  if(TARGET guest_iso)
    add_dependencies(image_run_bench guest_iso)
  endif()
  target_include_directories(image_run_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(image_run_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>"
                             ORVIK_BENCH_CD="${CMAKE_BINARY_DIR}/tests/guest-kit/iso/boot.iso")
  target_link_libraries(image_run_bench PRIVATE benchmark::benchmark)
endif()
