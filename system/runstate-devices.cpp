// Connects the device layer's depth-ordered change-state handlers to the
// run-state module. Kept apart: the device layer declares the handler types
// with the state as an int.
#include <stdbool.h>

#include "hw/core/fw-path.h"

VMChangeStateEntry *runstate_add_handler_int_state(void (*cb)(void *, bool, int),
                                                   void (*prepare_cb)(void *, bool, int),
                                                   int (*cb_ret)(void *, bool, int),
                                                   void *opaque, int priority);
void runstate_install_device_hooks(void);

void runstate_install_device_hooks(void)
{
    runstate_hooks.add_handler_prio_full = runstate_add_handler_int_state;
}
