# The image package format: canonical text of a manifest at the 1 MiB limit
# against the compact JSON writer, the validation of the largest manifest
# against its canonical text and SHA-256, one 4,096-range index page, and
# Ed25519 checks (compare with `openssl speed ed25519`).
if(TARGET orvik_image)
  add_executable(image_bench ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp)
  target_link_libraries(image_bench PRIVATE orvik_image benchmark::benchmark OpenSSL::Crypto)
endif()
