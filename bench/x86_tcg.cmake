# The x86 translator on CPU-bound guest programs, natively and translated.
if(TARGET yavo_target_i386_tcg AND TARGET yavo_target_i386_tcg_guests)
  add_executable(x86_tcg_bench ${CMAKE_CURRENT_LIST_DIR}/x86_tcg_bench.cpp)
  target_link_libraries(x86_tcg_bench PRIVATE yavo_target_i386_tcg yavo_target_i386 benchmark::benchmark)
  add_dependencies(x86_tcg_bench yavo_target_i386_tcg_guests)
  target_compile_definitions(x86_tcg_bench PRIVATE X86_TCG_GUEST_DIR="${X86_TCG_GUEST_DIR}")
endif()
