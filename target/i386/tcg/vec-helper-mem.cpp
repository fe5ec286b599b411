// Vector helpers that touch guest memory element by element: the masked
// byte stores MASKMOVQ/MASKMOVDQU, the AVX masked stores and the AVX2
// gathers. Every access goes through the software TLB with the vCPU's
// current data MMU index and this helper's return address, so a fault is
// delivered from inside the helper with the instruction's state restored;
// the accesses made before it stay done.
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/vec-helper-common.h"

using namespace vec;

#define VEC_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

namespace {

inline int data_mmu_index(X86CpuArchState *env)
{
    return sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
}

void maskmov(X86CpuArchState *env, const uint8_t *data, const uint8_t *mask, int n, uint64_t addr,
             uintptr_t ra)
{
    for (int i = 0; i < n; i++) {
        if (mask[i] & 0x80) {
            helper_stb_mmu(env, addr + i, data[i], make_memop_idx(GMO_8, data_mmu_index(env)), ra);
        }
    }
}

template <class T> void maskstore(X86CpuArchState *env, const uint8_t *mask, const uint8_t *data, int n,
                                  uint64_t addr, uintptr_t ra)
{
    for (int i = 0; i < n / (int)sizeof(T); i++) {
        if (!(mask[(i + 1) * sizeof(T) - 1] & 0x80)) {
            continue;
        }
        uint64_t a = addr + sizeof(T) * i;
        int idx = data_mmu_index(env);
        if (sizeof(T) == 4) {
            helper_stl_mmu(env, a, get<uint32_t>(data, i), make_memop_idx(GMO_32, idx), ra);
        } else {
            helper_stq_mmu(env, a, get<uint64_t>(data, i), make_memop_idx(GMO_64, idx), ra);
        }
    }
}

// Gathers: data elements of type T with index elements of type I
// (doubleword or quadword indices, sign-extended).
template <class T, class I> void gather(X86CpuArchState *env, uint8_t *d, uint8_t *mask, const uint8_t *index,
                                        int count, uint64_t base, uint32_t scale, uint64_t addr_mask,
                                        uintptr_t ra)
{
    for (int i = 0; i < count; i++) {
        if (mask[(i + 1) * sizeof(T) - 1] & 0x80) {
            uint64_t a = (((uint64_t)(int64_t)get<I>(index, i) << scale) + base) & addr_mask;
            int idx = data_mmu_index(env);
            if (sizeof(T) == 4) {
                put<uint32_t>(d, i, (uint32_t)helper_ldul_mmu(env, a, make_memop_idx(GMO_32, idx), ra));
            } else {
                put<uint64_t>(d, i, helper_ldq_mmu(env, a, make_memop_idx(GMO_64, idx), ra));
            }
        }
        put<T>(mask, i, 0);
    }
}

}  // namespace

void helper_maskmov_mmx(X86CpuArchState *env, MmxReg *d, MmxReg *s, uint64_t addr)
{
    maskmov(env, d->b, s->b, 8, addr, VEC_GETPC());
}

void helper_maskmov_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint64_t addr)
{
    maskmov(env, d->b, s->b, 16, addr, VEC_GETPC());
}

// The page of ADDR installed for a store, or the guest's fault for it: a
// 32-byte store across a page checks its second page before it writes
// anything, so that a fault there leaves both halves unwritten.
void helper_vec_probe_store(X86CpuArchState *env, uint64_t addr)
{
    tlb_fill_align(x86_sys_tcg(env), addr, ACCESS_STORE, data_mmu_index(env), 0, 1, false,
                   VEC_GETPC());
}

void helper_vpmaskmovd_st_xmm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr)
{
    maskstore<uint32_t>(env, v->b, s->b, 16, addr, VEC_GETPC());
}
void helper_vpmaskmovd_st_ymm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr)
{
    maskstore<uint32_t>(env, v->b, s->b, 32, addr, VEC_GETPC());
}
void helper_vpmaskmovq_st_xmm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr)
{
    maskstore<uint64_t>(env, v->b, s->b, 16, addr, VEC_GETPC());
}
void helper_vpmaskmovq_st_ymm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr)
{
    maskstore<uint64_t>(env, v->b, s->b, 32, addr, VEC_GETPC());
}

#define GATHER(name, T, I, n_xmm, n_ymm, clear_upper)                                                   \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint64_t base, \
                    uint32_t scale, uint64_t addr_mask)                                                 \
    {                                                                                                   \
        gather<T, I>(env, d->b, v->b, s->b, n_xmm, base, scale, addr_mask, VEC_GETPC());                \
        if (clear_upper) {                                                                              \
            d->q[1] = 0;                                                                                \
            v->q[1] = 0;                                                                                \
        }                                                                                               \
    }                                                                                                   \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint64_t base, \
                    uint32_t scale, uint64_t addr_mask)                                                 \
    {                                                                                                   \
        gather<T, I>(env, d->b, v->b, s->b, n_ymm, base, scale, addr_mask, VEC_GETPC());                \
        if (clear_upper) {                                                                              \
            d->q[2] = d->q[3] = 0;                                                                      \
            v->q[2] = v->q[3] = 0;                                                                      \
        }                                                                                               \
    }
GATHER(helper_vpgatherdd, uint32_t, int32_t, 4, 8, false)
GATHER(helper_vpgatherdq, uint64_t, int32_t, 2, 4, false)
GATHER(helper_vpgatherqd, uint32_t, int64_t, 2, 4, true)
GATHER(helper_vpgatherqq, uint64_t, int64_t, 2, 4, false)
