# The manager: a timer refresh over 4 data roots of 50 machines against the
# root listing it runs, the 2 s refresh timer while a node observation is
# held for a minute, the idle manager's processor use and the time from the
# process start to its shown window (these two need a display: run under
# `dbus-run-session xvfb-run -a`).
if(TARGET orvik_ui_manager)
  pkg_check_modules(MANAGER_BENCH_X11 REQUIRED IMPORTED_TARGET x11 glib-2.0)
  add_executable(manager_bench ${CMAKE_CURRENT_LIST_DIR}/manager_bench.cpp)
  target_include_directories(manager_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(manager_bench PRIVATE orvik_ui_manager PkgConfig::MANAGER_BENCH_X11 benchmark::benchmark)
  target_compile_definitions(manager_bench PRIVATE ORVIK_EXE="$<TARGET_FILE:orvik>")
  add_dependencies(manager_bench orvik)
endif()
