// The manager process: one window per user with its tray icon.
#pragma once

namespace orvik {

// The whole life of the `__manager` role. `tray`: start hidden in the tray
// when a tray host embeds the icon; `hidden`: a validation run without
// window or icon; `test_ms` > 0: end after that long and write
// logs/manager-test.json. 0 also when another manager runs (a second
// `manager` asks it to present its window).
int manager_main(bool tray, bool hidden, int test_ms);

}  // namespace orvik
