// Starting the tray on demand.
#pragma once

namespace orvik {

// Starts this executable as "__manager tray" (detached, its output appended
// to logs/manager.log of the per-user folder) unless a manager or tray
// already holds manager.lock there. Platform errors propagate.
void ensure_tray();

}  // namespace orvik
