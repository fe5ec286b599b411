# Node peer channels in a private network namespace (root): bulk 16384-byte
# messages between two WebRTC peers beside iperf3 TCP and aiortc, a 1 KiB request and
# answer over the peer channel beside a socat UDP ping-pong, and the time
# from a new peer to an open channel.
if(TARGET orvik_node)
  add_executable(node_peer_bench ${CMAKE_CURRENT_LIST_DIR}/node_peer_bench.cpp)
  target_include_directories(node_peer_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(node_peer_bench PRIVATE ORVIK_AIORTC_BULK="${CMAKE_CURRENT_LIST_DIR}/aiortc_bulk.py")
  target_link_libraries(node_peer_bench PRIVATE orvik_node orvik_node_rtc benchmark::benchmark)
endif()
