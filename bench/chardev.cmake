# Character-device throughput against a plain socket pair, and the AES
# round primitive.
if(TARGET yavo_chardev)
  add_executable(chardev_bench ${CMAKE_CURRENT_LIST_DIR}/chardev_bench.cpp)
  target_link_libraries(chardev_bench PRIVATE yavo_chardev yavo_crypto benchmark::benchmark)
endif()
