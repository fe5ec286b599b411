# The remote viewer engine against computer B: frames shown per second of a
# guest redrawing 1024x768 nonstop beside `orvik screen capture`, the
# engine's share of a core on a still screen, and a key's way to the
# guest's serial line.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_viewer_bench orvik_node)
  target_compile_definitions(node_viewer_bench PRIVATE
    ORVIK_CHURN_ISO="${PROJECT_BINARY_DIR}/tests/guest-kit/iso/churn.iso")
endif()
