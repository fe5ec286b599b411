# The cloud words against curl on the loopback cloud test server: a catalog
# of 1,000 pages of 200 items listed by `orvik cloud catalog`.
if(TARGET orvik_cloud_session AND TARGET orvik)
  add_executable(cloud_words_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_words_bench.cpp)
  target_include_directories(cloud_words_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(cloud_words_bench PRIVATE
    ORVIK_CLOUD_SERVER="${PROJECT_SOURCE_DIR}/frontend/cloud/testing/cloud_server.py"
    ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  target_link_libraries(cloud_words_bench PRIVATE orvik_cloud_session GTest::gtest benchmark::benchmark)
endif()
