# The native toolkit: painting an icon against copying its pixels, and a
# 20-field form shown (needs a display: run under xvfb-run).
if(TARGET orvik_ui_native)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(native_ui_bench ${CMAKE_CURRENT_LIST_DIR}/native_ui_bench.cpp)
  target_include_directories(native_ui_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(native_ui_bench PRIVATE orvik_ui_native PkgConfig::GTK3 benchmark::benchmark)
endif()
