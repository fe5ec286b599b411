# The remote viewer engine against computer B: frames shown per second of a
# guest redrawing 1920x1080 nonstop beside B's own view of it and the
# browser page's socket, `orvik screen capture`, the engine's share of a
# core on a still screen, and a key's way to the guest's serial line.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_viewer_bench orvik_node)
  target_compile_definitions(node_viewer_bench PRIVATE
    ORVIK_CHURN_ISO="${PROJECT_BINARY_DIR}/tests/guest-kit/iso/churn.iso"
    ORVIK_NODE_WEB_SCRIPT="${PROJECT_SOURCE_DIR}/bench/node_web_viewer.py")
endif()
