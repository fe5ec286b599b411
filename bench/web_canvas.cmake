# The browser page's screen canvas fed a 1920x1080 stream at 30 pictures/s
# in headless Chromium (bench/web_canvas.py): from a stand-in /frames peer
# (the page alone) and from the service with the churn guest (end to end).
if(TARGET orvik)
  add_executable(web_canvas_bench ${CMAKE_CURRENT_SOURCE_DIR}/web_canvas_bench.cpp)
  target_link_libraries(web_canvas_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(web_canvas_bench PRIVATE ORVIK_BUILD_DIR="${PROJECT_BINARY_DIR}"
    ORVIK_WEB_CANVAS="${CMAKE_CURRENT_SOURCE_DIR}/web_canvas.py")
  add_dependencies(web_canvas_bench orvik)
endif()
