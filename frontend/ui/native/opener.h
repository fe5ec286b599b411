// Opening a web address in the user's browser.
#pragma once

#include <string>

namespace orvik {

// Hands an "http://" or "https://" address to xdg-open (one argument, no
// shell) in a session of its own. Throws OPEN_FAILED for any other address,
// when xdg-open cannot be started, or when it exits non-zero within 5
// seconds; an opener still running then counts as success.
void open_web_address(const std::string& address);

}  // namespace orvik

namespace orvik {

// The product's web site: the build's setting ORVIK_WEBSITE_ADDRESS, empty
// by default.
std::string product_website();

// Opens the product's web site; OPEN_FAILED with the text of open_failed
// when the build has none or it cannot be opened.
void open_product_website();

}  // namespace orvik
