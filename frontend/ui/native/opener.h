// The product web site, opened in the user's browser.
#pragma once

#include <string>

#include "frontend/platform/opener.h"

namespace orvik {

// The product's web site: the build's setting ORVIK_WEBSITE_ADDRESS, empty
// by default.
std::string product_website();

// Opens the product's web site; OPEN_FAILED with the text of open_failed
// when the build has none or it cannot be opened.
void open_product_website();

}  // namespace orvik
