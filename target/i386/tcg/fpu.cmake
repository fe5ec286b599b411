# The x87 unit and the extended-state save and restore of the x86
# translator's run-time helpers. Its own sources only: the rest of this
# directory belongs to the translator.
file(GLOB fpu_helper_srcs CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/fpu-helper*.cpp ${CMAKE_CURRENT_LIST_DIR}/xsave-helper*.cpp)
list(FILTER fpu_helper_srcs EXCLUDE REGEX "_test\\.cpp$")
add_library(yavo_target_i386_fpu STATIC ${fpu_helper_srcs})
target_include_directories(yavo_target_i386_fpu PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(yavo_target_i386_fpu PUBLIC yavo_target_i386_tcg_system yavo_fpu)

if(ORVIK_BUILD_TESTS)
  file(GLOB fpu_helper_tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_LIST_DIR}/fpu-helper*_test.cpp
       ${CMAKE_CURRENT_LIST_DIR}/xsave-helper*_test.cpp)
  list(FILTER fpu_helper_tests EXCLUDE REGEX "-mem_test\\.cpp$")
  if(fpu_helper_tests)
    # The tests call only helpers that need neither guest memory nor the
    # vCPU loop, so the CPU-state code is all they link.
    add_executable(yavo_target_i386_fpu_tests ${fpu_helper_tests})
    target_link_libraries(yavo_target_i386_fpu_tests PRIVATE yavo_target_i386_fpu mpfr gmp
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(yavo_target_i386_fpu_tests PRIVATE -frounding-math -ffp-contract=off)
    set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_TARGETS yavo_target_i386_fpu_tests)
    gtest_discover_tests(yavo_target_i386_fpu_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}"
                 TIMEOUT 120)
  endif()

  # The memory and exception helpers run over the runtime's software TLB
  # and guest RAM: a second program with the system libraries.
  set(fpu_mem_tests ${CMAKE_CURRENT_LIST_DIR}/fpu-helper-mem_test.cpp)
  if(EXISTS ${fpu_mem_tests})
    add_executable(yavo_target_i386_fpu_mem_tests ${fpu_mem_tests})
    target_link_libraries(yavo_target_i386_fpu_mem_tests PRIVATE yavo_target_i386_fpu yavo_hw_core
                          GTest::gtest GTest::gmock GTest::gtest_main
                          -Wl,--start-group $<TARGET_FILE:yavo_system> $<TARGET_FILE:yavo_hw_core> -Wl,--end-group)
    set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_TARGETS yavo_target_i386_fpu_mem_tests)
    gtest_discover_tests(yavo_target_i386_fpu_mem_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}"
                 TIMEOUT 120)
  endif()
endif()
