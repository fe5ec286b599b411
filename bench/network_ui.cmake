# The network editor: one pass of the machine page (three in-process
# commands and the page) for a machine with 16 adapters in a root with 64
# named networks, against the three commands alone; a registry pass against
# `network list` alone.
if(TARGET orvik_ui_network AND TARGET orvik_cli)
  add_executable(network_ui_bench ${CMAKE_CURRENT_LIST_DIR}/network_ui_bench.cpp)
  target_include_directories(network_ui_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(network_ui_bench PRIVATE orvik_ui_network orvik_cli benchmark::benchmark)
endif()
