# The privileged network host service on a real bridge (needs root): status,
# port open, frames through service, TAP and bridge (from a session and from
# a machine's card through the broker), idle cost of ports.
if(TARGET orvik_network_host_service AND TARGET orvik_network_broker)
  add_executable(network_host_service_bench ${CMAKE_CURRENT_LIST_DIR}/network_host_service_bench.cpp)
  target_link_libraries(network_host_service_bench PRIVATE orvik_network_broker orvik_network_host_service
                        benchmark::benchmark)
  target_compile_definitions(network_host_service_bench PRIVATE ORVIK_BENCH_EXE="$<TARGET_FILE:orvik>")
  add_dependencies(network_host_service_bench orvik)
endif()
