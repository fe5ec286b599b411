// The Coherent Device Attribute Table of a CXL component and its read-entry
// answers through the DOE mailbox (CXL table access protocol).
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/cxl/cxl.h"
#include "hw/pci/pcie_doe.h"
#include "util/error.h"
#include "util/log.h"

// Asks the builder callback for the structures and lays them out as entries, with a generated
// 16-byte header as entry 0. A count below 1 is not an error: the table stays empty, and to_update
// makes cxl_doe_cdat_update try again later.
static bool ct3_build_cdat(CDATObject *c, Error **errp)
{
    if (!c->build) {
        error_setg(errp, "CDAT: no structure builder");
        return false;
    }
    uint8_t **s = nullptr;
    uint32_t *lens = nullptr;
    int n = c->build(&s, &lens, c->priv);
    if (n < 1) {
        c->to_update = true;
        return true;
    }
    c->to_update = false;
    c->built = s;
    c->built_len = lens;
    c->built_num = n;
    c->entry = g_new0(CDATEntry, n + 1);
    // The total length starts with the header's 16 bytes. Structures of 24 and 20 bytes give 60,
    // stored low byte first in the header.
    uint32_t total = 16;
    uint8_t sum = 0;
    for (int i = 0; i < n; i++) {
        c->entry[i + 1] = CDATEntry{s[i], lens[i]};
        total += lens[i];
        for (uint32_t k = 0; k < lens[i]; k++) sum = (uint8_t)(sum + s[i][k]);
    }
    memset(c->header, 0, sizeof(c->header));
    for (int i = 0; i < 4; i++) c->header[i] = (uint8_t)(total >> (8 * i));
    c->header[4] = 2;  // revision
    // The checksum byte is still zero here, so it adds nothing. It is then chosen to make all
    // bytes sum to 0 modulo 256: a sum of 0x30 gives 0xD0.
    for (int i = 0; i < 16; i++) sum = (uint8_t)(sum + c->header[i]);
    c->header[5] = (uint8_t)(0x100 - sum);
    c->entry[0] = CDATEntry{c->header, 16};
    c->entry_len = n + 1;
    return true;
}

// Exact lengths for types 0 to 4. Type 5 varies in length and is checked separately, so it must
// not index this array.
static const uint16_t cdat_struct_len[] = {24, 24, 20, 8, 24};

// Loads a ready-made table from a file. The entries point into the file's buffer, which therefore
// becomes c->buf and has to live as long as they do.
static bool cdat_load_file(CDATObject *c, Error **errp)
{
    gchar *buf = nullptr;
    gsize size = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(c->filename, &buf, &size, &gerr)) {
        error_setg(errp, "CDAT: File read failed: %s", gerr->message);
        g_error_free(gerr);
        return false;
    }
    if (size < 16) {
        error_setg(errp, "CDAT: File too short");
        g_free(buf);
        return false;
    }
    const uint8_t *b = (const uint8_t *)buf;
    // Two walks: check and count, then record.
    int n = 0;
    for (gsize off = 16; off < size;) {
        // The four-byte structure head must be present before its type and length are read.
        if (size - off < 4) {
            error_setg(errp, "CDAT: Truncated table");
            g_free(buf);
            return false;
        }
        uint8_t type = b[off];
        uint16_t len = (uint16_t)(b[off + 2] | b[off + 3] << 8);
        if (type >= 6) {
            error_setg(errp, "Type %d is reserved", type);
            g_free(buf);
            return false;
        }
        // A type 5 structure is 16 bytes plus any number of 8-byte items, so 16, 24 and 32 pass
        // and 20 does not.
        bool ok = len != 0 && b[off + 1] == 0 &&
                  (type == 5 ? len >= 16 && (len - 16) % 8 == 0 : len == cdat_struct_len[type]);
        if (!ok) {
            error_setg(errp, "CDAT: Structure of type %d has a bad length or reserved byte", type);
            g_free(buf);
            return false;
        }
        if (len > size - off) {
            error_setg(errp, "CDAT: Truncated table");
            g_free(buf);
            return false;
        }
        off += len;
        n++;
    }
    c->entry = g_new0(CDATEntry, n + 1);
    c->entry[0] = CDATEntry{b, 16};
    int i = 1;
    // This walk repeats no checks; it relies on the first one having validated the lengths.
    for (gsize off = 16; off < size; i++) {
        uint16_t len = (uint16_t)(b[off + 2] | b[off + 3] << 8);
        c->entry[i] = CDATEntry{b + off, len};
        off += len;
    }
    c->entry_len = n + 1;
    uint8_t sum = 0;
    for (gsize k = 0; k < size; k++) sum = (uint8_t)(sum + b[k]);
    // A wrong checksum is just logged, and the table is still used.
    if (sum) {
        yavo_log_mask(LOG_GUEST_ERROR, "CDAT: Found checksum mismatch in %s\n", c->filename);
    }
    c->buf = (uint8_t *)buf;
    return true;
}

bool cxl_doe_cdat_init(CXLComponentState *cxl, Error **errp)
{
    CDATObject *c = &cxl->cdat;
    return c->filename ? cdat_load_file(c, errp) : ct3_build_cdat(c, errp);
}

void cxl_doe_cdat_update(CXLComponentState *cxl, Error **errp)
{
    if (cxl->cdat.to_update) {
        ct3_build_cdat(&cxl->cdat, errp);
    }
}

// The entries go first because they point into the built structures or the file buffer. Clearing
// the fields leaves an empty table, for which requests are refused.
void cxl_doe_cdat_release(CXLComponentState *cxl)
{
    CDATObject *c = &cxl->cdat;
    g_free(c->entry);
    c->entry = nullptr;
    c->entry_len = 0;
    if (c->built && c->free) {
        c->free(c->built, c->built_len, c->built_num, c->priv);
    }
    c->built = nullptr;
    c->built_len = nullptr;
    c->built_num = 0;
    g_free(c->buf);
    c->buf = nullptr;
}

// Answers one request for a table entry. It returns false, with no response set, for a short
// request, an empty table or a handle past the end.
bool cxl_doe_cdat_respond(CXLComponentState *cxl, PCIEDOECapability *doe)
{
    CDATObject *c = &cxl->cdat;
    const uint32_t *req = pcie_doe_get_write_mbox_ptr(doe);
    uint32_t req_len = pcie_doe_get_obj_len(req);
    if (req_len < 3 || doe->write_mbox_len < 3 || !c->entry_len) {
        return false;
    }
    uint16_t handle = (uint16_t)(req[2] >> 16);
    if (handle >= c->entry_len) {
        return false;
    }
    const CDATEntry *e = &c->entry[handle];
    // Three header dwords plus the entry rounded up to whole dwords: 20 bytes give (20 + 15) / 4 =
    // 8. The buffer is zeroed, so any padding reads as zero.
    uint32_t dw = (e->length + 15) / 4;
    uint32_t *rsp = g_new0(uint32_t, dw);
    rsp[0] = CXL_VENDOR_ID | (uint32_t)CXL_DOE_TABLE_ACCESS << 16;
    rsp[1] = dw;
    // Tells the reader which handle to ask for next. With three entries, handles 0, 1 and 2 answer
    // 1, 2 and 0xFFFF, the last marking the end.
    uint16_t next = handle + 1 < c->entry_len ? (uint16_t)(handle + 1) : 0xFFFF;
    rsp[2] = (uint32_t)next << 16;  // request code 0, table type 0
    memcpy((uint8_t *)rsp + 12, e->base, e->length);
    bool ok = pcie_doe_set_rsp(doe, rsp);
    g_free(rsp);
    return ok;
}
