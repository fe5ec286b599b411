// Test support: a PC machine without a board of its own ("test-pc-machine",
// and "test-isapc-machine" without PCI) placed at /machine with a given
// -smp topology and RAM layout, hooks that record CMOS, fw_cfg and e820
// writes, and a search directory for firmware files.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "hw/core/cpu.h"
#include "hw/i386/pc.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"
#include "yom/test-error-text.h"

// Supplies PC tests with a machine, recording hooks and firmware files on disk.
// PcMachineFixture::SetUp registers the types, takes the BQL and points the board hooks at the
// record_ functions, which fill pc_record. A test then calls make with a PcLayout, and
// fresh_memory when it needs an address space of its own; TearDown removes the machine, clears the
// hooks and releases the lock. The hooks, pc_record and current_machine are global to the process,
// so the fixture keeps one machine at a time. FirmwareDir can be used without the fixture.
#define TYPE_TEST_PC "test-pc-machine"
#define TYPE_TEST_ISAPC "test-isapc-machine"
#define TYPE_TEST_PC_NO_RESERVED "test-pc-noreserved-machine"

inline void test_isapc_class_init(ObjectClass *oc, void *data)
{
    PC_MACHINE_CLASS(oc)->pci_enabled = false;
}

inline void test_noreserved_class_init(ObjectClass *oc, void *data)
{
    PC_MACHINE_CLASS(oc)->has_reserved_memory = false;
}

inline void test_pc_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_TEST_PC, .parent = TYPE_PC_MACHINE},
        {.name = TYPE_TEST_ISAPC, .parent = TYPE_PC_MACHINE, .class_init = test_isapc_class_init},
        {.name = TYPE_TEST_PC_NO_RESERVED,
         .parent = TYPE_PC_MACHINE,
         .class_init = test_noreserved_class_init},
    };
    // One name stands for all three, since they are registered together. The check is needed
    // because SetUp calls this before every test.
    if (!object_class_by_name(TYPE_TEST_PC)) {
        type_register_static_array(types, G_N_ELEMENTS(types));
    }
}

// What the board hooks saw.
struct PcRecord {
    // The maps keep the last value written to each key; an earlier write to the same key is not
    // visible.
    std::map<int, int> cmos;
    std::map<uint16_t, uint16_t> fw_cfg_i16;
    std::map<std::string, std::vector<uint8_t>> fw_cfg_files;
    // Address, length and type in call order, with duplicates kept.
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> e820;
};
inline PcRecord pc_record;
// Any non-null pointer stands for the RTC and fw_cfg devices.
inline int pc_record_fake_device;

inline void record_cmos(IsaDevice *, int addr, int val) { pc_record.cmos[addr] = val; }
inline void record_fw_cfg_i16(void *, uint16_t key, uint16_t value) { pc_record.fw_cfg_i16[key] = value; }
inline void record_fw_cfg_file(void *, const char *name, void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    // Copies the bytes, so the record stays valid after the caller frees or changes its buffer.
    pc_record.fw_cfg_files[name] = std::vector<uint8_t>(p, p + len);
}
inline void *record_fw_cfg_create(MachineState *, uint16_t, uint32_t) { return &pc_record_fake_device; }
inline void record_e820(uint64_t address, uint64_t length, uint32_t type)
{
    pc_record.e820.emplace_back(address, length, type);
}

struct PcLayout {
    const char *type = TYPE_TEST_PC;
    // make copies these counts as they stand, so a test must itself keep cpus in line with the
    // product of the levels. A max_cpus of 0 means the value of cpus.
    unsigned cpus = 1, sockets = 1, dies = 1, modules = 1, cores = 1, threads = 1, max_cpus = 0;
    uint64_t ram_size = 128ull << 20;
    uint64_t below_4g = 0;  // 0: all of the RAM below 4 GiB
    uint64_t max_ram = 0;   // 0: the RAM size
    uint64_t slots = 0;
    const char *cpu_type = "yavo64-x86_64-cpu";
};

// A machine at /machine, its CPUs created and plugged.
struct PcMachineFixture : testing::Test {
    PcMachine *pcms = nullptr;
    MemoryRegion *ram = nullptr;
    MemoryRegion *sysmem = nullptr;

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        test_pc_register_types();
        // System memory is created once per process and shared by later tests.
        if (!get_system_memory()) {
            machine_memory_init();
        }
        // Held for the whole test body and released at the end of TearDown.
        bql_lock();
        pc_record = PcRecord{};
        x86_rtc_hooks.set_cmos_data = record_cmos;
        x86_fw_cfg_hooks = {record_fw_cfg_create, record_fw_cfg_i16, record_fw_cfg_file};
        // Clears every hook before setting one, so nothing an earlier test installed stays active.
        pc_board_hooks = PcBoardHooks{};
        pc_board_hooks.e820_add_entry = record_e820;
    }

    void TearDown() override
    {
        // Runs while the lock is held and the hooks are still installed, as unrealizing devices
        // may need both.
        drop_machine();
        x86_rtc_hooks = X86RtcHooks{};
        x86_fw_cfg_hooks = X86FwCfgHooks{};
        pc_board_hooks = PcBoardHooks{};
        bql_unlock();
    }

    // Unplugs the CPUs and removes the machine.
    void drop_machine()
    {
        // The map holds references on its regions (and their owners).
        while (sysmem && sysmem->subregions && sysmem->subregions->len) {
            // Takes index 0 each time, because removal shrinks the array and a running index would
            // skip entries.
            memory_region_del_subregion(sysmem,
                                        (MemoryRegion *)g_ptr_array_index(sysmem->subregions, 0));
        }
        sysmem = nullptr;
        // Makes a second call harmless: tests may drop the machine themselves, and TearDown calls
        // this again.
        if (pcms) {
            MachineState *ms = MACHINE(pcms);
            // Absent when the machine was made without CPUs.
            if (ms->possible_cpus) {
                for (int i = 0; i < ms->possible_cpus->len; i++) {
                    CPUState *cpu = ms->possible_cpus->cpus[i].cpu;
                    // Slots above the started CPUs can be empty, for example when max_cpus exceeds
                    // cpus.
                    if (cpu) {
                        // Unrealize comes before unparent, which may drop the last reference.
                        ydev_unrealize(DEVICE(cpu));
                        object_unparent(OBJECT(cpu));
                    }
                }
            }
            // Realized flash devices also sit on the system bus.
            for (DeviceState *&flash : pcms->flash) {
                if (flash) {
                    object_unparent(OBJECT(flash));
                    flash = nullptr;
                }
            }
            object_unparent(OBJECT(pcms));
            // Both this pointer and the cached machine would otherwise refer to the removed
            // object.
            current_machine = nullptr;
            ydev_reset_machine_cache();
            pcms = nullptr;
        }
    }

    PcMachine *make(const PcLayout &l, bool with_cpus = true)
    {
        Object *root = object_get_root();
        // The child name must be free before the new machine can be added under it.
        if (Object *old = object_resolve_path_component(root, "machine")) {
            object_unparent(old);
        }
        Object *obj = object_new(l.type);
        MachineState *ms = MACHINE(obj);
        // Filled by position, so the order must match CpuTopology; the literal ones are levels
        // that PcLayout does not offer.
        ms->smp = CpuTopology{l.cpus, 1, 1, l.sockets, l.dies, 1, l.modules, l.cores, l.threads,
                              l.max_cpus ? l.max_cpus : l.cpus};
        ms->ram_size = l.ram_size;
        ms->max_ram_size = l.max_ram ? l.max_ram : l.ram_size;
        ms->ram_slots = l.slots;
        ms->cpu_type = l.cpu_type;
        ram = g_new0(MemoryRegion, 1);
        memory_region_init(ram, nullptr, "test-ram", l.ram_size);
        ms->ram = ram;
        X86Machine *x86ms = X86_MACHINE(obj);
        x86ms->below_4g_mem_size = l.below_4g ? l.below_4g : l.ram_size;
        // With 6 GiB of RAM and below_4g at 3 GiB, 3 GiB go above; with below_4g at 0 everything
        // is below and this is 0. below_4g must not exceed ram_size, or the unsigned difference
        // wraps.
        x86ms->above_4g_mem_size = l.ram_size - x86ms->below_4g_mem_size;
        object_property_add_child(root, "machine", obj);
        // The tree now holds a reference of its own, so the creator's is dropped and obj stays
        // valid.
        object_unref(obj);
        // Parents under which devices may be placed, added before any CPU is created.
        for (const char *name : {"unattached", "peripheral", "peripheral-anon"}) {
            object_property_add_new_container(obj, name);
        }
        ydev_reset_machine_cache();
        current_machine = ms;
        pcms = PC_MACHINE(obj);
        // Last, because CPU creation relies on the topology, the containers and current_machine
        // set above.
        if (with_cpus) {
            x86_cpus_init(x86ms, 1);
        }
        return pcms;
    }

    X86Machine *x86() { return X86_MACHINE(pcms); }

    // A fresh address-space root for one test's memory map.
    MemoryRegion *fresh_memory()
    {
        sysmem = g_new0(MemoryRegion, 1);
        memory_region_init(sysmem, nullptr, "test-system", UINT64_MAX);
        return sysmem;
    }
};

// The direct subregion of `container` named `name`, or null.
inline MemoryRegion *find_subregion(MemoryRegion *container, const char *name)
{
    // A region that never had a child may have no array at all.
    if (!container || !container->subregions) {
        return nullptr;
    }
    for (guint i = 0; i < container->subregions->len; i++) {
        MemoryRegion *mr = (MemoryRegion *)g_ptr_array_index(container->subregions, i);
        if (!strcmp(memory_region_name(mr), name)) {
            return mr;
        }
    }
    return nullptr;
}

// A directory of firmware files, searched by file name.
struct FirmwareDir {
    char *path;
    FirmwareDir() : path(g_dir_make_tmp("pc-fw-XXXXXX", nullptr)) {}
    ~FirmwareDir()
    {
        GDir *d = g_dir_open(path, 0, nullptr);
        // A directory that failed to open ends the loop at once. The files go first because rmdir
        // removes only empty directories.
        while (const char *n = d ? g_dir_read_name(d) : nullptr) {
            char *f = g_build_filename(path, n, nullptr);
            unlink(f);
            g_free(f);
        }
        if (d) g_dir_close(d);
        rmdir(path);
        g_free(path);
    }
    // Writes a sparse file of `size` bytes whose last byte is `tail`.
    std::string write(const char *name, size_t size, uint8_t tail = 0xEA)
    {
        char *f = g_build_filename(path, name, nullptr);
        std::string out = f;
        g_free(f);
        // O_TRUNC lets a test write the same name again with another size.
        int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        // An empty file has no last byte; the offset would be -1.
        if (size) {
            EXPECT_EQ(pwrite(fd, &tail, 1, (off_t)size - 1), 1);
        }
        close(fd);
        return out;
    }
};

// The process's firmware search directory with a 256 KiB "bios.bin".
inline FirmwareDir &test_firmware_dir()
{
    static FirmwareDir dir;
    // The static initializer runs once per process, so the file is written and the directory added
    // to the search path a single time.
    static bool added = [] {
        dir.write("bios.bin", 256 << 10);
        yavo_add_data_dir(g_strdup(dir.path));
        return true;
    }();
    (void)added;
    return dir;
}
