// The EDID generator: an EDID 1.4 base block describing the virtual
// monitor, with a CTA-861 extension for the video codes and the
// descriptors that do not fit, and a DisplayID extension for a preferred
// mode too large for a detailed timing descriptor.
#include "hw/display/edid.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

namespace {

// Builds the blob in one pass of yavo_edid_generate over a buffer the caller has zeroed. Missing
// inputs get defaults, compute_timings decides whether the preferred mode fits a detailed timing
// descriptor, and the mode walk then spreads the table over the base block and the CTA codes. The
// walk has to precede slot allocation, because the number of codes fixes where the CTA descriptors
// begin. Checksums come last, since they cover everything written before. The remaining functions
// size a finished blob, convert pixels to millimetres and expose the blob as a memory region.
struct EdidMode {
    uint32_t xres, yres;
    uint32_t byte;  // established-timing byte of the base block
    uint32_t xtra3; // byte inside the established timings III descriptor
    uint32_t bit;
    uint32_t vic;   // CTA-861 video identification code
};

// Order is priority: the first eight modes std_timing accepts take the standard slots, and only
// later ones reach the established timings III bits. 3840x2160 appears twice because an entry
// holds one video code.
const EdidMode modes[] = {
    {5120, 2160, 0, 0, 0, 125}, {4096, 2160, 0, 0, 0, 101}, {3840, 2160, 0, 0, 0, 96},
    {2560, 1080, 0, 0, 0, 89},  {2048, 1152, 0, 0, 0, 0},   {1920, 1080, 0, 0, 0, 31},
    {3840, 2160, 0, 0, 0, 97},  {1920, 1200, 0, 10, 0, 0},  {1600, 1200, 0, 9, 2, 0},
    {1680, 1050, 0, 9, 5, 0},   {1440, 900, 0, 8, 5, 0},    {1280, 1024, 0, 7, 1, 0},
    {1280, 960, 0, 7, 3, 0},    {1280, 768, 0, 7, 6, 0},    {1920, 1440, 0, 11, 5, 0},
    {1856, 1392, 0, 10, 3, 0},  {1792, 1344, 0, 10, 5, 0},  {1440, 1050, 0, 8, 1, 0},
    {1360, 768, 0, 8, 7, 0},    {1024, 768, 36, 0, 3, 0},   {800, 600, 35, 0, 0, 0},
    {640, 480, 35, 0, 5, 0},
};

constexpr size_t kDescSize = 18;
constexpr int kStdSlots = 8;

struct Timings {
    uint32_t clock;  // 10 kHz units (the DisplayID field keeps 24 bits)
    uint32_t hblank, hfront, hsync;
    uint32_t vblank, vfront, vsync;
    bool large;
};

// refresh_rate is in millihertz, so dividing by 10^7 gives 10 kHz units. For 1280x800 at 75000:
// 75000 * (1280+448) * (800+28) / 10^7 = 10730, or 107.30 MHz.
Timings compute_timings(const EdidInfo *info)
{
    Timings t = {};
    uint64_t x = info->prefx, y = info->prefy;
    t.hblank = (uint32_t)(x * 35 / 100);
    t.hfront = (uint32_t)(x * 25 / 100);
    t.hsync = (uint32_t)(x * 3 / 100);
    t.vblank = (uint32_t)(y * 35 / 1000);
    t.vfront = t.vsync = (uint32_t)(y * 5 / 1000);
    // Any pair of 32-bit sizes and rate fits in 128 bits.
    unsigned __int128 product = (unsigned __int128)info->refresh_rate * (x + t.hblank) * (y + t.vblank);
    unsigned __int128 clock = product / 10000000;
    t.clock = clock > 0xffffff ? 0xffffff : (uint32_t)clock;
    // Large means a size over 12 bits or a clock over 16 bits, the widths desc_dtd can store.
    // 3840x2160 at 75 Hz has fitting sizes but a clock of 86896, so it is large. At 4095 pixels
    // the front porch is 1023, which just fits its 10 bits.
    t.large = info->prefx > 4095 || info->prefy > 4095 || product > (unsigned __int128)655359999999ull;
    return t;
}

// The descriptor slots: the base block's four, then the CTA block's
// detailed-timing area.
struct Slots {
    uint8_t *edid;
    // Offsets from the start of edid. At most ten are used: four in the base block and six in the
    // CTA block.
    size_t next[16];
    int count, used;
};

// Hands out slots in order and returns null once they run out, so the order of calls decides which
// descriptors are dropped.
uint8_t *next_desc(Slots *s)
{
    return s->used < s->count ? s->edid + s->next[s->used++] : nullptr;
}

// Bytes 0 to 2 and 4 must already be zero: a zero clock in the first two bytes is what tells a
// descriptor from a detailed timing.
void desc_header(uint8_t *d, uint8_t tag)
{
    d[3] = tag;
}

void desc_text(uint8_t *d, uint8_t tag, const char *text)
{
    desc_header(d, tag);
    size_t len = strlen(text);
    // Thirteen bytes are left for text; stopping at 12 keeps room for the closing newline.
    if (len > 12) {
        len = 12;
    }
    memcpy(d + 5, text, len);
    d[5 + len] = 0x0a;
    for (size_t i = 5 + len + 1; i < kDescSize; i++) {
        d[i] = ' ';
    }
}

// Low bytes are stored first and the high bits packed into shared bytes: 1280 (0x500) with
// blanking 448 (0x1c0) gives 0x00, 0xc0, 0x51. Call it only when t->large is false, or the high
// bits are lost.
void desc_dtd(uint8_t *d, const EdidInfo *info, const Timings *t, uint16_t width_mm, uint16_t height_mm)
{
    uint32_t xres = info->prefx, yres = info->prefy;
    d[0] = t->clock & 0xff;
    d[1] = (t->clock >> 8) & 0xff;
    d[2] = xres & 0xff;
    d[3] = t->hblank & 0xff;
    d[4] = ((xres >> 8) & 0x0f) << 4 | ((t->hblank >> 8) & 0x0f);
    d[5] = yres & 0xff;
    d[6] = t->vblank & 0xff;
    d[7] = ((yres >> 8) & 0x0f) << 4 | ((t->vblank >> 8) & 0x0f);
    d[8] = t->hfront & 0xff;
    d[9] = t->hsync & 0xff;
    d[10] = (t->vfront & 0x0f) << 4 | (t->vsync & 0x0f);
    d[11] = ((t->hfront >> 8) & 0x03) << 6 | ((t->hsync >> 8) & 0x03) << 4 | ((t->vfront >> 4) & 0x03) << 2 |
            ((t->vsync >> 4) & 0x03);
    d[12] = width_mm & 0xff;
    d[13] = height_mm & 0xff;
    d[14] = ((width_mm >> 8) & 0x0f) << 4 | ((height_mm >> 8) & 0x0f);
    d[17] = 0x18;
}

void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}

void displayid_timing(uint8_t *did, const EdidInfo *info, const Timings *t)
{
    did[0] = 0x70;
    did[1] = 0x13;
    // Counts the 3-byte block header and the 20 bytes of timing that follow the section header.
    did[2] = 23;
    did[3] = 3;
    did[4] = 0;
    uint8_t *b = did + 5;
    b[0] = 0x03;
    b[1] = 0;
    b[2] = 20;
    b[3] = t->clock & 0xff;
    b[4] = (t->clock >> 8) & 0xff;
    b[5] = (t->clock >> 16) & 0xff;
    b[6] = 0x88;
    const uint32_t values[8] = {info->prefx, t->hblank, t->hfront, t->hsync,
                                info->prefy, t->vblank, t->vfront, t->vsync};
    for (int i = 0; i < 8; i++) {
        // These fields hold the value minus one, so 3840 is stored as 0x0eff.
        put_le16(b + 7 + 2 * i, values[i] - 1);
    }
    uint8_t sum = 0;
    // The section has its own checksum, which leaves out the extension tag in byte 0. It must be
    // in place before checksum() sums the whole block.
    for (int i = 1; i < 28; i++) {
        sum += did[i];
    }
    did[28] = (uint8_t)-sum;
}

void checksum(uint8_t *block)
{
    uint8_t sum = 0;
    for (int i = 0; i < 127; i++) {
        sum += block[i];
    }
    // When the sum is already zero, byte 127 keeps the zero the caller put there.
    if (sum) {
        block[127] = (uint8_t)-sum;
    }
}

// Encodes a mode in two bytes, or returns false and leaves out untouched so the caller can reuse
// the slot. 1920x1080 gives 1920/8 - 31 = 0xd1 and aspect 3 << 6 = 0xc0.
bool std_timing(uint32_t x, uint32_t y, uint8_t out[2])
{
    int aspect;
    if (x * 10 == y * 16) {
        aspect = 0;
    } else if (x * 3 == y * 4) {
        aspect = 1;
    } else if (x * 4 == y * 5) {
        aspect = 2;
    } else if (x * 9 == y * 16) {
        aspect = 3;
    } else {
        return false;
    }
    // One byte covers widths from 248 to 2295, so 3840x2160 is refused despite its 16:9 shape.
    if (x / 8 < 31 || x / 8 - 31 > 255) {
        return false;
    }
    out[0] = (uint8_t)(x / 8 - 31);
    out[1] = (uint8_t)(aspect << 6);
    return true;
}

}  // namespace

void yavo_edid_generate(uint8_t *edid, size_t size, EdidInfo *info)
{
    assert(size >= 128);
    if (!info->refresh_rate) {
        info->refresh_rate = 75000;
    }
    // The id packs exactly three letters at five bits each; "VEZ" becomes 0x58ba, stored high byte
    // first.
    if (!info->vendor || strlen(info->vendor) != 3) {
        info->vendor = "VEZ";
    }
    if (!info->name) {
        info->name = "YAVO Monitor";
    }
    if (!info->prefx) {
        info->prefx = 1280;
    }
    if (!info->prefy) {
        info->prefy = 800;
    }
    uint16_t width_mm = info->width_mm, height_mm = info->height_mm;
    // One missing dimension replaces both, at 100 dots per inch: 1280 * 254 / 1000 = 325 mm. The
    // results stay local and are not written back to info.
    if (!width_mm || !height_mm) {
        width_mm = (uint16_t)((uint64_t)info->prefx * 254 / 1000);
        height_mm = (uint16_t)((uint64_t)info->prefy * 254 / 1000);
    }
    Timings t = compute_timings(info);

    uint8_t *cta = nullptr, *did = nullptr;
    if (size >= 256) {
        cta = edid + 128;
        // This extension count also drives the checksum loop below and yavo_edid_size.
        edid[126] = 1;
        if (size >= 384 && t.large) {
            did = edid + 256;
            edid[126] = 2;
        }
    }

    static const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    memcpy(edid, header, sizeof(header));
    const char *v = info->vendor;
    uint16_t id = (uint16_t)((v[0] & 0x1f) << 10 | (v[1] & 0x1f) << 5 | (v[2] & 0x1f));
    edid[8] = id >> 8;
    edid[9] = id & 0xff;
    put_le16(edid + 10, 0x1234);
    uint32_t serial = info->serial ? (uint32_t)g_ascii_strtoll(info->serial, nullptr, 10) : 0;
    for (int i = 0; i < 4; i++) {
        edid[12 + i] = (serial >> (8 * i)) & 0xff;
    }
    edid[16] = 42;
    edid[17] = 2014 - 1990;
    edid[18] = 1;
    edid[19] = 4;
    edid[20] = 0xa5;
    // Sizes in centimetres; anything beyond a byte is given as the largest.
    edid[21] = width_mm / 10 > 255 ? 255 : width_mm / 10;
    edid[22] = height_mm / 10 > 255 ? 255 : height_mm / 10;
    edid[23] = 0x78;
    edid[24] = 0x06;
    static const uint8_t colours[10] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
    memcpy(edid + 25, colours, sizeof(colours));

    // The mode walk.
    uint8_t et3[kDescSize] = {};
    int std_used = 0, vics = 0;
    for (const EdidMode &m : modes) {
        // A limit of zero means no limit on that axis.
        if ((info->maxx && m.xres > info->maxx) || (info->maxy && m.yres > info->maxy)) {
            continue;
        }
        if (m.byte) {
            edid[m.byte] |= 1 << m.bit;
        } else if (std_used < kStdSlots) {
            if (std_timing(m.xres, m.yres, edid + 38 + 2 * std_used)) {
                std_used++;
            }
        } else if (m.xtra3) {
            et3[m.xtra3] |= 1 << m.bit;
        }
        // The code is listed wherever the mode itself was placed, even if no slot took it.
        if (cta && m.vic) {
            cta[5 + vics++] = (uint8_t)m.vic;
        }
    }
    // The pair 01 01 marks an unused standard timing.
    for (int i = std_used; i < kStdSlots; i++) {
        edid[38 + 2 * i] = 0x01;
        edid[39 + 2 * i] = 0x01;
    }

    Slots slots = {};
    slots.edid = edid;
    for (size_t off = 54; off <= 108; off += kDescSize) {
        slots.next[slots.count++] = off;
    }
    if (cta) {
        cta[0] = 0x02;
        cta[1] = 0x03;
        // Offset of the first descriptor, just past the codes.
        cta[2] = (uint8_t)(5 + vics);
        cta[3] = 0;
        cta[4] = (uint8_t)(0x40 | vics);
        // A descriptor must end by byte 125, clear of the checksum in byte 127. With six codes the
        // offsets run 11, 29, ... 101.
        for (size_t off = 5 + vics; off + kDescSize - 1 <= 125; off += kDescSize) {
            slots.next[slots.count++] = 128 + off;
        }
    }

    uint8_t *d;
    // The preferred timing must take the first slot. A large mode takes none, so the later
    // descriptors each move up by one.
    if (!t.large && (d = next_desc(&slots))) {
        desc_dtd(d, info, &t, width_mm, height_mm);
    }
    if ((d = next_desc(&slots))) {
        memcpy(d, et3, kDescSize);
        desc_header(d, 0xf7);
        d[5] = 0x0a;
    }
    if ((d = next_desc(&slots))) {
        static const uint8_t range[kDescSize] = {0,    0,    0,    0xfd, 0,   0x32, 0x7d, 0x1e, 0xa0,
                                                 0xff, 0x01, 0x0a, ' ',  ' ', ' ',  ' ',  ' ',  ' '};
        memcpy(d, range, kDescSize);
    }
    if ((d = next_desc(&slots))) {
        desc_text(d, 0xfc, info->name);
    }
    // The null test comes first so that a missing serial uses up no slot. In a 128-byte blob with
    // a detailed timing, the four slots are gone by now and the text is dropped.
    if (info->serial && (d = next_desc(&slots))) {
        desc_text(d, 0xff, info->serial);
    }
    while ((d = next_desc(&slots))) {
        desc_header(d, 0x10);
    }

    if (did) {
        displayid_timing(did, info, &t);
    }
    int blocks = 1 + edid[126];
    for (int i = 0; i < blocks; i++) {
        checksum(edid + 128 * i);
    }
}

size_t yavo_edid_size(const uint8_t *edid)
{
    if (edid[0] != 0x00 || edid[1] != 0xff) {
        return 0;
    }
    // The sum is done in int, so a count of 255 gives 32768 rather than wrapping.
    return (edid[126] + 1) * 128;
}

// An inch is 25.4 mm: 1280 pixels at 100 dpi give 325. The 64-bit product cannot overflow, and a
// dpi of zero yields 0.
uint32_t yavo_edid_dpi_to_mm(uint32_t dpi, uint32_t pixels)
{
    return dpi ? (uint32_t)((uint64_t)pixels * 254 / 10 / dpi) : 0;
}

namespace {

// Accesses are aligned and inside the region, whose size is a multiple
// of 4: every byte read lies in the blob.
uint64_t edid_region_read(void *opaque, hwaddr addr, unsigned size)
{
    const uint8_t *blob = static_cast<const uint8_t *>(opaque);
    uint64_t val = 0;
    for (unsigned i = 0; i < size; i++) {
        val |= (uint64_t)blob[addr + i] << (8 * i);
    }
    return val;
}

// Writes are discarded, which is what makes the region read-only.
void edid_region_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps edid_region_ops = {
    .read = edid_region_read,
    .write = edid_region_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

}  // namespace

// Reads go straight to blob, so it must outlive the region.
void yavo_edid_region_io(MemoryRegion *region, Object *owner, uint8_t *blob, size_t size)
{
    assert(size % 4 == 0);
    memory_region_init_io(region, owner, &edid_region_ops, blob, "edid", size);
}
