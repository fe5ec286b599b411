// The CPU base type every guest CPU model derives from, CPU model lookup,
// the -cpu option, the "cpu-core" type and the target description.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "hw/core/ydev.h"
#include "util/thread.h"

#define TYPE_CPU "cpu"
#define TYPE_CPU_CORE "cpu-core"

typedef struct CPUState CPUState;
typedef struct CPUClass CPUClass;
typedef struct MemoryRegion MemoryRegion;
typedef struct GuestAddressSpace GuestAddressSpace;
typedef struct GuestMemoryMappingList GuestMemoryMappingList;
typedef struct GuestPanicInformation GuestPanicInformation;
typedef struct SavedStateDescription SavedStateDescription;
typedef uint64_t hwaddr;
typedef uint64_t vaddr;

typedef struct CPUTranslateResult {
    hwaddr physical;
    uint64_t attrs;
    int lg_page_size;
} CPUTranslateResult;

typedef int (*WriteCoreDumpFunction)(const void *buf, size_t size, void *opaque);

typedef struct SysemuCPUOps {
    bool (*has_work)(CPUState *cpu);
    // While halted: how often (milliseconds) the vCPU's thread must look
    // again for work that raises no request (a write to the line an MWAIT
    // monitors); 0, or no hook: only a request or a kick ends the halt.
    uint32_t (*halt_poll_ms)(CPUState *cpu);
    bool (*get_memory_mapping)(CPUState *cpu, GuestMemoryMappingList *list, Error **errp);
    bool (*get_paging_enabled)(const CPUState *cpu);
    hwaddr (*phys_page_debug)(CPUState *cpu, vaddr addr);
    bool (*translate_for_debug)(CPUState *cpu, vaddr addr, CPUTranslateResult *result);
    int (*asidx_from_attrs)(CPUState *cpu, uint64_t attrs);
    GuestPanicInformation *(*get_crash_info)(CPUState *cpu);
    int (*write_elf32_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
    int (*write_elf64_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
    int (*write_elf32_yavonote)(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
    int (*write_elf64_yavonote)(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
    bool (*internal_is_big_endian)(CPUState *cpu);
    void *reserved_[2];
    const SavedStateDescription *const *extra_vmsd;
} SysemuCPUOps;

struct CPUClass {
    DeviceClass parent_class;
    ObjectClass *(*class_by_name)(const char *cpu_model);
    void (*list_cpus)(void);
    void (*parse_features)(const char *typename_, char *str, Error **errp);
    void (*dump_state)(CPUState *cpu, FILE *f, int flags);
    int64_t (*get_arch_id)(CPUState *cpu);
    void (*set_pc)(CPUState *cpu, vaddr value);
    int (*gdb_read_register)(CPUState *cpu, void *buf, int reg);
    int (*gdb_write_register)(CPUState *cpu, uint8_t *buf, int reg);
    const char *deprecation_text;
    const SysemuCPUOps *sysemu_ops;
    int reset_log_flags;
    int max_as;
};

typedef struct VcpuWorkItem VcpuWorkItem;

struct CPUState {
    DeviceState parent_obj;
    CPUClass *cc;
    int nr_threads;
    // Run fields of the vCPU life cycle (system/cpus.cpp). The flags are
    // written by other threads; the thread notices them through a kick.
    int threads_per_core;
    YavoThread *vcpu_thread;
    int thread_id;               // system thread id of vcpu_thread
    YavoSemaphore kick_sem;      // posted by the default kick
    bool running;                // inside guest execution
    bool exclusive_waiter;       // counted by a starting exclusive section
    YavoCond halt_wakeup;        // an idle vCPU thread waits here with the big lock
    bool kicked;
    bool created;
    bool stop_request;
    bool stopped;
    bool unplug_request;
    bool exit_pending;           // leave guest execution as soon as possible
    int exclusive_depth;
    bool throttle_pending;       // a migration throttle sleep is queued or running
    // Pending interrupt request bits, changed only atomically. The second
    // name is the one the x86 model still uses.
    union {
        uint32_t pending_interrupts;
        uint32_t interrupt_request;
    };
    int singlestep_flags;
    uint64_t guest_random_seed;
    YavoMutex work_lock;
    VcpuWorkItem *work_head;     // FIFO of queued work, oldest first
    VcpuWorkItem *work_tail;
    bool vcpu_dirty;             // the record holds newer state than the accelerator
    void *accel;                 // the accelerator's per-vCPU record
    bool start_powered_off;
    bool crash_occurred;
    uint32_t next_tb_flags;
    int64_t icount_extra;
    int64_t insn_budget;         // instructions granted for the current run
    void *cpu_ases;
    GuestAddressSpace *as;  // the CPU's view of memory; null for system memory
    MemoryRegion *memory;
    struct VcpuBreakpoint *breakpoints;
    // Where the breakpoint list lives when the CPU model keeps it in its
    // runtime record; null: `breakpoints`.
    struct VcpuBreakpoint **breakpoint_list;
    void *watchpoints;
    // The debugger watchpoint whose access stopped this vCPU: the address
    // hit and the watchpoint's kind (BP_MEM_READ and/or BP_MEM_WRITE of
    // hw/core/cpu-breakpoint.h; 0 when none). The debugger stub reports it in
    // its stop reply and clears it.
    uint64_t watchpoint_hit_addr;
    uint32_t watchpoint_hit_flags;
    uintptr_t io_return_address;
    void *in_ioctl_lock;
    int cpu_index;
    int cluster_index;
    uint32_t halted;
    union {
        int pending_exception;  // -1: none
        int exception_index;    // the name the saved state and TCG use
    };
    bool ignore_bus_errors;
    bool listed;            // a member of the CPU list
    CPUState *next_cpu;  // link in the global CPU list
    uint32_t icount_decr;
    bool io_allowed;
};

YOM_DECLARE_CHECKERS(CPUState, CPUClass, CPU, TYPE_CPU)

// Services of the vCPU, accelerator, debugger and saved-state layers.
// Left null they do nothing.
typedef struct CpuHooks {
    bool (*accel_realize)(CPUState *cpu, Error **errp);
    void (*accel_unrealize)(CPUState *cpu);
    void (*accel_reset_hold)(CPUState *cpu);
    // After the common saved state was loaded into CPU: the accelerator's
    // own copies of the request word and the halt take the loaded values.
    void (*accel_post_load)(CPUState *cpu);
    // Takes MASK out of the accelerator's own copy of the request word.
    void (*accel_reset_interrupt)(CPUState *cpu, int mask);
    void (*gdb_register)(CPUState *cpu);
    void (*synchronize_state)(CPUState *cpu);
    void (*synchronize_post_init)(CPUState *cpu);
    void (*resume)(CPUState *cpu);
    void (*kick)(CPUState *cpu);
    void (*vmstate_register)(CPUState *cpu);
    void (*vmstate_unregister)(CPUState *cpu);
    void (*destroy_address_spaces)(CPUState *cpu);
    // Starts the vCPU's thread at the end of realize (installed with the
    // accelerator's vCPU operations) and ends it at unrealize.
    void (*init_vcpu)(CPUState *cpu);
    void (*remove_vcpu)(CPUState *cpu);
} CpuHooks;
extern CpuHooks cpu_hooks;

// The global list of realised CPUs, in realisation order.
extern CPUState *first_cpu;
#define CPU_FOREACH(cpu) for ((cpu) = first_cpu; (cpu); (cpu) = (cpu)->next_cpu)

// The CPU list: insertion order, unique indexes (-1 asks for the next free
// one), a generation counter bumped on every change.
void cpu_list_lock(void);
void cpu_list_unlock(void);
void cpu_list_add(CPUState *cpu);
void cpu_list_remove(CPUState *cpu);
int cpu_get_free_index(void);
uint32_t cpu_list_generation_id_get(void);
CPUState *yavo_get_cpu(int index);
// The lock guarding the list, also used by exclusive sections.
extern YavoMutex yavo_cpu_list_lock;

ObjectClass *cpu_class_by_name(const char *typename_, const char *cpu_model);
char *cpu_model_from_type(const char *typename_);
const char *parse_cpu_option(const char *cpu_option);
void cpu_common_parse_features(const char *typename_, char *features, Error **errp);
CPUState *cpu_create(const char *typename_);
void list_cpus(void);
CPUState *cpu_by_arch_id(int64_t id);
bool cpu_exists(int64_t id);
void cpu_reset(CPUState *cpu);
void cpu_dump_state(CPUState *cpu, FILE *f, int flags);
void cpu_exit(CPUState *cpu);
void cpu_reset_interrupt(CPUState *cpu, int mask);
bool cpu_get_start_powered_off(const CPUState *cpu);
void cpu_set_start_powered_off(CPUState *cpu, bool value);
bool cpu_exec_realizefn(CPUState *cpu, Error **errp);
void cpu_exec_unrealizefn(CPUState *cpu);

bool cpu_has_work(CPUState *cpu);
uint32_t cpu_halt_poll_ms(CPUState *cpu);
bool cpu_paging_enabled(const CPUState *cpu);
bool cpu_get_memory_mapping(CPUState *cpu, GuestMemoryMappingList *list, Error **errp);
bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, CPUTranslateResult *result);
int cpu_asidx_from_attrs(CPUState *cpu, uint64_t attrs);
GuestPanicInformation *cpu_get_crash_info(CPUState *cpu);
int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
int cpu_write_elf32_yavonote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
int cpu_write_elf64_yavonote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
bool cpu_internal_is_big_endian(CPUState *cpu);

// Forgets the features parsed for -cpu (tests only).
void cpu_reset_parsed_features_for_test(void);

// ---------------------------------------------------------------------------
// CPU cores

typedef struct CPUCore {
    DeviceState parent_obj;
    int core_id;
    int nr_threads;
} CPUCore;

// ---------------------------------------------------------------------------
// Target description

typedef enum SysEmuTargetValue {
    SYS_EMU_TARGET_X86_64_ = 26,
} SysEmuTargetValue;

const char *target_name(void);
int target_arch(void);
unsigned target_long_bits(void);
const char *target_cpu_type(void);
const char *target_machine_typename(void);
int target_endian_mode(void);
bool target_big_endian(void);
bool target_base_arm(void);
bool target_arm(void);
bool target_aarch64(void);
bool target_base_ppc(void);
bool target_ppc(void);
bool target_ppc64(void);
bool target_s390x(void);
bool target_riscv64(void);
bool set_preferred_target_page_bits(int bits);
void finalize_target_page_bits(void);
int target_page_bits(void);
uint64_t target_page_mask(void);
