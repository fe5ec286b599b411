/*
 * Opens the build's web address in the browser and reports failure in the interface's own text.
 */
#include "frontend/ui/native/opener.h"

#include "frontend/platform/error.h"
#include "frontend/ui/text/text.h"

#ifndef ORVIK_WEBSITE_ADDRESS
#define ORVIK_WEBSITE_ADDRESS ""
#endif

namespace orvik {

std::string product_website() { return ORVIK_WEBSITE_ADDRESS; }

void open_product_website() {
  const std::string address = product_website();
  try {
    // Thrown inside the try, so a missing address ends in the same message.
    if (address.empty()) throw Error("OPEN_FAILED", "No web site");
    open_web_address(address);
  } catch (const Error&) {
    throw Error("OPEN_FAILED", ui::text("open_failed"));
  }
}

}  // namespace orvik
