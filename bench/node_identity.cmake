# The node identity's cost per call: the session proof the control agent
# asks for on every renewal (read, open, derive, sign) against OpenSSL's
# Ed25519 signing alone.
if(TARGET orvik_node)
  add_executable(node_identity_bench ${CMAKE_CURRENT_LIST_DIR}/node_identity_bench.cpp)
  target_include_directories(node_identity_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(node_identity_bench PRIVATE orvik_node OpenSSL::Crypto benchmark::benchmark)
endif()
