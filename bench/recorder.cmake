# The screen recorder's per-frame work at 1920x1080: the NV12 conversion
# against a memcpy of the frame, and OpenH264's encoding CPU per frame
# against x264 (ultrafast, zero latency) on the same NV12 frames.
if(TARGET orvik_viewer)
  add_executable(recorder_bench ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cpp)
  target_include_directories(recorder_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(recorder_bench PRIVATE orvik_viewer benchmark::benchmark)
  if(TARGET orvik)
    add_dependencies(recorder_bench orvik)
    target_compile_definitions(recorder_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  endif()
endif()
