// The hypervisor accelerator's vCPU threads: a realised CPU gets a thread
// running its virtual processor; the VM's start and stop resume and pause
// it, kicks take it out of a guest that never exits by itself.
#include "target/i386/whpx-run.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sched.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "schema/ymp-support.h"
#include "system/cpus.h"
#include "system/dirtylimit.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/x86-cpu.h"
#include "migration/blocker.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"
#include "system/machine_test_util.h"
#include "util/test-paths.h"

namespace {

struct PortLog {
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // port, value
};

uint64_t port_read(void *, hwaddr, unsigned)
{
    return 0x5a;
}

void port_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    ((PortLog *)opaque)->writes.push_back({addr, data});
}

const MemoryRegionAccessOps port_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = port_read;
    o.write = port_write;
    o.valid.min_size = 1;
    o.valid.max_size = 8;
    o.impl.min_size = 1;
    o.impl.max_size = 8;
    return o;
}();

void no_events(YapiEventId, YDict *, void *) {}

// Real mode, CS = DS = 0, starting at START.
void enter_real_mode_at(CPUState *cpu, uintptr_t start)
{
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterEs,
                               WhvX64RegisterRip, WhvX64RegisterRflags};
    WhvRegisterValue v[5] = {};
    v[0].segment = {0, 0xffff, 0, 0x9b};
    v[1].segment = {0, 0xffff, 0, 0x93};
    v[2].segment = {0, 0xffff, 0, 0x93};
    v[3].reg64 = start;
    v[4].reg64 = 2;
    // Written straight into the virtual processor: this host may refuse
    // parts of a whole-record transfer, which the test does not need.
    ASSERT_EQ(whv_set_virtual_processor_registers(whpx_partition(), (uint32_t)cpu->cpu_index,
                                                  names, 5, v),
              WHV_S_OK);
    cpu->vcpu_dirty = false;
    cpu->halted = 0;
}

struct Snapshot {
    uint32_t halted;
    bool stopped;
    bool on_thread;
};

void snapshot(CPUState *cpu, uintptr_t data)
{
    Snapshot *s = (Snapshot *)data;
    s->halted = cpu->halted;
    s->stopped = cpu->stopped;
    s->on_thread = yavo_cpu_is_self(cpu);
}

class WhpxVcpuThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        cpu_list_init();
        runstate_reset_for_test();
        yapi_event_set_sink(no_events, nullptr);
        bql_lock();
        if (!get_system_memory()) machine_memory_init();
        test_machine_ensure();
    }
    // Each test ends its vCPU, so that no two live vCPUs ever share an
    // APIC ID: the platform parks a deleted virtual processor and hands it
    // to the next one created with its index.
    void TearDown() override
    {
        if (runstate_is_running()) vm_stop(RUN_STATE_PAUSED);
        if (cpu_) {
            ydev_unrealize(DEVICE(cpu_));
            EXPECT_FALSE(cpu_->created);
            EXPECT_EQ(cpu_->accel, nullptr);
            object_unref(OBJECT(cpu_));
            cpu_ = nullptr;
            memory_region_del_subregion(get_system_io(), &pio_);
            cpu_hooks.init_vcpu = nullptr;
            cpu_hooks.remove_vcpu = nullptr;
            accel_remove_interfaces();
        }
        log_.writes.clear();
        bql_unlock();
        yapi_event_set_sink(nullptr, nullptr);
        runstate_reset_for_test();
    }

    // Brings up the accelerator with RAM at 0 and the CPU's thread, with
    // dirty rings of `dirty_ring` entries when not 0.
    bool start(std::string *why, uint32_t dirty_ring = 0)
    {
        const char *reason = nullptr;
        if (whv_failed(whv_probe(&reason))) {
            *why = std::string("hypervisor unavailable: ") + reason;
            return false;
        }
        if (!ram_ && whpx_partition()) {
            // Run as one program, an earlier test bound the accelerator.
            *why = "another test of this process set up the accelerator";
            return false;
        }
        AcceleratorClass *ac = accel_find("whpx");
        EXPECT_NE(ac, nullptr);
        if (!ram_) {
            // The partition and its RAM serve the whole program.
            Object *accel = object_new(TYPE_WHPX_ACCEL);
            // Halts and interrupts go through the thread with the device
            // model's own local APIC.
            EXPECT_TRUE(object_property_parse(accel, "kernel-irqchip", "off", &error_abort));
            EXPECT_TRUE(object_property_set_uint(accel, "dirty-ring-size", dirty_ring, &error_abort));
            if (ac->init_machine((Accelerator *)accel, nullptr) < 0) {
                *why = "the partition cannot be set up here";
                return false;
            }
            ram_ = new MemoryRegion();
            EXPECT_TRUE(memory_region_init_ram(ram_, nullptr, "whpx-thread-ram", 512 << 10,
                                               &error_abort));
            memory_region_add_subregion(get_system_memory(), 0, ram_);
            memory_region_init_io(&pio_, nullptr, &port_ops, &log_, "thread-test-pio", 0x400);
        }
        // As machine start-up does: CPUs then realise through the
        // accelerator (and take part in its ioctl blocker).
        accel_init_interfaces(ac);
        cpus_register_accel(accel_vcpu_ops());
        memory_region_add_subregion(get_system_io(), 0, &pio_);
        cpu_ = CPU(object_new("max-x86_64-cpu"));
        EXPECT_TRUE(object_property_set_uint(OBJECT(cpu_), "apic-id", 0, &error_abort));
        EXPECT_TRUE(ydev_realize(DEVICE(cpu_), nullptr, &error_abort));
        return true;
    }

    uint8_t *ram() { return (uint8_t *)memory_region_get_ram_ptr(ram_); }

    // The vCPU's runs in progress, as its ioctl blocker counter sees them.
    unsigned runs_in_progress() { return yavo_lockcnt_count((YavoLockCnt *)cpu_->in_ioctl_lock); }
    // Lets the vCPU thread enter its run of a guest that never exits by
    // itself (it needs no big lock there), then takes the big lock again.
    void wait_inside_run()
    {
        bql_unlock();
        while (runs_in_progress() == 0) {
            sched_yield();
        }
        bql_lock();
    }

    // Waits, on the vCPU thread's own terms, until the guest halts.
    bool wait_halted()
    {
        for (int i = 0; i < 1000000; i++) {
            Snapshot s{};
            run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
            if (s.halted) return true;
        }
        return false;
    }

    static MemoryRegion *ram_;
    static CPUState *cpu_;
    static MemoryRegion pio_;
    static PortLog log_;
};
MemoryRegion *WhpxVcpuThread::ram_;
CPUState *WhpxVcpuThread::cpu_;
MemoryRegion WhpxVcpuThread::pio_;
PortLog WhpxVcpuThread::log_;

TEST_F(WhpxVcpuThread, RunsAGuestToHltAndPausesAndResumes)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    EXPECT_TRUE(cpu_->created);
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_NE(cpu_->accel, nullptr);

    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/realmode.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(code.empty());
    memcpy(ram() + 0x1000, code.data(), code.size());
    run_on_cpu(cpu_, enter_real_mode_at, 0x1000);
    // Created stopped: nothing ran before the VM starts.
    Snapshot s{};
    run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
    EXPECT_TRUE(s.on_thread);
    EXPECT_TRUE(s.stopped);
    EXPECT_TRUE(log_.writes.empty());

    vm_start();
    ASSERT_TRUE(wait_halted());
    ASSERT_EQ(log_.writes.size(), 3u);
    EXPECT_EQ(log_.writes[0], (std::pair<uint64_t, uint64_t>{0x10, 0x11}));
    EXPECT_EQ(log_.writes[2], (std::pair<uint64_t, uint64_t>{0x3f8, 0x44556677}));
    EXPECT_EQ(ram()[0x2000], 0x5a);

    // A halted vCPU pauses and resumes, and stays halted without work.
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(all_vcpus_paused());
    vm_start();
    run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
    EXPECT_EQ(s.halted, 1u);
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(log_.writes.size(), 3u);
}

TEST_F(WhpxVcpuThread, AKickTakesTheThreadOutOfAGuestThatNeverExits)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    // jmp $ : the guest never leaves by itself.
    ram()[0x3000] = 0xeb;
    ram()[0x3001] = 0xfe;
    run_on_cpu(cpu_, enter_real_mode_at, 0x3000);
    for (int round = 0; round < 3; round++) {
        vm_start();
        Snapshot s{};
        // Work reaches the thread while the guest spins.
        run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
        EXPECT_TRUE(s.on_thread);
        EXPECT_EQ(s.halted, 0u);
        EXPECT_FALSE(s.stopped);
        EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
        EXPECT_TRUE(all_vcpus_paused());
    }
    EXPECT_TRUE(log_.writes.empty());
}

TEST_F(WhpxVcpuThread, AMemoryMapChangeWaitsTheRunOutAndTheGuestRunsOn)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    ASSERT_NE(cpu_->in_ioctl_lock, nullptr);
    // jmp $ : the guest stays in its run until something kicks it.
    ram()[0x3000] = 0xeb;
    ram()[0x3001] = 0xfe;
    run_on_cpu(cpu_, enter_real_mode_at, 0x3000);
    vm_start();
    Snapshot s{};
    run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
    EXPECT_EQ(s.halted, 0u);
    // New guest RAM while the guest runs: the slot is added with no run in
    // progress (the running one is kicked out and new ones wait), and
    // removed the same way.
    static MemoryRegion extra;
    static bool extra_ready;
    if (!extra_ready) {
        ASSERT_TRUE(memory_region_init_ram(&extra, nullptr, "whpx-thread-extra", 64 << 10,
                                           &error_abort));
        extra_ready = true;
    }
    wait_inside_run();
    memory_region_add_subregion(get_system_memory(), 0x100000, &extra);
    run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
    EXPECT_EQ(s.halted, 0u);
    EXPECT_FALSE(s.stopped);
    wait_inside_run();
    memory_region_del_subregion(get_system_memory(), &extra);
    run_on_cpu(cpu_, snapshot, (uintptr_t)&s);
    EXPECT_EQ(s.halted, 0u);
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_TRUE(log_.writes.empty());
}

TEST_F(WhpxVcpuThread, CreationTakesTheClocksAndBlocksMigration)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    X86Vcpu *x = X86_CPU(cpu_);
    // The device model's local APIC counts at 1 GHz.
    EXPECT_EQ(x->apic_bus_hz, 1000000000u);
    uint64_t hz = 0;
    bool reported = !whv_failed(whv_get_processor_clock_frequency(whpx_partition(), 0, &hz));
    if (reported) {
        EXPECT_EQ((uint64_t)x->tsc_khz, hz / 1000) << "the host's TSC frequency";
    }
    char **texts = migration_blocker_texts();
    bool found = false;
    for (char **t = texts; t && *t; t++) {
        found = found || strstr(*t, "State blocked due to missing dirty memory tracking support,"
                                    "And some system register/state save-restore ");
        g_free(*t);
    }
    g_free(texts);
    EXPECT_TRUE(found);
}

TEST_F(WhpxVcpuThread, AnUnpluggedCpuComesBackWithItsIndex)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    int index = cpu_->cpu_index;
    ydev_unrealize(DEVICE(cpu_));
    EXPECT_FALSE(cpu_->created);
    EXPECT_EQ(cpu_->accel, nullptr);
    object_unref(OBJECT(cpu_));
    // The host keeps the processor number: the new CPU takes it over.
    cpu_ = CPU(object_new("max-x86_64-cpu"));
    EXPECT_TRUE(object_property_set_uint(OBJECT(cpu_), "apic-id", 0, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(cpu_), nullptr, &error_abort));
    EXPECT_TRUE(cpu_->created);
    EXPECT_EQ(cpu_->cpu_index, index);
    ASSERT_NE(cpu_->accel, nullptr);

    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/realmode.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(code.empty());
    memcpy(ram() + 0x1000, code.data(), code.size());
    log_.writes.clear();
    run_on_cpu(cpu_, enter_real_mode_at, 0x1000);
    vm_start();
    ASSERT_TRUE(wait_halted());
    ASSERT_EQ(log_.writes.size(), 3u);
    EXPECT_EQ(log_.writes[0], (std::pair<uint64_t, uint64_t>{0x10, 0x11}));
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
}

TEST_F(WhpxVcpuThread, TheTscIsReadOncePerStop)
{
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    ram()[0x3000] = 0xf4;  // hlt
    run_on_cpu(cpu_, enter_real_mode_at, 0x3000);
    vm_start();
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    X86Vcpu *x = X86_CPU(cpu_);
    x->env.tsc = 0;
    x->env.tsc_loaded = false;
    cpu_->vcpu_dirty = false;
    whpx_cpu_synchronize_state(cpu_);
    EXPECT_TRUE(x->env.tsc_loaded);
    EXPECT_GT(x->env.tsc, 0u);
    // A second read in the same stop keeps the value taken.
    x->env.tsc = 1;
    cpu_->vcpu_dirty = false;
    whpx_cpu_synchronize_state(cpu_);
    EXPECT_EQ(x->env.tsc, 1u);
}

// A real-mode guest writing one byte to each page from 0x2000 to 0x7F000,
// round and round.
void put_page_writer(uint8_t *ram, uintptr_t at)
{
    const uint8_t code[] = {
        0xb8, 0x00, 0x02,                    // mov ax, 0x200
        0x8e, 0xc0,                          // 1: mov es, ax
        0x26, 0xc6, 0x06, 0x00, 0x00, 0x01,  // mov byte [es:0], 1
        0x05, 0x00, 0x01,                    // add ax, 0x100
        0x3d, 0x00, 0x7f,                    // cmp ax, 0x7f00
        0x72, 0xf0,                          // jb 1b
        0xeb, 0xeb,                          // jmp to the start
    };
    memcpy(ram + at, code, sizeof code);
}

std::vector<DirtyLimitInfo> dirty_limits()
{
    std::vector<DirtyLimitInfo> out;
    DirtyLimitInfoList *l = ymp_query_vcpu_dirty_limit(&error_abort);
    for (DirtyLimitInfoList *e = l; e; e = e->next) out.push_back(*e->value);
    yapi_free_DirtyLimitInfoList(l);
    return out;
}

// With dirty rings the dirty page limit takes its rates from them: the
// guest's writes are measured and a limit far below them gives the vCPU a
// sleep time. Without rings on this host, the command refuses.
TEST_F(WhpxVcpuThread, TheDirtyPageLimitMeasuresTheVcpuThroughItsRing)
{
    std::string why;
    const bool rings = whv_dirty_ring_max_entries() >= 4096;
    if (!start(&why, rings ? 4096 : 0)) GTEST_SKIP() << why;
    Error *err = nullptr;
    if (!rings) {
        ymp_set_vcpu_dirty_limit(true, 0, 1, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "dirty page limit feature requires KVM with accelerator "
                                            "property 'dirty-ring-size' set'");
        error_free(err);
        GTEST_SKIP() << "this host's KVM offers no dirty ring: the refusal is what it answers";
    }
    EXPECT_EQ(whv_dirty_ring_entries(whpx_partition()), 4096u);
    dirtylimit_set_period_ms(50);
    ymp_set_vcpu_dirty_limit(true, 0, 1, &error_abort);
    std::vector<DirtyLimitInfo> limits = dirty_limits();
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].cpu_index, 0);
    EXPECT_EQ(limits[0].limit_rate, 1u);
    put_page_writer(ram(), 0x1000);
    run_on_cpu(cpu_, enter_real_mode_at, 0x1000);
    vm_start();
    // The statistics thread measures the writes through the ring and
    // raises the vCPU's sleep time; waited for without the big lock,
    // which the thread takes to start dirty logging.
    bql_unlock();
    uint64_t rate = 0;
    int64_t throttle = 0;
    for (int i = 0; i < 60000 && !(rate && throttle); i++) {
        limits = dirty_limits();
        rate = limits.empty() ? 0 : limits[0].current_rate;
        throttle = dirtylimit_throttle_us(0);
        if (!(rate && throttle)) g_usleep(1000);
    }
    bql_lock();
    EXPECT_GT(rate, 26u) << "the guest writes faster than the limit and its tolerance";
    EXPECT_GT(throttle, 0);
    ymp_cancel_vcpu_dirty_limit(true, 0, &error_abort);
    EXPECT_FALSE(dirtylimit_in_service());
    EXPECT_TRUE(dirty_limits().empty());
    dirtylimit_set_period_ms(0);
}

}  // namespace
