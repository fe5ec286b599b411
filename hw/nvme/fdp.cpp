// Flexible data placement: the reclaim unit handles of the subsystem's
// endurance group, the placement handles of a namespace, the accounting
// of writes into reclaim units, the FDP log pages and the I/O Management
// commands.

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "hw/nvme/nvme.h"
#include "util/error.h"
#include "util/timer.h"

// Bit of each FDP event type in a reclaim unit handle's event filter
// (types without an entry have none; type 0 has bit 0).
static int nvme_fdp_evf_shift(unsigned type)
{
    // The get and set event commands both map types through this table, so a type added here
    // reaches both. Callers must test for a negative result before shifting. Shifts go up to 33,
    // so filters and masks need 64 bits.
    switch (type) {
    case 0x00: return 0;   // reclaim unit not fully written
    case 0x01: return 1;   // reclaim unit time limit exceeded
    case 0x02: return 2;   // controller level reset modified handles
    case 0x03: return 3;   // invalid placement identifier
    case 0x80: return 32;  // media reallocated
    case 0x81: return 33;  // implicitly modified handle
    default: return -1;
    }
}

// Validates the fdp parameters and builds the handle table. A subsystem without the fdp parameter
// succeeds early with nothing allocated. The enabled flag is set last, once the table exists,
// because the other functions take it as leave to index ruhs.
bool nvme_subsys_setup_fdp(NvmeSubsys *s, Error **errp)
{
    NvmeFdp *f = &s->fdp;
    if (!s->fdp_param) {
        return true;
    }
    if (!s->fdp_runs_param) {
        error_setg(errp, "fdp.runs must be non-zero");
        return false;
    }
    f->runs = s->fdp_runs_param;
    if (!s->fdp_nrg_param) {
        error_setg(errp, "fdp.nrg must be non-zero");
        return false;
    }
    f->nrg = (uint16_t)s->fdp_nrg_param;
    if (!s->fdp_nruh_param || s->fdp_nruh_param > NVME_FDP_MAX_RUHS) {
        error_setg(errp, "fdp.nruh must be non-zero and less than %u", NVME_FDP_MAX_RUHS);
        return false;
    }
    f->nruh = s->fdp_nruh_param;
    // A group count of 0 (the low 16 bits of a larger value) gets no bits.
    f->rgif = 0;
    // The group takes the top rgif bits of a placement identifier. The count is the bit length of
    // nrg: 2 or 3 groups give 2 bits, 4 groups give 3. With one group the whole identifier is the
    // placement handle.
    if (f->nrg > 1) {
        f->rgif = (uint8_t)(32 - __builtin_clz(f->nrg));
    }
    // The bits left over must be able to number the handles. With rgif 3 that leaves 0xFFFF >> 3 =
    // 8191, so a larger nruh is refused.
    if ((0xFFFFu >> f->rgif) < f->nruh) {
        error_setg(errp, "cannot derive a valid rgif (nruh %u nrg %u)", f->nruh, f->nrg);
        return false;
    }
    if (!f->nrg) {
        error_setg(errp, "fdp.nrg must be non-zero");
        return false;
    }
    // Each handle keeps one counter per group: the blocks still unwritten in its current unit.
    // They stay 0 until nvme_ruh_assign runs, because the block size is known only once a
    // namespace takes the handle.
    f->ruhs = g_new0(NvmeRuh, f->nruh);
    for (uint16_t i = 0; i < f->nruh; i++) {
        f->ruhs[i].ruht = 1;
        f->ruhs[i].ruha = NVME_RUHA_UNUSED;
        f->ruhs[i].rus = g_new0(uint64_t, f->nrg);
    }
    f->enabled = true;
    return true;
}

// Gives handle H to a namespace with format index LBAFI: every reclaim
// unit holds a whole reclaim unit of that format's blocks.
static void nvme_ruh_assign(NvmeFdp *f, NvmeRuh *h, uint8_t ruha, uint8_t lbafi, uint8_t ds)
{
    h->ruha = ruha;
    h->lbafi = lbafi;
    // Counts blocks, not bytes: a unit of 0x06000000 bytes with 4096-byte blocks (ds 12) holds
    // 0x6000, or 24576 blocks.
    h->ruamw = f->runs >> ds;
    for (uint16_t g = 0; g < f->nrg; g++) h->rus[g] = h->ruamw;
}

// Base 0 lets strtoull accept decimal, 0x hexadecimal and leading-zero octal. Text without a
// number, or a value above 16 bits, fails and leaves the outputs untouched. END points at the
// first character after the number, where the caller looks for a range dash.
static bool nvme_parse_ruh_id(const char *text, char **end, uint32_t *out)
{
    char *e;
    unsigned long long v = strtoull(text, &e, 0);
    if (e == text || v > 0xFFFF) {
        return false;
    }
    *out = (uint32_t)v;
    *end = e;
    return true;
}

// Fills the table that maps the namespace's placement handles to reclaim unit handles. Without a
// list the namespace gets a single placement handle on the controller assigned unit handle, which
// is shared by such namespaces. With a list, the position of an identifier in it becomes its
// placement handle.
bool nvme_ns_init_fdp(NvmeNamespace *ns, const char *ruhs, Error **errp)
{
    NvmeFdp *f = &ns->subsys->fdp;
    uint8_t lbafi = ns->id_ns[26] & 0xF;
    if (!f->enabled) {
        return true;
    }
    if (!ruhs || !*ruhs) {
        NvmeRuh *pick = nullptr;
        for (uint16_t i = 0; i < f->nruh; i++) {
            if (f->ruhs[i].ruha == NVME_RUHA_CTRL) {
                // The unit counters are kept in blocks, so namespaces sharing a handle must use
                // the same format index.
                if (f->ruhs[i].lbafi != lbafi) {
                    error_setg(errp, "lba format index of controller assigned reclaim unit handle "
                                     "does not match namespace lba format index");
                    return false;
                }
                pick = &f->ruhs[i];
                break;
            }
        }
        if (!pick) {
            for (uint16_t i = 0; i < f->nruh; i++) {
                if (f->ruhs[i].ruha == NVME_RUHA_UNUSED) {
                    pick = &f->ruhs[i];
                    nvme_ruh_assign(f, pick, NVME_RUHA_CTRL, lbafi, ns->lbaf.ds);
                    break;
                }
            }
        }
        if (!pick) {
            error_setg(errp, "no unused reclaim unit handles left");
            return false;
        }
        ns->fdp_ph = g_new0(uint16_t, 1);
        ns->fdp_ph[0] = (uint16_t)(pick - f->ruhs);
        ns->fdp_nph = 1;
        return true;
    }

    // Freed on each return path. The count check below keeps writes within these nruh entries.
    g_autofree uint16_t *ids = g_new0(uint16_t, f->nruh);
    uint32_t count = 0;
    // Entries are single identifiers or inclusive ranges: "1-3;5" yields 1, 2, 3, 5 as placement
    // handles 0 to 3. An empty entry fails to parse.
    g_auto(GStrv) tokens = g_strsplit(ruhs, ";", -1);
    for (char **t = tokens; *t; t++) {
        char *e;
        uint32_t lo, hi;
        if (!nvme_parse_ruh_id(*t, &e, &lo)) {
            error_setg(errp, "cannot parse reclaim unit handle identifier");
            return false;
        }
        hi = lo;
        if (*e == '-') {
            if (!nvme_parse_ruh_id(e + 1, &e, &hi)) {
                error_setg(errp, "cannot parse reclaim unit handle identifier");
                return false;
            }
            if (hi < lo) {
                error_setg(errp, "invalid reclaim unit handle identifier range");
                return false;
            }
        }
        // The counter is 32 bits wide so that a range ending at 65535 terminates instead of
        // wrapping to 0.
        for (uint32_t id = lo; id <= hi; id++) {
            if (count == f->nruh) {
                error_setg(errp, "too many placement handles");
                return false;
            }
            for (uint32_t k = 0; k < count; k++) {
                if (ids[k] == id) {
                    error_setg(errp, "duplicate reclaim unit handle identifier: %u", id);
                    return false;
                }
            }
            ids[count++] = (uint16_t)id;
        }
    }
    for (uint32_t k = 0; k < count; k++) {
        if (ids[k] >= f->nruh) {
            error_setg(errp, "invalid reclaim unit handle identifier");
            return false;
        }
        NvmeRuh *h = &f->ruhs[ids[k]];
        // A host assigned handle may serve several namespaces as long as their format index
        // agrees. The first one to name it fixes the format through nvme_ruh_assign.
        if (h->ruha == NVME_RUHA_HOST && h->lbafi != lbafi) {
            error_setg(errp, "lba format index of host assignedreclaim unit handle does not match "
                             "namespace lba format index");
            return false;
        }
        if (h->ruha == NVME_RUHA_CTRL) {
            error_setg(errp, "reclaim unit handle is controller assigned");
            return false;
        }
        if (h->ruha == NVME_RUHA_UNUSED) {
            nvme_ruh_assign(f, h, NVME_RUHA_HOST, lbafi, ns->lbaf.ds);
        }
    }
    ns->fdp_ph = (uint16_t *)g_memdup2(ids, count * sizeof(uint16_t));
    ns->fdp_nph = (uint16_t)count;
    return true;
}

// With fdp_nph at 0, nvme_parse_pid rejects every identifier and write accounting returns early,
// so the freed table is not read again. The unit handles keep their assignment.
void nvme_ns_cleanup_fdp(NvmeNamespace *ns)
{
    g_free(ns->fdp_ph);
    ns->fdp_ph = nullptr;
    ns->fdp_nph = 0;
}

// A placement identifier names a reclaim group and a placement handle.
static bool nvme_parse_pid(NvmeNamespace *ns, uint16_t pid, uint16_t *rg, uint16_t *ph)
{
    NvmeFdp *f = &ns->subsys->fdp;
    // With rgif 3, identifier 0x4005 splits into group 2 (the top 3 bits) and placement handle 5.
    // The outputs are written even when the result is false, so a caller must not use them then.
    if (f->rgif) {
        *rg = (uint16_t)(pid >> (16 - f->rgif));
        *ph = (uint16_t)(pid & ((1u << (16 - f->rgif)) - 1));
    } else {
        *rg = 0;
        *ph = pid;
    }
    return *ph < ns->fdp_nph && *rg < f->nrg;
}

static void nvme_fdp_add_event(NvmeFdpEventBuffer *b, const uint8_t *event)
{
    // The buffer is a ring: next is the slot to write and start the oldest event. Once it is full,
    // each new event overwrites the oldest and start moves along with next.
    memcpy(b->events[b->next], event, 64);
    b->next = (b->next + 1) % NVME_FDP_MAX_EVENTS;
    if (b->nelems < NVME_FDP_MAX_EVENTS) {
        b->nelems++;
    } else {
        b->start = b->next;
    }
}

static uint64_t nvme_sat_add(uint64_t a, uint64_t b)
{
    return a + b < a ? UINT64_MAX : a + b;
}

// Points the handle at a fresh unit in the identifier's group. Returns false, changing nothing,
// when FDP is off or the identifier is invalid. Host commands and nvme_fdp_account_write both come
// through here.
bool nvme_update_ruh(NvmeCtrl *n, NvmeNamespace *ns, uint16_t pid)
{
    NvmeFdp *f = &ns->subsys->fdp;
    uint16_t rg, ph;
    if (!f->enabled || !nvme_parse_pid(ns, pid, &rg, &ph)) {
        return false;
    }
    uint16_t ruhid = ns->fdp_ph[ph];
    NvmeRuh *h = &f->ruhs[ruhid];
    // Blocks still unwritten mean the unit is given up early. That is logged if bit 0 of the
    // filter is set, and the rest of the unit is charged as media writes: 10 blocks of 4096 bytes
    // add 40960 to mbmw. A counter of 0 skips both.
    if (h->rus[rg]) {
        if (h->event_filter & 1) {
            uint8_t e[64] = {};
            e[0] = 0;     // reclaim unit not fully written
            e[1] = 0x07;  // PID, NSID and location valid
            nvme_st16(&e[2], pid);
            nvme_st64(&e[4], nvme_timestamp(n));
            nvme_st32(&e[12], ns->params.nsid);
            nvme_st16(&e[32], rg);
            nvme_st16(&e[34], ruhid);
            nvme_fdp_add_event(&f->host_events, e);
        }
        f->mbmw = nvme_sat_add(f->mbmw, h->rus[rg] * ns->lbasz);
    }
    h->rus[rg] = h->ruamw;
    return true;
}

void nvme_fdp_account_write(NvmeCtrl *n, NvmeNamespace *ns, const NvmeCmd *cmd, uint32_t nlb)
{
    NvmeFdp *f = &ns->subsys->fdp;
    if (!f->enabled || !ns->fdp_nph) {
        return;
    }
    uint8_t dtype = (uint8_t)((cmd->cdw12 >> 20) & 0xF);
    uint16_t dspec = (uint16_t)(cmd->cdw13 >> 16);
    uint16_t rg = 0, ph = 0;
    // Writes without a usable placement identifier go to group 0, handle 0. The reset is needed
    // because a failed nvme_parse_pid has already stored values.
    if (dtype != 2 || !nvme_parse_pid(ns, dspec, &rg, &ph)) {
        rg = 0;
        ph = 0;
    }
    uint64_t bytes = nvme_l2b(ns, nlb);
    f->hbmw = nvme_sat_add(f->hbmw, bytes);
    f->mbmw = nvme_sat_add(f->mbmw, bytes);
    NvmeRuh *h = &f->ruhs[ns->fdp_ph[ph]];
    uint64_t left = nlb;
    // A reclaim unit smaller than one block holds nothing: the write cannot
    // fill it, so there is nothing to account and no unit to replace.
    if (!h->ruamw) {
        return;
    }
    // Fills as many units as the write spans. With 100-block units, 30 blocks left and a write of
    // 250, it consumes 30, 100 and 100 and leaves 20, so the counter ends at 80. A unit filled
    // exactly is replaced at once, which keeps the counter above 0.
    while (left >= h->rus[rg]) {
        // The unit is full: replace it.
        left -= h->rus[rg];
        // Zeroing the counter first tells nvme_update_ruh that the unit is full, so it logs no
        // event and adds nothing to mbmw, where these bytes are already counted.
        h->rus[rg] = 0;
        // DSPEC names an invalid identifier for other directive types:
        // replace the unit of handle 0 in group 0 directly.
        if (!nvme_update_ruh(n, ns, dtype == 2 ? dspec : 0)) {
            h->rus[rg] = h->ruamw;
        }
    }
    h->rus[rg] -= left;
}

// FDP log pages (endurance group ENDGID); *PAGE is g_malloc'd.
uint16_t nvme_fdp_log(NvmeCtrl *n, uint8_t lid, uint8_t lsp, uint16_t endgid, uint8_t **page,
                      uint32_t *size)
{
    NvmeSubsys *s = n->subsys;
    if (!s || n->subsys_implicit || endgid != 1) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    NvmeFdp *f = &s->fdp;
    // The configuration page is the one page served while FDP is off. It then describes a single
    // handle and a single group.
    if (lid != 0x20 && !f->enabled) {
        return NVME_FDP_DISABLED | NVME_DNR;
    }
    switch (lid) {
    case 0x20: {
        uint16_t nruh = f->enabled ? f->nruh : 1;
        // The descriptor is 64 bytes plus 4 per handle, rounded up to a multiple of 8: one handle
        // gives 68, rounded to 72, and a page of 88 bytes with the 16-byte header.
        uint32_t dsize = (64 + 4u * nruh + 7) & ~7u;
        *size = 16 + dsize;
        uint8_t *p = (uint8_t *)g_malloc0(*size);
        nvme_st32(&p[4], *size);
        uint8_t *d = p + 16;
        nvme_st16(&d[0], (uint16_t)dsize);
        d[2] = f->enabled ? (uint8_t)(0x80 | f->rgif) : 0;
        nvme_st32(&d[4], f->enabled ? f->nrg : 1);
        nvme_st16(&d[8], nruh);
        nvme_st16(&d[10], NVME_FDP_MAXPIDS - 1);
        nvme_st32(&d[12], f->enabled ? NVME_MAX_NAMESPACES : 1);
        nvme_st64(&d[16], f->enabled ? f->runs : 0x06000000);
        for (uint16_t i = 0; i < nruh; i++) d[64 + 4 * i] = 1;
        *page = p;
        return NVME_SUCCESS;
    }
    case 0x21: {
        *size = 8 + 8u * f->nruh;
        uint8_t *p = (uint8_t *)g_malloc0(*size);
        nvme_st16(&p[0], f->nruh);
        for (uint16_t i = 0; i < f->nruh; i++) p[8 + 8 * i] = f->ruhs[i].ruha;
        *page = p;
        return NVME_SUCCESS;
    }
    case 0x22: {
        *size = 64;
        uint8_t *p = (uint8_t *)g_malloc0(*size);
        nvme_st64(&p[0], f->hbmw);
        nvme_st64(&p[16], f->mbmw);
        nvme_st64(&p[32], f->mbe);
        *page = p;
        return NVME_SUCCESS;
    }
    case 0x23: {
        // Bit 0 of LSP picks the host events, which is where nvme_update_ruh logs; otherwise the
        // controller events are returned.
        NvmeFdpEventBuffer *b = (lsp & 1) ? &f->host_events : &f->ctrl_events;
        *size = 64 * (b->nelems + 1);
        uint8_t *p = (uint8_t *)g_malloc0(*size);
        nvme_st32(&p[0], b->nelems);
        // Copies from start so that the oldest event comes first, even after the ring has wrapped.
        // The first 64 bytes of the page are the header.
        for (uint32_t i = 0; i < b->nelems; i++) {
            memcpy(p + 64 * (i + 1), b->events[(b->start + i) % NVME_FDP_MAX_EVENTS], 64);
        }
        *page = p;
        return NVME_SUCCESS;
    }
    default:
        return NVME_INVALID_FIELD | NVME_DNR;
    }
}

uint16_t nvme_io_mgmt_recv(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    uint8_t mo = (uint8_t)req->cmd.cdw10;
    if (mo == 0) {
        return NVME_SUCCESS;
    }
    if (mo != 1 || !n->subsys || n->subsys_implicit) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    NvmeFdp *f = &n->subsys->fdp;
    if (!f->enabled) {
        return NVME_FDP_DISABLED | NVME_DNR;
    }
    uint32_t ndesc = (uint32_t)ns->fdp_nph * f->nrg;
    uint64_t size = 16 + 32ull * ndesc;
    // The length is a zero-based dword count: cdw11 of 15 asks for 64 bytes. The transfer is the
    // smaller of this and the full report.
    uint64_t want = ((uint64_t)req->cmd.cdw11 + 1) * 4;
    uint32_t trans = (uint32_t)MIN(size, want);
    uint16_t status = nvme_check_mdts(n, trans);
    if (status) {
        return status;
    }
    // Only what the host asked for is built.
    g_autofree uint8_t *buf = (uint8_t *)g_malloc0(MAX(trans, 16u));
    // The count covers the full report even when the host's buffer is shorter. The 16-byte minimum
    // allocation keeps this store in bounds for tiny requests.
    nvme_st16(&buf[14], (uint16_t)ndesc);
    uint64_t off = 16;
    // Only whole descriptors are built. A 64-byte transfer holds the header and one descriptor,
    // and its last 16 bytes stay zero.
    for (uint16_t ph = 0; ph < ns->fdp_nph && off + 32 <= trans; ph++) {
        uint16_t ruhid = ns->fdp_ph[ph];
        for (uint16_t rg = 0; rg < f->nrg && off + 32 <= trans; rg++, off += 32) {
            uint8_t *d = buf + off;
            // The inverse of nvme_parse_pid: group 2 and handle 5 with rgif 3 give 0x4005.
            uint16_t pid = f->rgif ? (uint16_t)(rg << (16 - f->rgif) | ph) : ph;
            nvme_st16(&d[0], pid);
            nvme_st16(&d[2], ruhid);
            nvme_st64(&d[8], f->ruhs[ruhid].rus[rg]);
        }
    }
    return nvme_c2h(n, buf, trans, req);
}

uint16_t nvme_io_mgmt_send(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    uint8_t mo = (uint8_t)req->cmd.cdw10;
    if (mo == 0) {
        return NVME_SUCCESS;
    }
    if (mo != 1) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (!n->subsys || n->subsys_implicit || !n->subsys->fdp.enabled) {
        return NVME_FDP_DISABLED | NVME_DNR;
    }
    NvmeFdp *f = &n->subsys->fdp;
    uint32_t npid = (req->cmd.cdw10 >> 16) + 1;
    uint32_t limit = MIN((uint32_t)NVME_FDP_MAXPIDS, (uint32_t)f->nrg * f->nruh);
    // Also keeps the transfer below within the fixed pids array.
    if (npid >= limit) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint16_t pids[NVME_FDP_MAXPIDS];
    uint16_t status = nvme_h2c(n, pids, npid * 2, req);
    if (status) {
        return status;
    }
    // Identifiers are handled in order. An invalid one ends the command, while the units replaced
    // before it stay replaced.
    for (uint32_t i = 0; i < npid; i++) {
        if (!nvme_update_ruh(n, ns, pids[i])) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    return NVME_SUCCESS;
}

uint16_t nvme_fdp_get_events(NvmeCtrl *n, NvmeNamespace *ns, NvmeRequest *req)
{
    if (!n->subsys || n->subsys_implicit || !n->subsys->fdp.enabled) {
        return NVME_FDP_DISABLED | NVME_DNR;
    }
    uint16_t ph = (uint16_t)req->cmd.cdw11;
    uint8_t nevents = (uint8_t)(req->cmd.cdw11 >> 16);
    if (ph >= ns->fdp_nph || !nevents) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    NvmeRuh *h = &n->subsys->fdp.ruhs[ns->fdp_ph[ph]];
    // nevents is at most 255, so the pairs of type and enabled bit need at most 510 bytes.
    uint8_t out[512] = {};
    unsigned k = 0;
    for (unsigned t = 0; t < 255 && k < nevents; t++) {
        int shift = nvme_fdp_evf_shift(t);
        if (shift < 0) {
            continue;
        }
        out[2 * k] = (uint8_t)t;
        out[2 * k + 1] = (uint8_t)((h->event_filter >> shift) & 1);
        k++;
    }
    // The result tells how many pairs were filled. The transfer still covers nevents pairs, with
    // zeroes after the last known type.
    req->cqe.result = k;
    return nvme_c2h(n, out, 2 * nevents, req);
}

uint16_t nvme_fdp_set_events(NvmeCtrl *n, NvmeNamespace *ns, NvmeRequest *req)
{
    if (!n->subsys || n->subsys_implicit || !n->subsys->fdp.enabled) {
        return NVME_FDP_DISABLED | NVME_DNR;
    }
    uint16_t ph = (uint16_t)req->cmd.cdw11;
    uint8_t nevents = (uint8_t)(req->cmd.cdw11 >> 16);
    if (ph >= ns->fdp_nph) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (!nevents) {
        return NVME_SUCCESS;
    }
    uint8_t types[256];
    if (nvme_h2c(n, types, nevents, req)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Types without a filter bit are ignored. Types 0x00 and 0x80 give the mask 0x100000001. The
    // filter belongs to the unit handle, so the change applies to each namespace sharing it.
    uint64_t mask = 0;
    for (unsigned i = 0; i < nevents; i++) {
        int shift = nvme_fdp_evf_shift(types[i]);
        if (shift >= 0) {
            mask |= 1ull << shift;
        }
    }
    NvmeRuh *h = &n->subsys->fdp.ruhs[ns->fdp_ph[ph]];
    if (req->cmd.cdw12 & 1) {
        h->event_filter |= mask;
    } else {
        h->event_filter &= ~mask;
    }
    return NVME_SUCCESS;
}
