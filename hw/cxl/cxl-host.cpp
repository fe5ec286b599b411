// CXL on the machine: the "cxl" and "cxl-fmw" properties, the fixed memory
// windows, routing of window accesses through the HDM decoders of host
// bridges and switches to a type-3 device, and the direct mappings that
// serve committed non-interleaved decoders without routing each access.
#include "hw/cxl/cxl_host.h"

#include <string.h>

#include "backends/hostmem.h"
#include "hw/core/ydev.h"
#include "hw/cxl/cxl_type3.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_port.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine.h"

// The windows of the (one) machine, by index.
static GList *cxl_fmw_list;

// Hands out the list itself, not a copy, so callers must not free or change it. It is null while
// no window exists.
GList *cxl_fmws_get_all_sorted(void)
{
    return cxl_fmw_list;
}

// ---------------------------------------------------------------------------
// Machine properties

static bool cxl_get_enabled(Object *obj, void *opaque)
{
    return ((CXLState *)opaque)->is_enabled;
}

static void machine_get_cxl(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    bool value = cxl_get_enabled(obj, opaque);
    visit_type_bool(v, name, &value, errp);
}

static void machine_set_cxl(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    bool value;
    // If the visitor fails, the old setting stays and errp carries the reason.
    if (visit_type_bool(v, name, &value, errp)) {
        ((CXLState *)opaque)->is_enabled = value;
    }
}

static void machine_get_cfmw(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    // Visits the list stored by the last successful set in place, so it stays owned by the state.
    CXLFixedMemoryWindowOptionsList **list = &((CXLState *)opaque)->cfmw_list;
    visit_type_CXLFixedMemoryWindowOptionsList(v, name, list, errp);
}

static gint cxl_fmw_cmp(gconstpointer a, gconstpointer b)
{
    return ((const CXLFixedWindow *)a)->index - ((const CXLFixedWindow *)b)->index;
}

// Checks the options before it creates the device, so a rejected window leaves no object behind.
// It needs a non-null errp, since that is how a bad target count is noticed.
static bool cxl_fmw_create(CXLState *state, int index, CXLFixedMemoryWindowOptions *opts,
                           Error **errp)
{
    int n = 0;
    for (strList *t = opts->targets; t; t = t->next) {
        n++;
    }
    // The number of targets is the number of interleave ways, so 3 targets are accepted while 0 or
    // 5 are not.
    uint8_t ways = cxl_interleave_ways_enc(n, errp);
    if (errp && *errp) {
        return false;
    }
    // Zero is tested by itself because it would pass the remainder test.
    if (!opts->size || opts->size % CXL_FMW_SIZE_ALIGN) {
        error_setg(errp, "Size of a CXL fixed memory window must be a multiple of 256MiB");
        return false;
    }
    // Without an option the code is 0, which routing treats as 256 bytes.
    uint8_t gran = 0;
    if (opts->has_interleave_granularity) {
        // The encoder returns 0 both for its smallest granularity and on failure, so a local error
        // tells the two apart.
        Error *err = nullptr;
        gran = cxl_interleave_granularity_enc(opts->interleave_granularity, &err);
        if (err) {
            error_propagate(errp, err);
            return false;
        }
    }
    DeviceState *dev = ydev_new(TYPE_CXL_FMW);
    CXLFixedWindow *fw = CXL_FMW(dev);
    fw->index = index;
    fw->size = opts->size;
    fw->num_targets = (uint8_t)n;
    fw->enc_int_ways = ways;
    fw->enc_int_gran = gran;
    // The extra zeroed entry ends the array for g_strfreev, which frees it when the window is
    // finalized.
    fw->targets = g_new0(char *, n + 1);
    int i = 0;
    for (strList *t = opts->targets; t; t = t->next) {
        fw->targets[i++] = g_strdup(t->value);
    }
    // Realizing creates the memory region from fw->size, so the fields must be filled in first.
    // The call also gives up the reference from ydev_new, so fw must not be used after a failure.
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), errp)) {
        return false;
    }
    state->fixed_windows = g_list_insert_sorted(state->fixed_windows, fw, cxl_fmw_cmp);
    // Inserting can change the head of the list, so the global copy is refreshed each time.
    cxl_fmw_list = state->fixed_windows;
    return true;
}

static void machine_set_cfmw(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    CXLState *state = (CXLState *)opaque;
    CXLFixedMemoryWindowOptionsList *list = nullptr;
    if (!visit_type_CXLFixedMemoryWindowOptionsList(v, name, &list, errp)) {
        return;
    }
    // The position in the option list becomes the window index, and that fixes the order in which
    // addresses are handed out.
    int index = 0;
    for (CXLFixedMemoryWindowOptionsList *it = list; it; it = it->next) {
        Error *err = nullptr;
        if (!cxl_fmw_create(state, index++, it->value, &err)) {
            error_propagate(errp, err);
            yapi_free_CXLFixedMemoryWindowOptionsList(list);
            return;
        }
    }
    // The old list is released only once each new window has been created; the state then owns the
    // new list.
    yapi_free_CXLFixedMemoryWindowOptionsList(state->cfmw_list);
    state->cfmw_list = list;
}

// The property callbacks get state as their opaque pointer, so it has to outlive the object.
void cxl_machine_init(Object *obj, CXLState *state)
{
    object_property_add(obj, "cxl", "bool", machine_get_cxl, machine_set_cxl, nullptr, state);
    object_property_set_description(obj, "cxl", "Set on/off to enable/disable CXL instantiation");
    object_property_add(obj, "cxl-fmw", "CXLFixedMemoryWindow", machine_get_cfmw,
                        machine_set_cfmw, nullptr, state);
    object_property_set_description(obj, "cxl-fmw", "CXL Fixed Memory Windows (array)");
}

// ---------------------------------------------------------------------------
// Machine set-up

void cxl_fmws_link_targets(CXLState *state, Error **errp)
{
    // Turns the target names into host bridge pointers, so the expanders must exist by now.
    // Routing indexes target_hbs by interleave position, so the order of the names is kept.
    for (GList *l = state->fixed_windows; l; l = l->next) {
        CXLFixedWindow *fw = (CXLFixedWindow *)l->data;
        for (int i = 0; i < fw->num_targets; i++) {
            bool ambig = false;
            Object *o = object_resolve_path_type(fw->targets[i], TYPE_PXB_CXL_DEV, &ambig);
            PCIBus *bus = nullptr;
            if (o) {
                // The expander's host bridge owns its root bus.
                for (PCIBus *b = pci_get_bus(PCI_DEVICE(o))->child; b; b = b->sibling_next) {
                    // The bus that holds the expander may have other child buses, so the parent
                    // device is compared as well.
                    if (pci_bus_is_root(b) && b->parent_dev == PCI_DEVICE(o)) {
                        bus = b;
                    }
                }
            }
            if (!bus) {
                error_setg(errp, "Could not resolve CXLFM target %s", fw->targets[i]);
                return;
            }
            fw->target_hbs[i] = PCI_HOST_BRIDGE(bus->yavo_bus.parent);
        }
    }
}

void cxl_hook_up_pxb_registers(PCIBus *bus, CXLState *state, Error **errp)
{
    if (!bus) {
        return;
    }
    for (PCIBus *b = bus->child; b; b = b->sibling_next) {
        if (!pci_bus_is_root(b) || !cxl_bus_is_cxl(b)) {
            continue;
        }
        // Tested inside the loop, so cxl=off is an error only when a CXL root bus is really there.
        if (!state->is_enabled) {
            error_setg(errp, "CXL host bridges present, but cxl=off");
            return;
        }
        if (!pxb_cxl_hook_up_registers(state, b, errp)) {
            return;
        }
    }
}

// Packs the windows upwards from start in index order and returns the first free address. A window
// that does not fit is passed over and a later, smaller one can still be placed. With 2 GiB of
// room and windows of 1, 2 and 1 GiB, the first and third are placed back to back and the second
// keeps its base.
uint64_t cxl_fmws_set_memmap(CXLState *state, uint64_t start, uint64_t limit)
{
    for (GList *l = state->fixed_windows; l; l = l->next) {
        CXLFixedWindow *fw = (CXLFixedWindow *)l->data;
        // The first comparison catches an end address that wraps around.
        if (start + fw->size >= start && start + fw->size <= limit) {
            fw->base = start;
            start += fw->size;
        }
    }
    return start;
}

void cxl_fmws_update_mmio(CXLState *state, MemoryRegion *system_memory)
{
    for (GList *l = state->fixed_windows; l; l = l->next) {
        CXLFixedWindow *fw = (CXLFixedWindow *)l->data;
        // A base of 0 marks a window that got no address, so the memory map has to be laid out
        // before this runs.
        if (fw->base) {
            memory_region_add_subregion(system_memory, fw->base, &fw->mr);
        }
    }
}

// Counts each window, whether or not it has been given an address.
uint64_t cxl_fmws_total_size(CXLState *state)
{
    uint64_t total = 0;
    for (GList *l = state->fixed_windows; l; l = l->next) {
        total += ((CXLFixedWindow *)l->data)->size;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Routing

static uint64_t reg64(const uint32_t *cm, uint32_t lo, uint32_t hi)
{
    // The low word contributes its top four bits only, since the address has a 256 MiB unit:
    // 0x90000000 with a high word of 1 gives 0x190000000.
    return (cm[lo / 4] & 0xF0000000u) | ((uint64_t)cm[hi / 4] << 32);
}

// The target port number the decoders of a host bridge or switch give HPA.
static bool cxl_hdm_find_target(const uint32_t *cm, uint64_t hpa, uint8_t *target,
                                bool *interleaved)
{
    // The count comes from the capability register and is capped, so the loop stays within the
    // decoder registers. An unknown code gives 0 and no decoder matches.
    int count = cxl_decoder_count_dec(cm[CXL_HDM_DECODER_CAPABILITY / 4] & 0xF);
    if (count > CXL_HDM_DECODER_COUNT) {
        count = CXL_HDM_DECODER_COUNT;
    }
    for (int i = 0; i < count; i++) {
        uint64_t base = reg64(cm, cxl_hdm_decoder_reg(i, 0), cxl_hdm_decoder_reg(i, CXL_HDM_BASE_HI));
        uint64_t size = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_LO),
                              cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_HI));
        // Comparing the distance from the base avoids the overflow that base + size could have. A
        // decoder of size 0 matches nothing.
        if (hpa < base || hpa - base >= size) {
            continue;
        }
        uint32_t ctrl = cm[cxl_hdm_decoder_reg(i, CXL_HDM_CTRL) / 4];
        // The first decoder whose range holds the address decides. If it is not committed the
        // lookup fails, even if a later decoder would match.
        if (!(ctrl & CXL_HDM_CTRL_COMMITTED)) {
            return false;
        }
        uint8_t iw = (ctrl >> CXL_HDM_CTRL_IW_SHIFT) & 0xF;
        uint8_t ig = ctrl & CXL_HDM_CTRL_IG_MASK;
        int ways = cxl_interleave_ways_dec(iw, nullptr);
        // An unknown way code decodes to 0 and would divide by zero in the modulo below.
        if (!ways || ig > 6) {
            return false;
        }
        *interleaved = iw != 0;
        // With ig 0 and 2 ways, an address ending in 0x300 gives 3 % 2, so position 1.
        unsigned pos = (unsigned)((hpa >> (ig + 8)) % (uint64_t)ways);
        // The two target registers hold four 8-bit port numbers each, so positions from 8 up have
        // no entry.
        if (pos > 7) {
            return false;
        }
        // Position 5, for example, takes byte 1 of the high register.
        uint32_t list = cm[cxl_hdm_decoder_reg(i, pos < 4 ? CXL_HDM_TARGET_LO : CXL_HDM_TARGET_HI) / 4];
        *target = (uint8_t)(list >> (8 * (pos & 3)));
        return true;
    }
    return false;
}

// Gives the device in slot 0 behind a port. It accepts null and non-bridges, so the result of a
// failed port lookup can be passed straight in.
static PCIDevice *cxl_slot0(PCIDevice *port)
{
    if (!port || !object_dynamic_cast(OBJECT(port), TYPE_PCI_BRIDGE)) {
        return nullptr;
    }
    return pci_bridge_get_sec_bus(PCI_BRIDGE(port))->devices[0];
}

// Follows an address from the window to a host bridge, a root port and the device behind it, with
// at most one switch between. With allow_interleave false it fails as soon as the window, host
// bridge or switch interleaves, which direct mappings need because such a range is spread over
// several targets.
CXLType3Dev *cxl_cfmws_find_device(CXLFixedWindow *fw, uint64_t hpa, bool allow_interleave)
{
    if (fw->num_targets > 1 && !allow_interleave) {
        return nullptr;
    }
    // Guards the modulo below against a window without targets.
    if (!fw->num_targets) {
        return nullptr;
    }
    // With granularity code 0 and 2 targets, address 0x100000100 goes to target 1.
    unsigned t = (unsigned)((hpa >> (fw->enc_int_gran + 8)) % fw->num_targets);
    PCIHostBridge *hb = fw->target_hbs[t];
    if (!hb || !hb->bus || !cxl_bus_is_cxl(hb->bus) ||
        !object_dynamic_cast(OBJECT(hb), TYPE_PXB_CXL_HOST)) {
        return nullptr;
    }
    PCIDevice *rp;
    // A passthrough bridge is not routed by its decoders: the first port on its bus takes the
    // access.
    if (cxl_get_hb_passthrough(hb)) {
        rp = pcie_find_port_first(hb->bus);
    } else {
        uint8_t target;
        bool interleaved = false;
        if (!cxl_hdm_find_target(cxl_get_hb_cstate(hb)->cache_mem_registers, hpa, &target,
                                 &interleaved)) {
            return nullptr;
        }
        if (interleaved && !allow_interleave) {
            return nullptr;
        }
        rp = pcie_find_port_by_pn(hb->bus, target);
    }
    PCIDevice *d = cxl_slot0(rp);
    if (!d) {
        return nullptr;
    }
    if (object_dynamic_cast(OBJECT(d), TYPE_CXL_TYPE3)) {
        return CXL_TYPE3(d);
    }
    if (!object_dynamic_cast(OBJECT(d), "cxl-upstream")) {
        return nullptr;
    }
    uint8_t target;
    bool interleaved = false;
    // The switch decoders are matched against the same host address as the bridge's, as no level
    // translates it.
    if (!cxl_hdm_find_target(cxl_usp_to_cstate(d)->cache_mem_registers, hpa, &target,
                             &interleaved)) {
        return nullptr;
    }
    if (interleaved && !allow_interleave) {
        return nullptr;
    }
    PCIDevice *dsp = pcie_find_port_by_pn(pci_bridge_get_sec_bus(PCI_BRIDGE(d)), target);
    d = cxl_slot0(dsp);
    // Only a type-3 device is accepted below the switch, so a second switch ends the search.
    if (d && object_dynamic_cast(OBJECT(d), TYPE_CXL_TYPE3)) {
        return CXL_TYPE3(d);
    }
    return nullptr;
}

static MemAccessResult cxl_fmw_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                    MemAccessAttrs attrs)
{
    CXLFixedWindow *fw = (CXLFixedWindow *)opaque;
    // The address arrives relative to the window, while decoders compare host addresses, so the
    // base is added. The device gets the full host address too.
    CXLType3Dev *d = cxl_cfmws_find_device(fw, fw->base + addr, true);
    if (!d) {
        *data = 0;
        return MEMTX_ERROR;
    }
    return cxl_type3_read(d, fw->base + addr, data, size, attrs);
}

static MemAccessResult cxl_fmw_write(void *opaque, hwaddr addr, uint64_t data, unsigned size,
                                     MemAccessAttrs attrs)
{
    CXLFixedWindow *fw = (CXLFixedWindow *)opaque;
    CXLType3Dev *d = cxl_cfmws_find_device(fw, fw->base + addr, true);
    // A write that finds no device is dropped and reported as done, unlike a read, which returns
    // an error.
    if (!d) {
        return MEMTX_OK;
    }
    return cxl_type3_write(d, fw->base + addr, data, size, attrs);
}

static const MemoryRegionAccessOps cxl_fmw_ops = {
    .read_with_attrs = cxl_fmw_read,
    .write_with_attrs = cxl_fmw_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8, .unaligned = true},
    .impl = {.min_size = 1, .max_size = 8, .unaligned = true},
};

// ---------------------------------------------------------------------------
// Direct mappings

typedef struct CXLDirectMapping {
    // The window whose region the alias is placed in.
    CXLFixedWindow *fw;
    uint64_t offset;  // in the window
    // The memory region of the volatile or the persistent backend.
    MemoryRegion *backend;
    uint64_t backend_offset;
    uint64_t size;
} CXLDirectMapping;

// Where decoder I of the device should be mapped directly: committed, not
// interleaved, inside one backend, and inside a window that routes its
// base address to this very device.
static bool cxl_direct_mapping_for(CXLType3Dev *ct3d, int i, uint64_t dpa_base,
                                   CXLDirectMapping *out)
{
    const uint32_t *cm = ct3d->cxl_cstate.cache_mem_registers;
    uint32_t ctrl = cm[cxl_hdm_decoder_reg(i, CXL_HDM_CTRL) / 4];
    // The caller has already tested the committed bit; here the decoder only has to be free of
    // interleaving.
    if ((ctrl >> CXL_HDM_CTRL_IW_SHIFT) & 0xF) {
        return false;
    }
    uint64_t hpa = reg64(cm, cxl_hdm_decoder_reg(i, 0), cxl_hdm_decoder_reg(i, CXL_HDM_BASE_HI));
    uint64_t size = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_LO),
                          cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_HI));
    if (!size) {
        return false;
    }
    MemoryRegion *mr = nullptr;
    uint64_t off = 0;
    // Device addresses cover volatile memory first and persistent memory after it. With 512 MiB
    // volatile, a base of 768 MiB lies 256 MiB into the persistent backend. A range that crosses
    // from one into the other is refused, as an alias points into one backend.
    if (ct3d->hostvmem && dpa_base < ct3d->vmem_size) {
        if (size > ct3d->vmem_size - dpa_base) {
            return false;
        }
        mr = host_memory_backend_get_memory(ct3d->hostvmem);
        off = dpa_base;
    } else if (ct3d->hostpmem && dpa_base >= ct3d->vmem_size &&
               dpa_base - ct3d->vmem_size < ct3d->pmem_size) {
        off = dpa_base - ct3d->vmem_size;
        if (size > ct3d->pmem_size - off) {
            return false;
        }
        mr = host_memory_backend_get_memory(ct3d->hostpmem);
    }
    if (!mr) {
        return false;
    }
    for (GList *l = cxl_fmw_list; l; l = l->next) {
        CXLFixedWindow *fw = (CXLFixedWindow *)l->data;
        // The whole decoder range inside this window...
        if (!fw->base || hpa < fw->base || hpa - fw->base >= fw->size ||
            size > fw->size - (hpa - fw->base)) {
            continue;
        }
        // ... and the window sends it to the device that committed it.
        if (cxl_cfmws_find_device(fw, hpa, false) != ct3d) {
            continue;
        }
        *out = {fw, hpa - fw->base, mr, off, size};
        return true;
    }
    return false;
}

static void cxl_direct_unmap(CXLType3Dev *ct3d, int i)
{
    // Does nothing for a decoder without a mapping, so it can be called repeatedly.
    MemoryRegion *alias = ct3d->direct_mr[i];
    if (!alias) {
        return;
    }
    memory_region_transaction_begin();
    // The alias must be taken out of the window it was put in, which is why that window is
    // remembered next to it.
    memory_region_del_subregion(&ct3d->direct_fw[i]->mr, alias);
    memory_region_transaction_commit();
    // The alias was initialized with the device as owner, so it is detached from it before its
    // memory is freed.
    object_unparent(OBJECT(alias));
    g_free(alias);
    ct3d->direct_mr[i] = nullptr;
    ct3d->direct_fw[i] = nullptr;
}

// Works out the wanted mapping for each decoder from the current registers and changes just what
// differs, so it may run at any time and as often as needed.
static void cxl_type3_update_direct(CXLType3Dev *ct3d)
{
    const uint32_t *cm = ct3d->cxl_cstate.cache_mem_registers;
    // Decoders take device memory in order, each starting after the previous one plus its own
    // skip. If decoder 0 covers 512 MiB and decoder 1 skips 256 MiB, decoder 1 starts at 768 MiB.
    uint64_t dpa_base = 0;
    bool walking = true;
    for (int i = 0; i < CXL_HDM_DECODER_COUNT; i++) {
        CXLDirectMapping want = {};
        bool have = false;
        uint32_t ctrl = cm[cxl_hdm_decoder_reg(i, CXL_HDM_CTRL) / 4];
        // Later bases depend on this decoder, so the walk ends here. The loop itself goes on, to
        // remove mappings that decoders further up may still have.
        if (walking && !(ctrl & CXL_HDM_CTRL_COMMITTED)) {
            walking = false;
        }
        if (walking) {
            uint64_t skip = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_TARGET_LO),
                                  cxl_hdm_decoder_reg(i, CXL_HDM_TARGET_HI));
            dpa_base += skip;
            // The comparison catches a sum that wrapped around; such a decoder gets no mapping.
            have = dpa_base >= skip && cxl_direct_mapping_for(ct3d, i, dpa_base, &want);
            uint64_t size = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_LO),
                                  cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_HI));
            int ways = cxl_interleave_ways_dec((ctrl >> CXL_HDM_CTRL_IW_SHIFT) & 0xF, nullptr);
            if (!ways) {
                walking = false;
            } else {
                // An interleaved decoder uses only this device's share: 1 GiB over 2 ways moves
                // the base by 512 MiB.
                dpa_base += size / (uint64_t)ways;
            }
        }
        MemoryRegion *cur = ct3d->direct_mr[i];
        if (cur) {
            // A mapping that is still right stays in place, which avoids rebuilding the memory map
            // on unrelated commits.
            bool same = have && ct3d->direct_fw[i] == want.fw && cur->addr == want.offset &&
                        cur->alias == want.backend && cur->alias_offset == want.backend_offset &&
                        memory_region_size(cur) == want.size;
            if (same) {
                continue;
            }
            cxl_direct_unmap(ct3d, i);
        }
        if (!have) {
            continue;
        }
        MemoryRegion *alias = g_new0(MemoryRegion, 1);
        char *name = g_strdup_printf("cxl-direct-mapping-alias-%u", (unsigned)i);
        memory_region_init_alias(alias, OBJECT(ct3d), name, want.backend, want.backend_offset,
                                 want.size);
        g_free(name);
        memory_region_transaction_begin();
        // The alias lies over the window's own handlers, so accesses in this range go to the
        // backend without passing through cxl_fmw_read or cxl_fmw_write.
        memory_region_add_subregion(&want.fw->mr, want.offset, alias);
        memory_region_transaction_commit();
        ct3d->direct_mr[i] = alias;
        ct3d->direct_fw[i] = want.fw;
    }
}

static int cxl_update_one(Object *obj, void *opaque)
{
    // Devices that are not realized yet are passed over. Returning 0 keeps the walk over the
    // object tree going.
    if (object_dynamic_cast(obj, TYPE_CXL_TYPE3) && DEVICE(obj)->realized) {
        cxl_type3_update_direct(CXL_TYPE3(obj));
    }
    return 0;
}

void cfmws_update_non_interleaved(bool commit)
{
    (void)commit;  // both directions re-derive every mapping
    if (!cxl_fmw_list) {
        return;
    }
    // A commit in a host bridge or switch can change the route to devices below it, so the whole
    // object tree is searched instead of one device.
    object_child_foreach_recursive(object_get_root(), cxl_update_one, nullptr);
}

// Takes the device's aliases out of the windows, so that none of them goes on pointing into its
// backends.
void cxl_type3_drop_direct_mappings(CXLType3Dev *ct3d)
{
    for (int i = 0; i < CXL_HDM_DECODER_COUNT; i++) {
        cxl_direct_unmap(ct3d, i);
    }
}

// ---------------------------------------------------------------------------
// The window device

static void cxl_fmw_realize(DeviceState *dev, Error **errp)
{
    CXLFixedWindow *fw = CXL_FMW(dev);
    // The size is read once here, so it has to be set before the device is realized.
    memory_region_init_io(&fw->mr, OBJECT(dev), &cxl_fmw_ops, fw, "cxl-fixed-memory-region",
                          fw->size);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &fw->mr);
}

static void cxl_fmw_finalize(Object *obj)
{
    CXLFixedWindow *fw = CXL_FMW(obj);
    g_strfreev(fw->targets);
}

static void cxl_fmw_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->desc = "CXL Fixed Memory Window";
    dc->realize = cxl_fmw_realize;
    // The window gets its fields from cxl_fmw_create, so it is made through the cxl-fmw property
    // and not as a device on its own.
    dc->user_creatable = false;
}

static const TypeDescriptor cxl_fmw_info = {
    .name = TYPE_CXL_FMW,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(CXLFixedWindow),
    .instance_finalize = cxl_fmw_finalize,
    .class_init = cxl_fmw_class_init,
};

static void cxl_host_register_types(void)
{
    type_register_static(&cxl_fmw_info);
    // Connects decoder commits in the register code to the mappings here, without the register
    // code having to know about windows.
    cxl_decoder_commit_hook = cfmws_update_non_interleaved;
}

type_init(cxl_host_register_types)
