# Bridged networks on Linux: frames through an owned TAP port against a
# plain TAP, the rtnetlink inspection, and a port's open to verified. The
# program runs inside the root sandbox of the bridge tests:
#   sh frontend/network/bridge/bridge_sandbox_test.sh --run build/bench/bridge_bench
if(TARGET orvik_network_bridge)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE orvik_network_bridge benchmark::benchmark)
endif()
