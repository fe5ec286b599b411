// The runtime's test program doubles as the fake engine and as the runtime
// process, so that the runtime starts "this executable" exactly as it does in
// the product.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmake/test-main.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fake_engine.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "__engine") == 0) return orvik::testing::fake_engine_main(argc, argv);
  if (argc == 8 && std::strcmp(argv[1], "__runtime") == 0 && std::strcmp(argv[2], "--root") == 0 &&
      std::strcmp(argv[4], "--vm") == 0 && std::strcmp(argv[6], "--request-id") == 0)
    return orvik::runtime_main(argv[3], argv[5], argv[7]);
  // Any other role (the runtime may start helpers such as the tray) must not
  // run the test suite again.
  if (argc > 1 && std::strncmp(argv[1], "__", 2) == 0) return 0;
  return orvik_test_main(argc, argv);
}
