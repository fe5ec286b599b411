# The legacy PC devices: key press to IRQ 1 against a YMP round trip, the
# debug console's bytes per second against an unused port, and PS/2 mouse
# motion at 1000 events per second.
if(TARGET orvik)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(legacy_bench_guest ${CMAKE_CURRENT_BINARY_DIR}/legacy-guests/out_loop.bin)
  add_custom_command(
    OUTPUT ${legacy_bench_guest}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/legacy-guests
    COMMAND ${ORVIK_NASM} -f bin -o ${legacy_bench_guest} ${CMAKE_CURRENT_LIST_DIR}/legacy-guests/out_loop.asm
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/legacy-guests/out_loop.asm
    COMMENT "Assembling benchmark firmware out_loop.bin"
    VERBATIM)
  add_custom_target(legacy_bench_guests DEPENDS ${legacy_bench_guest})
  add_executable(legacy_devices_bench ${CMAKE_CURRENT_LIST_DIR}/legacy_devices_bench.cpp)
  add_dependencies(legacy_devices_bench legacy_bench_guests orvik)
  target_include_directories(legacy_devices_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(legacy_devices_bench PRIVATE ORVIK_BENCH_OUT_LOOP_GUEST="${legacy_bench_guest}"
                             ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(legacy_devices_bench PRIVATE GTest::gtest benchmark::benchmark)
endif()
