# The interface text catalogue: building its key index and looking a text
# up, against building and searching a std::map of the same rows.
if(TARGET orvik_ui_text)
  add_executable(ui_text_bench ${CMAKE_CURRENT_LIST_DIR}/ui_text_bench.cpp)
  target_link_libraries(ui_text_bench PRIVATE orvik_ui_text benchmark::benchmark)
endif()
