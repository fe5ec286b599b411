# Remote input through a running input role: two computers of one account
# in a private network namespace (root), B serving a booted machine.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_input_bench orvik_node)
  target_compile_definitions(node_input_bench PRIVATE
    ORVIK_GUEST_ISO="${PROJECT_BINARY_DIR}/tests/guest-kit/iso/boot.iso")
endif()
