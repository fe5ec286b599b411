// Repeated MOVS and STOS over whole pages: the part of a REP MOVS or REP
// STOS that lies on the current source and destination pages, done at once
// when both are plain RAM.
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/cputlb-fill.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/helper-tcg.h"

// DESC: bit 0 set for MOVS (clear for STOS), bits 1-2 the element size
// (log2), bits 3-4 the address size (MO_32 or MO_64), bits 8 and up the MMU
// index. SRC and DST are the linear addresses of rSI (with its segment)
// and ES:rDI. Does the elements that lie entirely on both current pages,
// never more than rCX, and returns how many: 0 when it steps aside (DF
// set, an element crossing a page, a page that is not plain RAM or not
// installable without a fault, a watched page, a page holding translated
// code), leaving those elements to the per-element path with its faults
// and checks. No fault is raised here and no access is made but the
// elements done.
uint64_t helper_rep_bulk(X86CpuArchState *env, uint64_t src, uint64_t dst, uint32_t desc)
{
    bool movs = desc & 1;
    unsigned ot = (desc >> 1) & 3;
    unsigned asize = (desc >> 3) & 3;
    int mmu_idx = (int)(desc >> 8);
    if (env->direction_step < 0) {
        return 0;
    }
    uint64_t mask = asize == MO_64 ? ~(uint64_t)0 : 0xffffffffull;
    uint64_t count = env->regs[R_ECX] & mask;
    uint64_t page_off = ~(uint64_t)TARGET_PAGE_MASK;
    uint64_t n = (TARGET_PAGE_SIZE - (dst & page_off)) >> ot;
    if (movs) {
        uint64_t room = (TARGET_PAGE_SIZE - (src & page_off)) >> ot;
        n = room < n ? room : n;
    }
    n = count < n ? count : n;
    if (n == 0) {
        return 0;
    }
    uint64_t bytes = n << ot;
    // The registers advance without wrapping (a 32-bit rSI or rDI that
    // wraps at 4 GiB goes element by element).
    uint64_t rdi = env->regs[R_EDI] & mask;
    uint64_t rsi = env->regs[R_ESI] & mask;
    if (((rdi + bytes - 1) & mask) < rdi || (movs && ((rsi + bytes - 1) & mask) < rsi)) {
        return 0;
    }
    TcgVcpu *cpu = tcg_current_vcpu();
    // The source first, as each element loads before it stores.
    uint8_t *s = nullptr;
    if (movs) {
        s = (uint8_t *)tlb_vaddr_to_host(cpu, src, ACCESS_LOAD, mmu_idx);
        if (!s) {
            return 0;
        }
    }
    uint8_t *d = (uint8_t *)tlb_vaddr_to_host(cpu, dst, ACCESS_STORE, mmu_idx);
    if (!d) {
        return 0;
    }
    unsigned size = 1u << ot;
    if (movs) {
        if (d > s && d < s + bytes) {
            // Forward element copies into a destination ahead of the
            // source read what earlier elements wrote.
            for (uint64_t i = 0; i < bytes; i += size) {
                memmove(d + i, s + i, size);
            }
        } else {
            memmove(d, s, bytes);
        }
    } else if (size == 1) {
        memset(d, (int)(uint8_t)env->regs[R_EAX], bytes);
    } else {
        // A few elements by fixed-size stores, then copies of what is
        // already filled, doubling each time: the pattern repeats every
        // element, and every copied prefix is a whole number of them.
        uint64_t v = env->regs[R_EAX];
        uint64_t head = bytes < 64 ? bytes : 64;
        switch (size) {
        case 2:
            for (uint64_t i = 0; i < head; i += 2) {
                uint16_t e = (uint16_t)v;
                memcpy(d + i, &e, 2);
            }
            break;
        case 4:
            for (uint64_t i = 0; i < head; i += 4) {
                uint32_t e = (uint32_t)v;
                memcpy(d + i, &e, 4);
            }
            break;
        default:
            for (uint64_t i = 0; i < head; i += 8) {
                memcpy(d + i, &v, 8);
            }
            break;
        }
        for (uint64_t done = head; done < bytes;) {
            uint64_t chunk = bytes - done < done ? bytes - done : done;
            memcpy(d + done, d, chunk);
            done += chunk;
        }
    }
    env->regs[R_EDI] = (rdi + bytes) & mask;
    if (movs) {
        env->regs[R_ESI] = (rsi + bytes) & mask;
    }
    env->regs[R_ECX] = (count - n) & mask;
    return n;
}
