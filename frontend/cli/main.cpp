#include <iostream>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

int main(int argc, char** argv) {
  orvik::Error error("CAPABILITY_UNAVAILABLE", "orvik is not available in this build");
  std::cout << orvik::encode(orvik::failure(error, "")) << "\n";
  return 2;
}
