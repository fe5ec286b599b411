// The trace group of the PC IOMMUs.
#include "hw/i386/x86-iommu-trace.h"

#include <stddef.h>

#include "util/module.h"

// Defines the trace events of the PC IOMMUs and hands them to the trace core as one group. The
// definitions create the event objects that the inline functions of x86-iommu-trace.h emit
// through; x86_iommu_trace_events gathers pointers to them, and a start-up hook passes that table
// on. Definitions and table keep the same names in the same order: the shared
// x86_iommu_iec_notify, then the vtd_ events, then the amdvi_ events. A new event therefore needs
// a declaration and an inline function in the header, a definition here and a table entry ahead of
// the closing null.
TRACE_EVENT_DEFINE(x86_iommu_iec_notify, true)
TRACE_EVENT_DEFINE(vtd_reg_read, true)
TRACE_EVENT_DEFINE(vtd_reg_write, true)
TRACE_EVENT_DEFINE(vtd_reg_write_gcmd, true)
TRACE_EVENT_DEFINE(vtd_dmar_enable, true)
TRACE_EVENT_DEFINE(vtd_reg_dmar_root, true)
TRACE_EVENT_DEFINE(vtd_inv_qi_enable, true)
TRACE_EVENT_DEFINE(vtd_inv_qi_setup, true)
TRACE_EVENT_DEFINE(vtd_warn_invalid_qi_tail, true)
TRACE_EVENT_DEFINE(vtd_reg_ir_root, true)
TRACE_EVENT_DEFINE(vtd_ir_enable, true)
TRACE_EVENT_DEFINE(vtd_fsts_clear_ip, true)
TRACE_EVENT_DEFINE(vtd_reg_write_fectl, true)
TRACE_EVENT_DEFINE(vtd_inv_qi_tail, true)
TRACE_EVENT_DEFINE(vtd_reg_ics_clear_ip, true)
TRACE_EVENT_DEFINE(vtd_reg_write_iectl, true)
TRACE_EVENT_DEFINE(vtd_fsts_ppf, true)
TRACE_EVENT_DEFINE(vtd_irq_generate, true)
TRACE_EVENT_DEFINE(vtd_frr_new, true)
TRACE_EVENT_DEFINE(vtd_dmar_fault, true)
TRACE_EVENT_DEFINE(vtd_fault_disabled, true)
TRACE_EVENT_DEFINE(vtd_reset_exit, true)
TRACE_EVENT_DEFINE(vtd_re_not_present, true)
TRACE_EVENT_DEFINE(vtd_ce_not_present, true)
TRACE_EVENT_DEFINE(vtd_iotlb_page_hit, true)
TRACE_EVENT_DEFINE(vtd_iotlb_page_update, true)
TRACE_EVENT_DEFINE(vtd_iotlb_cc_hit, true)
TRACE_EVENT_DEFINE(vtd_iotlb_cc_update, true)
TRACE_EVENT_DEFINE(vtd_iotlb_reset, true)
TRACE_EVENT_DEFINE(vtd_translate_pt, true)
TRACE_EVENT_DEFINE(vtd_pt_enable_fast_path, true)
TRACE_EVENT_DEFINE(vtd_dmar_translate, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_cc_global, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_cc_devices, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_cc_device, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_cc_domain, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_iotlb_global, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_iotlb_domain, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_iotlb_pages, true)
TRACE_EVENT_DEFINE(vtd_context_cache_reset, true)
TRACE_EVENT_DEFINE(vtd_switch_address_space, true)
TRACE_EVENT_DEFINE(vtd_as_unmap_whole, true)
TRACE_EVENT_DEFINE(vtd_replay_ce_valid, true)
TRACE_EVENT_DEFINE(vtd_replay_ce_invalid, true)
TRACE_EVENT_DEFINE(vtd_page_walk_level, true)
TRACE_EVENT_DEFINE(vtd_page_walk_one, true)
TRACE_EVENT_DEFINE(vtd_page_walk_one_skip_map, true)
TRACE_EVENT_DEFINE(vtd_page_walk_one_skip_unmap, true)
TRACE_EVENT_DEFINE(vtd_page_walk_skip_read, true)
TRACE_EVENT_DEFINE(vtd_page_walk_skip_reserve, true)
TRACE_EVENT_DEFINE(vtd_inv_qi_fetch, true)
TRACE_EVENT_DEFINE(vtd_inv_qi_head, true)
TRACE_EVENT_DEFINE(vtd_inv_desc, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_iec, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_wait_sw, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_wait_write_fail, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_wait_irq, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_pasid_cache_psi, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_pasid_cache_dsi, true)
TRACE_EVENT_DEFINE(vtd_inv_desc_pasid_cache_gsi, true)
TRACE_EVENT_DEFINE(vtd_ir_remap_msi_req, true)
TRACE_EVENT_DEFINE(vtd_ir_irte_get, true)
TRACE_EVENT_DEFINE(vtd_ir_remap, true)
TRACE_EVENT_DEFINE(vtd_ir_remap_type, true)
TRACE_EVENT_DEFINE(vtd_warn_ir_vector, true)
TRACE_EVENT_DEFINE(vtd_warn_ir_trigger, true)
TRACE_EVENT_DEFINE(vtd_ir_remap_msi, true)
TRACE_EVENT_DEFINE(amdvi_generate_msi_interrupt, true)
TRACE_EVENT_DEFINE(amdvi_evntlog_fail, true)
TRACE_EVENT_DEFINE(amdvi_iotlb_reset, true)
TRACE_EVENT_DEFINE(amdvi_iotlb_hit, true)
TRACE_EVENT_DEFINE(amdvi_dte_get_fail, true)
TRACE_EVENT_DEFINE(amdvi_invalid_dte, true)
TRACE_EVENT_DEFINE(amdvi_get_pte_hwerror, true)
TRACE_EVENT_DEFINE(amdvi_mode_invalid, true)
TRACE_EVENT_DEFINE(amdvi_page_fault, true)
TRACE_EVENT_DEFINE(amdvi_translation_result, true)
TRACE_EVENT_DEFINE(amdvi_ir_remap_msi_req, true)
TRACE_EVENT_DEFINE(amdvi_err, true)
TRACE_EVENT_DEFINE(amdvi_ir_err, true)
TRACE_EVENT_DEFINE(amdvi_ir_intctl, true)
TRACE_EVENT_DEFINE(amdvi_ir_target_abort, true)
TRACE_EVENT_DEFINE(amdvi_ir_irte_ga_val, true)
TRACE_EVENT_DEFINE(amdvi_ir_irte_val, true)
TRACE_EVENT_DEFINE(amdvi_ir_remap_msi, true)
TRACE_EVENT_DEFINE(amdvi_completion_wait_fail, true)
TRACE_EVENT_DEFINE(amdvi_completion_wait, true)
TRACE_EVENT_DEFINE(amdvi_devtab_inval, true)
TRACE_EVENT_DEFINE(amdvi_pages_inval, true)
TRACE_EVENT_DEFINE(amdvi_iotlb_inval, true)
TRACE_EVENT_DEFINE(amdvi_intr_inval, true)
TRACE_EVENT_DEFINE(amdvi_prefetch_pages, true)
TRACE_EVENT_DEFINE(amdvi_ppr_exec, true)
TRACE_EVENT_DEFINE(amdvi_all_inval, true)
TRACE_EVENT_DEFINE(amdvi_unhandled_command, true)
TRACE_EVENT_DEFINE(amdvi_command_error, true)
TRACE_EVENT_DEFINE(amdvi_command_exec, true)
TRACE_EVENT_DEFINE(amdvi_command_read_fail, true)
TRACE_EVENT_DEFINE(amdvi_mmio_read_invalid, true)
TRACE_EVENT_DEFINE(amdvi_mmio_read, true)
TRACE_EVENT_DEFINE(amdvi_mmio_write, true)
TRACE_EVENT_DEFINE(amdvi_control_status, true)

static TraceEvent *x86_iommu_trace_events[] = {
    &_TRACE_x86_iommu_iec_notify_EVENT,
    &_TRACE_vtd_reg_read_EVENT,
    &_TRACE_vtd_reg_write_EVENT,
    &_TRACE_vtd_reg_write_gcmd_EVENT,
    &_TRACE_vtd_dmar_enable_EVENT,
    &_TRACE_vtd_reg_dmar_root_EVENT,
    &_TRACE_vtd_inv_qi_enable_EVENT,
    &_TRACE_vtd_inv_qi_setup_EVENT,
    &_TRACE_vtd_warn_invalid_qi_tail_EVENT,
    &_TRACE_vtd_reg_ir_root_EVENT,
    &_TRACE_vtd_ir_enable_EVENT,
    &_TRACE_vtd_fsts_clear_ip_EVENT,
    &_TRACE_vtd_reg_write_fectl_EVENT,
    &_TRACE_vtd_inv_qi_tail_EVENT,
    &_TRACE_vtd_reg_ics_clear_ip_EVENT,
    &_TRACE_vtd_reg_write_iectl_EVENT,
    &_TRACE_vtd_fsts_ppf_EVENT,
    &_TRACE_vtd_irq_generate_EVENT,
    &_TRACE_vtd_frr_new_EVENT,
    &_TRACE_vtd_dmar_fault_EVENT,
    &_TRACE_vtd_fault_disabled_EVENT,
    &_TRACE_vtd_reset_exit_EVENT,
    &_TRACE_vtd_re_not_present_EVENT,
    &_TRACE_vtd_ce_not_present_EVENT,
    &_TRACE_vtd_iotlb_page_hit_EVENT,
    &_TRACE_vtd_iotlb_page_update_EVENT,
    &_TRACE_vtd_iotlb_cc_hit_EVENT,
    &_TRACE_vtd_iotlb_cc_update_EVENT,
    &_TRACE_vtd_iotlb_reset_EVENT,
    &_TRACE_vtd_translate_pt_EVENT,
    &_TRACE_vtd_pt_enable_fast_path_EVENT,
    &_TRACE_vtd_dmar_translate_EVENT,
    &_TRACE_vtd_inv_desc_cc_global_EVENT,
    &_TRACE_vtd_inv_desc_cc_devices_EVENT,
    &_TRACE_vtd_inv_desc_cc_device_EVENT,
    &_TRACE_vtd_inv_desc_cc_domain_EVENT,
    &_TRACE_vtd_inv_desc_iotlb_global_EVENT,
    &_TRACE_vtd_inv_desc_iotlb_domain_EVENT,
    &_TRACE_vtd_inv_desc_iotlb_pages_EVENT,
    &_TRACE_vtd_context_cache_reset_EVENT,
    &_TRACE_vtd_switch_address_space_EVENT,
    &_TRACE_vtd_as_unmap_whole_EVENT,
    &_TRACE_vtd_replay_ce_valid_EVENT,
    &_TRACE_vtd_replay_ce_invalid_EVENT,
    &_TRACE_vtd_page_walk_level_EVENT,
    &_TRACE_vtd_page_walk_one_EVENT,
    &_TRACE_vtd_page_walk_one_skip_map_EVENT,
    &_TRACE_vtd_page_walk_one_skip_unmap_EVENT,
    &_TRACE_vtd_page_walk_skip_read_EVENT,
    &_TRACE_vtd_page_walk_skip_reserve_EVENT,
    &_TRACE_vtd_inv_qi_fetch_EVENT,
    &_TRACE_vtd_inv_qi_head_EVENT,
    &_TRACE_vtd_inv_desc_EVENT,
    &_TRACE_vtd_inv_desc_iec_EVENT,
    &_TRACE_vtd_inv_desc_wait_sw_EVENT,
    &_TRACE_vtd_inv_desc_wait_write_fail_EVENT,
    &_TRACE_vtd_inv_desc_wait_irq_EVENT,
    &_TRACE_vtd_inv_desc_pasid_cache_psi_EVENT,
    &_TRACE_vtd_inv_desc_pasid_cache_dsi_EVENT,
    &_TRACE_vtd_inv_desc_pasid_cache_gsi_EVENT,
    &_TRACE_vtd_ir_remap_msi_req_EVENT,
    &_TRACE_vtd_ir_irte_get_EVENT,
    &_TRACE_vtd_ir_remap_EVENT,
    &_TRACE_vtd_ir_remap_type_EVENT,
    &_TRACE_vtd_warn_ir_vector_EVENT,
    &_TRACE_vtd_warn_ir_trigger_EVENT,
    &_TRACE_vtd_ir_remap_msi_EVENT,
    &_TRACE_amdvi_generate_msi_interrupt_EVENT,
    &_TRACE_amdvi_evntlog_fail_EVENT,
    &_TRACE_amdvi_iotlb_reset_EVENT,
    &_TRACE_amdvi_iotlb_hit_EVENT,
    &_TRACE_amdvi_dte_get_fail_EVENT,
    &_TRACE_amdvi_invalid_dte_EVENT,
    &_TRACE_amdvi_get_pte_hwerror_EVENT,
    &_TRACE_amdvi_mode_invalid_EVENT,
    &_TRACE_amdvi_page_fault_EVENT,
    &_TRACE_amdvi_translation_result_EVENT,
    &_TRACE_amdvi_ir_remap_msi_req_EVENT,
    &_TRACE_amdvi_err_EVENT,
    &_TRACE_amdvi_ir_err_EVENT,
    &_TRACE_amdvi_ir_intctl_EVENT,
    &_TRACE_amdvi_ir_target_abort_EVENT,
    &_TRACE_amdvi_ir_irte_ga_val_EVENT,
    &_TRACE_amdvi_ir_irte_val_EVENT,
    &_TRACE_amdvi_ir_remap_msi_EVENT,
    &_TRACE_amdvi_completion_wait_fail_EVENT,
    &_TRACE_amdvi_completion_wait_EVENT,
    &_TRACE_amdvi_devtab_inval_EVENT,
    &_TRACE_amdvi_pages_inval_EVENT,
    &_TRACE_amdvi_iotlb_inval_EVENT,
    &_TRACE_amdvi_intr_inval_EVENT,
    &_TRACE_amdvi_prefetch_pages_EVENT,
    &_TRACE_amdvi_ppr_exec_EVENT,
    &_TRACE_amdvi_all_inval_EVENT,
    &_TRACE_amdvi_unhandled_command_EVENT,
    &_TRACE_amdvi_command_error_EVENT,
    &_TRACE_amdvi_command_exec_EVENT,
    &_TRACE_amdvi_command_read_fail_EVENT,
    &_TRACE_amdvi_mmio_read_invalid_EVENT,
    &_TRACE_amdvi_mmio_read_EVENT,
    &_TRACE_amdvi_mmio_write_EVENT,
    &_TRACE_amdvi_control_status_EVENT,
    nullptr,
};

// Takes no argument and returns nothing, which is the shape a start-up hook for trace_init needs.
// It is static, and the macro line that ends the code is its one user. Without that line the
// events would still be defined, and the header's functions would still compile and link against
// them, but nothing here would hand the group to the trace core. The function reads nothing but
// the table, whose entries are addresses fixed when the program is linked, so it does not depend
// on other hooks having run before it.
static void trace_x86_iommu_register_events(void)
{
    // The call passes a bare pointer and no length, so the closing null marks the end: a table of
    // a, b and null holds two events. An entry placed after the null would not be seen, and
    // without the null a walk would run past the array. An event that is defined but left out of
    // the table still builds without an error, so compare the two lists after a change; an entry
    // whose event is neither declared nor defined fails to compile. The table has static storage,
    // so the pointer passed stays valid for the whole run.
    trace_event_register_group(x86_iommu_trace_events);
}

// This is a macro from util/module.h used at file scope, not a call made at this point: it
// arranges for the named function to run with the other trace initialisers during start-up. It has
// no semicolon because it expands to a complete definition. It has to stand below the function,
// which has no earlier declaration. Until the hook has run, the events exist as plain static
// objects and the trace core has not been given this group, so code that looks events up through
// the group must come later in start-up.
trace_init(trace_x86_iommu_register_events)
