// The x86 translator's system helpers: the guest page-table walk behind the
// software TLB, raising exceptions and delivering them (and interrupts)
// through the IVT or IDT, and the descriptor operations delivery shares with
// the segment helpers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/system/insn-helper.h"

struct TcgVcpu;
typedef struct X86Vcpu X86Vcpu;

// MMU indexes of guest accesses.
enum {
    MMU_KSMAP64_IDX = 0,
    MMU_KSMAP32_IDX = 1,
    MMU_USER64_IDX = 2,
    MMU_USER32_IDX = 3,
    MMU_KNOSMAP64_IDX = 4,
    MMU_KNOSMAP32_IDX = 5,
    MMU_PHYS_IDX = 6,
    MMU_NESTED_IDX = 7,
};

// Access types.
enum { MMU_DATA_LOAD = 0, MMU_DATA_STORE = 1, MMU_INST_FETCH = 2 };

// Exception vectors.
enum {
    EXCP00_DIVZ = 0,
    EXCP01_DB = 1,
    EXCP02_NMI = 2,
    EXCP03_INT3 = 3,
    EXCP04_INTO = 4,
    EXCP05_BOUND = 5,
    EXCP06_ILLOP = 6,
    EXCP07_PREX = 7,
    EXCP08_DBLE = 8,
    EXCP0A_TSS = 10,
    EXCP0B_NOSEG = 11,
    EXCP0C_STACK = 12,
    EXCP0D_GPF = 13,
    EXCP0E_PAGE = 14,
    EXCP10_COPR = 16,
    EXCP11_ALGN = 17,
    EXCP12_MCHK = 18,
    EXCP_VMEXIT = 0x100,  // an SVM exit in `exception_index`
};

// The paging-mode word.
enum {
    PG_MODE_PAE = 1u << 0,
    PG_MODE_LMA = 1u << 1,
    PG_MODE_NXE = 1u << 2,
    PG_MODE_PSE = 1u << 3,
    PG_MODE_LA57 = 1u << 4,
    PG_MODE_SVM_MASK = (1u << 15) - 1,
    PG_MODE_WP = 1u << 16,
    PG_MODE_PKE = 1u << 17,
    PG_MODE_PKS = 1u << 18,
    PG_MODE_SMEP = 1u << 19,
    PG_MODE_PG = 1u << 20,
};

// Page-fault error-code bits.
enum {
    PG_ERROR_P_MASK = 0x01,
    PG_ERROR_W_MASK = 0x02,
    PG_ERROR_U_MASK = 0x04,
    PG_ERROR_RSVD_MASK = 0x08,
    PG_ERROR_I_D_MASK = 0x10,
    PG_ERROR_PK_MASK = 0x20,
};

// Stage-2 fault kinds of a nested (SVM) walk.
enum { S2_NONE = 0, S2_GPA = 1, S2_GPT = 2 };

typedef struct PageWalkParams {
    uint64_t addr;
    uint64_t cr3;
    uint32_t pg_mode;
    int mmu_idx;
    int ptw_idx;
    int access_type;
} PageWalkParams;

typedef struct PageWalkResult {
    uint64_t paddr;
    int prot;
    uint64_t page_size;
    // The leaf is global (G with CR4.PGE): an address-space switch keeps it.
    bool global;
} PageWalkResult;

typedef struct PageWalkFault {
    int exception_index;
    int error_code;
    uint64_t cr2;
    int stage2;
} PageWalkFault;

uint32_t get_pg_mode(X86CpuArchState *env);
// The walk: true with OUT filled, or false with ERR filled; raises nothing.
bool mmu_translate(X86CpuArchState *env, const PageWalkParams *in, PageWalkResult *out,
                   PageWalkFault *err, uintptr_t ra);
// The runtime's fill hook: installs the page of ADDR or raises the fault
// (with PROBE: answers false, the error code left in `error_code`).
bool x86_cpu_tlb_fill(X86CpuArchState *env, uint64_t addr, int size, int access_type,
                      int mmu_idx, bool probe, uintptr_t ra);
[[noreturn]] void x86_cpu_do_unaligned_access(X86CpuArchState *env, uint64_t addr,
                                              int access_type, int mmu_idx, uintptr_t ra);
// Installs the fill and alignment hooks into the runtime's slow path.
void x86_sys_install_tlb_hooks(void);

// Raising: none of these returns.
[[noreturn]] void raise_interrupt2(X86CpuArchState *env, int intno, int is_int, int error_code,
                                   int next_eip_addend, uintptr_t retaddr);
[[noreturn]] void raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend);
[[noreturn]] void raise_exception_err(X86CpuArchState *env, int exception_index, int error_code);
[[noreturn]] void raise_exception_err_ra(X86CpuArchState *env, int exception_index,
                                         int error_code, uintptr_t retaddr);
[[noreturn]] void raise_exception(X86CpuArchState *env, int exception_index);
[[noreturn]] void raise_exception_ra(X86CpuArchState *env, int exception_index,
                                     uintptr_t retaddr);
[[noreturn]] void helper_raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend);
[[noreturn]] void helper_raise_exception(X86CpuArchState *env, int exception_index);
[[noreturn]] void helper_icebp(X86CpuArchState *env);
[[noreturn]] void handle_unaligned_access(X86CpuArchState *env, uint64_t addr, int access_type,
                                          int mmu_idx, uintptr_t retaddr);

// Delivery.
bool exception_has_error_code(int intno);
void do_interrupt_all(X86CpuArchState *env, int intno, int is_int, int error_code,
                      uint64_t next_eip, int is_hw);
void do_interrupt_x86_hardirq(X86CpuArchState *env, int intno, int is_hw);
// The runtime's interrupt hook: delivers the pending `exception_index`.
void x86_cpu_do_interrupt(struct TcgVcpu *cpu);

// Descriptor operations shared with the segment helpers.
// Reads the descriptor of SELECTOR into E1, E2; false (no access) when it
// lies beyond its table's limit.
bool fetch_descriptor(X86CpuArchState *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                      uintptr_t ra);
void load_segment_cache(X86CpuArchState *env, int seg_reg, uint32_t selector, uint64_t base,
                        uint32_t limit, uint32_t flags);
uint32_t stack_mask(uint32_t ss_flags);
void get_ss_esp_from_tss(X86CpuArchState *env, uint32_t *ss_ptr, uint32_t *esp_ptr, int dpl,
                         uintptr_t ra);
static inline uint32_t get_seg_base(uint32_t e1, uint32_t e2)
{
    return (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
}
static inline uint32_t get_seg_limit(uint32_t e1, uint32_t e2)
{
    uint32_t limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    if (e2 & (1u << 23)) {
        limit = (limit << 12) | 0xfff;
    }
    return limit;
}

// SVM: intercept checks and the exit request (the world switch itself runs
// from the interrupt hook).
bool cpu_svm_has_intercept(X86CpuArchState *env, uint32_t type);
void cpu_svm_check_intercept_param(X86CpuArchState *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr);
[[noreturn]] void cpu_vmexit(X86CpuArchState *env, uint64_t exit_code, uint64_t exit_info_1,
                             uintptr_t retaddr);
void handle_even_inj(X86CpuArchState *env, int intno, int is_int, int error_code, int is_hw,
                     int rm);
// The world switch back to the host after an exit request.
void do_vmexit(X86CpuArchState *env);

// Hardware task switch to the TSS of TSS_SELECTOR (or of the task gate it
// names, E1 and E2 being its descriptor words).
enum { SWITCH_TSS_JMP = 0, SWITCH_TSS_IRET = 1, SWITCH_TSS_CALL = 2 };
void switch_tss_ra(X86CpuArchState *env, int tss_selector, uint32_t e1, uint32_t e2, int source,
                   uint64_t next_eip, bool has_error_code, int error_code, uintptr_t retaddr);

// The segment, SMM-exit, SYSCALL, I/O-permission and SVM helpers
// translated code calls are declared in insn-helper.h.

// System management mode.
void do_smm_enter(X86CpuArchState *env);

// Realize under translation: the vCPU's address spaces "cpu-memory" and
// "cpu-smm" (system memory, with the machine's SMRAM added above it once the
// machine is complete).
typedef struct CPUState CPUState;
typedef struct Error Error;
typedef struct Notifier Notifier;
bool tcg_cpu_realizefn(CPUState *cs, Error **errp);
void tcg_cpu_machine_done(Notifier *n, void *unused);

// The runtime's hooks for external events and halts.
bool x86_cpu_exec_interrupt(struct TcgVcpu *cs, uint32_t interrupt_request);
// Whether none of the requests can be taken now (no lock needed).
bool x86_cpu_interrupts_masked(struct TcgVcpu *cs, uint32_t interrupt_request);
bool x86_cpu_exec_halt(struct TcgVcpu *cs);
bool x86_need_replay_interrupt(uint32_t interrupt_request);
