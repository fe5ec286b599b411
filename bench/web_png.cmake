# PNG pictures of the browser screen stream: a 1920x1080 frame encoded whole
# as the stream does, on one thread and in parallel strips.
if(TARGET orvik_web)
  add_executable(web_png_bench ${CMAKE_CURRENT_LIST_DIR}/web_png_bench.cpp)
  target_include_directories(web_png_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(web_png_bench PRIVATE orvik_web ZLIB::ZLIB benchmark::benchmark)
endif()
