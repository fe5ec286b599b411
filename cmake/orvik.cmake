# orvik_library(NAME [REGISTERS_TYPES] DEPS <public libs> PRIVATE_DEPS <private libs> TEST_DEPS <libs for tests>
#                EXCLUDE <file names> EXCLUDE_REGEX <patterns of sources and tests another library owns>
#                TEST_TIMEOUT <seconds>)
#
# REGISTERS_TYPES: the library's object types register from static
# constructors, so the executable and the library's own tests take every
# object file of it (the device libraries under hw/).
#
# Builds every .cpp/.c/.S file of the calling directory, except *_test.cpp,
# into one static library NAME. The *_test.cpp files of the directory become
# one GoogleTest executable NAME_tests registered with CTest. Tests find the
# built executable through the ORVIK_EXE environment variable. CTest ends a
# test case after TEST_TIMEOUT seconds (120 unless given; tests that boot a
# guest need more).
function(orvik_library name)
  cmake_parse_arguments(A "REGISTERS_TYPES" "TEST_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE;EXCLUDE_REGEX" ${ARGN})
  if(NOT A_TEST_TIMEOUT)
    set(A_TEST_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  foreach(ex ${A_EXCLUDE_REGEX})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
  if(A_REGISTERS_TYPES AND srcs)
    set_property(GLOBAL APPEND PROPERTY ORVIK_TYPE_LIBS ${name})
  endif()
  if(ORVIK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(ex ${A_EXCLUDE_REGEX})
      list(FILTER tests EXCLUDE REGEX "${ex}")
    endforeach()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET orvik)
        add_dependencies(${name}_tests orvik)
      endif()
      set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_TARGETS ${name}_tests)
      if(A_REGISTERS_TYPES AND srcs)
        target_link_options(${name}_tests PRIVATE
          "LINKER:--whole-archive" "$<TARGET_FILE:${name}>" "LINKER:--no-whole-archive")
      endif()
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "ORVIK_EXE=${PROJECT_BINARY_DIR}/orvik"
                   TIMEOUT ${A_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# The engine's libraries refer to each other (the command registry and the
# handlers of commands not built, the start-up code and the device core, the
# subsystems that define what the others call): programs that run engine
# code link them as one group. One list, used by the executable and by every
# engine test program that needs more than its own library's chain.
set(ORVIK_ENGINE_LIBS
  yavo_replay yavo_dump yavo_gdbstub yavo_monitor yavo_migration yavo_block yavo_chardev yavo_io yavo_crypto yavo_authz
  yavo_hw_i386 yavo_hw_pci_host yavo_hw_pci_bridge yavo_hw_pci yavo_hw_isa yavo_hw_intc yavo_hw_timer yavo_hw_rtc
  yavo_hw_char yavo_hw_nvram yavo_hw_smbios yavo_hw_dma yavo_hw_acpi
  yavo_hw_block yavo_hw_ide yavo_hw_input yavo_hw_i2c yavo_hw_misc yavo_hw_ipack yavo_hw_watchdog yavo_hw_display yavo_ui
  yavo_hw_virtio yavo_net yavo_net_udp_forward yavo_hw_net yavo_nbd
  yavo_hw_usb yavo_hw_scsi yavo_scsi yavo_hw_nvme yavo_hw_sd yavo_audio yavo_hw_audio yavo_hw_mem yavo_hw_uefi yavo_hw_ipmi yavo_hw_cxl
  yavo_target_i386_tcg yavo_target_i386_fpu yavo_target_i386_vec yavo_target_i386_tcg_system yavo_target_i386 yavo_accel_tcg yavo_tcg yavo_fpu yavo_accel yavo_system yavo_hw_core yavo_backends yavo_yom yavo_schema_unavailable
  yavo_schema yavo_yapi yavo_yobject yavo_trace yavo_util)

# The engine libraries that exist, as static archives, into <out_files>;
# their dependencies from outside the engine into <out_outside>.
function(orvik_engine_group out_files out_outside)
  set(files)
  set(outside)
  foreach(dep ${ORVIK_ENGINE_LIBS})
    if(TARGET ${dep})
      get_target_property(kind ${dep} TYPE)
      if(kind STREQUAL "STATIC_LIBRARY")
        list(APPEND files $<TARGET_FILE:${dep}>)
        get_target_property(links ${dep} LINK_LIBRARIES)
        foreach(l ${links})
          if(l AND NOT l MATCHES "^yavo_" AND NOT l MATCHES "\\$<")
            list(APPEND outside ${l})
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES outside)
  set(${out_files} ${files} PARENT_SCOPE)
  set(${out_outside} ${outside} PARENT_SCOPE)
endfunction()

# Links program <test> against the whole engine group in place of <lib>'s
# dependency chain; the arguments after <lib> are the program's own further
# libraries (GoogleTest when none). Call it deferred to the end of the
# top-level directory, once every library is defined.
function(yavo_link_engine_group test lib)
  set(extra ${ARGN})
  if(NOT extra)
    set(extra GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  orvik_engine_group(group outside)
  foreach(dep ${ORVIK_ENGINE_LIBS})
    if(TARGET ${dep})
      add_dependencies(${test} ${dep})
    endif()
  endforeach()
  set_property(TARGET ${test} PROPERTY LINK_LIBRARIES
    -Wl,--start-group ${group} -Wl,--end-group ${outside} Threads::Threads ${extra})
  target_include_directories(${test} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
endfunction()

# Test and benchmark programs end their link line with the whole engine
# group: engine code they reach through any one library can call into every
# other (the command tables name handlers everywhere), and a group at the
# end resolves that whatever the program's own chain. Archives only give
# the objects a program needs, so programs without engine code are
# unchanged, as far as the linker goes: a member that defines a template
# instantiation some library needs is pulled in with everything it calls, so
# a program whose tests replace engine functions with doubles (property
# ORVIK_OWN_CHAIN_ONLY) keeps its own chain only.
function(orvik_programs_end_with_engine_group)
  orvik_engine_group(group outside)
  # Started from another Python's environment, the script tests' interpreter
  # and a two-computer test (the cloud test server, the nodes) still run
  # Debian's python3.
  if(TARGET orvik_node_tests)
    add_test(NAME foreign_python_environment
             COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/foreign-python-test.sh $<TARGET_FILE:orvik_test_python>
                     $<TARGET_FILE:orvik_node_tests> NodeInventoryTwoComputers.AListsTheMachinesOfB)
    set_tests_properties(foreign_python_environment PROPERTIES TIMEOUT 300)
  endif()
  get_property(programs GLOBAL PROPERTY ORVIK_TEST_TARGETS)
  if(TARGET orvik)
    get_property(bench_targets DIRECTORY ${PROJECT_SOURCE_DIR}/bench PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND programs ${bench_targets})
  endif()
  foreach(p ${programs})
    get_target_property(kind ${p} TYPE)
    get_target_property(own_chain ${p} ORVIK_OWN_CHAIN_ONLY)
    if(kind STREQUAL "EXECUTABLE" AND NOT own_chain)
      target_link_libraries(${p} PRIVATE -Wl,--start-group ${group} -Wl,--end-group ${outside})
      foreach(dep ${ORVIK_ENGINE_LIBS})
        if(TARGET ${dep})
          add_dependencies(${p} ${dep})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# Debian's python3 in the test programs' environment (cmake/test-python.cpp):
# the interpreter of every CTest test that is a Python script.
set(ORVIK_TEST_PYTHON $<TARGET_FILE:orvik_test_python>)

# The cost of the longest test cases (cmake/test-costs.cmake), for every
# directory from <dir> down. The file is sourced after the directory's lists
# of GoogleTest cases; tests added with add_test carry their COST where
# they are added.
function(orvik_test_costs dir)
  set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/test-costs.cmake)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orvik_test_costs(${sub})
  endforeach()
endfunction()

# Every test program: test code is compiled without optimisation (it only
# drives the libraries, which keep theirs) unless its target sets the
# property ORVIK_TEST_OPTIMIZED, and it reuses one precompiled header with
# GoogleTest and the standard library. Called once at the end of the
# top-level directory, when every test program is defined.
function(orvik_finish_test_programs)
  if(NOT ORVIK_BUILD_TESTS)
    return()
  endif()
  orvik_test_costs(${PROJECT_SOURCE_DIR})
  add_library(orvik_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test-pch.cpp)
  target_link_libraries(orvik_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(orvik_test_pch PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
  # libpulse's flags put _REENTRANT on every program that reaches the audio
  # back ends, and GCC refuses a header precompiled without it: define it
  # everywhere so all test programs share the one header.
  target_compile_definitions(orvik_test_pch PRIVATE _REENTRANT)
  target_precompile_headers(orvik_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test-pch.h)
  # Started by hand, a test program finds the engine executable itself.
  add_library(orvik_test_environment OBJECT ${PROJECT_SOURCE_DIR}/cmake/test-environment.cpp)
  target_include_directories(orvik_test_environment PRIVATE ${PROJECT_SOURCE_DIR})
  # The tests that are Python scripts run under ORVIK_TEST_PYTHON.
  add_executable(orvik_test_python ${PROJECT_SOURCE_DIR}/cmake/test-python.cpp
                 $<TARGET_OBJECTS:orvik_test_environment>)
  target_include_directories(orvik_test_python PRIVATE ${PROJECT_SOURCE_DIR})
  # GoogleTest programs take our runner (cmake/test-main.cpp): its main when
  # they have none, orvik_test_main when they have one.
  add_library(orvik_test_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/test-main.cpp)
  target_link_libraries(orvik_test_main PRIVATE GTest::gtest)
  target_include_directories(orvik_test_main PRIVATE ${PROJECT_SOURCE_DIR})
  get_property(programs GLOBAL PROPERTY ORVIK_TEST_TARGETS)
  # Test programs that keep their own link line (ORVIK_OTHER_TEST_PROGRAMS).
  get_property(others GLOBAL PROPERTY ORVIK_OTHER_TEST_PROGRAMS)
  foreach(p ${programs} ${others})
    target_sources(${p} PRIVATE $<TARGET_OBJECTS:orvik_test_environment>)
    get_target_property(libs ${p} LINK_LIBRARIES)
    if("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs)
      target_sources(${p} PRIVATE $<TARGET_OBJECTS:orvik_test_main>)
    endif()
    get_target_property(optimized ${p} ORVIK_TEST_OPTIMIZED)
    if(NOT optimized)
      target_compile_options(${p} PRIVATE ${ORVIK_TEST_COMPILE_OPTIONS})
      target_compile_definitions(${p} PRIVATE _REENTRANT)
      target_precompile_headers(${p} REUSE_FROM orvik_test_pch)
    endif()
  endforeach()
endfunction()

# orvik_nasm_guests(TEST_TARGET OUT_DIR_VAR)
#
# Assembles every guests/*.asm of the calling directory with nasm into a
# flat binary under <binary dir>/guests (guests/*.inc may be included),
# builds them (target NAME_guests for TEST_TARGET NAME_tests) before
# TEST_TARGET and sets OUT_DIR_VAR in the caller to that directory.
function(orvik_nasm_guests test out_dir_var)
  find_program(ORVIK_NASM nasm REQUIRED)
  set(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/guests)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/guests)
  file(GLOB sources CONFIGURE_DEPENDS ${src_dir}/*.asm)
  file(GLOB includes CONFIGURE_DEPENDS ${src_dir}/*.inc)
  set(bins)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(bin ${out_dir}/${name}.bin)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${ORVIK_NASM} -f bin -I ${src_dir}/ -o ${bin} ${src}
      DEPENDS ${src} ${includes}
      COMMENT "Assembling guest ${name}.bin"
      VERBATIM)
    list(APPEND bins ${bin})
  endforeach()
  string(REGEX REPLACE "_tests$" "_guests" guests ${test})
  add_custom_target(${guests} DEPENDS ${bins})
  add_dependencies(${test} ${guests})
  set(${out_dir_var} ${out_dir} PARENT_SCOPE)
endfunction()
