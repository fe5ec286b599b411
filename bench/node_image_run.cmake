# A remote image run and a remote cache pull between two computers on the
# cloud test server, each against the same work done locally on the node.
if(TARGET orvik_node_image AND TARGET orvik)
  orvik_cloud_bench(node_image_run_bench orvik_node_image orvik_cli)
  target_compile_definitions(node_image_run_bench PRIVATE
    ORVIK_OFFICIAL_TEST_KEY="${CMAKE_BINARY_DIR}/official-trust/test-signing-key.pem")
endif()
