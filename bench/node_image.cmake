# A node receiving a 1 GiB image package chunk by chunk (decode, write in
# place, verify, publish) and an accept against 1,023 journaled tasks.
if(TARGET orvik_node_image)
  add_executable(node_image_bench ${CMAKE_CURRENT_SOURCE_DIR}/node_image_bench.cpp)
  target_include_directories(node_image_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(node_image_bench PRIVATE orvik_node_image orvik_cli GTest::gtest benchmark::benchmark)
endif()

# The same package over one channel from the outside aiortc client to this
# computer's `orvik node serve`.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_image_channel_bench orvik_node)
  target_compile_definitions(node_image_channel_bench PRIVATE
    ORVIK_AIORTC_PEER="${PROJECT_SOURCE_DIR}/frontend/node/rtc/testing/aiortc_peer.py")
endif()
