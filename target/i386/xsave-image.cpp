// The vCPU's extended state as an XSAVE image.
#include "target/i386/xsave-image.h"

#include <cpuid.h>
#include <glib.h>
#include <string.h>

#include "target/i386/cpu-features.h"
#include "util/error.h"

namespace {

enum {
    XS_AVX = 2,
    XS_BNDREGS = 3,
    XS_BNDCSR = 4,
    XS_OPMASK = 5,
    XS_ZMM_HI256 = 6,
    XS_HI16_ZMM = 7,
    XS_PKRU = 9,
    XS_XTILECFG = 17,
    XS_XTILEDATA = 18,
    XS_APX = 19,
};

// Components whose XSTATE_BV bit is clear are in their initial state:
// zero in the record, absent from the image. Leaving them out also keeps
// components that share a place (the MPX registers and APX's R16-R31)
// apart.
const uint8_t kInitState[8192] = {};

// The copy between record fields and image bytes, in either direction.
struct Mover {
    bool to_image;
    uint8_t *img;
    size_t len;
    uint64_t xstate_bv;

    // Where component `i` lies in the image, or null when the table does
    // not place it, it does not fit or it is in its initial state (read
    // as zeros).
    uint8_t *at(int i) const
    {
        const XsaveComponent &c = x86_ext_save_areas[i];
        if (!c.size || !c.offset || (size_t)c.offset + c.size > len) {
            return nullptr;
        }
        if (!((xstate_bv >> i) & 1)) {
            return to_image ? nullptr : const_cast<uint8_t *>(kInitState);
        }
        return img + c.offset;
    }
    // Both members of a group, or neither: a table that places only one
    // of them is a fault.
    bool group(int first, int last) const
    {
        const XsaveComponent &a = x86_ext_save_areas[first];
        if (!a.size || !a.offset) {
            return false;
        }
        for (int i = first + 1; i <= last; i++) {
            g_assert(x86_ext_save_areas[i].size && x86_ext_save_areas[i].offset);
        }
        for (int i = first; i <= last; i++) {
            if (!at(i)) return false;
        }
        return true;
    }
    void operator()(void *field, uint8_t *p, size_t n) const
    {
        if (to_image) memcpy(p, field, n);
        else memcpy(field, p, n);
    }
};

// Everything past the legacy area and header, in the direction of `mv`.
void move_components(X86CpuArchState *env, const Mover &mv)
{
    if (uint8_t *p = mv.at(XS_AVX)) {
        for (int i = 0; i < 16; i++) mv(&env->xmm_regs[i].q[2], p + 16 * i, 16);
    }
    if (mv.group(XS_BNDREGS, XS_BNDCSR)) {
        uint8_t *p = mv.at(XS_BNDREGS);
        for (int i = 0; i < 4; i++) {
            mv(&env->bnd_regs[i].lb, p + 16 * i, 8);
            mv(&env->bnd_regs[i].ub, p + 16 * i + 8, 8);
        }
        uint8_t *q = mv.at(XS_BNDCSR);
        mv(&env->bndcs_regs.cfgu, q, 8);
        mv(&env->bndcs_regs.sts, q + 8, 8);
    }
    if (mv.group(XS_OPMASK, XS_HI16_ZMM)) {
        mv(env->opmask_regs, mv.at(XS_OPMASK), 64);
        uint8_t *p = mv.at(XS_ZMM_HI256);
        for (int i = 0; i < 16; i++) mv(&env->xmm_regs[i].q[4], p + 32 * i, 32);
        uint8_t *q = mv.at(XS_HI16_ZMM);
        for (int i = 0; i < 16; i++) mv(env->xmm_regs[16 + i].b, q + 64 * i, 64);
    }
    if (uint8_t *p = mv.at(XS_PKRU)) mv(&env->pkru, p, 4);
    if (uint8_t *p = mv.at(XS_XTILECFG)) mv(env->xtilecfg, p, 64);
    if (uint8_t *p = mv.at(XS_XTILEDATA)) mv(env->xtiledata, p, 8192);
    if (uint8_t *p = mv.at(XS_APX)) mv(&env->regs[16], p, 128);
}

uint64_t get64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

}  // namespace

void x86_cpu_xsave_all_areas(const X86CpuArchState *env, void *buf, size_t len)
{
    g_assert(len >= XSAVE_LEGACY_HEADER_SIZE);
    uint8_t *img = (uint8_t *)buf;
    memset(img, 0, len);
    const uint16_t fsw = (uint16_t)((env->fpus & ~0x3800) | (env->fp_top & 7) << 11);
    uint8_t ftw = 0;
    for (int i = 0; i < 8; i++) {
        if (!env->fptags[i]) ftw |= (uint8_t)(1 << i);
    }
    memcpy(img, &env->fpuc, 2);
    memcpy(img + 2, &fsw, 2);
    img[4] = ftw;
    memcpy(img + 6, &env->fpop, 2);
    put64(img + 8, env->fpip);
    put64(img + 16, env->fpdp);
    memcpy(img + 24, &env->mxcsr, 4);
    // The register slots hold the stack, ST(0) first, as the processor's
    // own XSAVE writes them; the record keeps physical registers.
    for (int i = 0; i < 8; i++) {
        const X87Register &r = env->fpregs[(env->fp_top + i) & 7];
        put64(img + 32 + 16 * i, r.low);
        memcpy(img + 40 + 16 * i, &r.high, 2);
    }
    for (int i = 0; i < 16; i++) memcpy(img + 160 + 16 * i, env->xmm_regs[i].b, 16);
    put64(img + XSAVE_XSTATE_BV, env->xstate_bv);
    move_components(const_cast<X86CpuArchState *>(env), Mover{true, img, len, env->xstate_bv});
}

void x86_cpu_xrstor_all_areas(X86CpuArchState *env, const void *buf, size_t len)
{
    g_assert(len >= XSAVE_LEGACY_HEADER_SIZE);
    uint8_t *img = (uint8_t *)const_cast<void *>(buf);
    uint16_t fsw;
    memcpy(&env->fpuc, img, 2);
    memcpy(&fsw, img + 2, 2);
    env->fp_top = (fsw >> 11) & 7;
    env->fpus = fsw & ~0x3800;
    for (int i = 0; i < 8; i++) env->fptags[i] = !((img[4] >> i) & 1);
    memcpy(&env->fpop, img + 6, 2);
    env->fpip = get64(img + 8);
    env->fpdp = get64(img + 16);
    memcpy(&env->mxcsr, img + 24, 4);
    for (int i = 0; i < 8; i++) {
        X87Register &r = env->fpregs[(env->fp_top + i) & 7];
        r.low = get64(img + 32 + 16 * i);
        memcpy(&r.high, img + 40 + 16 * i, 2);
    }
    for (int i = 0; i < 16; i++) memcpy(env->xmm_regs[i].b, img + 160 + 16 * i, 16);
    env->xstate_bv = get64(img + XSAVE_XSTATE_BV);
    move_components(env, Mover{false, img, len, env->xstate_bv});
}

int decompact_xsave_area(const void *src, size_t srclen, uint64_t xcr0_capable,
                         const XsaveLeaf *guest, const XsaveLeaf *host, void *dst, size_t dstlen)
{
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    if (srclen < XSAVE_LEGACY_HEADER_SIZE || dstlen < XSAVE_LEGACY_HEADER_SIZE) {
        error_report("xsave area of %zu bytes is shorter than its header", srclen);
        return -7;
    }
    const uint64_t xcomp_bv = get64(s + XSAVE_XCOMP_BV);
    if (!(xcomp_bv & XSAVE_XCOMP_COMPACTED)) {
        error_report("xsave area is not in the compacted format: xcomp_bv=0x%llx",
                     (unsigned long long)xcomp_bv);
        return -22;
    }
    const uint64_t xstate_bv = get64(s + XSAVE_XSTATE_BV);
    memset(d, 0, dstlen);
    memcpy(d, s, XSAVE_LEGACY_HEADER_SIZE);
    put64(d + XSAVE_XSTATE_BV, xstate_bv & xcr0_capable);
    put64(d + XSAVE_XCOMP_BV, 0);
    size_t offset = XSAVE_LEGACY_HEADER_SIZE;
    for (size_t i = 2; i < 63; i++) {
        if (!((xcomp_bv >> i) & 1)) continue;
        uint32_t g[4] = {}, h[4] = {};
        guest->fn(guest->opaque, (uint32_t)i, g);
        host->fn(host->opaque, (uint32_t)i, h);
        const uint32_t size = g[0] ? g[0] : h[0];
        if (!size) {
            error_report("xsave component %zu: size unknown to both guest and host CPUID", i);
            return -22;
        }
        // The processor that wrote the image placed its components.
        if (h[2] & 2) offset = (offset + 63) & ~(size_t)63;
        if (offset + size > srclen) {
            error_report("xsave component %zu overruns source buffer: offset=%zu size=%u buflen=%zu",
                         i, offset, size, srclen);
            return -7;
        }
        if (g[0]) {
            const uint32_t std_offset = g[1];
            if ((size_t)std_offset + size > dstlen) {
                error_report("xsave component %zu overruns destination buffer: offset=%u size=%u "
                             "buflen=%zu",
                             i, std_offset, size, dstlen);
                return -7;
            }
            if ((xstate_bv >> i) & 1) memcpy(d + std_offset, s + offset, size);
        }
        offset += size;
    }
    return 0;
}

long compact_xsave_area(const void *std, size_t stdlen, uint64_t xcr0_capable, uint64_t xcr0,
                        const XsaveLeaf *host, void *dst, size_t dstlen)
{
    const uint8_t *s = (const uint8_t *)std;
    uint8_t *d = (uint8_t *)dst;
    if (stdlen < XSAVE_LEGACY_HEADER_SIZE || dstlen < XSAVE_LEGACY_HEADER_SIZE) return -7;
    memset(d, 0, dstlen);
    memcpy(d, s, XSAVE_LEGACY_HEADER_SIZE);
    uint32_t h0[4] = {};
    host->fn(host->opaque, 0, h0);
    const uint64_t mask = (((uint64_t)h0[3] << 32) | h0[0]) & xcr0_capable;
    put64(d + XSAVE_XCOMP_BV, mask | XSAVE_XCOMP_COMPACTED);
    size_t offset = XSAVE_LEGACY_HEADER_SIZE;
    for (size_t i = 2; i < 63; i++) {
        if (!((mask >> i) & 1)) continue;
        uint32_t h[4] = {};
        host->fn(host->opaque, (uint32_t)i, h);
        const uint32_t size = h[0];
        if (!size) continue;
        if (h[2] & 2) offset = (offset + 63) & ~(size_t)63;
        if (offset + size > dstlen) {
            error_report("xsave component %zu overruns destination buffer: offset=%zu size=%u "
                         "buflen=%zu",
                         i, offset, size, dstlen);
            return -7;
        }
        if ((xcr0 >> i) & 1) {
            if ((size_t)h[1] + size > stdlen) {
                error_report("xsave component %zu overruns source buffer: offset=%u size=%u "
                             "buflen=%zu",
                             i, h[1], size, stdlen);
                return -7;
            }
            memcpy(d + offset, s + h[1], size);
        }
        offset += size;
    }
    return (long)offset;
}

void host_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
}

static void host_leaf_d(void *, uint32_t sub, uint32_t out[4])
{
    host_cpuid(0xD, sub, out);
}

const XsaveLeaf xsave_host_leaf = {host_leaf_d, nullptr};

uint32_t host_cpu_phys_bits_of(HostCpuidFn cpuid)
{
    uint32_t r[4];
    cpuid(0x80000000, 0, r);
    if (r[0] < 0x80000008) {
        return 36;
    }
    cpuid(0x80000008, 0, r);
    return r[0] & 0xff;
}

uint32_t host_cpu_phys_bits(void)
{
    return host_cpu_phys_bits_of(host_cpuid);
}

void host_cpu_vendor_fms_of(HostCpuidFn cpuid, char vendor[13], int *family, int *model,
                            int *stepping)
{
    uint32_t r[4];
    cpuid(0, 0, r);
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = 0;
    cpuid(1, 0, r);
    const uint32_t eax = r[0];
    const int fam = (eax >> 8) & 0xf;
    if (family) *family = fam == 0xf ? fam + (int)((eax >> 20) & 0xff) : fam;
    if (model) *model = (int)((eax >> 4) & 0xf) | (fam > 5 ? (int)((eax >> 16) & 0xf) << 4 : 0);
    if (stepping) *stepping = (int)(eax & 0xf);
}

void host_cpu_vendor_fms(char vendor[13], int *family, int *model, int *stepping)
{
    host_cpu_vendor_fms_of(host_cpuid, vendor, family, model, stepping);
}
