# The node settings journals: one history page over 4096 record files
# against `find` and `cat` of 64 of them, and `pending` through the storage
# guard against the plain journal's.
if(TARGET orvik_ui_manager)
  add_executable(node_settings_bench ${CMAKE_CURRENT_LIST_DIR}/node_settings_bench.cpp)
  target_include_directories(node_settings_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(node_settings_bench PRIVATE orvik_ui_manager benchmark::benchmark)
endif()
