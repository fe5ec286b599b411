// The "hw_pci" trace group, registered at start-up.
#include "hw/pci/trace-events.h"

#include "util/module.h"

// Defines the trace events of the PCI group, lists their addresses in one array and hands that
// array to the trace core from a start-up hook. A new event needs its definition and its array
// entry here, together with a declaration in the header.
TRACE_EVENT_DEFINE(pci_pm_bad_transition, true)
TRACE_EVENT_DEFINE(pci_pm_transition, true)
TRACE_EVENT_DEFINE(pci_update_mappings_del, true)
TRACE_EVENT_DEFINE(pci_update_mappings_add, true)
TRACE_EVENT_DEFINE(pci_route_irq, true)
TRACE_EVENT_DEFINE(pci_cfg_read, true)
TRACE_EVENT_DEFINE(pci_cfg_write, true)
TRACE_EVENT_DEFINE(pci_bad_rom_magic, true)
TRACE_EVENT_DEFINE(pci_bad_pcir_offset, true)
TRACE_EVENT_DEFINE(pci_rom_and_pci_ids, true)
TRACE_EVENT_DEFINE(pci_rom_checksum_change, true)
TRACE_EVENT_DEFINE(msix_write_config, true)
TRACE_EVENT_DEFINE(shpc_slot_command, true)
TRACE_EVENT_DEFINE(sriov_register_vfs, true)
TRACE_EVENT_DEFINE(sriov_unregister_vfs, true)
TRACE_EVENT_DEFINE(sriov_config_write, true)

static TraceEvent *hw_pci_trace_events[] = {
    &_TRACE_pci_pm_bad_transition_EVENT,
    &_TRACE_pci_pm_transition_EVENT,
    &_TRACE_pci_update_mappings_del_EVENT,
    &_TRACE_pci_update_mappings_add_EVENT,
    &_TRACE_pci_route_irq_EVENT,
    &_TRACE_pci_cfg_read_EVENT,
    &_TRACE_pci_cfg_write_EVENT,
    &_TRACE_pci_bad_rom_magic_EVENT,
    &_TRACE_pci_bad_pcir_offset_EVENT,
    &_TRACE_pci_rom_and_pci_ids_EVENT,
    &_TRACE_pci_rom_checksum_change_EVENT,
    &_TRACE_msix_write_config_EVENT,
    &_TRACE_shpc_slot_command_EVENT,
    &_TRACE_sriov_register_vfs_EVENT,
    &_TRACE_sriov_unregister_vfs_EVENT,
    &_TRACE_sriov_config_write_EVENT,
    NULL,
};

// The array carries no length; the null entry at its end marks where the list stops, so new events
// must go before it.
void trace_hw_pci_register_events(void)
{
    trace_event_register_group(hw_pci_trace_events);
}

// Hooks the registration into start-up, so no other code has to call it.
trace_init(trace_hw_pci_register_events)
