// Trace points of the PC IOMMUs.
#pragma once

#include <stdint.h>

#include "trace/control.h"

// Declares the trace events of the PC IOMMUs and gives each an inline function that emits it.
// Device code calls trace_ plus the event name with typed arguments; the function passes them on
// to TRACE_EMIT with the event and a printf-style format. The functions keep no state: the event
// objects live in x86-iommu-trace.cpp, and using an event that is not defined there fails at link
// time. Format and arguments are matched by position, so change them together. Being functions,
// they have their arguments evaluated by the caller before TRACE_EMIT is reached.
TRACE_EVENT_DECLARE(x86_iommu_iec_notify)
TRACE_EVENT_DECLARE(vtd_reg_read)
TRACE_EVENT_DECLARE(vtd_reg_write)
TRACE_EVENT_DECLARE(vtd_reg_write_gcmd)
TRACE_EVENT_DECLARE(vtd_dmar_enable)
TRACE_EVENT_DECLARE(vtd_reg_dmar_root)
TRACE_EVENT_DECLARE(vtd_inv_qi_enable)
TRACE_EVENT_DECLARE(vtd_inv_qi_setup)
TRACE_EVENT_DECLARE(vtd_warn_invalid_qi_tail)
TRACE_EVENT_DECLARE(vtd_reg_ir_root)
TRACE_EVENT_DECLARE(vtd_ir_enable)
TRACE_EVENT_DECLARE(vtd_fsts_clear_ip)
TRACE_EVENT_DECLARE(vtd_reg_write_fectl)
TRACE_EVENT_DECLARE(vtd_inv_qi_tail)
TRACE_EVENT_DECLARE(vtd_reg_ics_clear_ip)
TRACE_EVENT_DECLARE(vtd_reg_write_iectl)
TRACE_EVENT_DECLARE(vtd_fsts_ppf)
TRACE_EVENT_DECLARE(vtd_irq_generate)
TRACE_EVENT_DECLARE(vtd_frr_new)
TRACE_EVENT_DECLARE(vtd_dmar_fault)
TRACE_EVENT_DECLARE(vtd_fault_disabled)
TRACE_EVENT_DECLARE(vtd_reset_exit)
TRACE_EVENT_DECLARE(vtd_re_not_present)
TRACE_EVENT_DECLARE(vtd_ce_not_present)
TRACE_EVENT_DECLARE(vtd_iotlb_page_hit)
TRACE_EVENT_DECLARE(vtd_iotlb_page_update)
TRACE_EVENT_DECLARE(vtd_iotlb_cc_hit)
TRACE_EVENT_DECLARE(vtd_iotlb_cc_update)
TRACE_EVENT_DECLARE(vtd_iotlb_reset)
TRACE_EVENT_DECLARE(vtd_translate_pt)
TRACE_EVENT_DECLARE(vtd_pt_enable_fast_path)
TRACE_EVENT_DECLARE(vtd_dmar_translate)
TRACE_EVENT_DECLARE(vtd_inv_desc_cc_global)
TRACE_EVENT_DECLARE(vtd_inv_desc_cc_devices)
TRACE_EVENT_DECLARE(vtd_inv_desc_cc_device)
TRACE_EVENT_DECLARE(vtd_inv_desc_cc_domain)
TRACE_EVENT_DECLARE(vtd_inv_desc_iotlb_global)
TRACE_EVENT_DECLARE(vtd_inv_desc_iotlb_domain)
TRACE_EVENT_DECLARE(vtd_inv_desc_iotlb_pages)
TRACE_EVENT_DECLARE(vtd_context_cache_reset)
TRACE_EVENT_DECLARE(vtd_switch_address_space)
TRACE_EVENT_DECLARE(vtd_as_unmap_whole)
TRACE_EVENT_DECLARE(vtd_replay_ce_valid)
TRACE_EVENT_DECLARE(vtd_replay_ce_invalid)
TRACE_EVENT_DECLARE(vtd_page_walk_level)
TRACE_EVENT_DECLARE(vtd_page_walk_one)
TRACE_EVENT_DECLARE(vtd_page_walk_one_skip_map)
TRACE_EVENT_DECLARE(vtd_page_walk_one_skip_unmap)
TRACE_EVENT_DECLARE(vtd_page_walk_skip_read)
TRACE_EVENT_DECLARE(vtd_page_walk_skip_reserve)
TRACE_EVENT_DECLARE(vtd_inv_qi_fetch)
TRACE_EVENT_DECLARE(vtd_inv_qi_head)
TRACE_EVENT_DECLARE(vtd_inv_desc)
TRACE_EVENT_DECLARE(vtd_inv_desc_iec)
TRACE_EVENT_DECLARE(vtd_inv_desc_wait_sw)
TRACE_EVENT_DECLARE(vtd_inv_desc_wait_write_fail)
TRACE_EVENT_DECLARE(vtd_inv_desc_wait_irq)
TRACE_EVENT_DECLARE(vtd_inv_desc_pasid_cache_psi)
TRACE_EVENT_DECLARE(vtd_inv_desc_pasid_cache_dsi)
TRACE_EVENT_DECLARE(vtd_inv_desc_pasid_cache_gsi)
TRACE_EVENT_DECLARE(vtd_ir_remap_msi_req)
TRACE_EVENT_DECLARE(vtd_ir_irte_get)
TRACE_EVENT_DECLARE(vtd_ir_remap)
TRACE_EVENT_DECLARE(vtd_ir_remap_type)
TRACE_EVENT_DECLARE(vtd_warn_ir_vector)
TRACE_EVENT_DECLARE(vtd_warn_ir_trigger)
TRACE_EVENT_DECLARE(vtd_ir_remap_msi)

TRACE_EVENT_DECLARE(amdvi_generate_msi_interrupt)
TRACE_EVENT_DECLARE(amdvi_evntlog_fail)
TRACE_EVENT_DECLARE(amdvi_iotlb_reset)
TRACE_EVENT_DECLARE(amdvi_iotlb_hit)
TRACE_EVENT_DECLARE(amdvi_dte_get_fail)
TRACE_EVENT_DECLARE(amdvi_invalid_dte)
TRACE_EVENT_DECLARE(amdvi_get_pte_hwerror)
TRACE_EVENT_DECLARE(amdvi_mode_invalid)
TRACE_EVENT_DECLARE(amdvi_page_fault)
TRACE_EVENT_DECLARE(amdvi_translation_result)
TRACE_EVENT_DECLARE(amdvi_ir_remap_msi_req)
TRACE_EVENT_DECLARE(amdvi_err)
TRACE_EVENT_DECLARE(amdvi_ir_err)
TRACE_EVENT_DECLARE(amdvi_ir_intctl)
TRACE_EVENT_DECLARE(amdvi_ir_target_abort)
TRACE_EVENT_DECLARE(amdvi_ir_irte_ga_val)
TRACE_EVENT_DECLARE(amdvi_ir_irte_val)
TRACE_EVENT_DECLARE(amdvi_ir_remap_msi)
TRACE_EVENT_DECLARE(amdvi_completion_wait_fail)
TRACE_EVENT_DECLARE(amdvi_completion_wait)
TRACE_EVENT_DECLARE(amdvi_devtab_inval)
TRACE_EVENT_DECLARE(amdvi_pages_inval)
TRACE_EVENT_DECLARE(amdvi_iotlb_inval)
TRACE_EVENT_DECLARE(amdvi_intr_inval)
TRACE_EVENT_DECLARE(amdvi_prefetch_pages)
TRACE_EVENT_DECLARE(amdvi_ppr_exec)
TRACE_EVENT_DECLARE(amdvi_all_inval)
TRACE_EVENT_DECLARE(amdvi_unhandled_command)
TRACE_EVENT_DECLARE(amdvi_command_error)
TRACE_EVENT_DECLARE(amdvi_command_exec)
TRACE_EVENT_DECLARE(amdvi_command_read_fail)
TRACE_EVENT_DECLARE(amdvi_mmio_read_invalid)
TRACE_EVENT_DECLARE(amdvi_mmio_read)
TRACE_EVENT_DECLARE(amdvi_mmio_write)
TRACE_EVENT_DECLARE(amdvi_control_status)

static inline void trace_x86_iommu_iec_notify(bool global, uint32_t index, uint32_t mask)
{
    // A bool is promoted to int in a variable argument list, so %d prints 1 or 0. Index and mask
    // are printed for a global notification too.
    TRACE_EMIT(x86_iommu_iec_notify, "global %d index 0x%x mask 0x%x", global, index, mask);
}

static inline void trace_vtd_reg_read(uint64_t addr, unsigned size)
{
    // The cast is needed because uint64_t is unsigned long on some 64-bit hosts and unsigned long
    // long on others, while %llx takes the latter. The casts in the functions below have the same
    // reason.
    TRACE_EMIT(vtd_reg_read, "addr 0x%llx size %u", (unsigned long long)addr, size);
}

static inline void trace_vtd_reg_write(uint64_t addr, unsigned size, uint64_t val)
{
    // The size comes before the value. All three are integers, so swapped arguments would compile
    // and merely print wrong numbers.
    TRACE_EMIT(vtd_reg_write, "addr 0x%llx size %u val 0x%llx", (unsigned long long)addr, size, (unsigned long long)val);
}

static inline void trace_vtd_reg_write_gcmd(uint32_t status, uint32_t val)
{
    TRACE_EMIT(vtd_reg_write_gcmd, "status 0x%x value 0x%x", status, val);
}

static inline void trace_vtd_dmar_enable(bool en)
{
    TRACE_EMIT(vtd_dmar_enable, "enable %d", en);
}

static inline void trace_vtd_reg_dmar_root(uint64_t addr, bool scalable)
{
    TRACE_EMIT(vtd_reg_dmar_root, "root 0x%llx scalable %d", (unsigned long long)addr, scalable);
}

static inline void trace_vtd_inv_qi_enable(bool en)
{
    TRACE_EMIT(vtd_inv_qi_enable, "enabled %d", en);
}

static inline void trace_vtd_inv_qi_setup(uint64_t addr, int size)
{
    TRACE_EMIT(vtd_inv_qi_setup, "addr 0x%llx size %d", (unsigned long long)addr, size);
}

static inline void trace_vtd_warn_invalid_qi_tail(uint16_t tail)
{
    TRACE_EMIT(vtd_warn_invalid_qi_tail, "tail 0x%x", tail);
}

static inline void trace_vtd_reg_ir_root(uint64_t addr, uint32_t size)
{
    // The size is in hex here but in decimal in vtd_inv_qi_setup: 256 prints as 0x100 here and as
    // 256 there.
    TRACE_EMIT(vtd_reg_ir_root, "addr 0x%llx size 0x%x", (unsigned long long)addr, size);
}

static inline void trace_vtd_ir_enable(bool en)
{
    TRACE_EMIT(vtd_ir_enable, "enable %d", en);
}

static inline void trace_vtd_fsts_clear_ip(void)
{
    // There is no value to report, so the format is empty and the event's name is the whole
    // message. The other functions without parameters work the same way.
    TRACE_EMIT(vtd_fsts_clear_ip, "");
}

static inline void trace_vtd_reg_write_fectl(uint32_t value)
{
    TRACE_EMIT(vtd_reg_write_fectl, "value 0x%x", value);
}

static inline void trace_vtd_inv_qi_tail(uint16_t tail)
{
    // The text is the same as for vtd_warn_invalid_qi_tail; the event name is what tells a normal
    // tail from a rejected one.
    TRACE_EMIT(vtd_inv_qi_tail, "tail 0x%x", tail);
}

static inline void trace_vtd_reg_ics_clear_ip(void)
{
    TRACE_EMIT(vtd_reg_ics_clear_ip, "");
}

static inline void trace_vtd_reg_write_iectl(uint32_t value)
{
    TRACE_EMIT(vtd_reg_write_iectl, "value 0x%x", value);
}

static inline void trace_vtd_fsts_ppf(bool set)
{
    TRACE_EMIT(vtd_fsts_ppf, "set %d", set);
}

static inline void trace_vtd_irq_generate(uint64_t addr, uint64_t data)
{
    TRACE_EMIT(vtd_irq_generate, "addr 0x%llx data 0x%llx", (unsigned long long)addr, (unsigned long long)data);
}

static inline void trace_vtd_frr_new(int index, uint64_t hi, uint64_t lo)
{
    // The high half goes before the low half, as in the other events that take a hi and lo pair.
    // Both are uint64_t, so the compiler does not catch a swap.
    TRACE_EMIT(vtd_frr_new, "index %d high 0x%llx low 0x%llx", index, (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_vtd_dmar_fault(uint16_t sid, int reason, uint64_t addr, bool is_write)
{
    // The sid is a PCI requester ID, bus in the upper byte and devfn in the lower: device 00:03.1
    // gives 3 * 8 + 1 = 25, printed as 0x19. The reason is an int shown in hex, so 35 prints as
    // 0x23.
    TRACE_EMIT(vtd_dmar_fault, "sid 0x%x reason 0x%x addr 0x%llx write %d", sid, reason, (unsigned long long)addr, is_write);
}

static inline void trace_vtd_fault_disabled(void)
{
    TRACE_EMIT(vtd_fault_disabled, "");
}

static inline void trace_vtd_reset_exit(void)
{
    TRACE_EMIT(vtd_reset_exit, "");
}

static inline void trace_vtd_re_not_present(uint8_t bus)
{
    // The bus is in decimal, unlike in the "dev" formats below: bus 16 prints as 16 here and as 10
    // there.
    TRACE_EMIT(vtd_re_not_present, "bus %u", bus);
}

static inline void trace_vtd_ce_not_present(uint8_t bus, uint8_t devfn)
{
    // devfn is printed packed and in decimal, so slot 3 function 1 shows as 25.
    TRACE_EMIT(vtd_ce_not_present, "bus %u devfn %u", bus, devfn);
}

static inline void trace_vtd_iotlb_page_hit(uint16_t sid, uint64_t addr, uint64_t pte, uint16_t domain)
{
    // addr is labelled iova and pte is labelled entry. vtd_iotlb_page_update uses the same layout,
    // so a hit can be matched with the update that has the same sid and iova.
    TRACE_EMIT(vtd_iotlb_page_hit, "sid 0x%x iova 0x%llx entry 0x%llx domain 0x%x", sid, (unsigned long long)addr, (unsigned long long)pte, domain);
}

static inline void trace_vtd_iotlb_page_update(uint16_t sid, uint64_t addr, uint64_t pte, uint16_t domain)
{
    TRACE_EMIT(vtd_iotlb_page_update, "sid 0x%x iova 0x%llx entry 0x%llx domain 0x%x", sid, (unsigned long long)addr, (unsigned long long)pte, domain);
}

static inline void trace_vtd_iotlb_cc_hit(uint8_t bus, uint8_t devfn, uint64_t hi, uint64_t lo, uint32_t gen)
{
    TRACE_EMIT(vtd_iotlb_cc_hit, "bus %u devfn %u high 0x%llx low 0x%llx gen %u", bus, devfn, (unsigned long long)hi, (unsigned long long)lo, gen);
}

static inline void trace_vtd_iotlb_cc_update(uint8_t bus, uint8_t devfn, uint64_t hi, uint64_t lo, uint32_t gen1, uint32_t gen2)
{
    // gen1 is printed left of the arrow and gen2 right of it; with 4 and 5 the line ends in "gen 4
    // -> 5".
    TRACE_EMIT(vtd_iotlb_cc_update, "bus %u devfn %u high 0x%llx low 0x%llx gen %u -> %u", bus, devfn, (unsigned long long)hi, (unsigned long long)lo, gen1, gen2);
}

static inline void trace_vtd_iotlb_reset(const char *reason)
{
    // The reason is printed with %s, so it must be a null-terminated string.
    TRACE_EMIT(vtd_iotlb_reset, "reason %s", reason);
}

static inline void trace_vtd_translate_pt(uint16_t sid, uint64_t addr)
{
    TRACE_EMIT(vtd_translate_pt, "sid 0x%x iova 0x%llx", sid, (unsigned long long)addr);
}

static inline void trace_vtd_pt_enable_fast_path(uint16_t sid, bool success)
{
    TRACE_EMIT(vtd_pt_enable_fast_path, "sid 0x%x success %d", sid, success);
}

static inline void trace_vtd_dmar_translate(uint8_t bus, uint8_t slot, uint8_t func, uint64_t iova, uint64_t gpa, uint64_t mask)
{
    // Bus, slot and function are in hex without 0x: 0, 3, 1, 0x1000, 0x7f000 and 0xfff give "dev
    // 00:03.1 iova 0x1000 -> 0x7f000 mask 0xfff".
    TRACE_EMIT(vtd_dmar_translate, "dev %02x:%02x.%x iova 0x%llx -> 0x%llx mask 0x%llx", bus, slot, func, (unsigned long long)iova, (unsigned long long)gpa, (unsigned long long)mask);
}

static inline void trace_vtd_inv_desc_cc_global(void)
{
    TRACE_EMIT(vtd_inv_desc_cc_global, "");
}

static inline void trace_vtd_inv_desc_cc_devices(uint16_t sid, uint16_t fmask)
{
    // This takes a packed sid, while vtd_inv_desc_cc_device wants bus, slot and function already
    // split. The sid is in hex, the fmask in decimal.
    TRACE_EMIT(vtd_inv_desc_cc_devices, "sid 0x%x fmask %u", sid, fmask);
}

static inline void trace_vtd_inv_desc_cc_device(uint8_t bus, uint8_t slot, uint8_t func)
{
    TRACE_EMIT(vtd_inv_desc_cc_device, "dev %02x:%02x.%x", bus, slot, func);
}

static inline void trace_vtd_inv_desc_cc_domain(uint16_t domain)
{
    // The parameter is 16 bits wide, so a wider domain number would be cut down silently on the
    // way in.
    TRACE_EMIT(vtd_inv_desc_cc_domain, "domain 0x%x", domain);
}

static inline void trace_vtd_inv_desc_iotlb_global(void)
{
    TRACE_EMIT(vtd_inv_desc_iotlb_global, "");
}

static inline void trace_vtd_inv_desc_iotlb_domain(uint16_t domain)
{
    TRACE_EMIT(vtd_inv_desc_iotlb_domain, "domain 0x%x", domain);
}

static inline void trace_vtd_inv_desc_iotlb_pages(uint16_t domain, uint64_t addr, uint8_t mask)
{
    // The mask is an 8-bit number printed in decimal, not a 64-bit address mask in hex as in the
    // page walk events.
    TRACE_EMIT(vtd_inv_desc_iotlb_pages, "domain 0x%x addr 0x%llx mask %u", domain, (unsigned long long)addr, mask);
}

static inline void trace_vtd_context_cache_reset(void)
{
    TRACE_EMIT(vtd_context_cache_reset, "");
}

static inline void trace_vtd_switch_address_space(uint8_t bus, uint8_t slot, uint8_t func, bool on)
{
    TRACE_EMIT(vtd_switch_address_space, "dev %02x:%02x.%x iommu %d", bus, slot, func, on);
}

static inline void trace_vtd_as_unmap_whole(uint8_t bus, uint8_t slot, uint8_t func, uint64_t start, uint64_t size)
{
    TRACE_EMIT(vtd_as_unmap_whole, "dev %02x:%02x.%x start 0x%llx size 0x%llx", bus, slot, func, (unsigned long long)start, (unsigned long long)size);
}

static inline void trace_vtd_replay_ce_valid(const char *mode, uint8_t bus, uint8_t slot, uint8_t func, uint16_t domain, uint64_t hi, uint64_t lo)
{
    // The function number has two digits here and in vtd_replay_ce_invalid, so device 00:03.1
    // reads "00:03.01"; a log search for "00:03.1" misses these lines.
    TRACE_EMIT(vtd_replay_ce_valid, "%s: replay valid context device %02x:%02x.%02x domain 0x%x hi 0x%llx lo 0x%llx", mode, bus, slot, func, domain, (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_vtd_replay_ce_invalid(uint8_t bus, uint8_t slot, uint8_t func)
{
    TRACE_EMIT(vtd_replay_ce_invalid, "replay invalid context device %02x:%02x.%02x", bus, slot, func);
}

static inline void trace_vtd_page_walk_level(uint64_t addr, uint32_t level, uint64_t start, uint64_t end)
{
    // addr is printed as "base" and comes first; the iova range follows the level.
    TRACE_EMIT(vtd_page_walk_level, "walk (base=0x%llx, level=%u) iova range 0x%llx - 0x%llx", (unsigned long long)addr, level, (unsigned long long)start, (unsigned long long)end);
}

static inline void trace_vtd_page_walk_one(uint16_t domain, uint64_t iova, uint64_t gpa, uint64_t mask, int perm)
{
    TRACE_EMIT(vtd_page_walk_one, "domain 0x%x iova 0x%llx -> gpa 0x%llx mask 0x%llx perm %d", domain, (unsigned long long)iova, (unsigned long long)gpa, (unsigned long long)mask, perm);
}

static inline void trace_vtd_page_walk_one_skip_map(uint64_t iova, uint64_t mask, uint64_t translated)
{
    // The translated address is given as well, which vtd_page_walk_one_skip_unmap leaves out
    // because an unmap has no target.
    TRACE_EMIT(vtd_page_walk_one_skip_map, "iova 0x%llx mask 0x%llx translated 0x%llx", (unsigned long long)iova, (unsigned long long)mask, (unsigned long long)translated);
}

static inline void trace_vtd_page_walk_one_skip_unmap(uint64_t iova, uint64_t mask)
{
    TRACE_EMIT(vtd_page_walk_one_skip_unmap, "iova 0x%llx mask 0x%llx", (unsigned long long)iova, (unsigned long long)mask);
}

static inline void trace_vtd_page_walk_skip_read(uint64_t iova, uint64_t next)
{
    // The cause is part of the format text, since the arguments are the same as in
    // vtd_page_walk_skip_reserve: the start of the skipped range and the next iova.
    TRACE_EMIT(vtd_page_walk_skip_read, "Page walk skip iova 0x%llx - 0x%llx due to unable to read", (unsigned long long)iova, (unsigned long long)next);
}

static inline void trace_vtd_page_walk_skip_reserve(uint64_t iova, uint64_t next)
{
    TRACE_EMIT(vtd_page_walk_skip_reserve, "Page walk skip iova 0x%llx - 0x%llx due to rsrv set", (unsigned long long)iova, (unsigned long long)next);
}

static inline void trace_vtd_inv_qi_fetch(void)
{
    TRACE_EMIT(vtd_inv_qi_fetch, "");
}

static inline void trace_vtd_inv_qi_head(uint16_t head)
{
    // Printed in hex like the tail in vtd_inv_qi_tail, so the two can be compared directly in a
    // log.
    TRACE_EMIT(vtd_inv_qi_head, "head 0x%x", head);
}

static inline void trace_vtd_inv_desc(const char *type, uint64_t hi, uint64_t lo)
{
    // The caller supplies the type as text; the raw halves follow it, high before low, for
    // decoding by hand.
    TRACE_EMIT(vtd_inv_desc, "type %s high 0x%llx low 0x%llx", type, (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_vtd_inv_desc_iec(uint32_t granularity, uint32_t index, uint32_t mask)
{
    TRACE_EMIT(vtd_inv_desc_iec, "granularity %u index 0x%x mask 0x%x", granularity, index, mask);
}

static inline void trace_vtd_inv_desc_wait_sw(uint64_t addr, uint32_t data)
{
    TRACE_EMIT(vtd_inv_desc_wait_sw, "addr 0x%llx data 0x%x", (unsigned long long)addr, data);
}

static inline void trace_vtd_inv_desc_wait_write_fail(uint64_t hi, uint64_t lo)
{
    TRACE_EMIT(vtd_inv_desc_wait_write_fail, "high 0x%llx low 0x%llx", (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_vtd_inv_desc_wait_irq(const char *msg)
{
    // The message is passed as an argument to %s and not as the format itself, so a percent sign
    // in it is printed as it stands.
    TRACE_EMIT(vtd_inv_desc_wait_irq, "%s", msg);
}

static inline void trace_vtd_inv_desc_pasid_cache_psi(uint16_t domain, uint32_t pasid)
{
    // A PASID can have up to 20 bits, so it needs the 32-bit parameter, while the domain fits in
    // 16. The two events below drop first the PASID and then the domain as well.
    TRACE_EMIT(vtd_inv_desc_pasid_cache_psi, "domain 0x%x pasid 0x%x", domain, pasid);
}

static inline void trace_vtd_inv_desc_pasid_cache_dsi(uint16_t domain)
{
    TRACE_EMIT(vtd_inv_desc_pasid_cache_dsi, "domain 0x%x", domain);
}

static inline void trace_vtd_inv_desc_pasid_cache_gsi(void)
{
    TRACE_EMIT(vtd_inv_desc_pasid_cache_gsi, "");
}

static inline void trace_vtd_ir_remap_msi_req(uint64_t addr, uint64_t data)
{
    TRACE_EMIT(vtd_ir_remap_msi_req, "addr 0x%llx data 0x%llx", (unsigned long long)addr, (unsigned long long)data);
}

static inline void trace_vtd_ir_irte_get(uint32_t index, uint64_t hi, uint64_t lo)
{
    // The index is in decimal here and in the other vtd_ir_ events that print one, but in hex in
    // vtd_inv_desc_iec: entry 16 is "index 16" here and "index 0x10" there.
    TRACE_EMIT(vtd_ir_irte_get, "index %u high 0x%llx low 0x%llx", index, (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_vtd_ir_remap(uint32_t index, int tri, int vec, int deliver, uint32_t dest, int dest_mode)
{
    // Trigger, vector, deliver and dest_mode are all plain ints, so their order in the call is the
    // one thing that ties them to their labels.
    TRACE_EMIT(vtd_ir_remap, "index %u trigger %d vector %d deliver %d dest 0x%x mode %d", index, tri, vec, deliver, dest, dest_mode);
}

static inline void trace_vtd_ir_remap_type(const char *type)
{
    TRACE_EMIT(vtd_ir_remap_type, "%s", type);
}

static inline void trace_vtd_warn_ir_vector(uint16_t sid, uint32_t index, int vec, int irte_vec)
{
    // vec is printed as "vector" and irte_vec as "irte", which puts the two numbers side by side;
    // with 48 and 49 the line ends in "vector 48 irte 49".
    TRACE_EMIT(vtd_warn_ir_vector, "sid 0x%x index %u vector %d irte %d", sid, index, vec, irte_vec);
}

static inline void trace_vtd_warn_ir_trigger(uint16_t sid, uint32_t index, int trig, int irte_trig)
{
    TRACE_EMIT(vtd_warn_ir_trigger, "sid 0x%x index %u trigger %d irte %d", sid, index, trig, irte_trig);
}

static inline void trace_vtd_ir_remap_msi(uint64_t addr, uint64_t data, uint64_t addr2, uint64_t data2)
{
    // The first pair stands left of the arrow and the second right of it, with the address before
    // the data in both.
    TRACE_EMIT(vtd_ir_remap_msi, "(0x%llx, 0x%llx) -> (0x%llx, 0x%llx)", (unsigned long long)addr, (unsigned long long)data, (unsigned long long)addr2, (unsigned long long)data2);
}

static inline void trace_amdvi_generate_msi_interrupt(const char *how)
{
    TRACE_EMIT(amdvi_generate_msi_interrupt, "%s", how);
}

static inline void trace_amdvi_evntlog_fail(uint64_t base, uint32_t tail)
{
    TRACE_EMIT(amdvi_evntlog_fail, "base 0x%llx tail 0x%x", (unsigned long long)base, tail);
}

static inline void trace_amdvi_iotlb_reset(void)
{
    TRACE_EMIT(amdvi_iotlb_reset, "");
}

static inline void trace_amdvi_iotlb_hit(uint16_t devid, uint64_t addr)
{
    TRACE_EMIT(amdvi_iotlb_hit, "devid 0x%x addr 0x%llx", devid, (unsigned long long)addr);
}

static inline void trace_amdvi_dte_get_fail(uint64_t base, uint64_t off)
{
    // Base and offset are printed apart and not added: 0x100000 and 0x320 appear as two numbers,
    // not as 0x100320.
    TRACE_EMIT(amdvi_dte_get_fail, "base 0x%llx offset 0x%llx", (unsigned long long)base, (unsigned long long)off);
}

static inline void trace_amdvi_invalid_dte(uint64_t dte0)
{
    TRACE_EMIT(amdvi_invalid_dte, "dte0 0x%llx", (unsigned long long)dte0);
}

static inline void trace_amdvi_get_pte_hwerror(uint64_t addr)
{
    TRACE_EMIT(amdvi_get_pte_hwerror, "addr 0x%llx", (unsigned long long)addr);
}

static inline void trace_amdvi_mode_invalid(uint32_t mode, uint64_t addr)
{
    TRACE_EMIT(amdvi_mode_invalid, "mode %u addr 0x%llx", mode, (unsigned long long)addr);
}

static inline void trace_amdvi_page_fault(uint64_t addr)
{
    TRACE_EMIT(amdvi_page_fault, "addr 0x%llx", (unsigned long long)addr);
}

static inline void trace_amdvi_translation_result(uint16_t devid, uint64_t addr, uint64_t gpa)
{
    // The input address has no label; it is the number left of the arrow, and gpa is the one on
    // the right.
    TRACE_EMIT(amdvi_translation_result, "devid 0x%x 0x%llx -> 0x%llx", devid, (unsigned long long)addr, (unsigned long long)gpa);
}

static inline void trace_amdvi_ir_remap_msi_req(uint64_t addr, uint32_t data, uint16_t sid)
{
    // The data is 32 bits wide and needs no cast, unlike the 64-bit data of vtd_ir_remap_msi_req.
    TRACE_EMIT(amdvi_ir_remap_msi_req, "addr 0x%llx data 0x%x sid 0x%x", (unsigned long long)addr, data, sid);
}

static inline void trace_amdvi_err(const char *msg)
{
    TRACE_EMIT(amdvi_err, "%s", msg);
}

static inline void trace_amdvi_ir_err(const char *msg)
{
    // The body matches those of amdvi_err and amdvi_ir_target_abort; the separate event names are
    // what tell the three kinds of message apart.
    TRACE_EMIT(amdvi_ir_err, "%s", msg);
}

static inline void trace_amdvi_ir_intctl(uint32_t ctl)
{
    // Printed in decimal, so a value of 0x10 shows as 16.
    TRACE_EMIT(amdvi_ir_intctl, "int_ctl %u", ctl);
}

static inline void trace_amdvi_ir_target_abort(const char *msg)
{
    TRACE_EMIT(amdvi_ir_target_abort, "%s", msg);
}

static inline void trace_amdvi_ir_irte_ga_val(uint64_t hi, uint64_t lo)
{
    TRACE_EMIT(amdvi_ir_irte_ga_val, "high 0x%llx low 0x%llx", (unsigned long long)hi, (unsigned long long)lo);
}

static inline void trace_amdvi_ir_irte_val(uint32_t v)
{
    // One 32-bit value without a label; amdvi_ir_irte_ga_val prints its entry as two 64-bit
    // halves.
    TRACE_EMIT(amdvi_ir_irte_val, "0x%x", v);
}

static inline void trace_amdvi_ir_remap_msi(uint64_t addr, uint32_t data, uint64_t addr2, uint32_t data2)
{
    TRACE_EMIT(amdvi_ir_remap_msi, "(0x%llx, 0x%x) -> (0x%llx, 0x%x)", (unsigned long long)addr, data, (unsigned long long)addr2, data2);
}

static inline void trace_amdvi_completion_wait_fail(uint64_t addr)
{
    TRACE_EMIT(amdvi_completion_wait_fail, "addr 0x%llx", (unsigned long long)addr);
}

static inline void trace_amdvi_completion_wait(uint64_t addr, uint64_t data)
{
    TRACE_EMIT(amdvi_completion_wait, "addr 0x%llx data 0x%llx", (unsigned long long)addr, (unsigned long long)data);
}

static inline void trace_amdvi_devtab_inval(uint16_t devid)
{
    TRACE_EMIT(amdvi_devtab_inval, "devid 0x%x", devid);
}

static inline void trace_amdvi_pages_inval(uint16_t domid)
{
    // This one takes a domain id, while amdvi_devtab_inval and amdvi_iotlb_inval take a device id.
    // The types are the same, so a mix-up compiles.
    TRACE_EMIT(amdvi_pages_inval, "domid 0x%x", domid);
}

static inline void trace_amdvi_iotlb_inval(uint16_t devid)
{
    TRACE_EMIT(amdvi_iotlb_inval, "devid 0x%x", devid);
}

static inline void trace_amdvi_intr_inval(void)
{
    TRACE_EMIT(amdvi_intr_inval, "");
}

static inline void trace_amdvi_prefetch_pages(void)
{
    TRACE_EMIT(amdvi_prefetch_pages, "");
}

static inline void trace_amdvi_ppr_exec(void)
{
    TRACE_EMIT(amdvi_ppr_exec, "");
}

static inline void trace_amdvi_all_inval(void)
{
    TRACE_EMIT(amdvi_all_inval, "");
}

static inline void trace_amdvi_unhandled_command(uint32_t opcode)
{
    // The opcode is in decimal: 0x0a is logged as 10.
    TRACE_EMIT(amdvi_unhandled_command, "opcode %u", opcode);
}

static inline void trace_amdvi_command_error(uint64_t control)
{
    TRACE_EMIT(amdvi_command_error, "control 0x%llx", (unsigned long long)control);
}

static inline void trace_amdvi_command_exec(uint32_t head, uint32_t tail, uint64_t base)
{
    // The base comes last here but first in amdvi_command_read_fail, so take care when moving
    // arguments from one call to the other.
    TRACE_EMIT(amdvi_command_exec, "head 0x%x tail 0x%x base 0x%llx", head, tail, (unsigned long long)base);
}

static inline void trace_amdvi_command_read_fail(uint64_t base, uint32_t head)
{
    TRACE_EMIT(amdvi_command_read_fail, "base 0x%llx head 0x%x", (unsigned long long)base, head);
}

static inline void trace_amdvi_mmio_read_invalid(int max, uint64_t addr, unsigned size)
{
    // max is an int printed in hex, so a negative value would show as its two's complement; the
    // size stays in decimal.
    TRACE_EMIT(amdvi_mmio_read_invalid, "max 0x%x addr 0x%llx size %u", max, (unsigned long long)addr, size);
}

static inline void trace_amdvi_mmio_read(const char *reg, uint64_t addr, unsigned size, uint64_t offset)
{
    // The register's name comes first as a null-terminated string. addr and offset are separate
    // arguments, printed as given and not computed from each other here.
    TRACE_EMIT(amdvi_mmio_read, "%s addr 0x%llx size %u offset 0x%llx", reg, (unsigned long long)addr, size, (unsigned long long)offset);
}

static inline void trace_amdvi_mmio_write(const char *reg, uint64_t addr, unsigned size, uint64_t val, uint64_t offset)
{
    // Same layout as amdvi_mmio_read, with the written value put between size and offset.
    TRACE_EMIT(amdvi_mmio_write, "%s addr 0x%llx size %u val 0x%llx offset 0x%llx", reg, (unsigned long long)addr, size, (unsigned long long)val, (unsigned long long)offset);
}

static inline void trace_amdvi_control_status(uint64_t control)
{
    // Prints the raw 64-bit value; single bits have to be decoded by the reader.
    TRACE_EMIT(amdvi_control_status, "control 0x%llx", (unsigned long long)control);
}
