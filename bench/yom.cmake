# Object model: creation plus finalization, property get/set through a
# visitor, and the checked cast of a hot type.
if(TARGET yavo_yom)
  add_executable(yom_bench ${CMAKE_CURRENT_LIST_DIR}/yom_bench.cpp)
  target_link_libraries(yom_bench PRIVATE yavo_yom benchmark::benchmark)
endif()
