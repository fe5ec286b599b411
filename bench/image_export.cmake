# `orvik image export` of a large disk against one sha256sum of it, and the
# ZIP stream of the exported directory against sha256sum of its objects.
if(TARGET orvik AND TARGET orvik_image_local)
  add_executable(image_export_bench ${CMAKE_CURRENT_LIST_DIR}/image_export_bench.cpp)
  add_dependencies(image_export_bench orvik)
  target_include_directories(image_export_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(image_export_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(image_export_bench PRIVATE orvik_image_local benchmark::benchmark)
endif()
