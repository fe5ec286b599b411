# The node settings journals: one history page over 4096 record files
# against `find` and `cat` of 64 of them, `pending` through the storage
# guard against the plain journal's, and one display of the dialog against
# a loopback node against the node calls it makes.
if(TARGET orvik_ui_manager)
  add_executable(node_settings_bench ${CMAKE_CURRENT_LIST_DIR}/node_settings_bench.cpp)
  target_include_directories(node_settings_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(node_settings_bench PRIVATE orvik_ui_manager GTest::gtest benchmark::benchmark)
  target_compile_definitions(node_settings_bench PRIVATE ORVIK_EXE_DEFAULT="$<TARGET_FILE:orvik>")
endif()
