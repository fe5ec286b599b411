// The whole product with a stand-in engine: every role of the executable
// runs as in orvik (manager, viewer, supervisor, command line), except the
// engine role, which is the protocol stand-in of the runtime's tests. Each
// process starts "this executable" for its children, as the product does, so
// a machine started through this program runs the stand-in. The window tests
// use it to put a running machine's engine into states the emulator reaches
// only on some hosts (an internal error of the hypervisor, for one).
//
//   orvik_stand_in ARGS...   as orvik ARGS...; the engine's behaviour is
//                            read from $ORVIK_FAKE_ENGINE_DIR/behaviour.json
#include <cstring>

#include "frontend/cli/entry.h"
#include "frontend/runtime/testing/fake_engine.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "__engine") == 0) return orvik::testing::fake_engine_main(argc, argv);
  return orvik_product_main(argc, argv);
}
