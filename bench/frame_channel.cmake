# Full 1920x1080 frames through the frame channel from standard VGA and from
# a virtio GPU, read as the front end reads them, against memcpy.
if(TARGET orvik AND TARGET orvik_platform)
  add_executable(frame_channel_bench ${CMAKE_CURRENT_LIST_DIR}/frame_channel_bench.cpp)
  add_dependencies(frame_channel_bench orvik)
  target_include_directories(frame_channel_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(frame_channel_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(frame_channel_bench PRIVATE orvik_platform GTest::gtest benchmark::benchmark)
endif()
