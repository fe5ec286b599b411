# Screenshots of a machine of another computer: computer A's `orvik screen
# capture` of B's running machine against B's own, the channel set-up
# (`screen info`) apart, and the frame server's and client's work on one
# 1024x768 frame in process.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_screen_bench orvik_node PNG::PNG OpenSSL::Crypto)
endif()
