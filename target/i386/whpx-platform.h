// The hypervisor platform layer: partitions, virtual processors, guest
// memory mappings, register batches and run exits, built over Linux KVM.
//
// Every call returns a status word: zero or positive is success, negative
// is failure. Failures of a host system call carry the errno value in the
// low 16 bits of WHV_E_ERRNO_BASE so messages can print it in "%08lx" form
// and still name the cause.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t WhvStatus;

#define WHV_S_OK 0
#define WHV_E_CAPABILITY_NOT_SUPPORTED ((WhvStatus)0x80370300u)
#define WHV_E_PROPERTY_NOT_SUPPORTED ((WhvStatus)0x80370302u)
#define WHV_E_INVALIDARG ((WhvStatus)0x80070057u)
#define WHV_E_NOT_FOUND ((WhvStatus)0x80070490u)
#define WHV_E_UNKNOWN_REGISTER ((WhvStatus)0x80370309u)
#define WHV_E_ERRNO_BASE ((WhvStatus)0x80860000u)
#define WHV_E_ERRNO(e) ((WhvStatus)(0x80860000u | ((unsigned)(e) & 0xFFFFu)))

static inline bool whv_failed(WhvStatus s) { return s < 0; }

typedef struct WhvPartition WhvPartition;

// Register names. The values are our own; batches may mix any of them.
typedef enum WhvRegisterName : uint32_t {
    WhvX64RegisterRax, WhvX64RegisterRcx, WhvX64RegisterRdx, WhvX64RegisterRbx,
    WhvX64RegisterRsp, WhvX64RegisterRbp, WhvX64RegisterRsi, WhvX64RegisterRdi,
    WhvX64RegisterR8, WhvX64RegisterR9, WhvX64RegisterR10, WhvX64RegisterR11,
    WhvX64RegisterR12, WhvX64RegisterR13, WhvX64RegisterR14, WhvX64RegisterR15,
    WhvX64RegisterRip, WhvX64RegisterRflags,
    // Segments in the order ES, CS, SS, DS, FS, GS, then LDTR and TR.
    WhvX64RegisterEs = 0x20, WhvX64RegisterCs, WhvX64RegisterSs, WhvX64RegisterDs,
    WhvX64RegisterFs, WhvX64RegisterGs, WhvX64RegisterLdtr, WhvX64RegisterTr,
    WhvX64RegisterIdtr, WhvX64RegisterGdtr,
    WhvX64RegisterCr0 = 0x40, WhvX64RegisterCr2, WhvX64RegisterCr3, WhvX64RegisterCr4,
    WhvX64RegisterCr8,
    WhvX64RegisterDr0 = 0x50, WhvX64RegisterDr1, WhvX64RegisterDr2, WhvX64RegisterDr3,
    WhvX64RegisterDr6, WhvX64RegisterDr7,
    WhvX64RegisterXCr0 = 0x60,
    // x87 registers in stack order ST(0) to ST(7), 80 bits each.
    WhvX64RegisterFpMmx0 = 0x70, WhvX64RegisterFpMmx1, WhvX64RegisterFpMmx2,
    WhvX64RegisterFpMmx3, WhvX64RegisterFpMmx4, WhvX64RegisterFpMmx5,
    WhvX64RegisterFpMmx6, WhvX64RegisterFpMmx7,
    WhvX64RegisterFpControlStatus, WhvX64RegisterXmmControlStatus,
    WhvX64RegisterXmm0 = 0x80, WhvX64RegisterXmm1, WhvX64RegisterXmm2, WhvX64RegisterXmm3,
    WhvX64RegisterXmm4, WhvX64RegisterXmm5, WhvX64RegisterXmm6, WhvX64RegisterXmm7,
    WhvX64RegisterXmm8, WhvX64RegisterXmm9, WhvX64RegisterXmm10, WhvX64RegisterXmm11,
    WhvX64RegisterXmm12, WhvX64RegisterXmm13, WhvX64RegisterXmm14, WhvX64RegisterXmm15,
    // Model-specific registers.
    WhvX64RegisterTsc = 0x100, WhvX64RegisterEfer, WhvX64RegisterKernelGsBase,
    WhvX64RegisterApicBase, WhvX64RegisterPat, WhvX64RegisterSysenterCs,
    WhvX64RegisterSysenterEip, WhvX64RegisterSysenterEsp, WhvX64RegisterStar,
    WhvX64RegisterLstar, WhvX64RegisterCstar, WhvX64RegisterSfmask, WhvX64RegisterTscAux,
} WhvRegisterName;

// Segment attribute bits: type 0-3, S 4, DPL 5-6, P 7, AVL 12, L 13, D/B 14, G 15.
typedef struct WhvX64SegmentRegister {
    uint64_t base;
    uint32_t limit;
    uint16_t selector;
    uint16_t attributes;
} WhvX64SegmentRegister;

typedef struct WhvX64TableRegister {
    uint16_t pad[3];
    uint16_t limit;
    uint64_t base;
} WhvX64TableRegister;

// One x87 register: 64-bit significand, then 15-bit biased exponent and sign.
typedef struct WhvX64FpRegister {
    uint64_t mantissa;
    uint16_t exponent_sign;
    uint16_t pad[3];
} WhvX64FpRegister;

typedef struct WhvX64FpControlStatus {
    uint16_t fcw;
    uint16_t fsw;
    uint8_t ftw;  // abridged tag word: bit i set when physical register i is in use
    uint8_t reserved;
    uint16_t last_fp_op;
    uint64_t last_fp_rip;
} WhvX64FpControlStatus;

typedef struct WhvX64XmmControlStatus {
    uint64_t last_fp_rdp;
    uint32_t mxcsr;
    uint32_t mxcsr_mask;
} WhvX64XmmControlStatus;

typedef union alignas(16) WhvRegisterValue {
    uint64_t reg64;
    struct { uint64_t low, high; } reg128;
    WhvX64SegmentRegister segment;
    WhvX64TableRegister table;
    WhvX64FpRegister fp;
    WhvX64FpControlStatus fp_control_status;
    WhvX64XmmControlStatus xmm_control_status;
} WhvRegisterValue;
static_assert(sizeof(WhvRegisterValue) == 16, "register values are 16 bytes");

typedef enum WhvRunVpExitReason : uint32_t {
    WhvRunVpExitReasonNone = 0,
    WhvRunVpExitReasonMemoryAccess = 1,
    WhvRunVpExitReasonX64IoPortAccess = 2,
    WhvRunVpExitReasonUnrecoverableException = 4,
    WhvRunVpExitReasonInvalidVpRegisterValue = 5,
    WhvRunVpExitReasonUnsupportedFeature = 6,
    WhvRunVpExitReasonX64InterruptWindow = 7,
    WhvRunVpExitReasonX64Halt = 8,
    WhvRunVpExitReasonX64ApicEoi = 9,  // `apic_eoi.vector` names the interrupt
    WhvRunVpExitReasonX64MsrAccess = 0x1000,
    WhvRunVpExitReasonX64Cpuid = 0x1001,
    WhvRunVpExitReasonException = 0x1002,
    WhvRunVpExitReasonX64Shutdown = 0x1003,
    // The processor's dirty ring is full: it runs again once the ring has
    // been reaped (whv_reap_dirty_ring).
    WhvRunVpExitReasonDirtyRingFull = 0x1004,
    WhvRunVpExitReasonCanceled = 0x2001,
} WhvRunVpExitReason;

// A guest memory access the hypervisor could not complete (MMIO). The
// access is already decoded: `size` is 1, 2, 4 or 8; for a read the caller
// stores the value in `data` before the next run.
typedef struct WhvMemoryAccessContext {
    uint64_t gpa;
    uint32_t size;
    bool is_write;
    uint8_t *data;  // 8 bytes, inside the run area
} WhvMemoryAccessContext;

// A port access: `count` elements of `size` bytes (1, 2 or 4) at `data`,
// all inside the run area; string instructions give a count above one.
// For an IN the caller fills `data` before the next run.
typedef struct WhvIoPortAccessContext {
    uint16_t port;
    uint32_t size;
    bool is_write;
    uint32_t count;
    uint8_t *data;
} WhvIoPortAccessContext;

typedef struct WhvRunVpExitContext {
    WhvRunVpExitReason exit_reason;
    uint64_t hardware_reason;  // the host's own exit code, for messages
    union {
        WhvMemoryAccessContext memory_access;
        WhvIoPortAccessContext io_port_access;
        struct {
            uint32_t vector;
        } apic_eoi;
        // An exception the guest raised that exits to us: the debug
        // exceptions guest debugging asks for (#DB with DR6, #BP at `pc`).
        struct {
            uint32_t vector;
            uint64_t pc;
            uint64_t dr6;
        } exception;
    };
    // The hypervisor could not carry out the instruction at RIP (reason
    // UnsupportedFeature).
    bool emulation_failure;
    // What the host said of an exit it could not handle (for the log):
    // its sub-error, the instruction bytes it gave (insn_size of them) and
    // up to four words of data, or the hardware's reason for refusing to
    // enter the guest.
    uint32_t suberror;
    uint8_t insn_size;
    uint8_t insn_bytes[15];
    uint32_t ndata;
    uint64_t data[4];
    uint64_t entry_failure_reason;
} WhvRunVpExitContext;

// The exit in words, for the log: "emulation failure (instruction bytes
// 0f 0b ...)" and the like, with the host's exit code.
void whv_describe_exit(const WhvRunVpExitContext *exit, char *buf, size_t size);
// Whether this host's processor offers hardware virtualization (VMX or
// SVM). Without it a KVM (a paravirtual one inside a cloud machine) runs
// the guest's 16- and 32-bit code through its own instruction emulator,
// which lacks many instructions (x87 ones among them).
bool whv_host_has_hardware_virtualization(void);

typedef struct WhvCpuidEntry {
    uint32_t function, index;
    uint32_t eax, ebx, ecx, edx;
    bool significant_index;
} WhvCpuidEntry;

enum {
    WhvMapGpaRangeFlagRead = 1,
    WhvMapGpaRangeFlagWrite = 2,
    WhvMapGpaRangeFlagExecute = 4,
    WhvMapGpaRangeFlagTrackDirtyPages = 8,
};

// Capability probe: opens the device, checks the interface version and
// that a partition and a virtual processor can be created. On failure
// `reason` (when not null) receives a static text naming what failed.
WhvStatus whv_probe(const char **reason);

WhvStatus whv_create_partition(WhvPartition **out);
WhvStatus whv_setup_partition(WhvPartition *p);
WhvStatus whv_delete_partition(WhvPartition *p);

WhvStatus whv_map_gpa_range(WhvPartition *p, void *host, uint64_t gpa, uint64_t size,
                            unsigned flags);
WhvStatus whv_unmap_gpa_range(WhvPartition *p, uint64_t gpa, uint64_t size);
// Copies the dirty bitmap of one mapped range (one bit per 4 KiB page,
// `bitmap` holding at least size/4096 bits rounded up to 64) and clears it.
// A partition with dirty rings keeps no bitmaps.
WhvStatus whv_query_gpa_range_dirty_bitmap(WhvPartition *p, uint64_t gpa, uint64_t size,
                                           uint64_t *bitmap, size_t bitmap_bytes);

// ---- dirty rings ----
// With a dirty ring each processor publishes the guest pages it writes,
// while dirty tracking is on, in a ring of entries shared with the host.
// One entry as the host lays it out: the memory slot (address space in the
// high 16 bits) and the page offset within it.
typedef struct WhvDirtyGfn {
    uint32_t flags;
    uint32_t slot;
    uint64_t offset;
} WhvDirtyGfn;

enum {
    WHV_DIRTY_GFN_DIRTY = 1,  // published by the host, not yet collected
    WHV_DIRTY_GFN_RESET = 2,  // collected, for the host to take back
};

// Collects the entries published in a ring of `entries` entries (a power
// of two) from `*fetch` on: each is marked collected and `*fetch` moves
// past it. Stops at the first entry not published, and after one lap.
// Returns the count collected.
uint32_t whv_dirty_ring_collect(WhvDirtyGfn *ring, uint32_t entries, uint32_t *fetch);

// The largest ring the host offers, in entries; 0 when it has none.
uint32_t whv_dirty_ring_max_entries(void);
// Gives every processor of the partition a dirty ring of `entries`
// entries (a power of two between 256 and the maximum). Only before the
// first processor is created: WHV_E_INVALIDARG after, or for a size the
// host does not take; WHV_E_CAPABILITY_NOT_SUPPORTED when the host has no
// rings.
WhvStatus whv_enable_dirty_ring(WhvPartition *p, uint32_t entries);
// Entries of each processor's ring; 0 without rings.
uint32_t whv_dirty_ring_entries(WhvPartition *p);
// Dirty tracking of every writable mapping, for the rings to fill; the
// mappings made while it is on are tracked too.
WhvStatus whv_set_dirty_tracking(WhvPartition *p, bool on);
// Collects the processor's ring and gives the collected entries back to
// the host. `*pages` receives the processor's running count of pages
// collected so far. Any thread may reap any processor.
WhvStatus whv_reap_dirty_ring(WhvPartition *p, uint32_t index, uint64_t *pages);

// A processor deleted and created again with the same index is the same
// host processor (the host never gives a number back to its VM): it keeps
// its registers until they are written.
WhvStatus whv_create_virtual_processor(WhvPartition *p, uint32_t index);
// The same with the processor's APIC id, which the hypervisor's local APIC
// takes (when it emulates the local APICs) from its creation on.
WhvStatus whv_create_virtual_processor_with_apic_id(WhvPartition *p, uint32_t index, uint32_t apic_id);
WhvStatus whv_delete_virtual_processor(WhvPartition *p, uint32_t index);
// The processor's initial APIC id (its index until set). When the host
// emulates the local APICs its id is the one it was created with, and any
// other value gives WHV_E_UNKNOWN_REGISTER.
WhvStatus whv_set_initial_apic_id(WhvPartition *p, uint32_t index, uint32_t apic_id);
WhvStatus whv_get_initial_apic_id(WhvPartition *p, uint32_t index, uint32_t *apic_id);
// The processor's TSC frequency in Hz; WHV_E_CAPABILITY_NOT_SUPPORTED when
// the host does not say.
WhvStatus whv_get_processor_clock_frequency(WhvPartition *p, uint32_t index, uint64_t *hz);
// The local APIC timer's frequency when the hypervisor emulates the local
// APICs; WHV_E_CAPABILITY_NOT_SUPPORTED otherwise.
WhvStatus whv_get_interrupt_clock_frequency(WhvPartition *p, uint64_t *hz);
WhvStatus whv_run_virtual_processor(WhvPartition *p, uint32_t index, WhvRunVpExitContext *exit);
// The current or next run of the processor returns with reason Canceled.
WhvStatus whv_cancel_run_virtual_processor(WhvPartition *p, uint32_t index);

WhvStatus whv_get_virtual_processor_registers(WhvPartition *p, uint32_t index,
                                              const WhvRegisterName *names, uint32_t count,
                                              WhvRegisterValue *values);
WhvStatus whv_set_virtual_processor_registers(WhvPartition *p, uint32_t index,
                                              const WhvRegisterName *names, uint32_t count,
                                              const WhvRegisterValue *values);

// Bytes of the processor's whole XSAVE image as the host keeps it: at
// least 4096, more when the host holds dynamic components (AMX tile data),
// which the partition asks the host for at its creation.
size_t whv_xsave_state_size(WhvPartition *p);
// The XSAVE image of the processor (standard format): its first `size`
// bytes, `size` at most whv_xsave_state_size; a set leaves the bytes past
// `size` as they were.
WhvStatus whv_get_virtual_processor_xsave_state(WhvPartition *p, uint32_t index, void *buf,
                                                size_t size);
WhvStatus whv_set_virtual_processor_xsave_state(WhvPartition *p, uint32_t index,
                                                const void *buf, size_t size);

// CPUID answers of the processor; must be set before its first run.
WhvStatus whv_set_virtual_processor_cpuid(WhvPartition *p, uint32_t index,
                                          const WhvCpuidEntry *entries, uint32_t count);
// The hypervisor emulates each processor's local APIC; interrupt
// controllers beyond it (the I/O APIC) stay with the device model. Must be
// called before the first virtual processor is created.
WhvStatus whv_enable_local_apic_emulation(WhvPartition *p);
bool whv_local_apic_emulation_enabled(WhvPartition *p);

enum { WHV_APIC_PAGE_SIZE = 4096 };

// The local APIC register page of a processor: register n at byte offset
// n * 16 as a 32-bit value. Reads fill all WHV_APIC_PAGE_SIZE bytes
// (registers past what the hypervisor keeps read as 0).
WhvStatus whv_get_interrupt_controller_state(WhvPartition *p, uint32_t index, void *page,
                                             size_t size);
WhvStatus whv_set_interrupt_controller_state(WhvPartition *p, uint32_t index,
                                             const void *page, size_t size);

// An interrupt request towards the local APICs.
typedef struct WhvInterruptControl {
    uint32_t type;         // delivery mode, 0 to 7
    uint32_t dest_mode;    // 0 physical, 1 logical
    uint32_t trigger;      // 0 edge, 1 level
    uint32_t destination;  // 0xFFFFFFFF: every processor
    uint32_t vector;
} WhvInterruptControl;

// A level-triggered request also makes the hypervisor's local APICs report
// the EOI of its vector from then on (exit reason ApicEoi), for the device
// model's I/O APIC to clear its remote IRR.
WhvStatus whv_request_interrupt(WhvPartition *p, const WhvInterruptControl *ic);

// External interrupts of the device model's PIC while the hypervisor
// emulates the local APICs. After a run, `ready` says whether the
// processor takes an external interrupt now (interrupts enabled, no
// shadow, its APIC accepting the PIC); `inject` hands it one vector,
// refused with WHV_E_INVALIDARG while the last one is still pending; a
// requested window makes the next run return with reason InterruptWindow
// as soon as the processor becomes ready.
bool whv_ready_for_external_interrupt(WhvPartition *p, uint32_t index);
WhvStatus whv_inject_external_interrupt(WhvPartition *p, uint32_t index, uint32_t vector);
WhvStatus whv_request_interrupt_window(WhvPartition *p, uint32_t index, bool on);
// An NMI into the processor (any local APIC mode).
WhvStatus whv_inject_nmi(WhvPartition *p, uint32_t index);
// The hypervisor's local APIC keeps a processor either running or waiting
// for INIT and a startup IPI; a reset puts every processor but the
// bootstrap one back to waiting.
WhvStatus whv_set_waiting_for_startup(WhvPartition *p, uint32_t index, bool waiting);

// What the hypervisor can offer for one leaf and subleaf.
WhvStatus whv_get_supported_cpuid(WhvPartition *p, uint32_t leaf, uint32_t subleaf,
                                  uint32_t out[4]);

// Guest debugging of one processor: single-stepping, breakpoint
// instructions and the hardware breakpoint registers, all exiting with
// reason Exception.
typedef struct WhvGuestDebug {
    bool enable;
    bool single_step;
    bool software_breakpoints;  // #BP exits instead of reaching the guest
    bool hardware_breakpoints;  // dr[] and dr7 below apply, #DB exits
    bool block_interrupts;      // no interrupt is delivered while stepping
    bool inject_db;             // give a #DB back to the guest at the next run
    bool inject_bp;             // give a #BP back to the guest at the next run
    uint64_t dr[4];
    uint64_t dr7;
} WhvGuestDebug;

enum {
    WHV_GUEST_DEBUG_SUPPORTED = 1,
    WHV_GUEST_DEBUG_BLOCK_INTERRUPTS = 2,
    WHV_GUEST_DEBUG_DATA_BREAKPOINTS = 4,  // write and access conditions stop the guest
};
// What guest debugging the host offers (WHV_GUEST_DEBUG_* bits, 0: none,
// also when the host lists the capability but refuses the request).
unsigned whv_guest_debug_caps(WhvPartition *p);
WhvStatus whv_set_guest_debug(WhvPartition *p, uint32_t index, const WhvGuestDebug *debug);
