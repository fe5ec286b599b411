// The PC machine base: properties, the memory map, the machine-completion
// step and the CMOS hand-over of memory sizes, disks, floppies and boot
// order.
#include "hw/i386/pc.h"
#include "hw/i386/x86-linux.h"

#include <glib.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/loader.h"
#include "hw/isa/isa.h"
#include "hw/mem/memory-device.h"
#include "target/i386/cpu-features.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Builds what PC boards have in common, in three phases. Class and instance set-up register
// properties and defaults; pc_memory_init then lays out guest memory, starts the firmware mapping
// and prepares fw_cfg; pc_machine_done completes the state that depends on the finished set of
// devices, ending with the CMOS bytes. The address helpers derive the layout from sizes in the
// machine object each time they are called, so changing above_4g_mem_start moves what is computed
// from it. The hook tables connect optional parts, and an empty hook makes its step a no-op.
PcBoardHooks pc_board_hooks;

// The AMD range runs from 1012 GiB up to 1 TiB, so AMD_HT_SIZE comes to 12 GiB and
// AMD_ABOVE_1TB_START to exactly 1 TiB.
enum : uint64_t {
    KiB = 1024,
    MiB = 1024 * KiB,
    GiB = 1024 * MiB,
    AMD_HT_START = 0xFD00000000ull,
    AMD_HT_END = 0xFFFFFFFFFFull,
    AMD_ABOVE_1TB_START = AMD_HT_END + 1,
    AMD_HT_SIZE = AMD_ABOVE_1TB_START - AMD_HT_START,
    DEVICE_MEMORY_PAGE = 4096,
};

// Rounds 5.5 GiB to 6 GiB for an align of 1 GiB and leaves 6 GiB as it is. The align must not be
// zero, and value + align - 1 must fit in 64 bits.
static uint64_t round_up(uint64_t value, uint64_t align)
{
    return (value + align - 1) / align * align;
}

static void e820_add(uint64_t address, uint64_t length, uint32_t type)
{
    if (pc_board_hooks.e820_add_entry) {
        pc_board_hooks.e820_add_entry(address, length, type);
    }
}

// Does nothing without an RTC or a hook, so the CMOS code below can write without checking for
// either.
void pc_cmos_set(IsaDevice *rtc, int addr, int val)
{
    if (rtc && x86_rtc_hooks.set_cmos_data) {
        x86_rtc_hooks.set_cmos_data(rtc, addr, val);
    }
}

// ---------------------------------------------------------------------------
// Memory map

uint64_t pc_above_4g_end(PcMachine *pcms)
{
    // The first address after RAM above 4 GiB, or after the SGX EPC area where there is one. The
    // areas that follow are stacked from here: device memory, the CXL windows, then the 64-bit PCI
    // hole.
    X86Machine *x86ms = X86_MACHINE(pcms);
    if (pcms->sgx_epc.size != 0) {
        g_assert(pcms->sgx_epc.base >= 4 * GiB);
        return pcms->sgx_epc.base + pcms->sgx_epc.size;
    }
    return x86ms->above_4g_mem_start + x86ms->above_4g_mem_size;
}

static bool pc_has_device_memory(PcMachine *pcms)
{
    // Needs both a board that supports the area and a maximum above the initial RAM. Slots alone
    // do not create it.
    MachineState *ms = MACHINE(pcms);
    return PC_MACHINE_GET_CLASS(pcms)->has_reserved_memory && ms->max_ram_size > ms->ram_size;
}

// Where the device-memory area lies for the configured maximum memory and
// slots (computed, so that the address checks made before the area
// exists agree with where it will be). Overflows are refused by
// pc_memory_init before the area is made.
static void pc_get_device_memory_range(PcMachine *pcms, uint64_t *base, uint64_t *size)
{
    // With 3 GiB of RAM above 4 GiB, 6 GiB in all, a maximum of 10 GiB and 2 slots, the base is 7
    // GiB and the size 4 + 2 = 6 GiB, so the area ends at 13 GiB. Each slot adds 1 GiB of address
    // space on top of the memory that may be plugged.
    MachineState *ms = MACHINE(pcms);
    *base = round_up(pc_above_4g_end(pcms), GiB);
    *size = ms->max_ram_size - ms->ram_size + ms->ram_slots * GiB;
}

// The register window directly follows device memory, or RAM where that area is absent; this start
// is not rounded.
uint64_t pc_get_cxl_range_start(PcMachine *pcms)
{
    if (pc_has_device_memory(pcms)) {
        uint64_t base, size;
        pc_get_device_memory_range(pcms, &base, &size);
        return base + size;
    }
    return pc_above_4g_end(pcms);
}

// The CXL host register window, then the fixed memory windows from the
// next 256 MiB boundary.
static uint64_t pc_cxl_fmw_start(PcMachine *pcms)
{
    return round_up(pc_get_cxl_range_start(pcms) + CXL_HOST_REG_WINDOW_SIZE, CXL_FMW_SIZE_ALIGN);
}

// Works on current_machine, so that must be set before the first call, including the calls made
// through pc_max_used_gpa.
uint64_t pc_pci_hole64_start(void)
{
    PcMachine *pcms = PC_MACHINE(current_machine);
    uint64_t hole64_start;
    // The CXL case comes first because its windows lie above device memory, and pc_cxl_fmw_start
    // already takes that area into account. Testing device memory first would put the hole on top
    // of the CXL windows.
    if (pcms->cxl_devices_state.is_enabled) {
        hole64_start = pc_cxl_fmw_start(pcms) + cxl_fmws_total_size(&pcms->cxl_devices_state);
    } else if (pc_has_device_memory(pcms)) {
        uint64_t base, size;
        pc_get_device_memory_range(pcms, &base, &size);
        hole64_start = base + size;
    } else {
        hole64_start = pc_above_4g_end(pcms);
    }
    return round_up(hole64_start, GiB);
}

// The lookup turns the flag name into a word index and a bit mask, so no bit position is fixed
// here.
static bool cpu_has_long_mode(X86Vcpu *cpu)
{
    int w;
    uint64_t m;
    x86_feature_lookup("lm", &w, &m);
    return (cpu->env.features[w] & m) != 0;
}

// The highest guest address the layout needs, inclusive. pc_memory_init compares it with the
// processor's limit and, on AMD, with the HyperTransport range. A processor with long mode is
// charged for the whole 64-bit PCI hole; one without it only for RAM and device memory.
uint64_t pc_max_used_gpa(PcMachine *pcms, uint64_t pci_hole64_size)
{
    X86Vcpu *cpu = X86_CPU(first_cpu);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);

    if (cpu_has_long_mode(cpu)) {
        return pc_pci_hole64_start() + pci_hole64_size - 1;
    }
    // Returns the processor's own limit, so the phys-bits check in pc_memory_init cannot fail
    // under this rule.
    if (pcmc->legacy_highest_address_rule) {
        return (1ull << cpu->phys_bits) - 1;
    }
    if (pc_has_device_memory(pcms)) {
        uint64_t base, size;
        pc_get_device_memory_range(pcms, &base, &size);
        return base + size - 1;
    }
    return pc_above_4g_end(pcms) - 1;
}

void pc_pci_as_mapping_init(MemoryRegion *system_memory, MemoryRegion *pci_address_space)
{
    // At priority -1 the PCI space is only a background: RAM and devices added at priority 0 or
    // above win wherever they overlap it.
    memory_region_add_subregion_overlap(system_memory, 0, pci_address_space, -1);
}

// The PCI memory space "pci". Where neither RAM, a device in system memory
// nor a BAR claims an address, the read ends in the chipset's master abort
// and returns all ones, as on the boards' hardware: firmware probes empty
// windows (a TPM's registers at 0xFED40000 among them) and takes all ones
// for "nothing there", where zeros would look like a device that is not
// ready and cost it its time-outs.
MemoryRegion *pc_pci_memory_new(void)
{
    MemoryRegion *pci_memory = g_new0(MemoryRegion, 1);
    memory_region_init_io(pci_memory, nullptr, &bus_hole_ops, nullptr, "pci", UINT64_MAX);
    // No state behind the background; the BARs placed in it keep their own
    // regions' locking.
    memory_region_enable_lockless_io(pci_memory);
    return pci_memory;
}

// The vendor name is spread over three 32-bit words, "Auth", "enti" and "cAMD" in this order. The
// words carry no terminator, so one is added for strcmp.
static bool cpu_is_amd(X86Vcpu *cpu)
{
    char vendor[13];
    memcpy(vendor, &cpu->env.vendor1, 4);
    memcpy(vendor + 4, &cpu->env.vendor2, 4);
    memcpy(vendor + 8, &cpu->env.vendor3, 4);
    vendor[12] = 0;
    return !strcmp(vendor, "AuthenticAMD");
}

// The order matters throughout: the start of high RAM is fixed first, then the address limit is
// checked, and only then are regions mapped. first_cpu must exist already, as its vendor, features
// and phys_bits steer the layout.
void pc_memory_init(PcMachine *pcms, MemoryRegion *system_memory, MemoryRegion *rom_memory,
                    uint64_t pci_hole64_size)
{
    MachineState *machine = MACHINE(pcms);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86Machine *x86ms = X86_MACHINE(pcms);
    X86Vcpu *cpu = X86_CPU(first_cpu);
    uint64_t reserved_memory_end = 0;

    // The board must have split the RAM before this call; the aliases below cover machine->ram
    // exactly only if the two parts add up.
    g_assert(machine->ram_size == x86ms->below_4g_mem_size + x86ms->above_4g_mem_size);

    // AMD processors reserve the HyperTransport range below 1 TiB: RAM
    // reaching into it moves above it.
    if (cpu_is_amd(cpu) && pcmc->amd_ht_hole_check) {
        // The highest address counts the PCI hole as well, so a large hole can trigger the move
        // even with little RAM. A hole starting at 5 GiB with a size of 1000 GiB ends at 1005 GiB
        // and stays; one of 1010 GiB would pass 1012 GiB, and high RAM then starts at 1 TiB.
        if (pc_max_used_gpa(pcms, pci_hole64_size) > AMD_HT_START - 1) {
            x86ms->above_4g_mem_start = AMD_ABOVE_1TB_START;
        }
        // With 39 bits or fewer addresses end at 512 GiB, so the range cannot be reached and needs
        // no entry.
        if (cpu->phys_bits >= 40) {
            e820_add(AMD_HT_START, AMD_HT_SIZE, E820_RESERVED);
        }
    }

    // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. With 36 bits the
    // result is 0xFFFFFFFFF.
    uint64_t maxphysaddr = cpu->phys_bits >= 64 ? ~0ull : (1ull << cpu->phys_bits) - 1;
    // Computed again because the move above may have raised it. A processor with 40 bits that
    // fitted before the move fails here, since high RAM now starts just past its limit.
    uint64_t maxusedaddr = pc_max_used_gpa(pcms, pci_hole64_size);
    if (maxphysaddr < maxusedaddr) {
        error_report("Address space limit 0x%llx < 0x%llx phys-bits too low (%u)",
                     (unsigned long long)maxphysaddr, (unsigned long long)maxusedaddr,
                     cpu->phys_bits);
        exit(1);
    }

    // Guest RAM is one block shown through up to two aliases. With 6 GiB split 3 and 3, the first
    // shows offsets 0 to 3 GiB at address 0, the second offsets 3 to 6 GiB at above_4g_mem_start.
    // The regions are on the heap because they must outlive this function.
    MemoryRegion *ram_below_4g = g_new0(MemoryRegion, 1);
    memory_region_init_alias(ram_below_4g, NULL, "ram-below-4g", machine->ram, 0,
                             x86ms->below_4g_mem_size);
    memory_region_add_subregion(system_memory, 0, ram_below_4g);
    e820_add(0, x86ms->below_4g_mem_size, E820_RAM);
    if (x86ms->above_4g_mem_size > 0) {
        MemoryRegion *ram_above_4g = g_new0(MemoryRegion, 1);
        memory_region_init_alias(ram_above_4g, NULL, "ram-above-4g", machine->ram,
                                 x86ms->below_4g_mem_size, x86ms->above_4g_mem_size);
        memory_region_add_subregion(system_memory, x86ms->above_4g_mem_start, ram_above_4g);
        e820_add(x86ms->above_4g_mem_start, x86ms->above_4g_mem_size, E820_RAM);
    }
    if (pcms->sgx_epc.size != 0) {
        e820_add(pcms->sgx_epc.base, pcms->sgx_epc.size, E820_RESERVED);
    }

    if (pc_has_device_memory(pcms)) {
        // The slot count is checked before the range is computed, as it is multiplied by 1 GiB
        // there.
        if (machine->ram_slots > ACPI_MAX_RAM_SLOTS) {
            error_report("unsupported amount of memory slots: %llu",
                         (unsigned long long)machine->ram_slots);
            exit(1);
        }
        if (machine->max_ram_size % DEVICE_MEMORY_PAGE) {
            error_report("maximum memory size must by aligned to multiple of %d bytes",
                         (int)DEVICE_MEMORY_PAGE);
            exit(1);
        }
        uint64_t base, size;
        pc_get_device_memory_range(pcms, &base, &size);
        // Unsigned overflow wraps, so an end below the base shows that the area does not fit in 64
        // bits. This has to be known before the area is created.
        if (base + size < base) {
            error_report("unsupported amount of maximum memory: %llx",
                         (unsigned long long)machine->max_ram_size);
            exit(1);
        }
        machine_memory_devices_init(machine, system_memory, base, size);
        reserved_memory_end = base + size;
    } else if (!pcmc->has_reserved_memory &&
               (machine->ram_slots || machine->max_ram_size > machine->ram_size)) {
        error_report("\"-memory 'slots|maxmem'\" is not supported by: %s",
                     object_get_typename(OBJECT(machine)));
        exit(1);
    }

    if (pcms->cxl_devices_state.is_enabled) {
        CXLState *cxl = &pcms->cxl_devices_state;
        memory_region_init(&cxl->host_mr, NULL, "cxl_host_reg", CXL_HOST_REG_WINDOW_SIZE);
        // The register window goes to the address that pc_cxl_fmw_start also counts from, so the
        // fixed windows placed next begin beyond it.
        memory_region_add_subregion(system_memory, pc_get_cxl_range_start(pcms), &cxl->host_mr);
        // Replaces the end of device memory, since the CXL windows lie higher. The windows get
        // their addresses here, which cxl_fmws_update_mmio then uses to map them.
        reserved_memory_end = cxl_fmws_set_memmap(cxl, pc_cxl_fmw_start(pcms), maxphysaddr);
        cxl_fmws_update_mmio(cxl, system_memory);
    }

    pc_system_firmware_init(pcms, rom_memory);

    // The option-ROM area; read-only for the guest on PCI boards.
    MemoryRegion *option_rom_mr = g_new0(MemoryRegion, 1);
    if (machine_require_guest_memfd(machine)) {
        memory_region_init_ram_guest_memfd(option_rom_mr, NULL, "pc.rom", PC_ROM_SIZE,
                                           &error_fatal);
    } else {
        memory_region_init_ram(option_rom_mr, NULL, "pc.rom", PC_ROM_SIZE, &error_fatal);
        if (pcmc->pci_enabled) {
            memory_region_set_readonly(option_rom_mr, true);
        }
    }
    memory_region_add_subregion_overlap(rom_memory, PC_ROM_MIN_VGA, option_rom_mr, 1);

    void *fw_cfg = NULL;
    // Without the hook fw_cfg stays null, and the steps that add to it are skipped or are passed
    // null. The loader is told about it before the option ROMs are added further down.
    if (x86_fw_cfg_hooks.arch_create) {
        fw_cfg = x86_fw_cfg_hooks.arch_create(machine, x86ms->boot_cpus, x86ms->apic_id_limit);
        rom_set_fw(fw_cfg);
    }

    // Tells the firmware where it may begin to place things above reserved memory. Zero means that
    // neither device memory nor CXL is in use, and no file is added. An end of 13.25 GiB is
    // reported as 14 GiB, as a little-endian 64-bit number. The value is on the heap because the
    // file refers to it after this function returns.
    if (reserved_memory_end && fw_cfg && x86_fw_cfg_hooks.add_file) {
        uint64_t *val = g_new(uint64_t, 1);
        uint64_t end = round_up(reserved_memory_end, GiB);
        *val = GUINT64_TO_LE(end);
        x86_fw_cfg_hooks.add_file(fw_cfg, "etc/reserved-memory-end", val, sizeof(*val));
    }

    if (machine->kernel_filename && pc_board_hooks.load_linux) {
        // SeaBIOS reserves the top 256 KiB of low RAM for its tables and
        // the rings of the virtio disks it drives (its memory map says so):
        // an initrd ending in there is overwritten, or a live ring is.
        pc_board_hooks.load_linux(x86ms, fw_cfg, 0x40000);
    }

    for (int i = 0; i < nb_option_roms; i++) {
        rom_add_option(option_rom[i].name, option_rom[i].bootindex);
    }

    x86ms->fw_cfg = fw_cfg;
    x86ms->ioapic_as = &address_space_memory;
    pcms->memhp_io_base = PC_MEMHP_IO_BASE;
}

// ---------------------------------------------------------------------------
// CMOS

void cmos_init_hd(IsaDevice *s, int type_ofs, int info_ofs, int16_t cylinders, int8_t heads,
                  int8_t sectors)
{
    pc_cmos_set(s, type_ofs, 47);
    pc_cmos_set(s, info_ofs, cylinders & 0xFF);
    pc_cmos_set(s, info_ofs + 1, (cylinders >> 8) & 0xFF);
    pc_cmos_set(s, info_ofs + 2, (uint8_t)heads);
    pc_cmos_set(s, info_ofs + 3, 0xFF);
    pc_cmos_set(s, info_ofs + 4, 0xFF);
    pc_cmos_set(s, info_ofs + 5, 0xC0 | ((heads > 8) << 3));
    pc_cmos_set(s, info_ofs + 6, cylinders & 0xFF);
    pc_cmos_set(s, info_ofs + 7, (cylinders >> 8) & 0xFF);
    pc_cmos_set(s, info_ofs + 8, (uint8_t)sectors);
}

// Carries the result of the search across the containers: the first match, and whether there was
// another.
typedef struct CheckFdcState {
    Object *floppy;
    bool multiple;
} CheckFdcState;

// Visits one object of the tree. It returns 0 even after a match so that the walk goes on and a
// second controller is noticed; the first one found is kept.
static int check_fdc(Object *obj, void *opaque)
{
    CheckFdcState *state = (CheckFdcState *)opaque;
    if (!object_dynamic_cast(obj, "isa-fdc")) {
        return 0;
    }
    Error *local_err = NULL;
    uint64_t iobase = object_property_get_uint(obj, "iobase", &local_err);
    // A controller whose iobase cannot be read is passed over like one at another address. The
    // error is freed here and goes no further.
    if (local_err || iobase != 0x3F0) {
        error_free(local_err);
        return 0;
    }
    if (state->floppy) {
        state->multiple = true;
    } else {
        state->floppy = obj;
    }
    return 0;
}

static const char *const fdc_container_path[] = {"unattached", "peripheral", "peripheral-anon"};

// Drive 0 takes the high four bits of byte 0x10, so types 4 and 5 give 0x45. Without a controller
// both types are 0, and the bytes are still written.
static void pc_cmos_init_floppy(IsaDevice *rtc, Object *floppy)
{
    int fd_type[2] = {0, 0};
    if (floppy && pc_board_hooks.fdc_cmos_drive_type) {
        for (int i = 0; i < 2; i++) {
            fd_type[i] = pc_board_hooks.fdc_cmos_drive_type(DEVICE(floppy), i);
        }
    }
    pc_cmos_set(rtc, 0x10, (fd_type[0] << 4) | fd_type[1]);

    // Only drives with a non-zero type count. Byte 0x14 becomes 0x06 for none, 0x07 for one and
    // 0x47 for two.
    int nb = (fd_type[0] != 0) + (fd_type[1] != 0);
    int val = 0x06;  // FPU and PS/2 mouse present
    if (nb == 1) {
        val |= 0x01;
    } else if (nb == 2) {
        val |= 0x41;
    }
    pc_cmos_set(rtc, 0x14, val);
}

// Must wait until disks and floppy controllers have been created, as it reads their geometry and
// types; pc_machine_done calls it last.
void pc_cmos_init_late(PcMachine *pcms)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    IsaDevice *s = x86ms->rtc;
    int16_t cylinders;
    int8_t heads, sectors;
    int trans;
    int val = 0;

    // Only the two disks of the first IDE bus have geometry bytes here. Byte 0x12 gets one half
    // for each: 0xF0 if just the first is present, 0xFF for both.
    for (int i = 0; i < 2; i++) {
        if (pcms->idebus[0] && pc_board_hooks.ide_get_geometry &&
            pc_board_hooks.ide_get_geometry(pcms->idebus[0], i, &cylinders, &heads, &sectors,
                                            &trans)) {
            cmos_init_hd(s, i == 0 ? 0x19 : 0x1A, i == 0 ? 0x1B : 0x24, cylinders, heads, sectors);
            val |= i == 0 ? 0xF0 : 0x0F;
        }
    }
    pc_cmos_set(s, 0x12, val);

    val = 0;
    // Here all four disks take part, two bits each, with i / 2 as the bus and i % 2 as the unit. A
    // translation of 2 on disk 1 adds 1 << 2, which is 0x04.
    for (int i = 0; i < 4; i++) {
        BusState *bus = pcms->idebus[i / 2];
        if (bus && pc_board_hooks.ide_get_geometry &&
            pc_board_hooks.ide_get_geometry(bus, i % 2, &cylinders, &heads, &sectors, &trans)) {
            // Translations must be 1 to 4. Zero is caught too, as -1 has bits set outside the
            // lowest two; it would otherwise spill into the bits of other disks.
            g_assert(((trans - 1) & ~3) == 0);
            val |= (trans - 1) << (i * 2);
        }
    }
    pc_cmos_set(s, 0x39, val);

    // One state serves all containers, so controllers in different containers are also recognized
    // as duplicates. A container that does not exist is skipped.
    CheckFdcState state = {};
    for (const char *path : fdc_container_path) {
        Object *container = machine_get_container(path);
        if (container) {
            object_child_foreach_recursive(container, check_fdc, &state);
        }
    }
    if (state.multiple) {
        warn_report("multiple floppy disk controllers with iobase=0x3f0 have been found");
        error_printf("the one being picked for CMOS setup might not reflect your intent\n");
    }
    pc_cmos_init_floppy(s, state.floppy);

    // Memory sizes: base memory, extended memory (KiB above 1 MiB, also
    // in 0x30/0x31), 64 KiB units above 16 MiB, and above 4 GiB.
    uint64_t below = x86ms->below_4g_mem_size;
    // With 3 GiB below 4 GiB this is capped at 640, or 0x280, stored as 0x80 and 0x02.
    val = (int)MIN(below / KiB, 640);
    pc_cmos_set(s, 0x15, val & 0xFF);
    pc_cmos_set(s, 0x16, val >> 8);
    // The size test comes first because the unsigned subtraction would wrap for less than 1 MiB.
    // With 3 GiB the value is capped at 65535, so larger sizes can only be told from the next
    // field.
    val = below > MiB ? (int)MIN(below / KiB - 1024, 65535) : 0;
    pc_cmos_set(s, 0x17, val & 0xFF);
    pc_cmos_set(s, 0x18, val >> 8);
    pc_cmos_set(s, 0x30, val & 0xFF);
    pc_cmos_set(s, 0x31, val >> 8);
    // 256 units of 64 KiB are the 16 MiB already left out. With 3 GiB the value is 49152 - 256 =
    // 48896, or 0xBF00, stored as 0x00 and 0xBF.
    val = below > 16 * MiB ? (int)MIN(below / (64 * KiB) - 256, 65535) : 0;
    pc_cmos_set(s, 0x34, val & 0xFF);
    pc_cmos_set(s, 0x35, val >> 8);
    // Three bytes, lowest first: 3 GiB is 0xC000 units and is stored as 0x00, 0xC0, 0x00.
    uint64_t above = x86ms->above_4g_mem_size / (64 * KiB);
    pc_cmos_set(s, 0x5B, (int)(above & 0xFF));
    pc_cmos_set(s, 0x5C, (int)((above >> 8) & 0xFF));
    pc_cmos_set(s, 0x5D, (int)((above >> 16) & 0xFF));
}

// Zero marks a letter that is not known; set_boot_dev relies on it to refuse the string.
static int boot_device2nibble(char boot_device)
{
    switch (boot_device) {
    case 'a':
    case 'b':
        return 0x01;  // floppy
    case 'c':
        return 0x02;  // hard disk
    case 'd':
        return 0x03;  // CD-ROM
    case 'n':
        return 0x04;  // network
    }
    return 0;
}

// Writes nothing until the whole string has been accepted, so a refused order leaves the old one
// in place. An empty string is valid and stores zeros.
bool set_boot_dev(PcMachine *pcms, IsaDevice *rtc, const char *boot_device, Error **errp)
{
    enum { PC_MAX_BOOT_DEVICES = 3 };
    int bds[PC_MAX_BOOT_DEVICES] = {0, 0, 0};
    size_t nbds = strlen(boot_device);

    if (nbds > PC_MAX_BOOT_DEVICES) {
        error_setg(errp, "Too many boot devices for PC");
        return false;
    }
    for (size_t i = 0; i < nbds; i++) {
        bds[i] = boot_device2nibble(boot_device[i]);
        if (bds[i] == 0) {
            error_setg(errp, "Invalid boot device for PC: '%c'", boot_device[i]);
            return false;
        }
    }
    // For "cad" the codes are 2, 1 and 3: byte 0x3D becomes 0x12, the first device in its low
    // half, and byte 0x38 becomes 0x30. Bit 0 of the latter is set when the floppy signature check
    // is turned off, giving 0x31.
    pc_cmos_set(rtc, 0x3D, (bds[1] << 4) | bds[0]);
    pc_cmos_set(rtc, 0x38, (bds[2] << 4) | (pcms->fd_bootchk ? 0x0 : 0x1));
    return true;
}

// opaque must be the machine. The returned flag is not needed here, since a failure is reported
// through errp.
void pc_boot_set(void *opaque, const char *boot_device, Error **errp)
{
    PcMachine *pcms = PC_MACHINE(opaque);
    set_boot_dev(pcms, X86_MACHINE(pcms)->rtc, boot_device, errp);
}

// ---------------------------------------------------------------------------
// Machine completion

void pc_machine_done(Notifier *notifier, void *data)
{
    // The notifier is embedded in the machine, so subtracting its offset gives the machine. It
    // must therefore never be called with a notifier stored elsewhere.
    PcMachine *pcms = (PcMachine *)((char *)notifier - offsetof(PcMachine, machine_done));
    X86Machine *x86ms = X86_MACHINE(pcms);

    // Runs before the windows are linked to their targets, and even without CXL enabled.
    cxl_hook_up_pxb_registers(pcms->pcibus, &pcms->cxl_devices_state, &error_fatal);
    if (pcms->cxl_devices_state.is_enabled) {
        cxl_fmws_link_targets(&pcms->cxl_devices_state, &error_fatal);
    }
    if (x86ms->rtc) {
        x86_rtc_set_cpus_count(x86ms->rtc, x86ms->boot_cpus);
    }
    if (pc_board_hooks.machine_done_firmware) {
        pc_board_hooks.machine_done_firmware(pcms);
    }
    // The fw_cfg entry was created in pc_memory_init with the count known then, so it is
    // overwritten now.
    if (x86ms->fw_cfg && x86_fw_cfg_hooks.modify_i16) {
        // CPUs added as devices count too.
        x86_fw_cfg_hooks.modify_i16(x86ms->fw_cfg, FW_CFG_NB_CPUS, x86ms->boot_cpus);
    }
    pc_cmos_init_late(pcms);
}

// ---------------------------------------------------------------------------
// Properties

static void pc_machine_get_max_ram_below_4g(Object *obj, Visitor *v, const char *name,
                                            void *opaque, Error **errp)
{
    uint64_t value = PC_MACHINE(obj)->max_ram_below_4g;
    visit_type_size(v, name, &value, errp);
}

// The value is read into a local first, so that a failed or refused setting leaves the old one
// untouched. Exactly 4 GiB is allowed, and less than 1 MiB draws a warning but is stored.
static void pc_machine_set_max_ram_below_4g(Object *obj, Visitor *v, const char *name,
                                            void *opaque, Error **errp)
{
    PcMachine *pcms = PC_MACHINE(obj);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value > 4 * GiB) {
        error_setg(errp,
                   "Machine option 'max-ram-below-4g=%llu' expects size less than or equal to 4G",
                   (unsigned long long)value);
        return;
    }
    if (value < MiB) {
        warn_report("Only %llu bytes of RAM below the 4GiB boundary,BIOS may not work with less "
                    "than 1MiB",
                    (unsigned long long)value);
    }
    pcms->max_ram_below_4g = value;
}

static void pc_machine_get_max_fw_size(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    uint64_t value = PC_MACHINE(obj)->max_fw_size;
    visit_type_size(v, name, &value, errp);
}

// Sets the limit that pc_system_flash_map applies to each flash image and to their sum. There is
// no lower bound here.
static void pc_machine_set_max_fw_size(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    PcMachine *pcms = PC_MACHINE(obj);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value > PC_MAX_FW_SIZE_LIMIT) {
        error_setg(errp,
                   "User specified max allowed firmware size %llu is greater than 16MiB. If "
                   "combined firmware size exceeds 16MiB the system may not boot, or experience "
                   "intermittentstability issues.",
                   (unsigned long long)value);
        return;
    }
    pcms->max_fw_size = value;
}

static void pc_machine_get_vmport(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    OnOffAuto value = PC_MACHINE(obj)->vmport;
    visit_type_OnOffAuto(v, name, &value, errp);
}

static void pc_machine_set_vmport(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    visit_type_OnOffAuto(v, name, &PC_MACHINE(obj)->vmport, errp);
}

// Returns a copy that the caller has to free.
static char *pc_machine_get_smbios_ep(Object *obj, Error **errp)
{
    return g_strdup(SmbiosEntryPointType_lookup.array[PC_MACHINE(obj)->smbios_entry_point_type]);
}

static void pc_machine_set_smbios_ep(Object *obj, const char *value, Error **errp)
{
    // A name that is not in the table yields -1 with errp set, and the current type is kept.
    int type = yapi_enum_parse(&SmbiosEntryPointType_lookup, value, -1, errp);
    if (type >= 0) {
        PC_MACHINE(obj)->smbios_entry_point_type = (SmbiosEntryPointType)type;
    }
}

// Generates pc_get_ and pc_set_ functions for a bool field of PcMachine. The setters just store
// the value, so a change takes effect only where code reads the field later.
#define PC_BOOL_PROP(field)                                                    \
    static bool pc_get_##field(Object *obj, Error **errp)                      \
    {                                                                          \
        return PC_MACHINE(obj)->field;                                         \
    }                                                                          \
    static void pc_set_##field(Object *obj, bool value, Error **errp)          \
    {                                                                          \
        PC_MACHINE(obj)->field = value;                                        \
    }

PC_BOOL_PROP(smbus_enabled)
PC_BOOL_PROP(sata_enabled)
PC_BOOL_PROP(hpet_enabled)
PC_BOOL_PROP(i8042_enabled)
PC_BOOL_PROP(default_bus_bypass_iommu)
PC_BOOL_PROP(fd_bootchk)

static void pc_machine_initfn(Object *obj)
{
    // Sets defaults before any property given by the user is applied. Some are copied from the
    // class, so a board has to choose those in its class set-up.
    PcMachine *pcms = PC_MACHINE(obj);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);

    pcms->max_ram_below_4g = 0;
    pcms->vmport = ON_OFF_AUTO_AUTO;
    pcms->smbios_entry_point_type = pcmc->smbios_ep_type_default;
    pcms->south_bridge = pcmc->default_south_bridge;
    pcms->acpi_build_enabled = pcmc->has_acpi_build;
    pcms->smbus_enabled = true;
    pcms->sata_enabled = true;
    pcms->hpet_enabled = true;
    pcms->i8042_enabled = true;
    pcms->default_bus_bypass_iommu = false;
    pcms->fd_bootchk = true;
    pcms->max_fw_size = PC_MAX_FW_SIZE_DEFAULT;

    if (pcmc->pci_enabled) {
        cxl_machine_init(obj, &pcms->cxl_devices_state);
    }
    // Done this early so that the aliases pflash0 and pflash1 exist when the user's machine
    // properties are set.
    pc_system_flash_create(pcms);
    // The speaker is realized by the board only when a PIT exists.
    pcms->pcspk = isa_try_new("isa-pcspk");
    // The speaker type may be unavailable, in which case the property is not offered.
    if (pcms->pcspk) {
        object_property_add_alias(obj, "pcspk-audiodev", OBJECT(pcms->pcspk), "audiodev");
    }
}

static void pc_machine_finalize(Object *obj)
{
    PcMachine *pcms = PC_MACHINE(obj);
    // A speaker that was never realized still belongs to the machine, which drops its reference
    // here. A realized one is left alone.
    if (pcms->pcspk && !DEVICE(pcms->pcspk)->realized) {
        object_unref(OBJECT(pcms->pcspk));
        pcms->pcspk = NULL;
    }
}

// A null description is allowed and leaves the property without one.
static void add_bool(ObjectClass *oc, const char *name, ObjectBoolGet *get, ObjectBoolSet *set,
                     const char *desc)
{
    object_class_property_add_bool(oc, name, get, set);
    if (desc) {
        object_class_property_set_description(oc, name, desc);
    }
}

static void pc_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    X86MachineClass *x86mc = X86_MACHINE_CLASS(oc);
    PcMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    // This cast works only because pc_machine_info lists the hotplug interface: the machine
    // handles plugging of its devices itself.
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, oc, TYPE_HOTPLUG_HANDLER);

    // Defaults for all PC boards. The class set-up of a board runs after this one and may change
    // them; pci_enabled, for one, decides about flash, CXL and read-only option ROMs.
    pcmc->pci_enabled = true;
    pcmc->has_acpi_build = true;
    pcmc->smbios_defaults = true;
    pcmc->smbios_legacy_mode = false;
    pcmc->smbios_ep_type_default = SMBIOS_ENTRY_POINT_TYPE_AUTO;
    pcmc->align_ram_split_to_gib = true;
    pcmc->has_reserved_memory = true;
    pcmc->amd_ht_hole_check = true;
    // Selects the alias for the low BIOS window; with false pc_system_flash_map makes a copy at
    // start-up.
    pcmc->isa_bios_window_is_alias = true;
    pcmc->legacy_highest_address_rule = false;
    x86mc->apic_xrupt_override = true;

    // The handler lookup is replaced without keeping an earlier one, so a parent class must not
    // have set it.
    g_assert(!mc->hotplug_handler_for);
    mc->hotplug_handler_for = pc_get_hotplug_handler;
    mc->hotpluggable_cpus = true;
    mc->numa_auto_with_memhp = true;
    mc->nvdimm_supported = true;
    mc->topology_caps.dies_supported = true;
    mc->topology_caps.modules_supported = true;
    // The loop variable has to be a reference, or only copies would be set.
    for (bool &cache : mc->topology_caps.cache_supported) {
        cache = true;
    }
    // Floppy comes second and CD-ROM third; set_boot_dev accepts at most three letters.
    mc->default_boot_order = "cad";
    mc->max_cpus = 255;
    mc->default_cpu_type = "yavo64" X86_CPU_TYPE_SUFFIX;
    mc->default_ram_id = "pc.ram";

    hc->pre_plug = pc_machine_device_pre_plug_cb;
    hc->plug = pc_machine_device_plug_cb;
    hc->unplug_request = pc_machine_device_unplug_request_cb;
    hc->unplug = pc_machine_device_unplug_cb;

    // Properties belong to the class and are registered once, while their accessors receive the
    // machine object they act on.
    object_class_property_add(oc, "max-ram-below-4g", "size", pc_machine_get_max_ram_below_4g,
                              pc_machine_set_max_ram_below_4g, NULL, NULL);
    object_class_property_set_description(oc, "max-ram-below-4g",
                                          "Maximum ram below the 4G boundary (32bit boundary)");
    object_class_property_add(oc, "vmport", "OnOffAuto", pc_machine_get_vmport,
                              pc_machine_set_vmport, NULL, NULL);
    object_class_property_set_description(oc, "vmport", "Enable vmport (pc & q35)");
    add_bool(oc, "smbus", pc_get_smbus_enabled, pc_set_smbus_enabled,
             "Enable/disable system management bus");
    add_bool(oc, "sata", pc_get_sata_enabled, pc_set_sata_enabled,
             "Enable/disable Serial ATA bus");
    add_bool(oc, "hpet", pc_get_hpet_enabled, pc_set_hpet_enabled,
             "Enable/disable high precision event timer emulation");
    add_bool(oc, "i8042", pc_get_i8042_enabled, pc_set_i8042_enabled,
             "Enable/disable Intel 8042 PS/2 controller emulation");
    add_bool(oc, "default-bus-bypass-iommu", pc_get_default_bus_bypass_iommu,
             pc_set_default_bus_bypass_iommu, NULL);
    object_class_property_add(oc, "max-fw-size", "size", pc_machine_get_max_fw_size,
                              pc_machine_set_max_fw_size, NULL, NULL);
    object_class_property_set_description(oc, "max-fw-size", "Maximum combined firmware size");
    object_class_property_add_str(oc, "smbios-entry-point-type", pc_machine_get_smbios_ep,
                                  pc_machine_set_smbios_ep);
    object_class_property_set_description(oc, "smbios-entry-point-type",
                                          "SMBIOS Entry Point type [32, 64]");
    add_bool(oc, "fd-bootchk", pc_get_fd_bootchk, pc_set_fd_bootchk,
             "Enable/disable boot signature checking for floppy disks in BIOS");
}

// The empty entry ends the list.
static const InterfaceRef pc_machine_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {},
};

// Abstract, so it cannot be created itself; concrete boards derive from it and inherit the set-up
// and finalize functions.
static const TypeDescriptor pc_machine_info = {
    .name = TYPE_PC_MACHINE,
    .parent = TYPE_X86_MACHINE,
    .instance_size = sizeof(PcMachine),
    .instance_init = pc_machine_initfn,
    .instance_finalize = pc_machine_finalize,
    .abstract = true,
    .class_size = sizeof(PcMachineClass),
    .class_init = pc_machine_class_init,
    .interfaces = pc_machine_interfaces,
};

static void pc_machine_register_types(void)
{
    type_register_static(&pc_machine_info);
}

// Registers the type at start-up through the module mechanism, so no other code has to call it.
type_init(pc_machine_register_types)
