# Operations on a machine of another computer: two private homes in a
# private network namespace against the loopback cloud test server, B
# serving (`orvik node serve`), A running the commands; and the node's
# dispatch of a repeated request in process.
if(TARGET orvik_node AND TARGET orvik)
  orvik_cloud_bench(remote_vm_bench orvik_node)
  orvik_cloud_bench(node_vm_dispatch_bench orvik_node)
endif()
