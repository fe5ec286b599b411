// The CXL component register block and the DVSECs of configuration space.
#include <assert.h>
#include <string.h>

#include "hw/cxl/cxl.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "util/error.h"
#include "util/log.h"

// Keeps the component registers as an array of 32-bit words beside an equally indexed array of
// write masks, and appends DVSECs to configuration space. The init function fills both arrays for
// one kind of component; after that a guest write is merged through the mask and goes to the
// device's write hook if it has one, otherwise to the decoder store or the plain store. A decoder
// store calls this global hook, so the host side can rework its mappings from the new registers.
// Back-invalidate commits use no timer: the store notes the time and a later status read works out
// the committed bit.
void (*cxl_decoder_commit_hook)(bool commit);

// Tells the write path which offsets need commit handling, by comparing with the control register
// of each decoder in turn.
static bool cxl_is_decoder_ctrl(uint32_t offset)
{
    for (int n = 0; n < CXL_HDM_DECODER_COUNT; n++) {
        if (offset == cxl_hdm_decoder_reg(n, CXL_HDM_CTRL)) {
            return true;
        }
    }
    return false;
}

static void cxl_bi_refresh(CXLComponentState *cxl, uint32_t status_reg, int64_t commit_ms)
{
    // A time of 0 means no commit was started, so the status keeps its stored value with bit 0
    // clear.
    if (!commit_ms) {
        return;
    }
    uint32_t *reg = &cxl->cache_mem_registers[status_reg / 4];
    // A commit stored at 250 ms reads as not committed up to 349 ms and as committed from 350 ms
    // on.
    bool committed = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) >= commit_ms + 100;
    *reg = (*reg & ~1u) | (committed ? 1u : 0u);
}

static uint64_t cxl_cache_mem_read_reg(void *opaque, hwaddr offset, unsigned size)
{
    CXLComponentState *cxl = (CXLComponentState *)opaque;
    // The region accepts 8-byte accesses, so they arrive here whole; they are logged and read as
    // 0.
    if (size == 8) {
        yavo_log_mask(LOG_UNIMP, "CXL 8 byte cache mem registers not implemented\n");
        return 0;
    }
    // The bound protects the array index. A misaligned offset would otherwise alias the word below
    // it, since offset / 4 drops the low two bits.
    if (offset >= CXL2_COMPONENT_CM_REGION_SIZE || (offset & 3)) {
        return 0;
    }
    // The two status registers are brought up to date just before they are read, because nothing
    // changes them when the 100 ms run out.
    if (offset == CXL_BI_RT_STATUS) {
        cxl_bi_refresh(cxl, CXL_BI_RT_STATUS, cxl->bi_rt_commit_ms);
    } else if (offset == CXL_BI_DECODER_STATUS) {
        cxl_bi_refresh(cxl, CXL_BI_DECODER_STATUS, cxl->bi_decoder_commit_ms);
    }
    return cxl->cache_mem_registers[offset / 4];
}

// Stores a decoder control value: committing sets committed and clears the
// error bit, anything else clears both; then the windows hear of it.
void cxl_hdm_decoder_ctrl_store(uint32_t *reg, uint32_t value)
{
    bool commit = value & CXL_HDM_CTRL_COMMIT;
    if (commit) {
        value = (value | CXL_HDM_CTRL_COMMITTED) & ~CXL_HDM_CTRL_ERR_NOT_COMMITTED;
    } else {
        value &= ~(CXL_HDM_CTRL_COMMITTED | CXL_HDM_CTRL_ERR_NOT_COMMITTED);
    }
    *reg = value;
    // Runs after the store, because the hook reads the registers again. It is null until the host
    // side registers itself, and it is told of releases as well as commits.
    if (cxl_decoder_commit_hook) {
        cxl_decoder_commit_hook(commit);
    }
}

// Stores a register value after the write mask, starting the commit of a
// back-invalidate route table or decoder: its committed bit reads 0 until
// 100 ms of virtual time have passed.
void cxl_cache_mem_store(CXLComponentState *cxl, uint32_t offset, uint32_t v)
{
    // Bit 0 starts a route table commit and bit 2 a decoder commit; other values written to these
    // registers are just stored. The offset is not checked here, so callers must pass an aligned
    // one inside the region.
    if ((offset == CXL_BI_RT_CTRL && (v & 1)) || (offset == CXL_BI_DECODER_CTRL && (v & 4))) {
        bool rt = offset == CXL_BI_RT_CTRL;
        uint32_t status = rt ? CXL_BI_RT_STATUS : CXL_BI_DECODER_STATUS;
        cxl->cache_mem_registers[status / 4] &= ~1u;
        int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
        // 0 means never committed: a commit at time 0 still counts.
        (rt ? cxl->bi_rt_commit_ms : cxl->bi_decoder_commit_ms) = now ? now : 1;
    }
    cxl->cache_mem_registers[offset / 4] = v;
}

static void cxl_cache_mem_write_reg(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    CXLComponentState *cxl = (CXLComponentState *)opaque;
    if (size == 8) {
        yavo_log_mask(LOG_UNIMP, "CXL 8 byte cache mem registers not implemented\n");
        return;
    }
    if (offset >= CXL2_COMPONENT_CM_REGION_SIZE || (offset & 3)) {
        return;
    }
    uint32_t idx = (uint32_t)offset / 4;
    uint32_t mask = cxl->cache_mem_regs_write_mask[idx];
    // Bits outside the mask keep their old value: with mask 0x3, old value 0x10 and written value
    // 0xFF the result is 0x13.
    uint32_t v = ((uint32_t)value & mask) | (cxl->cache_mem_registers[idx] & ~mask);
    // The hook takes over the whole store. It gets the merged value, and nothing is written on
    // this path unless the hook does it, including the commit handling below.
    if (cxl->write_hook) {
        cxl->write_hook(cxl, (uint32_t)offset, v);
        return;
    }
    if (cxl_is_decoder_ctrl((uint32_t)offset)) {
        cxl_hdm_decoder_ctrl_store(&cxl->cache_mem_registers[idx], v);
        return;
    }
    cxl_cache_mem_store(cxl, (uint32_t)offset, v);
}

// The sizes under .impl match those under .valid, so an 8-byte access reaches the handlers
// undivided and hits their size check.
static const MemoryRegionAccessOps cache_mem_ops = {
    .read = cxl_cache_mem_read_reg,
    .write = cxl_cache_mem_write_reg,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 4, .max_size = 8, .unaligned = false},
    .impl = {.min_size = 4, .max_size = 8, .unaligned = false},
};

void cxl_component_register_block_init(Object *obj, CXLComponentState *cxl, const char *type)
{
    memory_region_init(&cxl->component_registers, obj, type, CXL2_COMPONENT_BLOCK_SIZE);
    // No .io registers: accesses there go to an unbacked region.
    memory_region_init(&cxl->io, obj, ".io", CXL2_COMPONENT_IO_REGION_SIZE);
    // The handlers get cxl back as their opaque pointer, so it must live as long as the region.
    // The region sits directly behind the .io part.
    memory_region_init_io(&cxl->cache_mem, obj, &cache_mem_ops, cxl, ".cache_mem",
                          CXL2_COMPONENT_CM_REGION_SIZE);
    memory_region_add_subregion(&cxl->component_registers, 0, &cxl->io);
    memory_region_add_subregion(&cxl->component_registers, CXL2_COMPONENT_IO_REGION_SIZE,
                                &cxl->cache_mem);
}

// Takes a byte offset, while both arrays are indexed by word. A mask of 0 makes the register
// read-only for the guest.
static void set(uint32_t *regs, uint32_t *msk, uint32_t off, uint32_t val, uint32_t mask)
{
    regs[off / 4] = val;
    msk[off / 4] = mask;
}

void cxl_component_register_init_common(uint32_t *reg_state, uint32_t *write_msk,
                                        CXLComponentKind kind, bool bi)
{
    // The range comparisons below depend on the order of the enumerators, with the downstream port
    // as the last valid kind. Adding or moving a kind means checking each of them.
    assert(kind <= CXL2_DOWNSTREAM_PORT);
    // Whatever is not set below stays zero and read-only. Both arrays must span the full region
    // size in bytes.
    memset(reg_state, 0, CXL2_COMPONENT_CM_REGION_SIZE);
    memset(write_msk, 0, CXL2_COMPONENT_CM_REGION_SIZE);

    bool ras = kind != CXL2_RC;
    bool hdm = kind >= CXL2_TYPE3_DEVICE && kind <= CXL2_UPSTREAM_PORT;
    bool sec = kind == CXL2_ROOT_PORT || kind == CXL2_RC;
    bool bi_rt = kind == CXL2_UPSTREAM_PORT && bi;
    bool bi_dec = bi && (kind == CXL2_TYPE3_DEVICE || kind == CXL2_ROOT_PORT ||
                         kind == CXL2_DOWNSTREAM_PORT);
    // The highest slot in use, so the later tests override the earlier ones. A type-3 device with
    // bi goes from 3 to 7, which makes word 0 0x07110001; slots 4 to 6 then stay zero.
    int slots = 2;
    if (hdm) slots = 3;
    if (sec) slots = 5;
    if (bi_rt) slots = 6;
    if (bi_dec) slots = 7;
    reg_state[0] = 0x00110001u | ((uint32_t)slots << 24);
    if (ras) {
        reg_state[1] = 0x08020002;
        set(reg_state, write_msk, CXL_RAS_UNC_ERR_STATUS, 0, 0x1CFFF);
        set(reg_state, write_msk, CXL_RAS_UNC_ERR_MASK, 0x1CFFF, 0x1CFFF);
        set(reg_state, write_msk, CXL_RAS_UNC_ERR_SEVERITY, 0x1CFFF, 0x1CFFF);
        set(reg_state, write_msk, CXL_RAS_COR_ERR_STATUS, 0, 0x7F);
        set(reg_state, write_msk, CXL_RAS_COR_ERR_MASK, 0x7F, 0x7F);
        set(reg_state, write_msk, CXL_RAS_ERR_CAP_CTRL, 0x200, 0);
    }
    reg_state[2] = 0x0D820004;
    if (hdm) {
        reg_state[3] = 0x12810005;
        // The low four bits are 2 in both capability values, which decoder_counts turns into 4
        // decoders. Routing reads the count from here, so it has to agree with the registers set
        // up below.
        uint32_t cap = 0x312;
        if (kind == CXL2_TYPE3_DEVICE) {
            cap = 0x1B12 | (bi ? 3u << 21 : 0);
        }
        set(reg_state, write_msk, CXL_HDM_DECODER_CAPABILITY, cap, 0);
        set(reg_state, write_msk, CXL_HDM_DECODER_GLOBAL_CONTROL, 0, 0x3);
        // On devices this register pair holds the skip before the decoder's range, in 256 MiB
        // units, so the low 28 bits stay fixed. On ports it holds 8-bit port numbers and needs all
        // its bits.
        uint32_t tgt_lo = kind <= CXL2_LOGICAL_DEVICE ? 0xF0000000u : 0xFFFFFFFFu;
        // The low base and size words let the guest change bits 28 to 31 alone, so ranges start
        // and end on multiples of 256 MiB.
        for (int n = 0; n < CXL_HDM_DECODER_COUNT; n++) {
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, 0), 0, 0xF0000000u);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_BASE_HI), 0, 0xFFFFFFFFu);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_SIZE_LO), 0, 0xF0000000u);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_SIZE_HI), 0, 0xFFFFFFFFu);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_CTRL), 0, 0x13FF);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_TARGET_LO), 0, tgt_lo);
            set(reg_state, write_msk, cxl_hdm_decoder_reg(n, CXL_HDM_TARGET_HI), 0,
                0xFFFFFFFFu);
        }
    }
    if (sec) {
        reg_state[4] = 0x27810006;
        reg_state[5] = 0xAA010008;
    }
    // The control mask exposes the bit that cxl_cache_mem_store tests. The status is read-only to
    // the guest; its bit 0 changes through the timed commit.
    if (bi_rt) {
        reg_state[6] = 0xAA81000B;
        set(reg_state, write_msk, CXL_BI_RT_CAP, 0x1, 0);
        set(reg_state, write_msk, CXL_BI_RT_CTRL, 0, 0x1);
        set(reg_state, write_msk, CXL_BI_RT_STATUS, 0x2600, 0);
    }
    if (bi_dec) {
        reg_state[7] = 0xAB41000C;
        set(reg_state, write_msk, CXL_BI_DECODER_CAP, kind == CXL2_DOWNSTREAM_PORT ? 0x2 : 0,
            0);
        set(reg_state, write_msk, CXL_BI_DECODER_CTRL, 0, 0x7);
        set(reg_state, write_msk, CXL_BI_DECODER_STATUS, 0x2600, 0);
    }
}

// Sets the guest-writable bits byte by byte, lowest byte first: 0x4FFD over 2 bytes stores 0xFD,
// then 0x4F. Earlier mask bytes are replaced, not merged.
static void dvsec_mask(PCIDevice *pdev, uint16_t at, uint64_t mask, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        pdev->wmask[at + i] = (uint8_t)(mask >> (8 * i));
    }
}

void cxl_component_create_dvsec(CXLComponentState *cxl, CXLComponentKind kind, uint16_t length,
                                uint16_t type, uint8_t rev, const uint8_t *body)
{
    PCIDevice *pdev = cxl->pdev;
    uint16_t offset = cxl->next_dvsec_offset;
    // A DVSEC must lie in extended configuration space and end before 4096, and the revision must
    // fit its 4 bits. The minimum length keeps length - 10 below from wrapping.
    assert(offset >= 0x100 && (uint32_t)offset + length < 4096 && rev <= 0xF);
    assert(length >= 10 && type < CXL_DVSEC_MAX);

    pcie_add_capability(pdev, PCI_EXT_CAP_ID_DVSEC, 1, offset, length);
    // Revision 1 and length 0x3C give 0x03C10000 combined with the vendor ID.
    pci_set_long(pdev->config + offset + 4,
                 CXL_VENDOR_ID | (uint32_t)rev << 16 | (uint32_t)length << 20);
    pci_set_word(pdev->config + offset + 8, type);
    // The body is laid out like the whole DVSEC, so its first 10 bytes are skipped: the header
    // written above stands in their place.
    memcpy(pdev->config + offset + 10, body + 10, length - 10u);

    // Offsets count from the start of the DVSEC. Types without a case get no writable bytes here.
    switch (type) {
    case CXL_DVSEC_DEVICE:
        dvsec_mask(pdev, offset + 0x0C, 0x4FFD, 2);
        dvsec_mask(pdev, offset + 0x10, 0x0F, 1);
        dvsec_mask(pdev, offset + 0x14, 0x01, 1);
        dvsec_mask(pdev, offset + 0x20, 0xFFFFFFFF, 4);
        dvsec_mask(pdev, offset + 0x24, 0xF0000000, 4);
        dvsec_mask(pdev, offset + 0x30, 0xFFFFFFFF, 4);
        dvsec_mask(pdev, offset + 0x34, 0xF0000000, 4);
        break;
    case CXL_DVSEC_EXT_PORT:
        dvsec_mask(pdev, offset + 0x0C, 0xFFF0FFF0FFFF400Full, 8);
        dvsec_mask(pdev, offset + 0x14, 0xFFFFFFFFFFF0FFF0ull, 8);
        dvsec_mask(pdev, offset + 0x1C, 0xFFFFFFFF, 4);
        break;
    case CXL_DVSEC_GPF_PORT:
        dvsec_mask(pdev, offset + 0x0C, 0x0F0F0F0F, 4);
        break;
    case CXL_DVSEC_GPF_DEVICE:
        dvsec_mask(pdev, offset + 0x0A, 0xFFFF0F0F, 4);
        dvsec_mask(pdev, offset + 0x0E, 0xFFFF, 2);
        break;
    case CXL_DVSEC_FLEXBUS_PORT:
        if (kind == CXL2_ROOT_PORT) {
            dvsec_mask(pdev, offset + 0x0C, 0xBD, 1);
        } else if (kind == CXL2_DOWNSTREAM_PORT) {
            dvsec_mask(pdev, offset + 0x0C, 0xFD, 1);
        }
        break;
    default:
        break;
    }
    // The range is inclusive: offset 0x100 with length 0x3C gives 0x100 to 0x13B, and the next
    // DVSEC starts at 0x13C. Since real offsets begin at 0x100, a lo of 0 can mean absent.
    cxl->dvsecs[type].lo = offset;
    cxl->dvsecs[type].hi = (uint16_t)(offset + length - 1);
    cxl->next_dvsec_offset = (uint16_t)(offset + length);
}

// ---------------------------------------------------------------------------
// Encodings

uint8_t cxl_interleave_ways_enc(int iw, Error **errp)
{
    // Powers of two take codes 0 to 4 and the multiples of three take 8 to 10, so the code can't
    // be computed by one shift.
    switch (iw) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 3: return 8;
    case 6: return 9;
    case 12: return 10;
    default:
        error_setg(errp, "Interleave ways: %d not supported", iw);
        // 0 is also the code for one way, so a caller has to look at errp to notice the failure.
        return 0;
    }
}

// Returns 0 for an unknown code. No real way count is 0, so routing can pass a null errp and test
// the result.
int cxl_interleave_ways_dec(uint8_t iw_enc, Error **errp)
{
    switch (iw_enc) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    case 4: return 16;
    case 8: return 3;
    case 9: return 6;
    case 10: return 12;
    default:
        error_setg(errp, "Encoded interleave ways: %d not supported", iw_enc);
        return 0;
    }
}

uint8_t cxl_interleave_granularity_enc(uint64_t gran, Error **errp)
{
    // Tries the codes that routing accepts, where code c shifts the address by c + 8 bits. On
    // failure the 0 returned is a valid code too, so errp decides.
    for (uint8_t c = 0; c <= 6; c++) {
        if (gran == cxl_decode_ig(c)) {
            return c;
        }
    }
    error_setg(errp, "Interleave granularity: %llu invalid", (unsigned long long)gran);
    return 0;
}

// The index is the encoded value, so the order of the entries matters.
static const int decoder_counts[] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32};

uint8_t cxl_decoder_count_enc(int count)
{
    for (uint8_t c = 0; c < sizeof(decoder_counts) / sizeof(decoder_counts[0]); c++) {
        if (decoder_counts[c] == count) {
            return c;
        }
    }
    // A count that is not in the table, such as 3, encodes like a count of 1.
    return 0;
}

int cxl_decoder_count_dec(int enc_cnt)
{
    if (enc_cnt < 0 || enc_cnt > 12) {
        return 0;
    }
    return decoder_counts[enc_cnt];
}

// Looks at the control word after it has been written to configuration space and logs the bits
// that have no effect here. It acts just on writes that start exactly at that word.
void cxl_port_control_check(CXLComponentState *cxl, PCIDevice *d, uint32_t addr)
{
    uint16_t at = cxl->dvsecs[CXL_DVSEC_EXT_PORT].lo;
    if (!at || addr != at + 0x0CU) {
        return;
    }
    uint16_t ctrl = pci_get_word(d->config + addr);
    if (ctrl & 1) {
        yavo_log_mask(LOG_UNIMP, "SBR mask control is not supported\n");
    }
    if (ctrl & 4) {
        yavo_log_mask(LOG_UNIMP, "Alt Memory & ID space is not supported\n");
    }
}
