# The browser page in headless Chromium: page ready with 100 machines and
# key press to the guest's serial echo (frontend/web/testing/web_page.py).
if(TARGET orvik)
  add_executable(web_page_bench ${CMAKE_CURRENT_SOURCE_DIR}/web_page_bench.cpp)
  target_link_libraries(web_page_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(web_page_bench PRIVATE ORVIK_EXE="$<TARGET_FILE:orvik>"
    ORVIK_WEB_PAGE="${PROJECT_SOURCE_DIR}/frontend/web/testing/web_page.py")
  add_dependencies(web_page_bench orvik)
endif()
