// The "nvme-ns" namespace device (set-up from its block backend, the LBA
// formats it offers, its identify data) and the "nvme-subsys" subsystem
// that hands out controller and namespace identifiers.

#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "hw/core/ydev-properties.h"
#include "hw/nvme/nvme.h"
#include "hw/pci/pcie_sriov.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Builds a namespace from its properties and block backend, and shares out controller and
// namespace numbers within a subsystem. Realizing a namespace records its atomic-write limits,
// lets nvme_ns_setup check the parameters and fill the identify data, and last claims a slot in
// the subsystem's namespaces table. nvme_ns_init_format derives the geometry from the FLBAS byte,
// so a change of that byte takes effect only when it runs again. Controllers sit in the ctrls
// table, where a slot is null, a controller, or a marker holding the number for a virtual
// function.
NvmeNamespace *NVME_NS(void *obj)
{
    return OBJECT_CHECK(NvmeNamespace, obj, TYPE_NVME_NS);
}

NvmeSubsys *NVME_SUBSYS(void *obj)
{
    return OBJECT_CHECK(NvmeSubsys, obj, TYPE_NVME_SUBSYS);
}

// Counts the setups that got past the backend checks. It never goes down, so generated EUI-64
// values are not reused within a run.
static uint64_t nvme_ns_counter;

// Entries are {metadata bytes, log2 of the data size, rp}, and the position is the format number
// that FLBAS selects. Numbers 0 to 3 have 512-byte blocks, 4 to 7 have 4096-byte blocks.
static const NvmeLbaf nvme_default_lbafs[8] = {
    {0, 9, 0}, {8, 9, 0}, {16, 9, 0}, {64, 9, 0},
    {0, 12, 0}, {8, 12, 0}, {16, 12, 0}, {64, 12, 0},
};

// Identify Namespace offsets.
enum {
    ID_NS_NSZE = 0,
    ID_NS_NCAP = 8,
    ID_NS_NUSE = 16,
    ID_NS_NSFEAT = 24,
    ID_NS_NLBAF = 25,
    // The low four bits select the format and bit 4 says metadata is interleaved with data.
    // nvme_ns_ext and nvme_ns_dps in nvme.h read this byte and DPS by the literal offsets 26 and
    // 29, so the values must stay in step.
    ID_NS_FLBAS = 26,
    ID_NS_MC = 27,
    ID_NS_DPC = 28,
    ID_NS_DPS = 29,
    ID_NS_NMIC = 30,
    ID_NS_DLFEAT = 33,
    ID_NS_NAWUN = 34,
    ID_NS_NAWUPF = 36,
    ID_NS_NABSN = 40,
    ID_NS_NABO = 42,
    ID_NS_NABSPF = 44,
    ID_NS_NPWG = 64,
    ID_NS_NPWA = 66,
    ID_NS_NPDG = 68,
    ID_NS_NPDA = 70,
    ID_NS_MSSRL = 74,
    ID_NS_MCL = 76,
    ID_NS_MSRC = 80,
    ID_NS_ENDGID = 102,
    ID_NS_NGUID = 104,
    ID_NS_EUI64 = 120,
    ID_NS_LBAF = 128,
};

// Writes format i to both lbafs and the identify data, which must agree because the device
// computes from the first and the host reads the second. The caller keeps i below 16, the size of
// lbafs.
static void nvme_ns_put_lbaf(NvmeNamespace *ns, int i, NvmeLbaf f)
{
    ns->lbafs[i] = f;
    uint8_t *p = &ns->id_ns[ID_NS_LBAF + 4 * i];
    nvme_st16(p, f.ms);
    p[2] = f.ds;
    p[3] = f.rp;
    // The protection format goes to bits 8:7 of the entry, so pif 2 is stored as 0x100. Formats
    // with less than 16 bytes of metadata leave their entry untouched, and it reads back as pif 0
    // if nothing else wrote it.
    if (f.ms >= 16) {
        nvme_st32(&ns->id_ns_nvm[16 + 4 * i], ((uint32_t)ns->params.pif << 7) & 0x180);
    }
}

// Recomputes all that depends on the selected format. It needs a non-negative backend_size and a
// discard_granularity already resolved, both of which nvme_ns_setup arranges before calling it.
void nvme_ns_init_format(NvmeNamespace *ns)
{
    unsigned idx = ns->id_ns[ID_NS_FLBAS] & 0xF;
    ns->lbaf = ns->lbafs[idx];
    ns->lbasz = 1ull << ns->lbaf.ds;
    ns->pif = (uint8_t)((nvme_ld32(&ns->id_ns_nvm[16 + 4 * idx]) & 0x180) >> 7);
    // Each block costs its data plus its metadata, and a remainder too small for a whole block is
    // dropped. A 1 MiB backend with 512+8 bytes gives 1048576 / 520 = 2016 blocks.
    uint64_t nlbas = (uint64_t)ns->backend_size / (ns->lbasz + ns->lbaf.ms);
    ns->nsze = nlbas;
    nvme_st64(&ns->id_ns[ID_NS_NSZE], nlbas);
    nvme_st64(&ns->id_ns[ID_NS_NCAP], nlbas);
    nvme_st64(&ns->id_ns[ID_NS_NUSE], nlbas);
    // Metadata lies in one area behind the data of all blocks, not next to each block. In the
    // 2016-block example it starts at byte 1032192.
    ns->meta_offset = (int64_t)(nlbas * ns->lbasz);
    uint64_t gran = ns->blkconf.discard_granularity;
    uint32_t npdg = (uint32_t)(gran / ns->lbasz);
    // A granularity smaller than a block divides to 0, which would wrap to 0xFFFF in the
    // zero-based fields below. With 4096 bytes and 512-byte blocks npdg is 8, stored as 7 in NPDG
    // and NPDA but as 8 in NPDGL and NPDAL.
    if (!npdg) {
        npdg = 1;
    }
    nvme_st16(&ns->id_ns[ID_NS_NPDG], (uint16_t)(npdg - 1));
    nvme_st16(&ns->id_ns[ID_NS_NPDA], (uint16_t)(npdg - 1));
    nvme_st32(&ns->id_ns_nvm[288], npdg);  // NPDGL
    nvme_st32(&ns->id_ns_nvm[304], npdg);  // NPDAL
}

// Runs before anything is derived from the parameters. The metadata and pif checks apply only when
// protection information is on, and an nsid of 0 passes because it asks for automatic assignment.
static bool nvme_ns_check_constraints(NvmeNamespace *ns, Error **errp)
{
    NvmeNsParams *p = &ns->params;
    if (!ns->blkconf.blk) {
        error_setg(errp, "block backend not configured");
        return false;
    }
    if (p->pi) {
        if (p->pi > 3) {
            error_setg(errp, "invalid 'pi' value");
            return false;
        }
        if (p->pif != 0 && p->pif != 2) {
            error_setg(errp, "invalid 'pif'");
            return false;
        }
        // The tuple takes 16 bytes with pif 2 and 8 bytes with pif 0, and has to fit in the
        // metadata of each block.
        unsigned need = p->pif ? 16 : 8;
        if (p->ms < need) {
            error_setg(errp, "at least %u bytes of metadata required to enable protection information",
                       need);
            return false;
        }
    }
    if (p->nsid > NVME_MAX_NAMESPACES) {
        error_setg(errp, "invalid namespace id (must be between 0 and %d)", NVME_MAX_NAMESPACES);
        return false;
    }
    return true;
}

// Goes from checks to backend options, identify data, format choice and finally the zoned and FDP
// parts. On failure it returns false with errp set, and the namespace may already be partly filled
// in.
bool nvme_ns_setup(NvmeNamespace *ns, Error **errp)
{
    NvmeNsParams *p = &ns->params;
    if (!nvme_ns_check_constraints(ns, errp)) {
        return false;
    }
    BlockBackend *blk = ns->blkconf.blk;
    if (!blkconf_blocksizes(&ns->blkconf, errp)) {
        return false;
    }
    if (!blkconf_apply_backend_options(&ns->blkconf, !blk_supports_write_perm(blk), false, errp)) {
        return false;
    }
    // Must be settled before nvme_ns_init_format divides it by the block size. With 512-byte
    // blocks the default is 4096 bytes.
    if (ns->blkconf.discard_granularity == BLKCONF_DISCARD_UNSET) {
        ns->blkconf.discard_granularity = MAX(ns->blkconf.logical_block_size, 4096u);
    }
    // A negative length is a negated errno, so it has to be caught before the size is cast to
    // unsigned for the block count.
    ns->backend_size = blk_getlength(blk);
    if (ns->backend_size < 0) {
        error_setg_errno(errp, (int)-ns->backend_size, "could not get blockdev size");
        return false;
    }

    uint8_t *id = ns->id_ns;
    // OR-ed in rather than assigned, because nvme_ns_realize may already have set bit 0x2 here for
    // the atomic limits.
    id[ID_NS_NSFEAT] |= 0x34;
    ns->csi = 0;
    ns->status = 0;
    id[ID_NS_DLFEAT] = 0x09;
    if (p->shared) {
        id[ID_NS_NMIC] |= 1;
        ns->id_ns_ind[1] = 1;   // NMIC
        ns->id_ns_ind[14] = 1;  // NSTAT
    }
    // Advances even when an EUI-64 is configured, so a generated value depends on the order of
    // creation: the third namespace set up gets 0x5254000000000003 whatever the first two used.
    nvme_ns_counter++;
    if (!p->eui64 && p->eui64_default) {
        p->eui64 = 0x5254000000000001ull + (nvme_ns_counter - 1);
    }
    // The EUI-64 is stored most significant byte first, unlike the little-endian fields around it.
    // 0x5254000000000001 appears as bytes 52 54 00 up to a final 01.
    uint64_t be = __builtin_bswap64(p->eui64);
    memcpy(&id[ID_NS_EUI64], &be, 8);
    nvme_st16(&id[ID_NS_MSSRL], p->mssrl);
    nvme_st32(&id[ID_NS_MCL], p->mcl);
    id[ID_NS_MSRC] = p->msrc;
    id[ID_NS_MC] = 0x3;
    // Sets the interleaved-metadata bit that nvme_ns_ext tests. Without metadata the mset property
    // has no effect.
    if (p->ms && p->mset) {
        id[ID_NS_FLBAS] |= 0x10;
    }
    id[ID_NS_DPC] = 0x1F;
    // The type sits in the low bits and pil in bit 3, so type 1 with pil set gives 0x9. With pi at
    // 0 the byte is 0 and pil is ignored.
    id[ID_NS_DPS] = p->pi ? (uint8_t)(p->pi | (p->pil ? 0x8 : 0)) : 0;

    for (int i = 0; i < 8; i++) {
        nvme_ns_put_lbaf(ns, i, nvme_default_lbafs[i]);
    }
    ns->nlbaf = 8;
    int found = -1;
    for (int i = 0; i < 8; i++) {
        // Both the data size and the metadata size must match. A 4096-byte block with 8 bytes of
        // metadata selects format 5.
        if ((1u << ns->lbafs[i].ds) == ns->blkconf.logical_block_size && ns->lbafs[i].ms == p->ms) {
            found = i;
            break;
        }
    }
    // A combination missing from the table becomes a ninth format. A 1024-byte block has ds 10 and
    // goes to slot 8. Counting trailing zeros gives the logarithm only for a power of two.
    if (found < 0) {
        uint8_t ds = (uint8_t)__builtin_ctz(ns->blkconf.logical_block_size);
        nvme_ns_put_lbaf(ns, 8, NvmeLbaf{p->ms, ds, 0});
        found = 8;
        ns->nlbaf = 9;
    }
    // Keeps the metadata bit set above and replaces only the format number. This must precede
    // nvme_ns_init_format, which reads the number back from here.
    id[ID_NS_FLBAS] = (uint8_t)((id[ID_NS_FLBAS] & 0xF0) | found);
    // The count is zero-based: 7 for the default table, 8 with the added format.
    id[ID_NS_NLBAF] = (uint8_t)(ns->nlbaf - 1);
    nvme_ns_init_format(ns);
    if (ns->zp.zoned && ns->subsys && ns->subsys->fdp.enabled) {
        error_setg(errp, "cannot be a zoned- in an FDP configuration");
        return false;
    }
    if (ns->zp.zoned && !nvme_ns_zoned_setup(ns, errp)) {
        return false;
    }
    // Called for a namespace in any subsystem, whether or not FDP is enabled there.
    if (ns->subsys && !nvme_ns_init_fdp(ns, ns->fdp_ruhs, errp)) {
        return false;
    }
    return true;
}

void nvme_ns_drain(NvmeNamespace *ns)
{
    blk_drain(ns->blkconf.blk);
}

// Flushes what has completed, so callers drain first, as nvme_ns_unrealize does, to have writes in
// flight covered too.
void nvme_ns_shutdown(NvmeNamespace *ns)
{
    blk_flush(ns->blkconf.blk);
    if (ns->csi == 2) {
        nvme_zoned_ns_shutdown(ns);
    }
}

// Finds the controller through the parent bus and takes its subsystem, which must exist. Each
// failure returns before realized_ns is set, so a later unrealize does nothing.
static void nvme_ns_realize(DeviceState *dev, Error **errp)
{
    NvmeNamespace *ns = NVME_NS(dev);
    BusState *bus = ydev_get_parent_bus(dev);
    NvmeCtrl *n = NVME_CTRL(bus->parent);
    NvmeSubsys *subsys = n->subsys;
    assert(subsys);
    ns->subsys = subsys;

    NvmeNsParams *p = &ns->params;
    // An unset nawun follows nawupf, so 0 and 7 become 7 and 7, while an explicit 3 with 7 is
    // refused.
    if (p->nawun < p->nawupf) {
        if (p->nawun) {
            error_setg(errp, "nawupf must be less than or equal to nawun");
            return;
        }
        p->nawun = p->nawupf;
    }
    if (p->nawun || p->nawupf) {
        // The controller's own limits are little-endian 16-bit fields in its identify data. A
        // namespace may promise more than its controller but not less.
        uint16_t awun = (uint16_t)(n->id_ctrl[526] | n->id_ctrl[527] << 8);
        uint16_t awupf = (uint16_t)(n->id_ctrl[528] | n->id_ctrl[529] << 8);
        if (p->nawun < awun) {
            error_setg(errp, "nawun must be greater than or equal to awun");
            return;
        }
        if (p->nawupf < awupf) {
            error_setg(errp, "nawupf must be greater than or equal to awupf");
            return;
        }
        ns->id_ns[ID_NS_NSFEAT] |= 0x2;
        nvme_st16(&ns->id_ns[ID_NS_NAWUN], p->nawun);
        nvme_st16(&ns->id_ns[ID_NS_NAWUPF], p->nawupf);
        // The limits are zero-based, so 7 means 8 blocks. A result of one block leaves
        // atomic_writes off. When dn is set, the power-fail limit governs instead of the normal
        // one.
        ns->atomic.atomic_max_write_size = (n->dn ? p->nawupf : p->nawun) + 1u;
        ns->atomic.atomic_writes = ns->atomic.atomic_max_write_size != 1;
    }
    if (p->nabo > MIN(p->nabsn, p->nabspf)) {
        error_setg(errp, "nabo must be less than or equal to nabsn and nabspf");
        return;
    }
    nvme_st16(&ns->id_ns[ID_NS_NABSN], p->nabsn);
    nvme_st16(&ns->id_ns[ID_NS_NABO], p->nabo);
    nvme_st16(&ns->id_ns[ID_NS_NABSPF], p->nabspf);
    ns->atomic.atomic_nabo = p->nabo;
    uint32_t nab = n->dn ? p->nabspf : p->nabsn;
    // Zero means no boundary and must stay zero, since adding one would turn it into a boundary at
    // every block. A value of 7 becomes 8 blocks.
    ns->atomic.atomic_boundary = nab ? nab + 1u : 0;

    if (!nvme_ns_setup(ns, errp)) {
        return;
    }
    Error *err = nullptr;
    // nvme_ns_setup has already bounded a configured nsid, which makes it a valid index here. Zero
    // takes the lowest free number from 1 up; the table has one extra entry so that numbers index
    // it directly.
    if (!p->nsid) {
        for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            if (!subsys->namespaces[i]) {
                p->nsid = i;
                break;
            }
        }
        if (!p->nsid) {
            error_setg(&err, "no free namespace id");
        }
    } else if (subsys->namespaces[p->nsid]) {
        error_setg(&err, "namespace id '%d' already allocated", p->nsid);
    }
    if (err) {
        // nvme_ns_setup has already run the FDP set-up, so it is undone before the error is passed
        // on.
        nvme_ns_cleanup_fdp(ns);
        error_propagate(errp, err);
        return;
    }
    subsys->namespaces[p->nsid] = ns;
    nvme_st16(&ns->id_ns[ID_NS_ENDGID], 1);
    nvme_st16(&ns->id_ns_ind[12], 1);
    // Only a private namespace records an owner; a shared one leaves owner_ctrl as it was.
    if (!p->shared) {
        ns->owner_ctrl = n;
    }
    ns->realized_ns = true;
}

// Input and output stop first, then controllers and the subsystem drop their pointers, and only
// then is the zone and FDP state released, so that no request or lookup reaches freed state.
static void nvme_ns_unrealize(DeviceState *dev)
{
    NvmeNamespace *ns = NVME_NS(dev);
    if (!ns->realized_ns) {
        return;
    }
    nvme_ns_drain(ns);
    nvme_ns_shutdown(ns);
    NvmeSubsys *subsys = ns->subsys;
    if (subsys) {
        for (int i = 0; i < NVME_MAX_CONTROLLERS; i++) {
            // Goes through nvme_subsys_ctrl because a raw slot may hold the reserved marker, which
            // is not a pointer that can be followed.
            NvmeCtrl *c = nvme_subsys_ctrl(subsys, i);
            if (c && c->namespaces[ns->params.nsid] == ns) {
                c->namespaces[ns->params.nsid] = nullptr;
                ns->attached--;
                // Runs after the slot is cleared, so the controller no longer finds this namespace
                // in its table.
                nvme_update_dmrsl(c);
            }
        }
        if (subsys->namespaces[ns->params.nsid] == ns) {
            subsys->namespaces[ns->params.nsid] = nullptr;
        }
    }
    nvme_ns_zoned_cleanup(ns);
    nvme_ns_cleanup_fdp(ns);
    ns->realized_ns = false;
}

// Some defaults carry meaning: nsid 0 asks for the lowest free number, and a zrwafg of all ones
// stands for the block size.
static const DeviceProperty nvme_ns_props[] = {
    DEFINE_BLOCK_PROPERTIES(NvmeNamespace, blkconf),
    DEFINE_PROP_BOOL("detached", NvmeNamespace, params.detached, false),
    DEFINE_PROP_BOOL("shared", NvmeNamespace, params.shared, true),
    DEFINE_PROP_UINT32("nsid", NvmeNamespace, params.nsid, 0),
    DEFINE_PROP_UINT64("eui64", NvmeNamespace, params.eui64, 0),
    DEFINE_PROP_UINT16("ms", NvmeNamespace, params.ms, 0),
    DEFINE_PROP_UINT8("mset", NvmeNamespace, params.mset, 0),
    DEFINE_PROP_UINT8("pi", NvmeNamespace, params.pi, 0),
    DEFINE_PROP_UINT8("pil", NvmeNamespace, params.pil, 0),
    DEFINE_PROP_UINT8("pif", NvmeNamespace, params.pif, 0),
    DEFINE_PROP_UINT16("mssrl", NvmeNamespace, params.mssrl, 128),
    DEFINE_PROP_UINT32("mcl", NvmeNamespace, params.mcl, 128),
    DEFINE_PROP_UINT8("msrc", NvmeNamespace, params.msrc, 127),
    DEFINE_PROP_BOOL("zoned", NvmeNamespace, zp.zoned, false),
    DEFINE_PROP_SIZE("zoned.zone_size", NvmeNamespace, zp.zone_size_bs, 128ull << 20),
    DEFINE_PROP_SIZE("zoned.zone_capacity", NvmeNamespace, zp.zone_cap_bs, 0),
    DEFINE_PROP_BOOL("zoned.cross_read", NvmeNamespace, zp.cross_read, false),
    DEFINE_PROP_UINT32("zoned.max_active", NvmeNamespace, zp.max_active, 0),
    DEFINE_PROP_UINT32("zoned.max_open", NvmeNamespace, zp.max_open, 0),
    DEFINE_PROP_UINT32("zoned.descr_ext_size", NvmeNamespace, zp.descr_ext_size, 0),
    DEFINE_PROP_UINT32("zoned.numzrwa", NvmeNamespace, zp.numzrwa, 0),
    DEFINE_PROP_SIZE("zoned.zrwas", NvmeNamespace, zp.zrwas, 0),
    DEFINE_PROP_SIZE("zoned.zrwafg", NvmeNamespace, zp.zrwafg, ~0ull),
    DEFINE_PROP_BOOL("eui64-default", NvmeNamespace, params.eui64_default, false),
    DEFINE_PROP_STRING("fdp.ruhs", NvmeNamespace, fdp_ruhs),
    DEFINE_PROP_UINT16("atomic.nawun", NvmeNamespace, params.nawun, 0),
    DEFINE_PROP_UINT16("atomic.nawupf", NvmeNamespace, params.nawupf, 0),
    DEFINE_PROP_UINT16("atomic.nabsn", NvmeNamespace, params.nabsn, 0),
    DEFINE_PROP_UINT16("atomic.nabspf", NvmeNamespace, params.nabspf, 0),
    DEFINE_PROP_UINT16("atomic.nabo", NvmeNamespace, params.nabo, 0),
};

// What the host can change of a namespace; the rest comes from its
// properties and backend at realize.
static const SavedStateField nvme_ns_vmstate_fields[] = {
    vmstate_field("status", offsetof(NvmeNamespace, status), 2, &vmstate_info_uint16),
    vmstate_field("err_rec", offsetof(NvmeNamespace, err_rec), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription nvme_ns_vmstate = {
    .name = "nvme_ns",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = nvme_ns_vmstate_fields,
};

static void nvme_ns_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    // The device needs a parent bus, since nvme_ns_realize reads bus->parent without testing for
    // null.
    dc->bus_type = TYPE_NVME_BUS;
    dc->realize = nvme_ns_realize;
    dc->unrealize = nvme_ns_unrealize;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->desc = "Virtual NVMe namespace";
    dc->vmsd = &nvme_ns_vmstate;
    device_class_set_props(dc, nvme_ns_props);
}

static const TypeDescriptor nvme_ns_info = {
    .name = TYPE_NVME_NS,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(NvmeNamespace),
    .class_init = nvme_ns_class_init,
};

// ---------------------------------------------------------------------------
// Subsystem

// The physical function of an SR-IOV virtual function controller, or null.
static NvmeCtrl *nvme_ctrl_pf(NvmeCtrl *n)
{
    PCIDevice *pf = pcie_sriov_get_pf(&n->parent_obj);
    return pf ? NVME_CTRL(pf) : nullptr;
}

// An ordinary or physical-function controller takes the lowest free number and reserves one for
// each virtual function; a virtual function claims its reserved number, so its PF must register
// first. With an empty table and two VFs the PF gets 0 and the VFs get 1 and 2.
bool nvme_subsys_register_ctrl(NvmeCtrl *n, Error **errp)
{
    NvmeSubsys *subsys = n->subsys;
    NvmeCtrl *pf = nvme_ctrl_pf(n);
    // The first controller fixes the serial for the subsystem, and later ones must match it. It is
    // kept even if this registration then fails.
    if (!subsys->serial) {
        subsys->serial = g_strdup(n->params.serial);
    } else if (strcmp(subsys->serial, n->params.serial) != 0) {
        error_setg(errp, "invalid controller serial");
        return false;
    }
    if (pf) {
        // A virtual function takes the identifier its PF reserved for it.
        uint16_t vfn = pcie_sriov_vf_number(&n->parent_obj);
        // Zero can mean "no number" because reservations start above the PF's own slot and so are
        // at least 1. Requiring the marker stops two functions from claiming the same slot.
        uint16_t scid = vfn < pf->sec_ctrl_count ? pf->sec_ctrl_list[vfn].scid : 0;
        if (!scid || scid >= NVME_MAX_CONTROLLERS || subsys->ctrls[scid] != NVME_SUBSYS_SLOT_RESERVED) {
            error_setg(errp, "no more free controller id");
            return false;
        }
        subsys->ctrls[scid] = n;
        n->cntlid = scid;
        return true;
    }
    int cntlid = -1;
    for (int i = 0; i < NVME_MAX_CONTROLLERS; i++) {
        if (!subsys->ctrls[i]) {
            cntlid = i;
            break;
        }
    }
    if (cntlid < 0) {
        error_setg(errp, "no more free controller id");
        return false;
    }
    uint16_t vfs = n->params.sriov_max_vfs;
    n->sec_ctrl_count = vfs;
    // At least one entry is allocated, because g_new0 returns null for a count of zero.
    n->sec_ctrl_list = g_new0(NvmeSecCtrlEntry, vfs ? vfs : 1);
    uint16_t found = 0;
    // Searching only upwards misses nothing, as cntlid is the lowest free slot.
    for (int i = cntlid + 1; i < NVME_MAX_CONTROLLERS && found < vfs; i++) {
        if (!subsys->ctrls[i]) {
            subsys->ctrls[i] = NVME_SUBSYS_SLOT_RESERVED;
            n->sec_ctrl_list[found++].scid = (uint16_t)i;
        }
    }
    if (found < vfs) {
        // Gives back the partial reservations. The controller's own slot is claimed only after
        // this point, so it needs no undoing.
        for (uint16_t k = 0; k < found; k++) subsys->ctrls[n->sec_ctrl_list[k].scid] = nullptr;
        g_free(n->sec_ctrl_list);
        n->sec_ctrl_list = nullptr;
        n->sec_ctrl_count = 0;
        error_setg(errp, "no more free controller ids for secondary controllers");
        return false;
    }
    subsys->ctrls[cntlid] = n;
    n->cntlid = (uint16_t)cntlid;
    return true;
}

// The identity check makes a second call, or a call after a failed registration, do nothing, even
// if cntlid happens to name another controller's slot.
void nvme_subsys_unregister_ctrl(NvmeSubsys *subsys, NvmeCtrl *n)
{
    if (n->cntlid >= NVME_MAX_CONTROLLERS || subsys->ctrls[n->cntlid] != n) {
        return;
    }
    if (nvme_ctrl_pf(n)) {
        // The number returns to reserved, not free, so an ordinary controller's scan passes over
        // it and the function can claim it again through its PF's list.
        subsys->ctrls[n->cntlid] = NVME_SUBSYS_SLOT_RESERVED;
        return;
    }
    subsys->ctrls[n->cntlid] = nullptr;
    for (uint32_t k = 0; k < n->sec_ctrl_count; k++) {
        uint16_t scid = n->sec_ctrl_list[k].scid;
        // A VF still registered at this point keeps its slot until it goes.
        if (scid < NVME_MAX_CONTROLLERS && subsys->ctrls[scid] == NVME_SUBSYS_SLOT_RESERVED) {
            subsys->ctrls[scid] = nullptr;
        }
        // With the entry zeroed, a virtual function that tries to register later is refused.
        n->sec_ctrl_list[k].scid = 0;
    }
}

// The name comes from the nqn property, then the device id, then an empty string. snprintf cuts a
// long name to fit subnqn and still terminates it.
static void nvme_subsys_setup(NvmeSubsys *subsys)
{
    const char *nqn = subsys->nqn ? subsys->nqn : DEVICE(subsys)->id;
    snprintf(subsys->subnqn, sizeof(subsys->subnqn), "nqn.2019-08.org.yavo:%s", nqn ? nqn : "");
}

// The return value of nvme_subsys_setup_fdp is not used; a failure reaches the caller through
// errp.
static void nvme_subsys_realize(DeviceState *dev, Error **errp)
{
    NvmeSubsys *subsys = NVME_SUBSYS(dev);
    subsys->bus = ybus_new(TYPE_NVME_BUS, dev, dev->id);
    nvme_subsys_setup(subsys);
    nvme_subsys_setup_fdp(subsys, errp);
}

// The name is set before realizing because nvme_subsys_setup reads it then. A failure drops the
// reference from ydev_new; on success that reference passes to the caller.
NvmeSubsys *nvme_subsys_create_implicit(const char *nqn, Error **errp)
{
    DeviceState *dev = ydev_new(TYPE_NVME_SUBSYS);
    if (!object_property_set_str(OBJECT(dev), "nqn", nqn, errp) ||
        !ydev_realize(dev, nullptr, errp)) {
        object_unref(OBJECT(dev));
        return nullptr;
    }
    return NVME_SUBSYS(dev);
}

// The FDP options land in separate _param fields, apart from the working state in fdp. An unset
// nqn stays null, which selects the fallback to the device id.
static const DeviceProperty nvme_subsys_props[] = {
    DEFINE_PROP_STRING("nqn", NvmeSubsys, nqn),
    DEFINE_PROP_BOOL("fdp", NvmeSubsys, fdp_param, false),
    DEFINE_PROP_SIZE("fdp.runs", NvmeSubsys, fdp_runs_param, 96ull << 20),
    DEFINE_PROP_UINT32("fdp.nrg", NvmeSubsys, fdp_nrg_param, 1),
    DEFINE_PROP_UINT16("fdp.nruh", NvmeSubsys, fdp_nruh_param, 0),
};

// Sets no bus type, which fits nvme_subsys_create_implicit realizing the device without a bus.
static void nvme_subsys_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = nvme_subsys_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->desc = "Virtual NVMe subsystem";
    device_class_set_props(dc, nvme_subsys_props);
}

static const TypeDescriptor nvme_subsys_info = {
    .name = TYPE_NVME_SUBSYS,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(NvmeSubsys),
    .class_init = nvme_subsys_class_init,
};

// Registered through type_init, so both types exist before a device is created by name.
static void nvme_ns_register_types(void)
{
    type_register_static(&nvme_ns_info);
    type_register_static(&nvme_subsys_info);
}

type_init(nvme_ns_register_types)
