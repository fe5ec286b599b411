# Frames through the network broker's shared-memory channel, alone and
# relayed by an engine's orvik back ends.
if(TARGET orvik_platform)
  add_executable(net_channel_bench ${CMAKE_CURRENT_LIST_DIR}/net_channel_bench.cpp)
  target_link_libraries(net_channel_bench PRIVATE orvik_platform benchmark::benchmark)
endif()
