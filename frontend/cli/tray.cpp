#include "frontend/cli/tray.h"

#include "frontend/platform/child.h"
#include "frontend/platform/host.h"
#include "frontend/platform/lock.h"

namespace orvik {

void ensure_tray() {
  const std::filesystem::path folder = default_root().parent_path();
  if (!lock_available(folder / "manager.lock")) return;  // a manager or tray runs
  // Detached: the tray outlives us; the object only forgets it.
  Child tray({"__manager", "tray"}, folder / "logs" / "manager.log", true);
}

}  // namespace orvik
