# The native windows' forms: the GUI request journal against the file
# writes and reads it is made of, and a storage page pass against the
# command it runs, in a root of 1,000 machines.
if(TARGET orvik_ui_forms AND TARGET orvik_cli)
  add_executable(ui_forms_bench ${CMAKE_CURRENT_SOURCE_DIR}/ui_forms_bench.cpp)
  target_link_libraries(ui_forms_bench PRIVATE orvik_ui_forms orvik_cli benchmark::benchmark)
  # The screenshot pair starts a machine with the executable and the test CD of this build.
  target_compile_definitions(ui_forms_bench PRIVATE ORVIK_EXE="$<TARGET_FILE:orvik>"
                             ORVIK_BENCH_CD="${PROJECT_BINARY_DIR}/tests/guest-kit/iso/boot.iso")
  add_dependencies(ui_forms_bench orvik)
endif()
