# What one chunk of a remote screen picture costs the node and the viewer
# apart from the channel: the node's message, the viewer's read of the
# framed text and its check of the chunk.
if(TARGET orvik_node)
  add_executable(node_screen_chunk_bench ${CMAKE_CURRENT_LIST_DIR}/node_screen_chunk_bench.cpp)
  target_include_directories(node_screen_chunk_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(node_screen_chunk_bench PRIVATE orvik_node OpenSSL::Crypto benchmark::benchmark)
endif()
