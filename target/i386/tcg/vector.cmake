# The vector, cryptography and checksum run-time helpers of the x86
# translator (see README.md); their own sources and tests only.
file(GLOB yavo_target_i386_vec_srcs CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/vec-helper*.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto-helper*.cpp)
list(FILTER yavo_target_i386_vec_srcs EXCLUDE REGEX "_test\\.cpp$")
add_library(yavo_target_i386_vec STATIC ${yavo_target_i386_vec_srcs})
target_include_directories(yavo_target_i386_vec PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(yavo_target_i386_vec PUBLIC yavo_target_i386_tcg_system yavo_fpu yavo_crypto yavo_util)
# The host-accelerated AES and carry-less multiply entry points are compiled
# for those instructions alone and run only when the host offers them.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/crypto-helper-accel.cpp
  PROPERTIES COMPILE_OPTIONS "-maes;-mpclmul;-mssse3")

if(ORVIK_BUILD_TESTS)
  file(GLOB yavo_target_i386_vec_tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_LIST_DIR}/vec-helper*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto-helper*_test.cpp)
  if(yavo_target_i386_vec_tests)
    add_executable(yavo_target_i386_vec_tests ${yavo_target_i386_vec_tests})
    target_link_libraries(yavo_target_i386_vec_tests PRIVATE yavo_target_i386_vec yavo_hw_core
      GTest::gtest GTest::gmock GTest::gtest_main)
    # The memory helpers' tests run a vCPU over guest RAM: the memory API
    # and the device core call each other, so they resolve as a group.
    target_link_libraries(yavo_target_i386_vec_tests PRIVATE
      -Wl,--start-group $<TARGET_FILE:yavo_system> $<TARGET_FILE:yavo_hw_core> -Wl,--end-group)
    # The host instructions the tests compare with are compiled per
    # function (target attributes) and run only after a CPUID check.
    set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_TARGETS yavo_target_i386_vec_tests)
    # The host references are intrinsics: compiled with optimisation they
    # are the host's own instructions, not sequences that differ on NaNs.
    set_target_properties(yavo_target_i386_vec_tests PROPERTIES ORVIK_TEST_OPTIMIZED ON)
    gtest_discover_tests(yavo_target_i386_vec_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}"
                 TIMEOUT 120)
  endif()
endif()
