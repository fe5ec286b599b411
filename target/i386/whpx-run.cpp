// Running a virtual processor with its exits carried out.
#include "target/i386/whpx-run.h"

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/dirtylimit.h"
#include "system/runstate.h"
#include "accel/accel.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-debug.h"
#include "target/i386/whpx-exits.h"
#include "target/i386/whpx-state.h"
#include "target/i386/x86-cpu.h"
#include "util/guest-random.h"
#include "util/rcu.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/error.h"
#include "migration/blocker.h"
#include "target/i386/cpu-features.h"
#include "hw/i386/x86.h"
#include "hw/intc/ioapic.h"
#include "target/i386/apic-common.h"
#include "target/i386/cpu-control.h"
#include "hw/intc/apic.h"

namespace {

// The INIT request our own local APIC makes of its processor.
constexpr uint32_t kInitRequest = 0x400;

struct BqlGuard {
    bool taken;
    BqlGuard() : taken(!bql_locked()) { if (taken) bql_lock(); }
    ~BqlGuard() { if (taken) bql_unlock(); }
};

// An exit the engine cannot go on from, in words: what the host said of
// it (sub-error, instruction bytes) after the exit code.
void whpx_report_exit(const WhvRunVpExitContext *e)
{
    char what[256];
    whv_describe_exit(e, what, sizeof what);
    error_report("KVM: Unexpected VP exit code %d: %s", (int)e->exit_reason, what);
    if (e->emulation_failure && !whv_host_has_hardware_virtualization()) {
        error_report("KVM: this host has no hardware virtualization under KVM (the processor shows "
                     "neither vmx nor svm): KVM emulates the guest's 16- and 32-bit code itself and its "
                     "emulator cannot run the instruction above. The fault is the host's; run this machine "
                     "with software execution (\"execution\": \"software\" in its configuration, or "
                     "orvik create --execution software)");
    }
}

// What the device model asks of the processor before it runs: NMIs, and
// external interrupts of the PIC (or, with our own local APIC, of that
// APIC) handed over when the processor can take one, with an interrupt
// window requested while one waits. Takes the big lock around the
// controllers.
void pre_run(WhpxVcpuRun *v)
{
    CPUState *cpu = v->cpu;
    uint32_t req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST);
    if (!(req & (CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI))) {
        if (v->window_requested) {
            whv_request_interrupt_window(v->partition, v->index, false);
            v->window_requested = false;
        }
        return;
    }
    BqlGuard g;
    req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST);
    if (req & CPU_INTERRUPT_NMI) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_NMI);
        WhvStatus st = whv_inject_nmi(v->partition, v->index);
        if (whv_failed(st)) {
            error_report("KVM: Failed to inject NMI, hr=%08lx", (unsigned long)(uint32_t)st);
        }
    }
    if (req & CPU_INTERRUPT_SMI) {
        // The hypervisor has no system management mode to enter.
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_SMI);
    }
    if ((req & CPU_INTERRUPT_HARD) && whv_ready_for_external_interrupt(v->partition, v->index)) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_HARD);
        int irq = cpu_get_pic_interrupt(X86_CPU(cpu));
        if (irq >= 0) {
            WhvStatus st = whv_inject_external_interrupt(v->partition, v->index, (uint32_t)irq);
            if (whv_failed(st)) {
                error_report("KVM: Failed to inject interrupt %d, hr=%08lx", irq,
                             (unsigned long)(uint32_t)st);
            }
        }
    }
    bool want = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST) & CPU_INTERRUPT_HARD;
    if (want != v->window_requested) {
        whv_request_interrupt_window(v->partition, v->index, want);
        v->window_requested = want;
    }
}

}  // namespace

// The vCPU's dirty ring is full: it is reaped so that the vCPU can go on,
// and a vCPU under a dirty page limit sleeps its throttle time. A full
// ring with nothing to reap would stop the vCPU for good (the host lost
// entries): that is reported and ends the run.
static bool whpx_dirty_ring_full(WhpxVcpuRun *v)
{
    uint64_t before = v->dirty_pages;
    WhvStatus st = whv_reap_dirty_ring(v->partition, v->index, &v->dirty_pages);
    if (whv_failed(st) || v->dirty_pages == before) {
        error_report("KVM: the dirty ring of vCPU %u is full and holds nothing to collect "
                     "(status 0x%x)", v->index, (unsigned)st);
        return false;
    }
    dirtylimit_vcpu_execute((int)v->index);
    return true;
}

int whpx_vcpu_run_loop(WhpxVcpuRun *v)
{
    for (;;) {
        WhvRunVpExitContext e;
        if (v->cpu) {
            // An exit handler that read the whole state (a device asking
            // for the registers) may have changed it: it goes back first.
            if (v->cpu->vcpu_dirty) {
                whpx_set_registers(v->partition, v->index, &X86_CPU(v->cpu)->env,
                                   WHPX_SET_RUNTIME_STATE);
                v->cpu->vcpu_dirty = false;
            }
            pre_run(v);
            // A run is a call the main thread may have to wait out (and
            // kick) before it changes guest memory slots.
            accel_cpu_ioctl_begin(v->cpu);
        }
        WhvStatus st = whv_run_virtual_processor(v->partition, v->index, &e);
        if (v->cpu) {
            accel_cpu_ioctl_end(v->cpu);
        }
        if (whv_failed(st)) {
            error_report("KVM: Failed to exec a virtual processor, hr=%08lx",
                         (unsigned long)(uint32_t)st);
            return -1;
        }
        v->exits++;
        switch (e.exit_reason) {
        case WhvRunVpExitReasonX64IoPortAccess: {
            BqlGuard g;
            if (!whpx_handle_port_io(&e.io_port_access)) {
                error_report("KVM: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonMemoryAccess: {
            BqlGuard g;
            if (!whpx_handle_memory_access(&e.memory_access)) {
                error_report("KVM: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonX64Halt:
            v->halted = true;
            return WHPX_EXCP_HALTED;
        case WhvRunVpExitReasonCanceled:
            return WHPX_EXCP_INTERRUPT;
        case WhvRunVpExitReasonX64InterruptWindow:
            // The next pre-run hands the waiting interrupt over.
            break;
        case WhvRunVpExitReasonDirtyRingFull:
            if (!whpx_dirty_ring_full(v)) return -1;
            break;
        case WhvRunVpExitReasonX64ApicEoi: {
            BqlGuard g;
            ioapic_eoi_broadcast((int)e.apic_eoi.vector);
            break;
        }
        case WhvRunVpExitReasonX64Shutdown: {
            // A triple fault resets the machine, as on real hardware.
            BqlGuard g;
            yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            return WHPX_EXCP_INTERRUPT;
        }
        case WhvRunVpExitReasonException:
        case WhvRunVpExitReasonUnsupportedFeature:
            if (v->debug_exits) {
                v->last_exit = e;
                return WHPX_EXCP_DEBUG;
            }
            whpx_report_exit(&e);
            return -1;
        default:
            whpx_report_exit(&e);
            return -1;
        }
    }
}

// ---------------------------------------------------------------------------
// vCPU threads

namespace {

WhpxVcpu *whpx_vcpu_of(CPUState *cpu)
{
    return (WhpxVcpu *)cpu->accel;
}

X86CpuArchState *env_of(CPUState *cpu)
{
    return &X86_CPU(cpu)->env;
}

// Writes the record back when it is newer than the virtual processor.
void whpx_flush_cpu_state(CPUState *cpu)
{
    if (cpu->vcpu_dirty) {
        whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                           WHPX_SET_RUNTIME_STATE);
        cpu->vcpu_dirty = false;
    }
}

void *whpx_cpu_thread_fn(void *arg)
{
    CPUState *cpu = (CPUState *)arg;
    rcu_register_thread();
    bql_lock();
    cpu->thread_id = yavo_get_thread_id();
    current_cpu = cpu;
    int r = whpx_init_vcpu(cpu);
    if (r < 0) {
        fprintf(stderr, "whpx_init_vcpu failed: %s\n", strerror(-r));
        exit(1);
    }
    cpu_thread_signal_created(cpu);
    yavo_guest_random_seed_thread_part2(cpu->guest_random_seed);
    do {
        if (cpu_can_run(cpu)) {
            r = whpx_vcpu_exec(cpu);
            if (r == WHPX_EXCP_DEBUG) {
                cpu_handle_guest_debug(cpu);
            }
        }
        while (cpu_thread_is_idle(cpu)) {
            yavo_cond_wait_bql(&cpu->halt_wakeup);
        }
        yavo_process_cpu_events_common(cpu);
    } while (!cpu->unplug_request || cpu_can_run(cpu));
    whpx_destroy_vcpu(cpu);
    free_queued_cpu_work(cpu);
    current_cpu = nullptr;
    cpu_thread_signal_destroyed(cpu);
    bql_unlock();
    rcu_unregister_thread();
    return nullptr;
}

void do_synchronize_state(CPUState *cpu, uintptr_t)
{
    if (!cpu->vcpu_dirty) {
        whpx_get_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu));
        cpu->vcpu_dirty = true;
    }
}

void do_synchronize_post_reset(CPUState *cpu, uintptr_t)
{
    whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                       WHPX_SET_RESET_STATE);
    cpu->vcpu_dirty = false;
    if (whv_local_apic_emulation_enabled(whpx_partition())) {
        // Every processor but the bootstrap one waits for INIT and SIPI.
        LocalApic *apic = X86_CPU(cpu)->apic_state;
        bool bsp = !apic || (apic->apicbase & MSR_IA32_APICBASE_BSP);
        WhvStatus st = whv_set_waiting_for_startup(whpx_partition(), (uint32_t)cpu->cpu_index, !bsp);
        if (whv_failed(st)) {
            error_report("KVM: Failed to set the processor's startup state, hr=%08lx",
                         (unsigned long)(uint32_t)st);
        }
    }
}

void do_synchronize_post_init(CPUState *cpu, uintptr_t)
{
    whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                       WHPX_SET_RESET_STATE);
    cpu->vcpu_dirty = false;
}

void do_synchronize_pre_loadvm(CPUState *cpu, uintptr_t)
{
    cpu->vcpu_dirty = true;
}

}  // namespace

namespace {

Error *whpx_migration_blocker;

// The TSC moves while the machine runs: the next full read takes it again.
void whpx_cpu_update_state(void *opaque, bool running, RunState)
{
    if (running) {
        ((X86Vcpu *)opaque)->env.tsc_loaded = false;
    }
}

// Whether the CPU has a local APIC of the device model. Stand-in until the
// CPU carries its APIC device: the CPUID APIC feature, which the machine
// sets exactly for CPUs it gives an APIC.
bool cpu_has_local_apic(X86Vcpu *x)
{
    int w;
    uint64_t mask;
    return x86_feature_lookup("apic", &w, &mask) && (x->env.features[w] & mask);
}

}  // namespace

int whpx_init_vcpu(CPUState *cpu)
{
    X86Vcpu *x = X86_CPU(cpu);
    WhvPartition *p = whpx_partition();
    if (!whpx_migration_blocker) {
        Error *local_err = nullptr;
        error_setg(&whpx_migration_blocker,
                   "State blocked due to missing dirty memory tracking support,"
                   "And some system register/state save-restore ");
        if (migrate_add_blocker(&whpx_migration_blocker, &local_err) < 0) {
            error_report_err(local_err);
            return -EINVAL;
        }
    }
    WhvStatus st = p ? whv_create_virtual_processor_with_apic_id(p, (uint32_t)cpu->cpu_index, x->apic_id)
                     : WHV_E_INVALIDARG;
    if (whv_failed(st)) {
        error_report("KVM: Failed to create a virtual processor, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return -EINVAL;
    }
    if (!whv_local_apic_emulation_enabled(p) && cpu_has_local_apic(x)) {
        st = whv_set_initial_apic_id(p, (uint32_t)cpu->cpu_index, x->apic_id);
        if (whv_failed(st) &&
            !(st == WHV_E_UNKNOWN_REGISTER && x->apic_id == (uint32_t)cpu->cpu_index)) {
            error_report("KVM: Failed to set initial APIC ID, hr=%08lx", (unsigned long)(uint32_t)st);
            whv_delete_virtual_processor(p, (uint32_t)cpu->cpu_index);
            return -EINVAL;
        }
    }
    if (x->tsc_khz == 0) {
        uint64_t hz = 0;
        st = whv_get_processor_clock_frequency(p, (uint32_t)cpu->cpu_index, &hz);
        if (!whv_failed(st)) {
            x->tsc_khz = (int64_t)(hz / 1000);
        } else if (st != WHV_E_CAPABILITY_NOT_SUPPORTED) {
            printf("KVM: Failed to query tsc frequency, hr=0x%08lx\n", (unsigned long)(uint32_t)st);
        }
    }
    x->apic_bus_hz = 200000000;
    uint64_t apic_hz = 0;
    st = whv_get_interrupt_clock_frequency(p, &apic_hz);
    if (!whv_failed(st)) {
        x->apic_bus_hz = apic_hz;
    } else if (st != WHV_E_CAPABILITY_NOT_SUPPORTED) {
        printf("KVM: Failed to query apic bus frequency hr=0x%08lx\n", (unsigned long)(uint32_t)st);
    }
    if (!whv_local_apic_emulation_enabled(p)) {
        // Our own local APIC counts at this rate.
        x->apic_bus_hz = 1000000000;
    }
    if (!whpx_set_cpuid_from_record(p, (uint32_t)cpu->cpu_index, x)) {
        whv_delete_virtual_processor(p, (uint32_t)cpu->cpu_index);
        return -EINVAL;
    }
    WhpxVcpu *v = g_new0(WhpxVcpu, 1);
    v->run.partition = p;
    v->run.index = (uint32_t)cpu->cpu_index;
    v->run.cpu = cpu;
    v->interruptable = true;
    v->state_entry = yavo_add_vm_change_state_handler(whpx_cpu_update_state, x);
    cpu->accel = v;
    // The first run writes the whole record.
    cpu->vcpu_dirty = true;
    return 0;
}

void whpx_destroy_vcpu(CPUState *cpu)
{
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (!v) {
        return;
    }
    whv_delete_virtual_processor(v->run.partition, v->run.index);
    if (v->state_entry) {
        yavo_del_vm_change_state_handler(v->state_entry);
    }
    g_free(v);
    cpu->accel = nullptr;
}

namespace {

uint64_t read_register(CPUState *cpu, WhvRegisterName name)
{
    WhvRegisterValue value{};
    WhvStatus st = whv_get_virtual_processor_registers(whpx_partition(), (uint32_t)cpu->cpu_index,
                                                       &name, 1, &value);
    if (whv_failed(st)) {
        error_report("KVM: Failed to get register %08x, hr=%08lx", (unsigned)name,
                     (unsigned long)(uint32_t)st);
    }
    return value.reg64;
}

uint64_t read_rip(CPUState *cpu)
{
    return cpu->vcpu_dirty ? env_of(cpu)->eip : read_register(cpu, WhvX64RegisterRip);
}

void write_rip(CPUState *cpu, uint64_t rip)
{
    if (cpu->vcpu_dirty) {
        env_of(cpu)->eip = rip;
        return;
    }
    WhvRegisterName name = WhvX64RegisterRip;
    WhvRegisterValue value{};
    value.reg64 = rip;
    WhvStatus st = whv_set_virtual_processor_registers(whpx_partition(), (uint32_t)cpu->cpu_index,
                                                       &name, 1, &value);
    if (whv_failed(st)) {
        error_report("KVM: Failed to set register %08x, hr=%08lx", (unsigned)name,
                     (unsigned long)(uint32_t)st);
    }
}

// Judges a debug exit: WHPX_EXCP_DEBUG for the debugger, 0 to run on, -1
// for an exit that is no debug event.
int judge_debug_exit(CPUState *cpu, WhpxVcpu *v)
{
    uint64_t rip = read_rip(cpu);
    uint64_t stop_rip = rip;
    switch (whpx_debug_classify(cpu, &v->run.last_exit, &stop_rip)) {
    case WHPX_DEBUG_STOP:
        if (stop_rip != rip) {
            write_rip(cpu, stop_rip);
        }
        return WHPX_EXCP_DEBUG;
    case WHPX_DEBUG_RESUME:
        return 0;
    default:
        whpx_report_exit(&v->run.last_exit);
        return -1;
    }
}

// The requests our own local APIC makes of its processor, big lock held:
// INIT resets it to wait for a startup IPI, which starts it at its vector;
// a poll makes the APIC look at its interrupts again.
void handle_apic_requests(CPUState *cpu)
{
    X86Vcpu *x = X86_CPU(cpu);
    uint32_t req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST);
    if ((req & kInitRequest) && !(x->env.hflags & HF_SMM_MASK)) {
        cpu_reset_interrupt(cpu, kInitRequest);
        whpx_cpu_synchronize_state(cpu);
        do_cpu_init(x);
    }
    if (req & CPU_INTERRUPT_POLL) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_POLL);
        if (x->apic_state) apic_poll_irq(x->apic_state);
    }
    if (req & CPU_INTERRUPT_SIPI) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_SIPI);
        whpx_cpu_synchronize_state(cpu);
        if (x->apic_state) apic_sipi(x->apic_state);
    }
    req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST);
    if (req & (CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI)) {
        // Pending work for the pre-run; a halt the guest left with
        // interrupts disabled ends for an NMI only.
        if ((req & CPU_INTERRUPT_NMI) || (x->env.eflags & 0x200)) cpu->halted = 0;
    }
}

// The run with the big lock held on entry and exit.
int run_guest(CPUState *cpu, WhpxVcpu *v)
{
    for (;;) {
        if (!whpx_debug_apply(cpu)) {
            return -1;
        }
        uint64_t rip = whpx_debug_breakpoints_active() ? read_rip(cpu) : 0;
        if (whpx_debug_breakpoints_active() && whpx_debug_breakpoint_at(rip)) {
            int r = whpx_debug_step_over(cpu, rip);
            if (r == WHPX_EXCP_DEBUG) {
                const WhvRunVpExitContext &e = v->run.last_exit;
                // A watchpoint the stepped instruction fired is judged
                // like any other debug exit.
                bool stepped = e.exit_reason == WhvRunVpExitReasonException && e.exception.vector == 1 &&
                               (e.exception.dr6 & (1u << 14)) && !(e.exception.dr6 & 0xf);
                if (!stepped) {
                    r = judge_debug_exit(cpu, v);
                    if (r != 0) {
                        return r;
                    }
                } else if (cpu->singlestep_flags & SSTEP_CAP_ENABLE) {
                    return WHPX_EXCP_DEBUG;
                }
                continue;
            }
            if (r != WHPX_EXCP_INTERRUPT) {
                return r;
            }
            continue;
        }
        bql_unlock();
        cpu_exec_start(cpu);
        int r = __atomic_load_n(&cpu->exit_pending, __ATOMIC_SEQ_CST) ? WHPX_EXCP_INTERRUPT
                                                                       : whpx_vcpu_run_loop(&v->run);
        cpu_exec_end(cpu);
        bql_lock();
        if (r == WHPX_EXCP_DEBUG) {
            r = judge_debug_exit(cpu, v);
            if (r == 0) {
                continue;
            }
        }
        return r;
    }
}

}  // namespace

int whpx_vcpu_exec(CPUState *cpu)
{
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (!whpx_irqchip_in_kernel) {
        handle_apic_requests(cpu);
    }
    // With the local APICs in the hypervisor a halted processor (or one
    // waiting for its startup IPI) waits inside the run.
    if (!whpx_irqchip_in_kernel && cpu->halted && !cpu_has_work(cpu)) {
        return WHPX_EXCP_HALTED;
    }
    cpu->halted = 0;
    whpx_debug_vcpu_starting(cpu);
    whpx_flush_cpu_state(cpu);
    v->run.halted = false;
    v->run.debug_exits = true;
    int r = run_guest(cpu, v);
    whpx_debug_vcpu_stopping(cpu);
    if (r == WHPX_EXCP_HALTED) {
        // Whether an interrupt may wake the halt depends on the flags the
        // guest halted with.
        if (!cpu->vcpu_dirty) {
            env_of(cpu)->eflags = read_register(cpu, WhvX64RegisterRflags);
        }
        cpu->halted = 1;
    } else if (r < 0) {
        cpu_dump_state(cpu, stderr, 0);
        vm_stop(RUN_STATE_INTERNAL_ERROR);
        return -1;
    }
    __atomic_store_n(&cpu->exit_pending, false, __ATOMIC_SEQ_CST);
    return r;
}

void whpx_start_vcpu_thread(CPUState *cpu)
{
    char name[32];
    snprintf(name, sizeof(name), "CPU %d/WHPX", cpu->cpu_index);
    yavo_thread_create(cpu->vcpu_thread, name, whpx_cpu_thread_fn, cpu, YAVO_THREAD_JOINABLE);
}

void whpx_kick_vcpu_thread(CPUState *cpu)
{
    if (yavo_cpu_is_self(cpu)) {
        return;
    }
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (v) {
        whv_cancel_run_virtual_processor(v->run.partition, v->run.index);
    }
}

bool whpx_vcpu_thread_is_idle(CPUState *)
{
    // A halt waits in the hypervisor when it runs the local APICs, and in
    // the thread's idle wait for our own.
    return !whpx_irqchip_in_kernel;
}

void whpx_cpu_synchronize_state(CPUState *cpu)
{
    if (!cpu->vcpu_dirty) {
        run_on_cpu(cpu, do_synchronize_state, 0);
    }
}

void whpx_cpu_synchronize_post_reset(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_post_reset, 0);
}

void whpx_cpu_synchronize_post_init(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_post_init, 0);
}

void whpx_cpu_synchronize_pre_loadvm(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_pre_loadvm, 0);
}
