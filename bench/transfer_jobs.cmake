# The GUI transfer job listing of a data root with 1,000 finished jobs,
# against jq reading the same job files.
if(TARGET orvik_cloud)
  add_executable(transfer_jobs_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_jobs_bench.cpp)
  target_include_directories(transfer_jobs_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(transfer_jobs_bench PRIVATE orvik_cloud benchmark::benchmark)
endif()
