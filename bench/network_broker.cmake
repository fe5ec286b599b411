# The network broker: its managed switch alone, frames between two members
# through a broker's paced data plane, and the broker process's lifecycle.
if(TARGET orvik_network_broker)
  add_executable(network_broker_bench ${CMAKE_CURRENT_LIST_DIR}/network_broker_bench.cpp)
  target_link_libraries(network_broker_bench PRIVATE orvik_network_broker benchmark::benchmark)
  add_executable(network_broker_lifecycle_bench ${CMAKE_CURRENT_LIST_DIR}/network_broker_lifecycle_bench.cpp)
  target_link_libraries(network_broker_lifecycle_bench PRIVATE orvik_network_broker orvik_network orvik_store
                        benchmark::benchmark)
endif()
