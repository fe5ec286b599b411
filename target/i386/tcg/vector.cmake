# The vector, cryptography and checksum run-time helpers of the x86
# translator (this text belongs in the directory's README.md):
#
# Vector, cryptography and checksum helpers (library `yavo_target_i386_vec`,
# built from `vector.cmake`):
#
# - `vec-helper.h`: the helper declarations, the MMX register view and the
#   calling rule (destination, first source, second source, immediates).
# - `crypto-helper.cpp`: AESENC/AESENCLAST/AESDEC/AESDECLAST (XMM and the
#   two-lane YMM forms), AESIMC, AESKEYGENASSIST, PCLMULQDQ, the SHA-1 and
#   SHA-256 steps and CRC32 (CRC-32C). AES and PCLMULQDQ use the host
#   instruction when `cpuinfo` has it, the crypto layer's portable routines
#   otherwise.
# - `vec-helper-int.cpp`: the integer helpers: shifts by a register count and
#   the variable shifts, multiplies, averages, sums of absolute differences,
#   packs, unpacks, horizontal adds, sign operations, shuffles by immediate,
#   PALIGNR, blends, mask extraction, PTEST/VTEST, sign and zero extension,
#   the SSE4a bit fields and the MMX state switches.
# - `vec-helper-fp.cpp`: the floating-point helpers on the SSE status record:
#   packed and scalar arithmetic, min/max, square roots, exact reciprocals,
#   horizontal and alternating forms, format, half-precision and integer
#   conversions (integer indefinite on invalid), rounding with the
#   rounding-control immediate, dot products, the 32-predicate compares and
#   their table `vec_cmp_helpers`, COMISS/UCOMISS, fused multiply-add, and
#   the 3DNow! operations on the MMX status record.
# - `vec-helper-perm.cpp`: PCMPESTRI/PCMPESTRM/PCMPISTRI/PCMPISTRM (the
#   core `pcmpxstrx`), PSHUFB, SHUFPS/SHUFPD, VPERMILPS/PD, VPERMD, VPERMQ,
#   VPERM2F128/VPERM2I128, MOVSLDUP/MOVSHDUP/MOVDDUP and the masked loads.
# - `vec-helper-mem.cpp`: MASKMOVQ/MASKMOVDQU, the AVX masked stores and the
#   AVX2 gathers, element by element through the software TLB with the
#   current data MMU index; a fault leaves completed elements done.
# - `vec-helper-common.h`: element access and the width instances (private).
# - `crypto-helper-accel.cpp`: the host-instruction entry points, the only
#   file compiled for AES-NI and PCLMULQDQ.
#
# Tests compare every helper with the same instruction run natively in the
# test process (skipped, with the reason, when the host CPU lacks it), on
# random and special operands (the memory helpers on a vCPU over guest RAM
# with 32-bit paging, against the host instructions on the same RAM; AES
# and PCLMULQDQ through both paths);
# `vec-helper-test.h` holds the host checks and native wrappers they share:
#
#     ninja -C build yavo_target_i386_vec_tests
#     ctest --test-dir build -R 'CryptoHelper|VecHelper'
#
# The sources are listed by name pattern rather than through orvik_library's
# directory glob: this directory also holds the translator itself, which
# is a library of its own.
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
    gtest_discover_tests(yavo_target_i386_vec_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR};ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 TIMEOUT 120)
  endif()
endif()
