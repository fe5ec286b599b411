# The network broker: its managed switch alone, and frames between two
# members through a broker's paced data plane.
if(TARGET orvik_network_broker)
  add_executable(network_broker_bench ${CMAKE_CURRENT_LIST_DIR}/network_broker_bench.cpp)
  target_link_libraries(network_broker_bench PRIVATE orvik_network_broker benchmark::benchmark)
endif()
