# orvik_library(NAME DEPS <public libs> PRIVATE_DEPS <private libs> TEST_DEPS <libs for tests>)
#
# Builds every .cpp/.c/.S file of the calling directory, except *_test.cpp,
# into one static library NAME. The *_test.cpp files of the directory become
# one GoogleTest executable NAME_tests registered with CTest. Tests find the
# built executable through the ORVIK_EXE environment variable.
function(orvik_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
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
  if(ORVIK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET orvik)
        add_dependencies(${name}_tests orvik)
      endif()
      set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_TARGETS ${name}_tests)
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "ORVIK_EXE=${PROJECT_BINARY_DIR}/orvik;ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR};ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                   TIMEOUT 120)
    endif()
  endif()
endfunction()
