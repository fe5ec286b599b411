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
