# The audio core and sound cards under the test protocol: virtual seconds of
# audio per second of the engine's processor time.
if(TARGET orvik)
  add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
  add_dependencies(audio_bench orvik)
  target_include_directories(audio_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(audio_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(audio_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
