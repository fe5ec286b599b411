# The native viewer's per-frame and input work: composing a 1920x1080 frame
# into a 1100x700 canvas (and the remote viewer's painting of one there)
# against a memcpy of the canvas, and 1201 operations
# pushed behind a send that does not return.
if(TARGET orvik_viewer)
  add_executable(viewer_bench ${CMAKE_CURRENT_LIST_DIR}/viewer_bench.cpp)
  target_include_directories(viewer_bench PRIVATE ${PROJECT_SOURCE_DIR})
  pkg_check_modules(VIEWER_BENCH_CAIRO REQUIRED IMPORTED_TARGET cairo)
  target_link_libraries(viewer_bench PRIVATE orvik_viewer PkgConfig::VIEWER_BENCH_CAIRO benchmark::benchmark)
endif()
