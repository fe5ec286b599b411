// SVM: the intercept checks made by the other helpers, the exit request and
// the bookkeeping of events delivered inside a guest.
#include <assert.h>
#include <inttypes.h>

#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "util/log.h"

namespace {

// VMCB control-area offsets.
constexpr uint64_t VMCB_MSRPM_BASE = 0x048;
constexpr uint64_t VMCB_EXIT_CODE = 0x070;
constexpr uint64_t VMCB_EXIT_INFO_1 = 0x078;
constexpr uint64_t VMCB_EXIT_INFO_2 = 0x080;
constexpr uint64_t VMCB_EVENT_INJ = 0x0a8;
constexpr uint64_t VMCB_EVENT_INJ_ERR = 0x0ac;

constexpr uint32_t SVM_EXIT_MSR = 0x7c;
constexpr uint32_t SVM_EVTINJ_VALID = 0x80000000u;
constexpr uint32_t SVM_EVTINJ_VALID_ERR = 0x800;
constexpr uint32_t SVM_EVTINJ_TYPE_EXEPT = 3 << 8;
constexpr uint32_t SVM_EVTINJ_TYPE_SOFT = 4 << 8;

}  // namespace

bool cpu_svm_has_intercept(X86CpuArchState *env, uint32_t type)
{
    if (type <= 0x08) {
        return env->intercept_cr_read & (1u << type);
    }
    if (type >= 0x10 && type <= 0x18) {
        return env->intercept_cr_write & (1u << (type - 0x10));
    }
    if (type >= 0x20 && type <= 0x27) {
        return env->intercept_dr_read & (1u << (type - 0x20));
    }
    if (type >= 0x30 && type <= 0x37) {
        return env->intercept_dr_write & (1u << (type - 0x30));
    }
    if (type >= 0x40 && type <= 0x5f) {
        return env->intercept_exceptions & (1u << (type - 0x40));
    }
    if (type >= 0x60 && type - 0x60 < 64) {
        return env->intercept & (1ull << (type - 0x60));
    }
    return false;
}

void cpu_svm_check_intercept_param(X86CpuArchState *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr)
{
    if (!(env->hflags & HF_GUEST_MASK) || !cpu_svm_has_intercept(env, type)) {
        return;
    }
    if (type == SVM_EXIT_MSR) {
        // The MSR permission map: two bits per MSR, read then write.
        uint64_t map = sys_ldq_phys(env, env->vm_vmcb + VMCB_MSRPM_BASE);
        uint32_t ecx = (uint32_t)env->regs[R_ECX];
        uint32_t bit;
        if (ecx <= 0x1fff) {
            bit = ecx * 2;
        } else if (ecx >= 0xc0000000u && ecx <= 0xc0001fffu) {
            bit = (ecx - 0xc0000000u) * 2 + 0x4000;
        } else if (ecx >= 0xc0010000u && ecx <= 0xc0011fffu) {
            bit = (ecx - 0xc0010000u) * 2 + 0x8000;
        } else {
            cpu_vmexit(env, type, param, retaddr);
        }
        bit += (uint32_t)(param & 1);
        uint32_t byte = sys_ldl_phys(env, map + bit / 8) & 0xff;
        if (byte & (1u << (bit % 8))) {
            cpu_vmexit(env, type, param, retaddr);
        }
        return;
    }
    cpu_vmexit(env, type, param, retaddr);
}

void cpu_vmexit(X86CpuArchState *env, uint64_t exit_code, uint64_t exit_info_1, uintptr_t retaddr)
{
    TcgVcpu *cs = x86_sys_tcg(env);
    if (retaddr) {
        cpu_restore_state(cs, retaddr);
    }
    yavo_log_mask(CPU_LOG_TB_IN_ASM, "vmexit(%08x, %016" PRIx64 ", %016" PRIx64 ", %016" PRIx64
                                     ")!\n",
                  (uint32_t)exit_code, exit_info_1,
                  sys_ldq_phys(env, env->vm_vmcb + VMCB_EXIT_INFO_2), env->eip);
    cs->exception_index = EXCP_VMEXIT;
    sys_stq_phys(env, env->vm_vmcb + VMCB_EXIT_CODE, exit_code);
    sys_stq_phys(env, env->vm_vmcb + VMCB_EXIT_INFO_1, exit_info_1);
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

void handle_even_inj(X86CpuArchState *env, int intno, int is_int, int error_code, int is_hw,
                     int rm)
{
    (void)is_hw;
    uint32_t event_inj = sys_ldl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ);
    if (event_inj & SVM_EVTINJ_VALID) {
        return;
    }
    event_inj = (uint32_t)intno | (is_int ? SVM_EVTINJ_TYPE_SOFT : SVM_EVTINJ_TYPE_EXEPT) |
                SVM_EVTINJ_VALID;
    if (!rm && exception_has_error_code(intno)) {
        event_inj |= SVM_EVTINJ_VALID_ERR;
        sys_stl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ_ERR, (uint32_t)error_code);
    }
    sys_stl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ, event_inj);
}
