// The recorder's test program doubles as the machine's supervisor, its
// (fake) engine and the recording process, so that each starts "this
// executable" exactly as it does in the product.
#include <gtest/gtest.h>

#include <cstring>

#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fake_engine.h"
#include "frontend/ui/viewer/recording.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "__engine") == 0) return orvik::testing::fake_engine_main(argc, argv);
  if (argc == 8 && std::strcmp(argv[1], "__runtime") == 0) return orvik::runtime_main(argv[3], argv[5], argv[7]);
  if (argc == 8 && std::strcmp(argv[1], "__record") == 0) return orvik::recording_main(argv[3], argv[5], argv[7]);
  if (argc > 1 && std::strncmp(argv[1], "__", 2) == 0) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
