# The manager's resource, tools and product panels: a web icon lookup, a
# confirmed disk cleanup through the page against the plan and deletion run
# directly, the service request history against one atomic write of it,
# and a Skill install through the page against the setup command.
if(TARGET orvik_ui_forms AND TARGET orvik_cli AND TARGET orvik_ui_forms_testing)
  add_executable(ui_panels_bench ${CMAKE_CURRENT_LIST_DIR}/ui_panels_bench.cpp)
  target_link_libraries(ui_panels_bench PRIVATE orvik_ui_forms orvik_ui_forms_testing orvik_cli benchmark::benchmark)
endif()
if(TARGET ui_panels_bench)
  # The disks of the cleanup pair are made by the built executable.
  target_compile_definitions(ui_panels_bench PRIVATE ORVIK_EXE="$<TARGET_FILE:orvik>")
  add_dependencies(ui_panels_bench orvik)
endif()
