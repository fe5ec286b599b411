# An idle serving node against the loopback cloud test server: gateway
# requests per minute, processor use and the time from `orvik node serve`
# to "online", with a gateway that keeps connections open and one that
# closes each.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(node_serve_bench orvik_node)
endif()
