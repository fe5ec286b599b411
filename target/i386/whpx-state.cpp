// Register state transfer between the vCPU record and the hypervisor.
#include "target/i386/whpx-state.h"

#include "system/runstate.h"

#include "target/i386/x86-cpu.h"

#include <string.h>

#include <vector>

#include "target/i386/cpu-features.h"
#include "target/i386/cpuid.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/xsave-image.h"
#include "util/error.h"

namespace {

// Moves a processor's registers between the record and the hypervisor in both directions, and
// builds the CPUID table the guest sees. Ordinary registers travel as an array of values in the
// order of one fixed name table, the extended state as an XSAVE image, and the x87 and SSE
// registers as a second array. A read stores the control registers before it turns to the extended
// state, because CR4 decides whether an image is fetched at all. A failed host call is reported
// and, except when reading the TSC, ends the transfer with false, leaving in place what was
// already moved.
const WhvRegisterName kMain[] = {
    WhvX64RegisterRax, WhvX64RegisterRcx, WhvX64RegisterRdx, WhvX64RegisterRbx,
    WhvX64RegisterRsp, WhvX64RegisterRbp, WhvX64RegisterRsi, WhvX64RegisterRdi,
    WhvX64RegisterR8, WhvX64RegisterR9, WhvX64RegisterR10, WhvX64RegisterR11,
    WhvX64RegisterR12, WhvX64RegisterR13, WhvX64RegisterR14, WhvX64RegisterR15,
    WhvX64RegisterRip, WhvX64RegisterRflags,
    WhvX64RegisterEs, WhvX64RegisterCs, WhvX64RegisterSs, WhvX64RegisterDs,
    WhvX64RegisterFs, WhvX64RegisterGs, WhvX64RegisterLdtr, WhvX64RegisterTr,
    WhvX64RegisterIdtr, WhvX64RegisterGdtr,
    WhvX64RegisterCr0, WhvX64RegisterCr2, WhvX64RegisterCr3, WhvX64RegisterCr4,
    WhvX64RegisterEfer, WhvX64RegisterKernelGsBase, WhvX64RegisterPat,
    WhvX64RegisterSysenterCs, WhvX64RegisterSysenterEip, WhvX64RegisterSysenterEsp,
    WhvX64RegisterStar, WhvX64RegisterLstar, WhvX64RegisterCstar, WhvX64RegisterSfmask,
};
constexpr int kMainCount = sizeof(kMain) / sizeof(kMain[0]);
// Both directions address the values by literal position: 0-15 general registers, 16-17 RIP and
// RFLAGS, 18-25 segments, 26-27 descriptor tables, 28-31 control registers, 32-41 the fields of
// msr_field. Moving a name breaks that pairing, and this check notices only a changed count.
static_assert(kMainCount == 42);

constexpr int kFpCount = 26;  // XMM0-15, FP/MMX 0-7, the two control/status words

// Relies on the XMM names and the FP/MMX names each being consecutive. The positions must match
// those that whpx_fp_state_to_values and whpx_fp_state_from_values index.
void fp_names(WhvRegisterName names[kFpCount])
{
    for (int i = 0; i < 16; i++) names[i] = (WhvRegisterName)(WhvX64RegisterXmm0 + i);
    for (int i = 0; i < 8; i++) names[16 + i] = (WhvRegisterName)(WhvX64RegisterFpMmx0 + i);
    names[24] = WhvX64RegisterFpControlStatus;
    names[25] = WhvX64RegisterXmmControlStatus;
}

void seg_to(const SegmentCache &s, WhvX64SegmentRegister *v)
{
    v->base = s.base;
    v->limit = s.limit;
    v->selector = (uint16_t)s.selector;
    // The record keeps the attributes from bit 8 up, as in a descriptor's high doubleword, and the
    // hypervisor from bit 0: flags 0x00C09B00 become attributes 0xC09B.
    v->attributes = (uint16_t)(s.flags >> 8);
}

void seg_from(const WhvX64SegmentRegister &v, SegmentCache *s)
{
    s->base = v.base;
    s->limit = v.limit;
    s->selector = v.selector;
    // Only bits 8 to 23 of the flags come back from a transfer; the others are zero afterwards.
    s->flags = (uint32_t)v.attributes << 8;
}

// Maps positions 32 to 41 of kMain to record fields, so that reading and writing share one list.
// SYSENTER_CS goes through a 64-bit variable of the caller, which narrows it to 32 bits on a read.
// An unlisted position falls through to fmask, so callers must stay within the range.
uint64_t *msr_field(X86CpuArchState *env, int i, uint64_t *sysenter_cs)
{
    switch (i) {
    case 32: return &env->efer;
    case 33: return &env->kernelgsbase;
    case 34: return &env->pat;
    case 35: return sysenter_cs;
    case 36: return &env->sysenter_eip;
    case 37: return &env->sysenter_esp;
    case 38: return &env->star;
    case 39: return &env->lstar;
    case 40: return &env->cstar;
    default: return &env->fmask;
    }
}

// The text of a failed host call's status.
const char *status_text(WhvStatus st)
{
    // A status built on WHV_E_ERRNO_BASE carries an errno in its low 16 bits: the base plus 22
    // gives the text of errno 22.
    const uint32_t u = (uint32_t)st;
    return (u & 0xFFFF0000u) == (uint32_t)WHV_E_ERRNO_BASE ? strerror((int)(u & 0xFFFF))
                                                             : "hypervisor failure";
}

// CR4.OSXSAVE, which a guest sets when it enables XSAVE. While it is clear, XCR0 is transferred
// but no image is.
constexpr uint64_t kCr4Osxsave = 1u << 18;

bool has_xsave(const X86CpuArchState *env)
{
    int w;
    uint64_t m;
    // The lookup yields a feature word and a mask within it; a name it does not find counts as no
    // XSAVE.
    return x86_feature_lookup("xsave", &w, &m) && (env->features[w] & m);
}

size_t xsave_image_size(WhvPartition *p)
{
    return whpx_xsave_image_size(whpx_get_supported_cpuid(0xD, 0, R_ECX), whv_xsave_state_size(p));
}

void guest_leaf_d(void *opaque, uint32_t sub, uint32_t out[4])
{
    x86_xsave_leaf((const X86CpuArchState *)opaque, sub, out);
}

// The opaque pointer is ignored because the answer belongs to the hypervisor rather than to one
// vCPU. Component offsets may differ from those of guest_leaf_d, so decompaction is given both.
void hypervisor_leaf_d(void *, uint32_t sub, uint32_t out[4])
{
    out[0] = whpx_get_supported_cpuid(0xD, sub, R_EAX);
    out[1] = whpx_get_supported_cpuid(0xD, sub, R_EBX);
    out[2] = whpx_get_supported_cpuid(0xD, sub, R_ECX);
    out[3] = whpx_get_supported_cpuid(0xD, sub, R_EDX);
}

uint64_t xcr0_capable(const X86CpuArchState *env)
{
    // Joins two feature words into one 64-bit component mask: 0x7 and 0 give 0x7 (x87, SSE, AVX),
    // while a 1 in the second word gives bit 32.
    return (env->features[21] & 0xFFFFFFFFu) | (env->features[22] << 32);
}

// XCR0 and the extended state (AVX and AVX-512 registers beyond XMM0-15,
// protection keys, tiles) from the processor into the record.
bool get_xsave(WhvPartition *p, uint32_t index, X86CpuArchState *env)
{
    if (!has_xsave(env)) {
        return true;
    }
    WhvRegisterName n = WhvX64RegisterXCr0;
    WhvRegisterValue v = {};
    WhvStatus st = whv_get_virtual_processor_registers(p, index, &n, 1, &v);
    if (whv_failed(st)) {
        error_report("KVM: Failed to get register xcr0, hr=%08lx", (unsigned long)(uint32_t)st);
        return false;
    }
    env->xcr0 = v.reg64;
    // CR4 must already be in the record, so whpx_get_registers calls this after storing the
    // control registers. With OSXSAVE clear, the record's other extended fields keep their earlier
    // values.
    if (!(env->cr[4] & kCr4Osxsave)) {
        return true;
    }
    const size_t size = xsave_image_size(p);
    std::vector<uint8_t> buf(size);
    st = whv_get_virtual_processor_xsave_state(p, index, buf.data(), size);
    if (whv_failed(st)) {
        error_report("failed to get xsave state: %s", status_text(st));
        return false;
    }
    // Describes the source layout, which matters only if the image turns out to be compacted.
    const XsaveLeaf hv = {hypervisor_leaf_d, nullptr};
    return whpx_xsave_image_to_record(env, buf.data(), size, &hv);
}

// The reverse: XCR0, then the image in the hypervisor's layout.
bool set_xsave(WhvPartition *p, uint32_t index, const X86CpuArchState *env)
{
    if (!has_xsave(env)) {
        return true;
    }
    WhvRegisterName n = WhvX64RegisterXCr0;
    WhvRegisterValue v = {};
    v.reg64 = env->xcr0;
    WhvStatus st = whv_set_virtual_processor_registers(p, index, &n, 1, &v);
    if (whv_failed(st)) {
        error_report("KVM: Failed to set register xcr0, hr=%08lx", (unsigned long)(uint32_t)st);
        return false;
    }
    if (!(env->cr[4] & kCr4Osxsave)) {
        return true;
    }
    const size_t size = xsave_image_size(p);
    // The vector starts zeroed, so bytes that the save routine does not write reach the hypervisor
    // as zero.
    std::vector<uint8_t> image(size);
    x86_cpu_xsave_all_areas(env, image.data(), size);
    st = whv_set_virtual_processor_xsave_state(p, index, image.data(), size);
    if (whv_failed(st)) {
        error_report("KVM: Failed to set virtual processor context, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return false;
    }
    return true;
}

}  // namespace

size_t whpx_xsave_image_size(uint32_t leaf_size, size_t host_size)
{
    // The minimum is applied first and the host limit last, so the limit wins: a leaf size of 0
    // gives the legacy area and header, and 11008 against a host size of 4096 gives 4096.
    size_t size = leaf_size < XSAVE_LEGACY_HEADER_SIZE ? XSAVE_LEGACY_HEADER_SIZE : leaf_size;
    return size < host_size ? size : host_size;
}

bool whpx_xsave_image_to_record(X86CpuArchState *env, const void *image, size_t size,
                                const XsaveLeaf *hypervisor)
{
    uint64_t xcomp_bv;
    // The image must reach past this header field, since its size is not checked here. Copying the
    // bytes avoids any alignment demand on the buffer.
    memcpy(&xcomp_bv, (const uint8_t *)image + XSAVE_XCOMP_BV, 8);
    if (!(xcomp_bv & XSAVE_XCOMP_COMPACTED)) {
        x86_cpu_xrstor_all_areas(env, image, size);
        return true;
    }
    // The standard form reaches as far as the guest's components do, which
    // may be past the end of the compacted one.
    uint32_t leaf[4];
    guest_leaf_d(env, 0, leaf);
    // ECX of subleaf 0 is the standard-form size: 2696 for the guest with a 1000-byte image needs
    // a 2696-byte buffer.
    const size_t standard_size = leaf[2] > size ? leaf[2] : size;
    std::vector<uint8_t> standard(standard_size);
    const XsaveLeaf guest = {guest_leaf_d, env};
    // Components are located by the hypervisor's layout and placed by the guest's. On failure the
    // restore below is not reached, so this function leaves the extended state as it was.
    if (decompact_xsave_area(image, size, xcr0_capable(env), &guest, hypervisor, standard.data(),
                             standard_size) < 0) {
        error_report("failed to decompact xsave area");
        return false;
    }
    x86_cpu_xrstor_all_areas(env, standard.data(), standard_size);
    return true;
}

bool whpx_set_registers(WhvPartition *p, uint32_t index, const X86CpuArchState *env, int level)
{
    WhvStatus st;
    // Only a reset-level write touches the counter; the lower levels leave the virtual processor's
    // TSC running undisturbed.
    if (level >= WHPX_SET_RESET_STATE) {
        WhvRegisterName n = WhvX64RegisterTsc;
        WhvRegisterValue v = {};
        v.reg64 = env->tsc;
        st = whv_set_virtual_processor_registers(p, index, &n, 1, &v);
        if (whv_failed(st)) {
            error_report("KVM: Failed to set TSC, hr=%08lx", (unsigned long)(uint32_t)st);
            return false;
        }
    }
    WhvRegisterValue vals[kMainCount] = {};
    for (int i = 0; i < 16; i++) vals[i].reg64 = env->regs[i];
    vals[16].reg64 = env->eip;
    vals[17].reg64 = env->eflags;
    // RIP and RFLAGS close the first 18 entries of kMain, so a prefix of the table is enough here.
    // Segments, control registers and floating-point state are not written.
    if (level == WHPX_SET_EXIT_STATE) {
        st = whv_set_virtual_processor_registers(p, index, kMain, 18, vals);
        if (whv_failed(st)) {
            error_report("KVM: Failed to set virtual processor context, hr=%08lx",
                         (unsigned long)(uint32_t)st);
            return false;
        }
        return true;
    }
    bool vm86 = env->eflags & (1u << 17);
    for (int i = 0; i < 6; i++) {
        seg_to(env->segs[i], &vals[18 + i].segment);
        // With RFLAGS.VM set, each of the six segments is given the attributes of a present, ring
        // 3, accessed read/write data segment, 0xF3, whatever the record's flags say.
        if (vm86) vals[18 + i].segment.attributes = 0xF3;
    }
    seg_to(env->ldt, &vals[24].segment);
    seg_to(env->tr, &vals[25].segment);
    vals[26].table.base = env->idt.base;
    vals[26].table.limit = (uint16_t)env->idt.limit;
    vals[27].table.base = env->gdt.base;
    vals[27].table.limit = (uint16_t)env->gdt.limit;
    vals[28].reg64 = env->cr[0];
    vals[29].reg64 = env->cr[2];
    vals[30].reg64 = env->cr[3];
    vals[31].reg64 = env->cr[4];
    uint64_t sysenter_cs = env->sysenter_cs;
    for (int i = 32; i < kMainCount; i++) {
        // The cast only serves the shared msr_field; the field is read, not written.
        vals[i].reg64 = *msr_field(const_cast<X86CpuArchState *>(env), i, &sysenter_cs);
    }

    if (!set_xsave(p, index, env)) {
        return false;
    }
    WhvRegisterName fnames[kFpCount];
    fp_names(fnames);
    WhvRegisterValue fvals[kFpCount];
    whpx_fp_state_to_values(env, fvals);
    st = whv_set_virtual_processor_registers(p, index, fnames, kFpCount, fvals);
    // The main registers are written only if the floating-point ones were accepted, and either
    // failure ends in the one report below.
    if (!whv_failed(st)) st = whv_set_virtual_processor_registers(p, index, kMain, kMainCount, vals);
    if (whv_failed(st)) {
        error_report("KVM: Failed to set virtual processor context, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return false;
    }
    return true;
}

bool whpx_get_registers(WhvPartition *p, uint32_t index, X86CpuArchState *env)
{
    // Once read with the machine stopped, the counter stays as stored until something clears
    // tsc_loaded. A failed read is reported but does not fail the call, and the flag stays false,
    // so the next call tries again.
    if (!env->tsc_loaded) {
        WhvRegisterName n = WhvX64RegisterTsc;
        WhvRegisterValue v = {};
        WhvStatus tst = whv_get_virtual_processor_registers(p, index, &n, 1, &v);
        if (whv_failed(tst)) {
            error_report("KVM: Failed to get TSC, hr=%08lx", (unsigned long)(uint32_t)tst);
        } else {
            env->tsc = v.reg64;
            // While the machine runs the counter moves on: read it again.
            env->tsc_loaded = !runstate_is_running();
        }
    }
    WhvRegisterValue vals[kMainCount];
    WhvStatus st = whv_get_virtual_processor_registers(p, index, kMain, kMainCount, vals);
    if (whv_failed(st)) {
        error_report("KVM: Failed to get virtual processor context, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return false;
    }
    for (int i = 0; i < 16; i++) env->regs[i] = vals[i].reg64;
    env->eip = vals[16].reg64;
    env->eflags = vals[17].reg64;
    for (int i = 0; i < 6; i++) seg_from(vals[18 + i].segment, &env->segs[i]);
    seg_from(vals[24].segment, &env->ldt);
    seg_from(vals[25].segment, &env->tr);
    env->idt.base = vals[26].table.base;
    env->idt.limit = vals[26].table.limit;
    env->gdt.base = vals[27].table.base;
    env->gdt.limit = vals[27].table.limit;
    env->cr[0] = vals[28].reg64;
    env->cr[2] = vals[29].reg64;
    env->cr[3] = vals[30].reg64;
    env->cr[4] = vals[31].reg64;
    uint64_t sysenter_cs = 0;
    for (int i = 32; i < kMainCount; i++) *msr_field(env, i, &sysenter_cs) = vals[i].reg64;
    env->sysenter_cs = (uint32_t)sysenter_cs;
    // Must follow the CR4 store above. The floating-point values are fetched afterwards, so they
    // have the last word on registers that the image covers too.
    if (!get_xsave(p, index, env)) {
        return false;
    }

    WhvRegisterName fnames[kFpCount];
    fp_names(fnames);
    WhvRegisterValue fvals[kFpCount];
    st = whv_get_virtual_processor_registers(p, index, fnames, kFpCount, fvals);
    if (whv_failed(st)) {
        error_report("KVM: Failed to get virtual processor context, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return false;
    }
    whpx_fp_state_from_values(fvals, env);
    return true;
}

void whpx_fp_state_to_values(const X86CpuArchState *env, WhvRegisterValue fvals[26])
{
    // The tag bits below are only ever set with an OR, so they need this zeroed start.
    memset(fvals, 0, 26 * sizeof(WhvRegisterValue));
    for (int i = 0; i < 16; i++) memcpy(&fvals[i], env->xmm_regs[i].b, 16);
    // The full 80 bits of every x87 register travel, not only the MMX
    // view: a guest's extended-precision values must survive a transfer.
    // The hypervisor names them by stack position, the record physically.
    for (int i = 0; i < 8; i++) {
        // With fp_top 6, stack positions 0, 1 and 2 are physical registers 6, 7 and 0.
        const X87Register &r = env->fpregs[(env->fp_top + i) & 7];
        fvals[16 + i].fp.mantissa = r.low;
        fvals[16 + i].fp.exponent_sign = r.high;
    }
    WhvX64FpControlStatus &fcs = fvals[24].fp_control_status;
    fcs.fcw = env->fpuc;
    // The record keeps TOP apart from the status word, whose bits 11-13 hold it: fp_top 6
    // contributes 0x3000.
    fcs.fsw = (uint16_t)((env->fpus & ~0x3800) | (env->fp_top & 7) << 11);
    for (int i = 0; i < 8; i++) {
        // The senses are opposite: a nonzero fptags entry means empty, a set bit means in use.
        // Both go by physical register, so there is no rotation by fp_top.
        if (!env->fptags[i]) fcs.ftw |= 1 << i;
    }
    fcs.last_fp_op = env->fpop;
    fcs.last_fp_rip = env->fpip;
    fvals[25].xmm_control_status.mxcsr = env->mxcsr;
    fvals[25].xmm_control_status.mxcsr_mask = 0xFFFF;
}

void whpx_fp_state_from_values(const WhvRegisterValue fvals[26], X86CpuArchState *env)
{
    for (int i = 0; i < 16; i++) memcpy(env->xmm_regs[i].b, &fvals[i], 16);
    const WhvX64FpControlStatus &fcs = fvals[24].fp_control_status;
    env->fpuc = fcs.fcw;
    // Must be set before the register loop below, which uses it to turn stack positions back into
    // physical ones.
    env->fp_top = (fcs.fsw >> 11) & 7;
    env->fpus = fcs.fsw & ~0x3800;
    for (int i = 0; i < 8; i++) env->fptags[i] = !((fcs.ftw >> i) & 1);
    env->fpop = fcs.last_fp_op;
    env->fpip = fcs.last_fp_rip;
    for (int i = 0; i < 8; i++) {
        X87Register &r = env->fpregs[(env->fp_top + i) & 7];
        r.low = fvals[16 + i].fp.mantissa;
        r.high = fvals[16 + i].fp.exponent_sign;
    }
    env->mxcsr = fvals[25].xmm_control_status.mxcsr;
}


bool whpx_set_cpuid_from_record(WhvPartition *p, uint32_t index, const X86Vcpu *cpu)
{
    const X86CpuArchState *env = &cpu->env;
    std::vector<WhvCpuidEntry> table;
    // The indexed flag tells the hypervisor whether the entry answers for its own subleaf only.
    auto add = [&](uint32_t leaf, uint32_t sub, bool indexed) {
        uint32_t r[4];
        cpu_x86_cpuid(cpu, leaf, sub, r);
        table.push_back({leaf, sub, r[0], r[1], r[2], r[3], indexed});
    };
    // Leaves whose answer depends on the subleaf carry each subleaf the
    // guest can ask for: the cache descriptors up to the first null one,
    // the topology levels up to the first invalid one, every extended-state
    // component.
    auto add_until = [&](uint32_t leaf, uint32_t max_sub, bool (*last)(const uint32_t *r)) {
        for (uint32_t s = 0; s <= max_sub; s++) {
            // Added before the test, so the terminating entry is in the table too and the guest
            // can find the end of the list. max_sub is inclusive and bounds a list that never
            // ends.
            add(leaf, s, true);
            const WhvCpuidEntry &e = table.back();
            const uint32_t r[4] = {e.eax, e.ebx, e.ecx, e.edx};
            if (last(r)) {
                break;
            }
        }
    };
    // EAX bits 0-4 are the cache type, and 0 means no further cache.
    auto cache_end = [](const uint32_t *r) { return (r[0] & 0x1f) == 0; };
    // ECX bits 8-15 are the level type, and 0 marks an invalid level.
    auto topology_end = [](const uint32_t *r) { return ((r[2] >> 8) & 0xff) == 0; };
    // Both the record's level and a fixed ceiling bound the loop: level 0x20 gives leaves 0 to
    // 0x20, level 0x40 stops at 0x29.
    for (uint32_t leaf = 0; leaf <= env->level && leaf <= 0x29; leaf++) {
        if (leaf == 4) {
            add_until(leaf, 15, cache_end);
        } else if (leaf == 7) {
            for (uint32_t s = 0; s <= 2; s++) add(leaf, s, true);
        } else if (leaf == 0xB || leaf == 0x1F) {
            add_until(leaf, 7, topology_end);
        } else if (leaf == 0xD) {
            for (uint32_t s = 0; s <= 63; s++) add(leaf, s, true);
        } else {
            add(leaf, 0, false);
        }
    }
    // An xlevel below 0x80000000 adds no extended leaves; the next range treats xlevel2 likewise.
    for (uint32_t leaf = 0x80000000; leaf <= env->xlevel && leaf <= 0x80000022; leaf++) {
        if (leaf == 0x8000001D) {
            add_until(leaf, 15, cache_end);
        } else {
            add(leaf, 0, false);
        }
    }
    for (uint32_t leaf = 0xC0000000; leaf <= env->xlevel2 && leaf <= 0xC0000004; leaf++) {
        add(leaf, 0, false);
    }
    // The hypervisor leaves name a VMware-compatible hypervisor that tells
    // the guest its TSC and APIC bus frequencies, so that the guest need
    // not calibrate them against the PIT.
    const uint32_t khz = cpu->tsc_khz > 0 ? (uint32_t)cpu->tsc_khz : 0;
    table.push_back({0x40000000, 0, 0x40000010, 0x61774D56, 0x4D566572, 0x65726177, false});
    // EAX is the TSC and EBX the APIC bus, both in kHz: a bus of 1000000000 Hz is given as
    // 1000000.
    table.push_back({0x40000010, 0, khz, (uint32_t)(cpu->apic_bus_hz / 1000), 0, 0, false});
    for (WhvCpuidEntry &e : table) {
        if (e.function == 1) {
            e.ecx |= 1u << 31;  // running under a hypervisor
        }
    }
    WhvStatus st = whv_set_virtual_processor_cpuid(p, index, table.data(), (uint32_t)table.size());
    if (whv_failed(st)) {
        error_report("KVM: Failed to set CPUID table, hr=%08lx", (unsigned long)(uint32_t)st);
        return false;
    }
    return true;
}
