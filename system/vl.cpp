// The engine's command line: the option table, the two passes over the
// arguments, the configuration groups, and the start-up sequence that
// creates the machine.
#include "system/vl.h"
#include "yapi/yapi-commands-misc.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accel/accel.h"
#include "block/block.h"
#include "block/block-backend.h"
#include "block/drive.h"
#include "chardev/char.h"
#include "gdbstub/gdbstub.h"
#include "hw/core/cpu.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "monitor/monitor.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "system/bootdevice.h"
#include "system/cpu-timers.h"
#include "util/icount.h"
#include "system/cpus.h"
#include "system/device-add.h"
#include "system/device_tree.h"
#include "system/memory.h"
#include "system/rtc.h"
#include "block/activation.h"
#include "migration/cpr.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/acpi/acpi-user-tables.h"
#include "hw/smbios/smbios.h"
#include "system/runstate.h"
#include "system/serial-hds.h"
#include "system/standins.h"
#include "system/target-info.h"
#include "system/ytest.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "trace/control.h"
#include "util/module.h"
#include "system/vga-interface.h"
#include "ui/display-state.h"
#include "ui/keymaps.h"
#include "util/notify.h"
#include "util/option.h"
#include "util/oslib-posix.h"
#include "util/guest-random.h"
#include "util/sync-profile.h"
#include "util/uuid.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-audio.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-compat.h"
#include "schema/ymp-support.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yapi-types-machine.h"
#include "yapi/yapi-types-ui.h"
#include "yapi/yapi-types-yom.h"
#include "yobject/block-ydict.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

// The accelerator framework is linked by the engine; test programs of other
// libraries that take this file without it never reach these calls.
void accel_register_types(void) __attribute__((weak));
// A weak declaration without a linked definition has a null address, so a caller can ask whether a
// layer is present with a plain test such as "if (accel_setup_post)". A call made without that
// test would go through a null pointer.
AcceleratorClass *accel_find(const char *name) __attribute__((weak));
int accel_init_machine(Accelerator *accel, MachineState *ms) __attribute__((weak));
// yavo_init tests this pointer and makes the call as its last step.
void accel_setup_post(MachineState *ms) __attribute__((weak));
void accel_pre_resume(MachineState *ms, bool step_pending) __attribute__((weak));
// Instruction counting belongs to the translating accelerator.
bool icount_configure(YavoOpts *opts, Error **errp) __attribute__((weak));
// Record/replay (replay/) is linked by the engine; without it "-icount rr"
// is refused and the machine runs as before.
int replay_configure(YavoOpts *opts) __attribute__((weak));
// Tested in the replay_checkpoint hook, which makes the call just before it passes on
// CHECKPOINT_RESET.
void replay_start(void) __attribute__((weak));
void replay_finish(void) __attribute__((weak));
// Called after -loadvm has been handled, and only when replay_mode is not REPLAY_MODE_NONE.
void replay_vmstate_init(void) __attribute__((weak));
// yavo_init uses this to report the settings a log cannot reproduce: -snapshot and more than one
// CPU.
void replay_add_blocker(const char *feature) __attribute__((weak));


#define ARCH_ALL 0xffffffffu
// The target number must be below 32: the masks have 32 bits, and a larger shift is undefined.
#define ARCH_BIT(t) (1u << (t))

// Option codes, in table order.
enum {
    // The order carries meaning in two places. print_help selects the options of a section by a
    // first and a last code, and second_pass computes drive indexes by subtraction, as in OPT_hdc
    // - OPT_hda = 2. A code put in the middle of a range joins that help section, and one put
    // between OPT_hda and OPT_hdd shifts the disk numbers.
    OPT_h, OPT_version, OPT_machine, OPT_M, OPT_cpu, OPT_accel, OPT_smp, OPT_numa, OPT_add_fd,
    OPT_set, OPT_global, OPT_boot, OPT_m, OPT_mem_path, OPT_mem_prealloc, OPT_k, OPT_audio,
    OPT_audiodev, OPT_device, OPT_name, OPT_uuid, OPT_fda, OPT_fdb, OPT_hda, OPT_hdb, OPT_hdc,
    OPT_hdd, OPT_cdrom, OPT_blockdev, OPT_drive, OPT_mtdblock, OPT_sd, OPT_snapshot, OPT_fsdev,
    OPT_virtfs, OPT_iscsi, OPT_usb, OPT_usbdevice, OPT_display, OPT_nographic, OPT_vga,
    OPT_full_screen, OPT_g, OPT_win2k_hack, OPT_no_fd_bootchk, OPT_acpitable, OPT_smbios,
    OPT_netdev, OPT_nic, OPT_net, OPT_chardev, OPT_bios, OPT_pflash, OPT_kernel, OPT_shim,
    OPT_append, OPT_initrd, OPT_dtb, OPT_compat, OPT_fw_cfg, OPT_serial, OPT_parallel,
    OPT_monitor, OPT_ymp, OPT_ymp_pretty, OPT_mon, OPT_debugcon, OPT_pidfile, OPT_preconfig,
    OPT_S, OPT_overcommit, OPT_gdb, OPT_s, OPT_d, OPT_D, OPT_dfilter, OPT_seed, OPT_L,
    OPT_enable_kvm, OPT_xen_domid, OPT_xen_attach, OPT_xen_domid_restrict, OPT_no_reboot,
    OPT_no_shutdown, OPT_action, OPT_loadvm, OPT_option_rom, OPT_rtc, OPT_icount,
    OPT_watchdog_action, OPT_echr, OPT_incoming, OPT_only_migratable, OPT_nodefaults,
    OPT_prom_env, OPT_semihosting, OPT_semihosting_config, OPT_sandbox, OPT_readconfig,
    OPT_no_user_config, OPT_trace, OPT_plugin, OPT_ytest, OPT_ytest_log, OPT_msg,
    OPT_dump_vmstate, OPT_enable_sync_profile, OPT_object,
};

// The net core (net/) is linked whole into the engine; programs without it
// (the start-up tests) see these as null and have no network.
bool netdev_is_modern(const char *optstr) __attribute__((weak));
// parse_netdev calls this without a null test of its own, after netdev_is_modern was found to be
// linked and returned true. The two must therefore be linked together.
void netdev_parse_modern(const char *optstr) __attribute__((weak));
void net_init_clients(void) __attribute__((weak));
void net_check_clients(void) __attribute__((weak));
void net_cleanup(void) __attribute__((weak));
// The audio core (audio/); without it -audiodev and -audio refuse.
void audio_parse_option(const char *opt) __attribute__((weak));
void audio_parse_audio_option(const char *opt) __attribute__((weak));
void audio_add_audiodev(Audiodev *dev) __attribute__((weak));
// This pointer stands for the audio core in check_backends_not_built. When it is null, recorded
// audio options are refused; when it is set, audio_create_default_audiodevs may be called too,
// with no test of its own.
void audio_init_audiodevs(void) __attribute__((weak));
void audio_create_default_audiodevs(void) __attribute__((weak));
void audio_model_init(void) __attribute__((weak));
void audio_cleanup(void) __attribute__((weak));
// The USB library may be left out of a test program: then -usbdevice has
// nothing to create.
struct USBDevice;
// create_usb_devices treats a null pointer here like a device that could not be created: it ends
// the process with the same message.
USBDevice *usbdevice_create(const char *name) __attribute__((weak));

namespace {

// A target mask restricts an option in second_pass and in print_help. The first pass does not look
// at it, so a name with a foreign mask is still recognised there.
constexpr uint32_t kI386 = ARCH_BIT(SYS_EMU_TARGET_I386) | ARCH_BIT(SYS_EMU_TARGET_X86_64);
constexpr uint32_t kSmbios = kI386 | ARCH_BIT(SYS_EMU_TARGET_AARCH64) | ARCH_BIT(SYS_EMU_TARGET_ARM) |
                             ARCH_BIT(SYS_EMU_TARGET_LOONGARCH64) | ARCH_BIT(SYS_EMU_TARGET_RISCV32) |
                             ARCH_BIT(SYS_EMU_TARGET_RISCV64);
constexpr uint32_t kKvm = kI386 | ARCH_BIT(SYS_EMU_TARGET_AARCH64) | ARCH_BIT(SYS_EMU_TARGET_ARM) |
                          ARCH_BIT(SYS_EMU_TARGET_PPC) | ARCH_BIT(SYS_EMU_TARGET_PPC64) |
                          ARCH_BIT(SYS_EMU_TARGET_RISCV32) | ARCH_BIT(SYS_EMU_TARGET_RISCV64) |
                          ARCH_BIT(SYS_EMU_TARGET_S390X);
constexpr uint32_t kXen = kI386 | ARCH_BIT(SYS_EMU_TARGET_AARCH64) | ARCH_BIT(SYS_EMU_TARGET_ARM);
// The x86 bits are missing from this mask, so -g is found by lookup_opt, but second_pass stops
// with "Option not supported for this target" and the help text leaves it out. The same goes for
// kPromEnv and kSemihosting.
constexpr uint32_t kG = ARCH_BIT(SYS_EMU_TARGET_M68K) | ARCH_BIT(SYS_EMU_TARGET_PPC) |
                        ARCH_BIT(SYS_EMU_TARGET_PPC64) | ARCH_BIT(SYS_EMU_TARGET_SPARC) |
                        ARCH_BIT(SYS_EMU_TARGET_SPARC64);
constexpr uint32_t kPromEnv = ARCH_BIT(SYS_EMU_TARGET_PPC) | ARCH_BIT(SYS_EMU_TARGET_PPC64) |
                              ARCH_BIT(SYS_EMU_TARGET_SPARC) | ARCH_BIT(SYS_EMU_TARGET_SPARC64);
constexpr uint32_t kSemihosting =
    ARCH_BIT(SYS_EMU_TARGET_AARCH64) | ARCH_BIT(SYS_EMU_TARGET_ARM) | ARCH_BIT(SYS_EMU_TARGET_M68K) |
    ARCH_BIT(SYS_EMU_TARGET_MIPS) | ARCH_BIT(SYS_EMU_TARGET_MIPS64) | ARCH_BIT(SYS_EMU_TARGET_MIPS64EL) |
    ARCH_BIT(SYS_EMU_TARGET_MIPSEL) | ARCH_BIT(SYS_EMU_TARGET_RISCV32) | ARCH_BIT(SYS_EMU_TARGET_RISCV64) |
    ARCH_BIT(SYS_EMU_TARGET_XTENSA) | ARCH_BIT(SYS_EMU_TARGET_XTENSAEB);

}  // namespace

#define DEF(name, flags, code, mask) {name, flags, code, mask}
// Names are matched in full, so the order does not affect lookup; it sets the order of lines
// within a help section. Two names may share a code, as "h" and "help" do. The entry with a null
// name ends the table, and both lookup_opt and print_help depend on it to stop.
const CommandLineOption yavo_options[] = {
    DEF("h", 0, OPT_h, ARCH_ALL),
    DEF("help", 0, OPT_h, ARCH_ALL),
    DEF("version", 0, OPT_version, ARCH_ALL),
    DEF("machine", HAS_ARG, OPT_machine, ARCH_ALL),
    DEF("M", HAS_ARG, OPT_M, ARCH_ALL),
    DEF("cpu", HAS_ARG, OPT_cpu, ARCH_ALL),
    DEF("accel", HAS_ARG, OPT_accel, ARCH_ALL),
    DEF("smp", HAS_ARG, OPT_smp, ARCH_ALL),
    DEF("numa", HAS_ARG, OPT_numa, ARCH_ALL),
    DEF("add-fd", HAS_ARG, OPT_add_fd, ARCH_ALL),
    DEF("set", HAS_ARG, OPT_set, ARCH_ALL),
    DEF("global", HAS_ARG, OPT_global, ARCH_ALL),
    DEF("boot", HAS_ARG, OPT_boot, ARCH_ALL),
    DEF("m", HAS_ARG, OPT_m, ARCH_ALL),
    DEF("mem-path", HAS_ARG, OPT_mem_path, ARCH_ALL),
    DEF("mem-prealloc", 0, OPT_mem_prealloc, ARCH_ALL),
    DEF("k", HAS_ARG, OPT_k, ARCH_ALL),
    DEF("audio", HAS_ARG, OPT_audio, ARCH_ALL),
    DEF("audiodev", HAS_ARG, OPT_audiodev, ARCH_ALL),
    DEF("device", HAS_ARG, OPT_device, ARCH_ALL),
    DEF("name", HAS_ARG, OPT_name, ARCH_ALL),
    DEF("uuid", HAS_ARG, OPT_uuid, ARCH_ALL),
    DEF("fda", HAS_ARG, OPT_fda, ARCH_ALL),
    DEF("fdb", HAS_ARG, OPT_fdb, ARCH_ALL),
    DEF("hda", HAS_ARG, OPT_hda, ARCH_ALL),
    DEF("hdb", HAS_ARG, OPT_hdb, ARCH_ALL),
    DEF("hdc", HAS_ARG, OPT_hdc, ARCH_ALL),
    DEF("hdd", HAS_ARG, OPT_hdd, ARCH_ALL),
    DEF("cdrom", HAS_ARG, OPT_cdrom, ARCH_ALL),
    DEF("blockdev", HAS_ARG, OPT_blockdev, ARCH_ALL),
    DEF("drive", HAS_ARG, OPT_drive, ARCH_ALL),
    DEF("mtdblock", HAS_ARG, OPT_mtdblock, ARCH_ALL),
    DEF("sd", HAS_ARG, OPT_sd, ARCH_ALL),
    DEF("snapshot", 0, OPT_snapshot, ARCH_ALL),
    DEF("fsdev", HAS_ARG, OPT_fsdev, ARCH_ALL),
    DEF("virtfs", HAS_ARG, OPT_virtfs, ARCH_ALL),
    DEF("iscsi", HAS_ARG, OPT_iscsi, ARCH_ALL),
    DEF("usb", 0, OPT_usb, ARCH_ALL),
    DEF("usbdevice", HAS_ARG, OPT_usbdevice, ARCH_ALL),
    DEF("display", HAS_ARG, OPT_display, ARCH_ALL),
    DEF("nographic", 0, OPT_nographic, ARCH_ALL),
    DEF("vga", HAS_ARG, OPT_vga, ARCH_ALL),
    DEF("full-screen", 0, OPT_full_screen, ARCH_ALL),
    DEF("g", HAS_ARG, OPT_g, kG),
    DEF("win2k-hack", 0, OPT_win2k_hack, kI386),
    DEF("no-fd-bootchk", 0, OPT_no_fd_bootchk, kI386),
    DEF("acpitable", HAS_ARG, OPT_acpitable, kI386),
    DEF("smbios", HAS_ARG, OPT_smbios, kSmbios),
    DEF("netdev", HAS_ARG, OPT_netdev, ARCH_ALL),
    DEF("nic", HAS_ARG, OPT_nic, ARCH_ALL),
    DEF("net", HAS_ARG, OPT_net, ARCH_ALL),
    DEF("chardev", HAS_ARG, OPT_chardev, ARCH_ALL),
    DEF("bios", HAS_ARG, OPT_bios, ARCH_ALL),
    DEF("pflash", HAS_ARG, OPT_pflash, ARCH_ALL),
    DEF("kernel", HAS_ARG, OPT_kernel, ARCH_ALL),
    DEF("shim", HAS_ARG, OPT_shim, ARCH_ALL),
    DEF("append", HAS_ARG, OPT_append, ARCH_ALL),
    DEF("initrd", HAS_ARG, OPT_initrd, ARCH_ALL),
    DEF("dtb", HAS_ARG, OPT_dtb, ARCH_ALL),
    DEF("compat", HAS_ARG, OPT_compat, ARCH_ALL),
    DEF("fw_cfg", HAS_ARG, OPT_fw_cfg, ARCH_ALL),
    DEF("serial", HAS_ARG, OPT_serial, ARCH_ALL),
    DEF("parallel", HAS_ARG, OPT_parallel, ARCH_ALL),
    DEF("monitor", HAS_ARG, OPT_monitor, ARCH_ALL),
    DEF("ymp", HAS_ARG, OPT_ymp, ARCH_ALL),
    DEF("ymp-pretty", HAS_ARG, OPT_ymp_pretty, ARCH_ALL),
    DEF("mon", HAS_ARG, OPT_mon, ARCH_ALL),
    DEF("debugcon", HAS_ARG, OPT_debugcon, ARCH_ALL),
    DEF("pidfile", HAS_ARG, OPT_pidfile, ARCH_ALL),
    DEF("preconfig", 0, OPT_preconfig, ARCH_ALL),
    DEF("S", 0, OPT_S, ARCH_ALL),
    DEF("overcommit", HAS_ARG, OPT_overcommit, ARCH_ALL),
    DEF("gdb", HAS_ARG, OPT_gdb, ARCH_ALL),
    DEF("s", 0, OPT_s, ARCH_ALL),
    DEF("d", HAS_ARG, OPT_d, ARCH_ALL),
    DEF("D", HAS_ARG, OPT_D, ARCH_ALL),
    DEF("dfilter", HAS_ARG, OPT_dfilter, ARCH_ALL),
    DEF("seed", HAS_ARG, OPT_seed, ARCH_ALL),
    DEF("L", HAS_ARG, OPT_L, ARCH_ALL),
    DEF("enable-kvm", 0, OPT_enable_kvm, kKvm),
    DEF("xen-domid", HAS_ARG, OPT_xen_domid, kXen),
    DEF("xen-attach", 0, OPT_xen_attach, kXen),
    DEF("xen-domid-restrict", 0, OPT_xen_domid_restrict, kXen),
    DEF("no-reboot", 0, OPT_no_reboot, ARCH_ALL),
    DEF("no-shutdown", 0, OPT_no_shutdown, ARCH_ALL),
    DEF("action", HAS_ARG, OPT_action, ARCH_ALL),
    DEF("loadvm", HAS_ARG, OPT_loadvm, ARCH_ALL),
    DEF("option-rom", HAS_ARG, OPT_option_rom, ARCH_ALL),
    DEF("rtc", HAS_ARG, OPT_rtc, ARCH_ALL),
    DEF("icount", HAS_ARG, OPT_icount, ARCH_ALL),
    DEF("watchdog-action", HAS_ARG, OPT_watchdog_action, ARCH_ALL),
    DEF("echr", HAS_ARG, OPT_echr, ARCH_ALL),
    DEF("incoming", HAS_ARG, OPT_incoming, ARCH_ALL),
    DEF("only-migratable", 0, OPT_only_migratable, ARCH_ALL),
    DEF("nodefaults", 0, OPT_nodefaults, ARCH_ALL),
    DEF("prom-env", HAS_ARG, OPT_prom_env, kPromEnv),
    DEF("semihosting", 0, OPT_semihosting, kSemihosting),
    DEF("semihosting-config", HAS_ARG, OPT_semihosting_config, kSemihosting),
    DEF("sandbox", HAS_ARG, OPT_sandbox, ARCH_ALL),
    DEF("readconfig", HAS_ARG, OPT_readconfig, ARCH_ALL),
    DEF("no-user-config", 0, OPT_no_user_config, ARCH_ALL),
    DEF("trace", HAS_ARG, OPT_trace, ARCH_ALL),
    DEF("plugin", HAS_ARG, OPT_plugin, ARCH_ALL),
    DEF("ytest", HAS_ARG, OPT_ytest, ARCH_ALL),
    DEF("ytest-log", HAS_ARG, OPT_ytest_log, ARCH_ALL),
    DEF("msg", HAS_ARG, OPT_msg, ARCH_ALL),
    DEF("dump-vmstate", HAS_ARG, OPT_dump_vmstate, ARCH_ALL),
    DEF("enable-sync-profile", 0, OPT_enable_sync_profile, ARCH_ALL),
    DEF("object", HAS_ARG, OPT_object, ARCH_ALL),
    DEF(nullptr, 0, 0, 0),
};
#undef DEF

// Tests the single bit of the x86_64 target: a mask of ARCH_ALL or one that includes kI386 passes.
bool yavo_arch_available(uint32_t arch_mask)
{
    return arch_mask & ARCH_BIT(SYS_EMU_TARGET_X86_64);
}

// Resolves the option at argv[*poptind] and moves *poptind past it and its argument. *poptarg
// points into argv, or is null for an option without an argument. An unknown name or a missing
// argument ends the process, so callers get a valid table entry. The caller must have checked that
// the word begins with a dash.
const CommandLineOption *lookup_opt(int argc, char **argv, const char **poptarg, int *poptind)
{
    int optind = *poptind;
    const char *r = argv[optind];

    loc_set_cmdline(argv, optind, 1);
    optind++;
    // Two leading dashes are the same as one.
    if (r[1] == '-') {
        // For "--smp" r now points at "-smp", so r + 1 below is "smp", just as for "-smp". One
        // extra dash is skipped and no more.
        r++;
    }
    const CommandLineOption *popt = yavo_options;
    for (;;) {
        if (!popt->name) {
            error_report("invalid option");
            exit(1);
        }
        if (!strcmp(popt->name, r + 1)) {
            break;
        }
        popt++;
    }
    if (popt->flags & HAS_ARG) {
        if (optind >= argc) {
            error_report("requires an argument");
            exit(1);
        }
        *poptarg = argv[optind++];
        // The location now covers the option and its argument. For an option at index 3 optind is
        // 5 here, so the range starts at 5 - 2 = 3 and spans two words, and messages quote both.
        loc_set_cmdline(argv, optind - 2, 2);
    } else {
        *poptarg = nullptr;
    }
    *poptind = optind;
    return popt;
}

// ---- option groups ----

namespace {

// The variable part holds the key descriptors and is followed directly by the terminating
// {nullptr}, so each use has to end with a comma. With no descriptors the array holds just the
// terminator, which is the form used for groups that do not list their keys here.
#define OPTS_LIST(var, group, implied, merge, ...) \
    YavoOptsList var = {group, implied, merge, {}, {__VA_ARGS__ {nullptr}}}

OPTS_LIST(drive_opts_standin, "drive", nullptr, false, );
// The implied name lets the first value stand without a key: "-device VGA,id=v" is stored as
// driver=VGA and id=v.
OPTS_LIST(device_opts, "device", "driver", false, );
OPTS_LIST(netdev_opts, "netdev", "type", false, );
OPTS_LIST(nic_opts, "nic", "type", false, );
OPTS_LIST(net_opts, "net", "type", false, );
// The groups that are read through yavo_find_opts_singleton (rtc, memory, icount and overcommit)
// are declared with merge set, so repeated options of one kind end up in one set of values.
OPTS_LIST(rtc_opts, "rtc", nullptr, true,
          {"base", YAVO_OPT_STRING, nullptr, nullptr},
          {"clock", YAVO_OPT_STRING, nullptr, nullptr},
          {"driftfix", YAVO_OPT_STRING, nullptr, nullptr},);
OPTS_LIST(global_opts, "global", nullptr, false,
          {"driver", YAVO_OPT_STRING, nullptr, nullptr},
          {"property", YAVO_OPT_STRING, nullptr, nullptr},
          {"value", YAVO_OPT_STRING, nullptr, nullptr},);
// Filled by -mon directly and by monitor_parse for -monitor, -ymp and -ymp-pretty. The monitors
// are created from it later, once their character devices exist.
OPTS_LIST(mon_opts, "mon", "chardev", false,
          {"mode", YAVO_OPT_STRING, nullptr, nullptr},
          {"chardev", YAVO_OPT_STRING, nullptr, nullptr},
          {"pretty", YAVO_OPT_BOOL, nullptr, nullptr},);
OPTS_LIST(trace_opts, "trace", "enable", false,
          {"enable", YAVO_OPT_STRING, nullptr, nullptr},
          {"events", YAVO_OPT_STRING, nullptr, nullptr},
          {"file", YAVO_OPT_STRING, nullptr, nullptr},);
OPTS_LIST(option_rom_opts, "option-rom", "romfile", false,
          {"bootindex", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"romfile", YAVO_OPT_STRING, nullptr, nullptr},);
// Every key other than "accel" is a property of the accelerator object: the
// group takes any key and the accelerator checks them.
OPTS_LIST(accel_opts, "accel", "accel", false, );
// These keys are renamed on their way to the machine: yavo_init passes "maxmem" on as "max-size",
// and a size without a unit gets an "M".
OPTS_LIST(memory_opts, "memory", "size", true,
          {"size", YAVO_OPT_SIZE, nullptr, nullptr},
          {"slots", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"maxmem", YAVO_OPT_SIZE, nullptr, nullptr},);
// Not filled with options: machine_parse_property_opt takes the implied name and the help text
// from this list, while the parsed values go into the machine dictionary under "smp". boot_opts
// works the same way under "boot".
OPTS_LIST(smp_opts, "smp-opts", "cpus", true,
          {"cpus", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"drawers", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"books", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"sockets", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"dies", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"clusters", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"modules", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"cores", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"threads", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"maxcpus", YAVO_OPT_NUMBER, nullptr, nullptr},);
OPTS_LIST(boot_opts, "boot-opts", "order", true,
          {"order", YAVO_OPT_STRING, nullptr, nullptr},
          {"once", YAVO_OPT_STRING, nullptr, nullptr},
          {"menu", YAVO_OPT_BOOL, nullptr, nullptr},
          {"splash", YAVO_OPT_STRING, nullptr, nullptr},
          {"splash-time", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"reboot-timeout", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"strict", YAVO_OPT_BOOL, nullptr, nullptr},);
OPTS_LIST(add_fd_opts, "add-fd", nullptr, false,
          {"fd", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"set", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"opaque", YAVO_OPT_STRING, nullptr, nullptr},);
OPTS_LIST(object_opts, "object", "yom-type", false, );
OPTS_LIST(tpmdev_opts, "tpmdev", "type", false, );
// The value of mem-lock is a string, so the option layer accepts whatever is written;
// parse_overcommit checks the three allowed words.
OPTS_LIST(overcommit_opts, "overcommit", nullptr, true,
          {"mem-lock", YAVO_OPT_STRING, nullptr, nullptr},
          {"cpu-pm", YAVO_OPT_BOOL, nullptr, nullptr},);
OPTS_LIST(msg_opts, "msg", nullptr, false,
          {"timestamp", YAVO_OPT_BOOL, nullptr, nullptr},
          {"guest-name", YAVO_OPT_BOOL, nullptr, nullptr},);
OPTS_LIST(name_opts, "name", "guest", true,
          {"guest", YAVO_OPT_STRING, nullptr, nullptr},
          {"process", YAVO_OPT_STRING, nullptr, nullptr},
          {"debug-threads", YAVO_OPT_BOOL, nullptr, nullptr},);
OPTS_LIST(numa_opts, "numa", "type", false, );
// yavo_init looks at "rr" to configure record and replay, and at "shift" and "align" to turn on
// instruction counting. Giving "sleep" alone does neither.
OPTS_LIST(icount_opts, "icount", "shift", true,
          {"shift", YAVO_OPT_STRING, nullptr, nullptr},
          {"align", YAVO_OPT_BOOL, nullptr, nullptr},
          {"sleep", YAVO_OPT_BOOL, nullptr, nullptr},
          {"rr", YAVO_OPT_STRING, nullptr, nullptr},
          {"rrfile", YAVO_OPT_STRING, nullptr, nullptr},
          {"rrsnapshot", YAVO_OPT_STRING, nullptr, nullptr},);
OPTS_LIST(semihosting_config_opts, "semihosting-config", "enable", true, );
OPTS_LIST(fw_cfg_opts, "fw_cfg", "name", false,
          {"name", YAVO_OPT_STRING, nullptr, nullptr},
          {"file", YAVO_OPT_STRING, nullptr, nullptr},
          {"string", YAVO_OPT_STRING, nullptr, nullptr},
          {"gen_id", YAVO_OPT_STRING, nullptr, nullptr},);
// -acpitable: the keys of the AcpiTableOptions record; the bare value is "data".
OPTS_LIST(acpi_opts, "acpi", "data", false,
          {"sig", YAVO_OPT_STRING, nullptr, nullptr},
          {"rev", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"oem_id", YAVO_OPT_STRING, nullptr, nullptr},
          {"oem_table_id", YAVO_OPT_STRING, nullptr, nullptr},
          {"oem_rev", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"asl_compiler_id", YAVO_OPT_STRING, nullptr, nullptr},
          {"asl_compiler_rev", YAVO_OPT_NUMBER, nullptr, nullptr},
          {"file", YAVO_OPT_STRING, nullptr, nullptr},
          {"data", YAVO_OPT_STRING, nullptr, nullptr},);
OPTS_LIST(action_opts, "action", nullptr, true,
          {"shutdown", YAVO_OPT_STRING, nullptr, nullptr},
          {"reboot", YAVO_OPT_STRING, nullptr, nullptr},
          {"panic", YAVO_OPT_STRING, nullptr, nullptr},
          {"watchdog", YAVO_OPT_STRING, nullptr, nullptr},);

// A group another subsystem owns is registered here only until it does.
void add_opts_unless_registered(YavoOptsList *list)
{
    // The lookup error is the expected answer when the group is free, so it is dropped without
    // being reported.
    Error *err = nullptr;
    if (!yavo_find_opts_err(list->name, &err)) {
        error_free(err);
        yavo_add_opts(list);
    }
}

// The static flag makes a second call harmless; without it the same lists would be added twice.
// The "drive" group has to be registered before the last loop, because that loop looks it up by
// name.
void register_option_groups(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    add_opts_unless_registered(&drive_opts_standin);
    add_opts_unless_registered(&yavo_chardev_opts);
    YavoOptsList *lists[] = {
        &device_opts, &netdev_opts, &nic_opts, &net_opts, &rtc_opts, &global_opts, &mon_opts,
        &trace_opts, &option_rom_opts, &accel_opts, &memory_opts, &smp_opts, &boot_opts,
        &add_fd_opts, &object_opts, &tpmdev_opts, &overcommit_opts, &msg_opts, &name_opts,
        &numa_opts, &icount_opts, &semihosting_config_opts, &fw_cfg_opts, &action_opts, &acpi_opts,
    };
    for (YavoOptsList *l : lists) {
        yavo_add_opts(l);
    }
    // What a "-drive" group takes: the drive's own keys, its backend's,
    // whatever the registered group passes on, and every node's options.
    for (YavoOptsList *l : {&drive_legacy_opts, &drive_common_opts, yavo_find_opts("drive"), &bdrv_runtime_opts}) {
        yavo_add_drive_opts(l);
    }
}

// ---- values recorded by the parser ----

enum DeviceConfigKind { DEV_USB, DEV_SERIAL, DEV_PARALLEL, DEV_DEBUGCON, DEV_GDB };

// One option whose device is created long after parsing. The saved location is restored around the
// creation, so that an error still points at the option the user wrote.
struct DeviceConfig {
    DeviceConfigKind kind;
    std::string cmdline;
    Location loc;
};

// Holds one reference to the dictionary. yavo_machine_exit_preconfig drops it once the device has
// been created.
struct JsonDevice {
    YDict *opts;
    Location loc;
};

// The label names the monitor's option group and its character device alike, and monitor_parse
// keeps it unique in the list.
struct MonitorConfig {
    std::string label;
    std::string text;
    bool control;
    bool pretty;
};

// Everything the two passes record for the later start-up steps. The plain char pointers taken
// from option arguments refer to argv, which lives as long as the process, so they are not copied.
// The fields accelerators and machine_memdev hold copies, because their dictionary entries are
// deleted.
struct Parsed {
    // Collects -machine, -smp, -boot, -m and the shortcuts such as -kernel or -usb, and is applied
    // to the machine object in one go. It is allocated in yavo_init and must exist before parsing
    // starts.
    YDict *machine_opts_dict = nullptr;
    std::vector<JsonDevice> device_opts;
    // A queue that owns its entries: object_option_foreach_add removes and frees them wave by
    // wave.
    std::vector<ObjectOptions *> object_opts;
    std::vector<DeviceConfig> device_configs;
    std::vector<std::string> audiodevs;
    std::vector<std::pair<std::string, Location>> blockdevs;
    std::vector<MonitorConfig> monitors;
    const char *cpu_option = nullptr;
    const char *mem_path = nullptr;
    bool mem_prealloc = false;
    const char *keyboard_layout = nullptr;
    const char *vga_model = nullptr;
    std::string display_type;
    bool snapshot = false;
    const char *pid_file = nullptr;
    bool preconfig_requested = false;
    const char *log_mask = nullptr;
    const char *log_file = nullptr;
    const char *loadvm = nullptr;
    // Null without -incoming, otherwise the migration address or the word "defer".
    const char *incoming = nullptr;
    bool incoming_given = false;
    bool has_defaults = true;
    // Each flag starts true and is cleared by an option that replaces the default device, by
    // -nodefaults or by the machine class.
    bool default_serial = true, default_parallel = true, default_monitor = true;
    bool default_floppy = true, default_cdrom = true, default_sdcard = true;
    // A false default_vga together with a null vga_model means that -device or -global brought the
    // adapter.
    bool default_audio = true, default_net = true, default_vga = true;
    bool audio_given = false;  // -audio, -audiodev or an "audiodev" group
    bool nographic = false;
    int nb_option_roms = 0;
    const char *ytest_chrdev = nullptr;
    const char *ytest_log = nullptr;
    const char *vmstate_dump_file = nullptr;
    // The colon-separated list from "-machine accel=", or null. It excludes -accel, which
    // has_accel_opts records.
    const char *accelerators = nullptr;
    bool has_accel_opts = false;
    // Set when the machine dictionary has a memory size. If it stays false, a given memory backend
    // determines the RAM size.
    bool mem_size_explicit = false;
    const char *machine_memdev = nullptr;
    std::string vm_name;
    bool has_vm_name = false;
    int echr = 1;
    std::string uuid;
};

Parsed parsed;
// "-L help" sets this flag and does not print at once, so the list also contains directories from
// later -L options and the default firmware path.
bool list_data_dirs;

void print_help(void);
void print_machine_list(void);
void print_accelerator_list(void);
void set_compat_policy(const char *optarg);
MachineClass *find_machine_class(const char *name);
void disable_default_device(const char *driver);
void pidfile_remove_at_exit(const char *path);

// No board of this build has a family name.
const char *machine_class_family(MachineClass *mc)
{
    return nullptr;
}

void fatal(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
// Ends the process with status 1. Cases in second_pass depend on that: those that refuse an option
// have no break after this call.
void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vreport(fmt, ap);
    va_end(ap);
    exit(1);
}

// A null error means success and returns to the caller, so this can follow a call directly,
// without a test.
void exit_on_error(Error *err)
{
    if (err) {
        error_report_err(err);
        exit(1);
    }
}

bool is_help_option(const char *s)
{
    return !strcmp(s, "help") || !strcmp(s, "?");
}

// Parses option text into the named group and returns the stored set. A bare first value is
// accepted just when the group has an implied key. Bad text ends the process here, so callers use
// the result without a null test.
YavoOpts *parse_into(const char *group, const char *optarg)
{
    YavoOptsList *list = yavo_find_opts(group);
    YavoOpts *opts = yavo_opts_parse_noisily(list, optarg, list->implied_opt_name != nullptr);
    if (!opts) {
        exit(1);
    }
    return opts;
}

// Wraps the values in a dictionary with one key and merges that into the machine options, so "-smp
// 4" arrives as smp = {cpus = 4}. The caller keeps its own reference to prop and still has to
// release it.
void machine_merge_property(const char *propname, YDict *prop)
{
    YDict *opts = ydict_new();
    // The dictionary takes its own reference of the member.
    ydict_put_obj(opts, propname, yobject_ref(YOBJECT(prop)));
    Error *err = nullptr;
    keyval_merge(parsed.machine_opts_dict, opts, &err);
    ydict_unref(opts);
    exit_on_error(err);
}

// Used for -smp and -boot, whose values are nested under one machine property. A request for help
// prints the keys of the group and ends with status 0 before anything is merged.
void machine_parse_property_opt(const char *group, const char *propname, const char *arg)
{
    YavoOptsList *list = yavo_find_opts(group);
    bool help = false;
    Error *err = nullptr;
    YDict *prop = keyval_parse(arg, list->implied_opt_name, &help, &err);
    exit_on_error(err);
    if (help) {
        yavo_opts_print_help(list, true);
        exit(0);
    }
    machine_merge_property(propname, prop);
    ydict_unref(prop);
}

// The key is a machine property name and need not match the option: -bios sets "firmware" and
// -no-fd-bootchk sets "fd-bootchk".
void machine_set_string(const char *propname, const char *value)
{
    ydict_put_str(parsed.machine_opts_dict, propname, value);
}

void add_drive(const char *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
// Turns a shortcut option into the text of a -drive option. For "-hdb a,b.img" the format gives
// "index=1,media=disk" and the result is "index=1,media=disk,file=a,,b.img". A null file leaves
// out the file key.
void add_drive(const char *file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *params = g_strdup_vprintf(format, ap);
    va_end(ap);
    std::string text = params;
    g_free(params);
    if (file) {
        // Commas in a file name are doubled in option text.
        text += ",file=";
        for (const char *p = file; *p; p++) {
            if (*p == ',') {
                text += ',';
            }
            text += *p;
        }
    }
    parse_into("drive", text.c_str());
}

void add_device_config(DeviceConfigKind kind, const char *cmdline)
{
    DeviceConfig conf;
    conf.kind = kind;
    conf.cmdline = cmdline;
    loc_save(&conf.loc);
    // The order of the options is kept, and it determines the numbering later: the first -serial
    // becomes serial0.
    parsed.device_configs.push_back(conf);
}

// Records one monitor and creates its "mon" group entry. "chardev:NAME" refers to a device defined
// elsewhere and uses NAME as the label. Other text describes a new character device, which is
// parsed here under a generated label such as compat_monitor0. The label can have at most 31
// characters and may be used once.
void monitor_parse(const char *str, const char *mode, bool pretty)
{
    MonitorConfig m;
    if (g_str_has_prefix(str, "chardev:")) {
        m.label = str + strlen("chardev:");
        if (m.label.size() > 31) {
            fatal("label too long: %s", str);
        }
    } else {
        char *label = g_strdup_printf("compat_monitor%d", monitor_compat_id());
        m.label = label;
        g_free(label);
        m.text = str;
        if (m.label.size() >= 32) {
            fatal("label too long");
        }
        if (!yavo_chr_parse_compat(m.label.c_str(), str, true)) {
            fatal("parse error: %s", str);
        }
    }
    m.control = !strcmp(mode, "control");
    // "pretty" belongs to the control mode; the readline caller passes false.
    assert(m.control || !pretty);
    m.pretty = pretty;
    for (const MonitorConfig &other : parsed.monitors) {
        if (other.label == m.label) {
            fatal("duplicate ID '%s' for mon", m.label.c_str());
        }
    }
    YavoOpts *opts = yavo_opts_create(yavo_find_opts("mon"), m.label.c_str(), 1, &error_fatal);
    // These values come from the code and not from the user, so a failure is a programming error
    // and aborts.
    yavo_opt_set(opts, "mode", mode, &error_abort);
    yavo_opt_set(opts, "chardev", m.label.c_str(), &error_abort);
    if (m.control) {
        yavo_opt_set_bool(opts, "pretty", pretty, &error_abort);
    }
    parsed.monitors.push_back(m);
}

// Takes ownership of the options and queues them. A monitor object replaces the default monitor,
// so the flag is cleared already at parse time and not when the object is created.
void object_option_add(ObjectOptions *options)
{
    const char *type = ObjectType_lookup.array[options->yom_type];
    if (!strcmp(type, "monitor-hmp") || !strcmp(type, "monitor-ymp")) {
        parsed.default_monitor = false;
    }
    parsed.object_opts.push_back(options);
}

void object_option_parse(const char *str)
{
    Error *err = nullptr;
    ObjectOptions *options = user_creatable_parse_str(str, &err);
    exit_on_error(err);
    if (!options) {
        exit(0);  // help was printed
    }
    object_option_add(options);
}

// Names the objects that must wait until the machine, its accelerator and the network clients
// exist. Memory backends are matched by prefix, so "memory-backend-ram" belongs here without an
// entry in the table.
bool is_late_type(const char *type)
{
    static const char *const late[] = {
        "rng-egd", "ytest", "monitor-hmp", "monitor-ymp", "vhost-user-blk-server",
        "filter-buffer", "filter-dump", "filter-mirror", "filter-redirector", "colo-compare",
        "filter-rewriter", "filter-replay",
    };
    for (const char *l : late) {
        if (!strcmp(type, l)) {
            return true;
        }
    }
    return g_str_has_prefix(type, "memory-backend-");
}

// The waves follow the start-up order: the first runs right after the machine's name options, the
// second before character devices and drives, the third after the accelerator is configured.
enum ObjectWave { WAVE_PRE_SANDBOX, WAVE_EARLY, WAVE_LATE };

// Assigns each type to exactly one wave: "thread-context" to the first, the late types to the last
// and the rest to the middle one. If two waves claimed a type, the earlier one would win, and a
// type claimed by none would stay in the queue uncreated.
bool object_in_wave(const char *type, ObjectWave wave)
{
    bool thread_context = !strcmp(type, "thread-context");
    switch (wave) {
    case WAVE_PRE_SANDBOX:
        return thread_context;
    case WAVE_EARLY:
        return !thread_context && !is_late_type(type);
    case WAVE_LATE:
        return is_late_type(type);
    }
    return false;
}

// Creates the queued objects of one wave in command-line order and leaves the others in the queue
// for a later call. A failed creation ends the process through error_fatal.
void object_option_foreach_add(ObjectWave wave)
{
    auto &queue = parsed.object_opts;
    for (auto it = queue.begin(); it != queue.end();) {
        ObjectOptions *options = *it;
        if (!object_in_wave(ObjectType_lookup.array[options->yom_type], wave)) {
            ++it;
            continue;
        }
        user_creatable_add_yapi(options, &error_fatal);
        yapi_free_ObjectOptions(options);
        // erase returns the entry after the removed one, so the loop must not advance the iterator
        // as well.
        it = queue.erase(it);
    }
}

// Changes one key of an option set that already exists. "drive.hd0.cache=none" gives the group
// "drive", the id "hd0" and the key "cache"; offset is then 15, the position of the equals sign,
// and the value starts at 16. The set is looked up at once, so -set has to follow the option that
// defines the id.
void set_option(const char *optarg)
{
    char group[64], id[64], arg[64];
    int offset = 0;
    // The test for three fields comes first, because offset is written only after all three
    // matched. A name longer than 63 characters stops the scan early and is refused, since the
    // next character does not fit the pattern.
    if (sscanf(optarg, "%63[^.=].%63[^.=].%63[^=]%n", group, id, arg, &offset) < 3 ||
        optarg[offset] != '=') {
        fatal("can't parse: \"%s\"", optarg);
    }
    // These groups are kept as structured values and not as option sets, so there is no set in
    // which a key could be changed.
    static const char *const structured[] = {"object", "audiodev", "machine", "smp-opts", "boot-opts"};
    for (const char *s : structured) {
        if (!strcmp(group, s)) {
            fatal("-set is not supported with %s", group);
        }
    }
    Error *err = nullptr;
    YavoOptsList *list = yavo_find_opts_err(group, &err);
    if (!list) {
        error_free(err);
        fatal("There is no option group '%s'", group);
    }
    YavoOpts *opts = yavo_opts_find(list, id);
    if (!opts) {
        fatal("there is no %s \"%s\" defined", group, id);
    }
    yavo_opt_set(opts, arg, optarg + offset + 1, &error_fatal);
}

void parse_incoming(const char *optarg)
{
    // The run state and the image mode are switched once, even if -incoming is given several
    // times, while each occurrence is still handed to the migration code below.
    if (!parsed.incoming_given) {
        runstate_set(RUN_STATE_INMIGRATE);
        parsed.incoming_given = true;
        // The source owns the images until the migration hands them over.
        bdrv_set_open_inactive(true);
    }
    Error *err = nullptr;
    if (!migration_incoming_option(optarg, &err)) {
        exit_on_error(err);
    }
    // Only a cpr channel so far: the main channel comes by migrate-incoming.
    parsed.incoming = migration_incoming_option_uri() ? migration_incoming_option_uri() : "defer";
}

// Accepts at most 16 option ROMs; the seventeenth ends the process. The bare value is the file
// name, and a set that has just a boot index is refused.
void add_option_rom(const char *optarg)
{
    if (parsed.nb_option_roms >= 16) {
        fatal("too many option ROMs");
    }
    YavoOpts *opts = parse_into("option-rom", optarg);
    if (!yavo_opt_get(opts, "romfile")) {
        fatal("Option ROM file is not specified");
    }
    parsed.nb_option_roms++;
}

void parse_echr(const char *optarg)
{
    char *end;
    // Base 0 accepts decimal, octal and hexadecimal: "0x14" gives 20. Text that does not start
    // with a number prints a message and keeps the earlier value, and start-up goes on.
    long v = strtol(optarg, &end, 0);
    if (end == optarg) {
        printf("Bad argument to echr\n");
        return;
    }
    parsed.echr = (int)v;
}

// Checks the spelling of mem-lock while the option's location is still known. The value is looked
// at again in yavo_machine_exit_preconfig, which fails for anything other than "off".
void parse_overcommit(const char *optarg)
{
    YavoOpts *opts = parse_into("overcommit", optarg);
    const char *mem_lock = yavo_opt_get(opts, "mem-lock");
    if (mem_lock && strcmp(mem_lock, "on") && strcmp(mem_lock, "off") &&
        strcmp(mem_lock, "on-fault")) {
        fatal("parameter 'mem-lock' expects one of 'on', 'off', 'on-fault'");
    }
}

void parse_dump_vmstate(const char *optarg)
{
    if (parsed.vmstate_dump_file) {
        fatal("only one '-dump-vmstate' option may be given");
    }
    // Opening for writing proves early that the path can be created, and it empties an existing
    // file.
    FILE *f = fopen(optarg, "w");
    if (!f) {
        fatal("open %s: %s", optarg, strerror(errno));
    }
    fclose(f);
    parsed.vmstate_dump_file = optarg;
}

// Merges the text into the dictionary, with a bare first value taken as "type". With a help
// request the type decides the output: a known machine prints its properties, while a missing or
// unknown one prints the list of machines.
void parse_machine_option(const char *optarg)
{
    bool help = false;
    Error *err = nullptr;
    keyval_parse_into(parsed.machine_opts_dict, optarg, "type", &help, &err);
    exit_on_error(err);
    if (help) {
        const char *type = ydict_get_try_str(parsed.machine_opts_dict, "type");
        MachineClass *mc = type ? find_machine_class(type) : nullptr;
        if (mc) {
            type_print_class_properties(object_class_get_name(OBJECT_CLASS(mc)));
        } else {
            print_machine_list();
        }
        exit(0);
    }
}

void parse_accel_option(const char *optarg)
{
    YavoOpts *opts = parse_into("accel", optarg);
    const char *name = yavo_opt_get(opts, "accel");
    if (name && is_help_option(name)) {
        print_accelerator_list();
        exit(0);
    }
    // Recorded so that configure_accelerators does not build its own list from the defaults or
    // from "-machine accel=".
    parsed.has_accel_opts = true;
}

// Accepts the type "none" alone. The text is parsed once as key-value pairs for the type and then
// read by a visitor into the typed options record, which reports keys or values that do not fit.
void parse_display(const char *optarg)
{
    if (is_help_option(optarg)) {
        printf("Available display backend types:\nnone\n");
        exit(0);
    }
    bool help = false;
    Error *err = nullptr;
    YDict *dict = keyval_parse(optarg, "type", &help, &err);
    exit_on_error(err);
    const char *type = ydict_get_try_str(dict, "type");
    if (!type || strcmp(type, "none")) {
        // The dictionary owns the string type points to, but the message is built after the
        // release; the type is compared before that.
        ydict_unref(dict);
        fatal("Display '%s' is not available.", type ? type : "");
    }
    parsed.display_type = type;
    // The other keys are the display options query-display-options reports.
    DisplayOptions *opts = nullptr;
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    visit_type_DisplayOptions(v, nullptr, &opts, &err);
    visit_free(v);
    ydict_unref(dict);
    exit_on_error(err);
    yavo_display_set_options(opts);
    yapi_free_DisplayOptions(opts);
}

// Clears the default audio device, then hands the text to the audio core when the matching parser
// is linked. Without it, "help" prints an empty driver list and other text is recorded, so that
// check_backends_not_built can refuse it later.
void parse_audio_help_and_record(const char *optarg, bool is_audiodev)
{
    parsed.default_audio = false;
    parsed.audio_given = true;
    if (is_audiodev && audio_parse_option) {
        audio_parse_option(optarg);
        return;
    }
    if (!is_audiodev && audio_parse_audio_option) {
        audio_parse_audio_option(optarg);
        return;
    }
    if (is_help_option(optarg)) {
        printf("Available audio drivers:\nnone\n");
        exit(0);
    }
    parsed.audiodevs.push_back(optarg);
}

// A first character of '{' selects JSON. A JSON device keeps its dictionary and location in a list
// of its own, while key-value text goes into the "device" group. That has a visible effect: the
// devices of the group are all created before the JSON ones.
void parse_device(const char *optarg)
{
    if (optarg[0] == '{') {
        Error *err = nullptr;
        YObject *obj = yobject_from_json(optarg, &err);
        exit_on_error(err);
        YDict *dict = yobject_to_ydict(obj);
        if (!dict) {
            yobject_unref(obj);
            fatal("JSON device description must be an object");
        }
        JsonDevice d;
        d.opts = dict;
        loc_save(&d.loc);
        parsed.device_opts.push_back(d);
        return;
    }
    parse_into("device", optarg);
}

// An option of this family switches off the default network. Just -netdev text can be in the
// modern form; -nic and -net go to their groups directly.
void parse_netdev(int code, const char *optarg)
{
    parsed.default_net = false;
    if (code == OPT_netdev && netdev_is_modern && netdev_is_modern(optarg)) {
        netdev_parse_modern(optarg);
        return;
    }
    const char *group = code == OPT_netdev ? "netdev" : code == OPT_nic ? "nic" : "net";
    parse_into(group, optarg);
}

void parse_name(const char *optarg)
{
    parse_into("name", optarg);
}

void parse_uuid(const char *optarg)
{
    // Parsed into a local first, so that the global UUID and its flag change only after the text
    // proved valid.
    YavoUUID uuid;
    if (yavo_uuid_parse(optarg, &uuid) < 0) {
        fatal("failed to parse UUID string: wrong format");
    }
    parsed.uuid = optarg;
    yavo_uuid = uuid;
    yavo_uuid_set = true;
}

// The first pass only notes -no-user-config; unknown options stop here.
bool first_pass_no_user_config(int argc, char **argv)
{
    // Words that do not start with a dash are skipped here and taken as disk images by the second
    // pass. lookup_opt also skips the argument of an option, so "-name -no-user-config" is not
    // mistaken for the option.
    bool userconfig = true;
    int optind = 1;
    while (optind < argc) {
        if (argv[optind][0] != '-') {
            optind++;
            continue;
        }
        const char *optarg;
        const CommandLineOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (popt->index == OPT_no_user_config) {
            userconfig = false;
        }
    }
    return !userconfig;
}

// Reads a configuration file and feeds its sections to yavo_parse_config_group. A result of -2 is
// accepted silently when missing_ok is set, as for the default file; with -readconfig the same
// result is fatal.
void read_config_file(const char *file, bool missing_ok)
{
    Error *err = nullptr;
    int ret = yavo_read_config_file(file, yavo_parse_config_group, &err);
    if (ret == -2 && missing_ok) {
        error_free(err);
        return;
    }
    if (ret < 0) {
        exit_on_error(err);
        exit(1);
    }
}

// Acts on the options from left to right. Most cases just record a value for yavo_init, but some
// take effect at once, such as the help text, -set and -readconfig, so their position on the
// command line matters. The configuration file has been read before this pass begins.
void second_pass(int argc, char **argv)
{
    int optind = 1;
    while (optind < argc) {
        if (argv[optind][0] != '-') {
            loc_set_cmdline(argv, optind, 1);
            // A bare word is a disk image and is treated like -hda.
            add_drive(argv[optind++], "index=0,media=disk");
            continue;
        }
        const char *optarg;
        const CommandLineOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        // Checked here and not in lookup_opt, so the location already names the option when the
        // message is printed.
        if (!yavo_arch_available(popt->arch_mask)) {
            fatal("Option not supported for this target");
        }
        switch (popt->index) {
        case OPT_h:
            print_help();
            exit(0);
        case OPT_version:
            printf("YAVO emulator version 11.1.1\n"
                   "Part of Orvik; the engine is our own x86-64 system emulator\n");
            exit(0);
        case OPT_machine:
        case OPT_M:
            parse_machine_option(optarg);
            break;
        case OPT_cpu:
            parsed.cpu_option = optarg;
            break;
        case OPT_accel:
            parse_accel_option(optarg);
            break;
        case OPT_smp:
            machine_parse_property_opt("smp-opts", "smp", optarg);
            break;
        case OPT_numa:
            parse_into("numa", optarg);
            break;
        case OPT_add_fd:
            // There is no break because fatal does not return.
            fatal("File descriptor passing is disabled on this platform");
        case OPT_set:
            set_option(optarg);
            break;
        case OPT_global:
            if (yavo_global_option(optarg) != 0) {
                exit(1);
            }
            break;
        case OPT_boot:
            machine_parse_property_opt("boot-opts", "boot", optarg);
            break;
        case OPT_m:
            parse_into("memory", optarg);
            break;
        case OPT_mem_path:
            parsed.mem_path = optarg;
            break;
        case OPT_mem_prealloc:
            parsed.mem_prealloc = true;
            break;
        case OPT_k:
            parsed.keyboard_layout = optarg;
            keyboard_layout = optarg;
            break;
        case OPT_audio:
        case OPT_audiodev:
            parse_audio_help_and_record(optarg, popt->index == OPT_audiodev);
            break;
        case OPT_device:
            parse_device(optarg);
            break;
        case OPT_name:
            parse_name(optarg);
            break;
        case OPT_uuid:
            parse_uuid(optarg);
            break;
        case OPT_fda:
        case OPT_fdb:
            // The distance from OPT_fda is the drive number: 0 for -fda and 1 for -fdb.
            add_drive(optarg, "if=floppy,index=%d", popt->index - OPT_fda);
            break;
        case OPT_hda:
        case OPT_hdb:
        case OPT_hdc:
        case OPT_hdd:
            // -hda to -hdd give the indexes 0 to 3.
            add_drive(optarg, "index=%d,media=disk", popt->index - OPT_hda);
            break;
        case OPT_cdrom:
            // Index 2 is also what -hdc uses, so the two options name the same position.
            add_drive(optarg, "index=2,media=cdrom");
            break;
        case OPT_blockdev: {
            Location loc;
            // A blockdev is parsed only when the block layer creates it, so the location is saved
            // with the text.
            loc_save(&loc);
            parsed.blockdevs.emplace_back(optarg, loc);
            break;
        }
        case OPT_drive:
            parse_into("drive", optarg);
            break;
        case OPT_mtdblock:
            add_drive(optarg, "if=mtd");
            break;
        case OPT_sd:
            add_drive(optarg, "if=sd");
            break;
        case OPT_snapshot:
            parsed.snapshot = true;
            break;
        case OPT_fsdev:
            fatal("fsdev support is disabled");
        case OPT_virtfs:
            fatal("virtfs support is disabled");
        case OPT_usb:
            machine_set_string("usb", "on");
            break;
        case OPT_usbdevice:
            // A USB device needs a bus, so the option switches on the machine's USB controller as
            // well.
            machine_set_string("usb", "on");
            add_device_config(DEV_USB, optarg);
            break;
        case OPT_display:
            parse_display(optarg);
            break;
        case OPT_nographic:
            machine_set_string("graphics", "off");
            // Kept as its own flag because yavo_init later refuses the combination with default
            // serial or monitor devices. With -nodefaults that refusal does not apply.
            parsed.nographic = true;
            parsed.display_type = "none";
            break;
        case OPT_vga:
            parsed.vga_model = optarg;
            parsed.default_vga = false;
            break;
        case OPT_full_screen:
            break;
        case OPT_win2k_hack: {
            // Static storage, because the property record is registered by its address and must
            // stay valid after this case ends.
            static GlobalProperty win2k = {"ide-device", "win2k-install-hack", "true", false, true};
            ydev_prop_register_global(&win2k);
            break;
        }
        case OPT_no_fd_bootchk:
            machine_set_string("fd-bootchk", "off");
            break;
        case OPT_acpitable: {
            YavoOpts *opts = parse_into("acpi", optarg);
            Error *err = nullptr;
            acpi_table_add(opts, &err);
            exit_on_error(err);
            break;
        }
        case OPT_smbios: {
            YavoOpts *opts = parse_into("smbios", optarg);
            Error *err = nullptr;
            smbios_entry_add(opts, &err);
            exit_on_error(err);
            break;
        }
        case OPT_netdev:
        case OPT_nic:
        case OPT_net:
            parse_netdev(popt->index, optarg);
            break;
        case OPT_chardev:
            parse_into("chardev", optarg);
            break;
        case OPT_bios:
            machine_set_string("firmware", optarg);
            break;
        case OPT_pflash:
            add_drive(optarg, "if=pflash");
            break;
        case OPT_kernel:
        case OPT_shim:
        case OPT_append:
        case OPT_initrd:
        case OPT_dtb:
            // The five option names are also the machine property names, so the table's name
            // serves as the key.
            machine_set_string(popt->name, optarg);
            break;
        case OPT_compat:
            set_compat_policy(optarg);
            break;
        case OPT_fw_cfg:
            parse_into("fw_cfg", optarg);
            break;
        case OPT_serial:
        case OPT_parallel:
            add_device_config(popt->index == OPT_serial ? DEV_SERIAL : DEV_PARALLEL, optarg);
            if (popt->index == OPT_serial) {
                parsed.default_serial = false;
            } else {
                parsed.default_parallel = false;
            }
            // A backend with this prefix carries a monitor on the same character device, so no
            // default monitor is wanted.
            if (g_str_has_prefix(optarg, "mon:")) {
                parsed.default_monitor = false;
            }
            break;
        case OPT_monitor:
            parsed.default_monitor = false;
            if (!g_str_has_prefix(optarg, "none")) {
                monitor_parse(optarg, "readline", false);
            }
            break;
        case OPT_ymp:
        case OPT_ymp_pretty:
            // Both options open a control monitor; the code tells whether the output is formatted
            // for reading.
            monitor_parse(optarg, "control", popt->index == OPT_ymp_pretty);
            parsed.default_monitor = false;
            break;
        case OPT_mon: {
            static bool warned;
            warn_report_once_cond(&warned, "'-mon' is deprecated, use '-object' with 'monitor-hmp' "
                                           "or 'monitor-ymp' types instead");
            parse_into("mon", optarg);
            parsed.default_monitor = false;
            break;
        }
        case OPT_debugcon:
            add_device_config(DEV_DEBUGCON, optarg);
            break;
        case OPT_pidfile:
            parsed.pid_file = optarg;
            break;
        case OPT_preconfig:
            parsed.preconfig_requested = true;
            break;
        case OPT_S:
            // vm_start is skipped at the end of start-up, and the machine stays stopped until
            // something else starts it.
            autostart = false;
            break;
        case OPT_overcommit:
            parse_overcommit(optarg);
            break;
        case OPT_gdb:
            add_device_config(DEV_GDB, optarg);
            break;
        case OPT_s:
            // A shorthand for -gdb with a fixed TCP port; from here on it is treated like any
            // other -gdb.
            add_device_config(DEV_GDB, "tcp::1234");
            break;
        case OPT_d:
            parsed.log_mask = optarg;
            break;
        case OPT_D:
            parsed.log_file = optarg;
            break;
        case OPT_dfilter:
            yavo_set_dfilter_ranges(optarg, &error_fatal);
            break;
        case OPT_seed:
            yavo_guest_random_seed_main(optarg, &error_fatal);
            break;
        case OPT_L:
            if (is_help_option(optarg)) {
                list_data_dirs = true;
            } else {
                yavo_add_data_dir(g_strdup(optarg));
            }
            break;
        case OPT_enable_kvm:
            machine_set_string("accel", "kvm");
            break;
        case OPT_xen_domid:
            // The accelerator type names are looked up at run time. Without either type in this
            // program the option is refused with the wording used for a foreign target.
            if (!object_class_by_name("xen-accel") && !object_class_by_name("kvm-accel")) {
                fatal("Option not supported for this target");
            }
            break;
        case OPT_xen_attach:
        case OPT_xen_domid_restrict:
            if (!object_class_by_name("xen-accel")) {
                fatal("Option not supported for this target");
            }
            break;
        case OPT_no_reboot:
            // Written as an "action" setting, so it merges with -action and is applied by the same
            // code later.
            parse_into("action", "reboot=shutdown");
            break;
        case OPT_no_shutdown:
            parse_into("action", "shutdown=pause");
            break;
        case OPT_action:
            parse_into("action", optarg);
            break;
        case OPT_loadvm:
            parsed.loadvm = optarg;
            break;
        case OPT_option_rom:
            add_option_rom(optarg);
            break;
        case OPT_rtc:
            parse_into("rtc", optarg);
            break;
        case OPT_icount:
            parse_into("icount", optarg);
            break;
        case OPT_watchdog_action: {
            // The setting goes into the same unnamed set that -action uses, which is created if no
            // earlier option did so. Setting the key directly avoids parsing, so a comma in the
            // argument is part of the value.
            YavoOptsList *list = yavo_find_opts("action");
            YavoOpts *opts = yavo_opts_find(list, nullptr);
            if (!opts) {
                opts = yavo_opts_create(list, nullptr, 0, &error_abort);
            }
            yavo_opt_set(opts, "watchdog", optarg, &error_fatal);
            break;
        }
        case OPT_echr:
            parse_echr(optarg);
            break;
        case OPT_incoming:
            parse_incoming(optarg);
            break;
        case OPT_only_migratable:
            only_migratable = true;
            break;
        case OPT_nodefaults:
            parsed.has_defaults = false;
            break;
        case OPT_sandbox:
            fatal("-sandbox support is not enabled in this YAVO binary");
        case OPT_readconfig:
            read_config_file(optarg, false);
            break;
        case OPT_no_user_config:
            break;
        case OPT_trace:
            trace_opt_parse(optarg);
            break;
        case OPT_plugin:
            fatal("plugin interface not enabled in this build");
        case OPT_ytest:
            parsed.ytest_chrdev = optarg;
            break;
        case OPT_ytest_log:
            parsed.ytest_log = optarg;
            break;
        case OPT_msg: {
            YavoOpts *opts = parse_into("msg", optarg);
            // Applied at once, so messages about later options already use the chosen form. A key
            // that is left out turns its feature off.
            message_with_timestamp = yavo_opt_get_bool(opts, "timestamp", false);
            error_with_guestname = yavo_opt_get_bool(opts, "guest-name", false);
            break;
        }
        case OPT_dump_vmstate:
            parse_dump_vmstate(optarg);
            break;
        case OPT_enable_sync_profile:
            ysp_enable();
            break;
        case OPT_object:
            object_option_parse(optarg);
            break;
        default:
            fatal("Option not supported in this build");
        }
    }
    // Later messages do not belong to the last option, so its location must not stick to them.
    loc_set_none();
}

}  // namespace

// ---- help and lists ----

namespace {

// A section covers a run of option codes, so it depends on the order of the enumeration.
struct HelpSection {
    const char *title;
    int first, last;  // option codes, inclusive
};

// Lists the options by section and leaves out those whose mask excludes this target. A table entry
// appears once for each name, so both -h and -help are printed.
void print_help(void)
{
    static const HelpSection sections[] = {
        {"Standard options:", OPT_h, OPT_uuid},
        {"Block device options:", OPT_fda, OPT_iscsi},
        {"USB convenience options:", OPT_usb, OPT_usbdevice},
        {"Display options:", OPT_display, OPT_g},
        {"i386 target only:", OPT_win2k_hack, OPT_smbios},
        {"Network options:", OPT_netdev, OPT_net},
        {"Character device options:", OPT_chardev, OPT_chardev},
        {"Boot Image or Kernel specific:", OPT_bios, OPT_fw_cfg},
        {"Debug/Expert options:", OPT_serial, OPT_enable_sync_profile},
        {"Generic object creation:", OPT_object, OPT_object},
    };
    printf("YAVO emulator version 11.1.1\n");
    printf("usage: %s [options] [disk_image]\n\n"
           "'disk_image' is a raw hard disk image for IDE hard disk 0\n\n",
           g_get_prgname() ? g_get_prgname() : "yavo");
    bool first = true;
    for (const HelpSection &s : sections) {
        if (!first) {
            printf("\n");
        }
        first = false;
        printf("%s\n", s.title);
        if (s.first == OPT_display) {
            printf("The default display is equivalent to \"-display none\"\n");
        }
        for (const CommandLineOption *o = yavo_options; o->name; o++) {
            if (o->index < s.first || o->index > s.last || !yavo_arch_available(o->arch_mask)) {
                continue;
            }
            printf("-%s%s\n", o->name, (o->flags & HAS_ARG) ? " ARG" : "");
        }
    }
    printf("\nDuring emulation, the machine is controlled through its machine-protocol\n"
           "monitor; there are no keyboard shortcuts without a display.\n");
}

// Families first (ascending), names within a family descending; then the
// classes without a family by name.
gint machine_class_cmp(gconstpointer a, gconstpointer b)
{
    // The result is negative when a comes first. Equal families compare their names with the sign
    // reversed, and a class with a family precedes one without, whatever the names are.
    MachineClass *mc0 = (MachineClass *)a, *mc1 = (MachineClass *)b;
    const char *f0 = machine_class_family(mc0), *f1 = machine_class_family(mc1);
    if (f0 && f1) {
        int r = strcmp(f0, f1);
        return r ? r : -strcmp(mc0->name, mc1->name);
    }
    if (f0 || f1) {
        return f0 ? -1 : 1;
    }
    return strcmp(mc0->name, mc1->name);
}

void print_machine_list(void)
{
    // The returned list belongs to the caller and is freed below; the classes it points to are
    // not.
    GSList *machines = object_class_get_list(TYPE_MACHINE, false);
    machines = g_slist_sort(machines, machine_class_cmp);
    printf("Supported machines are:\n");
    for (GSList *el = machines; el; el = el->next) {
        MachineClass *mc = (MachineClass *)el->data;
        if (mc->alias) {
            // An alias gets a line of its own before the line of the machine it stands for.
            printf("%-20s %s (alias of %s)\n", mc->alias, mc->desc, mc->name);
        }
        printf("%-20s %s%s%s\n", mc->name, mc->desc, mc->is_default ? " (default)" : "",
               mc->deprecation_reason ? " (deprecated)" : "");
    }
    g_slist_free(machines);
}

void print_accelerator_list(void)
{
    printf("Accelerators supported in YAVO binary:\n");
    GSList *list = object_class_get_list(TYPE_ACCEL, false);
    for (GSList *el = list; el; el = el->next) {
        const char *name = object_class_get_name(OBJECT_CLASS(el->data));
        // Skips types that do not follow the naming rule and the test accelerator, which is left
        // out of the user's list though it can still be selected.
        if (!g_str_has_suffix(name, "-accel") || !strcmp(name, "ytest-accel")) {
            continue;
        }
        // The precision cuts off the suffix: for "tcg-accel" it is 9 - 6 = 3, which prints "tcg".
        printf("%.*s\n", (int)(strlen(name) - strlen("-accel")), name);
    }
    g_slist_free(list);
}

void set_compat_policy(const char *optarg)
{
    Error *err = nullptr;
    YDict *dict = keyval_parse(optarg, nullptr, nullptr, &err);
    exit_on_error(err);
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    CompatPolicy *policy = nullptr;
    visit_type_CompatPolicy(v, nullptr, &policy, &err);
    visit_free(v);
    ydict_unref(dict);
    exit_on_error(err);
    // The record is copied by value into the global, and then just the outer allocation is
    // released.
    compat_policy = *policy;
    g_free(policy);
}

// Compares the text with the name and the alias of each concrete machine class and stops at the
// first match. Returns null for an unknown name, which lets the callers choose between an error
// and a list.
MachineClass *find_machine_class(const char *name)
{
    GSList *machines = object_class_get_list(TYPE_MACHINE, false);
    MachineClass *found = nullptr;
    for (GSList *el = machines; el; el = el->next) {
        MachineClass *mc = (MachineClass *)el->data;
        if (!strcmp(mc->name, name) || (mc->alias && !strcmp(mc->alias, name))) {
            found = mc;
            break;
        }
    }
    g_slist_free(machines);
    return found;
}

// Returns the machine class from "type", or the default class when no type was given. An unknown
// type and a missing default both end the process with a hint, so the result is not null.
MachineClass *select_machine(void)
{
    const char *type = ydict_get_try_str(parsed.machine_opts_dict, "type");
    MachineClass *mc = nullptr;
    Error *err = nullptr;
    if (type) {
        mc = find_machine_class(type);
        if (!mc) {
            error_setg(&err, "unsupported machine type: \"%s\"", type);
        }
        // The type has served its purpose here. If it stayed, it would later be set as a property
        // of the machine object.
        ydict_del(parsed.machine_opts_dict, "type");
    } else {
        GSList *machines = object_class_get_list(TYPE_MACHINE, false);
        for (GSList *el = machines; el; el = el->next) {
            MachineClass *c = (MachineClass *)el->data;
            if (c->is_default) {
                // At most one class may call itself the default; a second one is an error in the
                // build and not in the user's input.
                assert(!mc);
                mc = c;
            }
        }
        g_slist_free(machines);
        if (!mc) {
            error_setg(&err, "No machine specified, and there is no default");
        }
    }
    if (!mc) {
        error_append_hint(&err, "Use -machine help to list supported machines\n");
        exit_on_error(err);
    }
    return mc;
}

// ---- appliers of option lists ----

int global_init_func(void *opaque, YavoOpts *opts, Error **errp)
{
    // The record is allocated and not freed here, because it is registered by its address. Its
    // three strings are borrowed from the option set, which has to stay in place as long as the
    // property does.
    auto *g = static_cast<GlobalProperty *>(g_malloc0(sizeof(GlobalProperty)));
    g->driver = yavo_opt_get(opts, "driver");
    g->property = yavo_opt_get(opts, "property");
    g->value = yavo_opt_get(opts, "value");
    ydev_prop_register_global(g);
    return 0;
}

int parse_name_func(void *opaque, YavoOpts *opts, Error **errp)
{
    if (yavo_opt_get(opts, "debug-threads") && !yavo_opt_get_bool(opts, "debug-threads", true)) {
        fprintf(stderr, "Ignoring deprecated 'debug-threads=no' option, thread naming is "
                        "unconditionally enabled\n");
    }
    const char *guest = yavo_opt_get(opts, "guest");
    if (guest) {
        // Copied into the record, and with several name sets the last guest name wins. The
        // separate flag lets yavo_get_vm_name return null for "no name" instead of an empty
        // string.
        parsed.vm_name = guest;
        parsed.has_vm_name = true;
    }
    return 0;
}

// A result of 1 tells yavo_init that help was printed, and start-up ends with status 0.
int device_help_func(void *opaque, YavoOpts *opts, Error **errp)
{
    return ydev_device_help(opts) ? 1 : 0;
}

int device_init_func(void *opaque, YavoOpts *opts, Error **errp)
{
    DeviceState *dev = ydev_device_add(opts, errp);
    if (!dev) {
        return -1;
    }
    // ydev_device_add returns a reference of its own, which is not needed here once the device has
    // been added.
    object_unref(OBJECT(dev));
    return 0;
}


int global_default_off(void *opaque, YavoOpts *opts, Error **errp)
{
    disable_default_device(yavo_opt_get(opts, "driver"));
    return 0;
}

int device_default_off(void *opaque, YavoOpts *opts, Error **errp)
{
    disable_default_device(yavo_opt_get(opts, "driver"));
    return 0;
}

// Prepares the machine dictionary before it is set on the machine object as properties. Old
// spellings are renamed, and the keys that are not for the machine itself (the accelerator list,
// accelerator settings and the memory backend) are taken out, since what remains is applied as
// machine properties.
void apply_legacy_machine_options(YDict *dict)
{
    // The keys are copied first because the second loop adds and deletes entries, which must not
    // happen while walking the dictionary.
    std::vector<std::string> keys;
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        keys.push_back(ydict_entry_key(e));
    }
    for (const std::string &key : keys) {
        if (key.find('_') == std::string::npos) {
            continue;
        }
        // "kernel_irqchip" becomes "kernel-irqchip". When both spellings are present neither wins
        // and the process ends.
        std::string dashed = key;
        for (char &c : dashed) {
            if (c == '_') {
                c = '-';
            }
        }
        if (ydict_haskey(dict, dashed.c_str())) {
            fatal("Conflict between '%s' and '%s'", key.c_str(), dashed.c_str());
        }
        YObject *value = ydict_get(dict, key.c_str());
        // The value gets an extra reference for its new key before the old entry, with its
        // reference, is deleted. In the opposite order the value could be freed too early.
        ydict_put_obj(dict, dashed.c_str(), yobject_ref(value));
        ydict_del(dict, key.c_str());
    }
    const char *accel = ydict_get_try_str(dict, "accel");
    if (accel) {
        // Copied because the next line deletes the entry the string belongs to.
        parsed.accelerators = g_strdup(accel);
        ydict_del(dict, "accel");
    }
    // Machine options that are really accelerator properties. Each is registered as a default for
    // the listed accelerator types, so the one that gets configured picks it up. Unused places in
    // the driver array are null and end the inner loop.
    static const struct {
        const char *key;
        const char *drivers[3];
    } accel_globals[] = {
        {"igd-passthru", {"xen-accel"}},
        {"kvm-shadow-mem", {"kvm-accel"}},
        {"kernel-irqchip", {"kvm-accel", "whpx-accel", "hvf-accel"}},
    };
    for (const auto &g : accel_globals) {
        const char *value = ydict_get_try_str(dict, g.key);
        if (!value) {
            continue;
        }
        for (const char *driver : g.drivers) {
            if (!driver) {
                break;
            }
            object_register_sugar_prop(driver, g.key, value, false);
        }
        ydict_del(dict, g.key);
    }
    const char *memdev = ydict_get_try_str(dict, "memory-backend");
    if (memdev) {
        // Both options say where the guest's RAM comes from, so giving both is an error.
        if (parsed.mem_path) {
            fatal("'-mem-path' can't be used together with'-machine memory-backend'");
        }
        parsed.machine_memdev = g_strdup(memdev);
        ydict_del(dict, "memory-backend");
    }
    // The presence test guards the lookup, because -m may not have been given.
    YDict *memory = ydict_haskey(dict, "memory") ? yobject_to_ydict(ydict_get(dict, "memory")) : nullptr;
    if (memory) {
        parsed.mem_size_explicit = ydict_haskey(memory, "size");
    }
}

// ---- accelerators ----

void configure_accelerators(MachineState *ms, const char *progname)
{
    bool init_failed = false;
    bool init_ok = false;
    YavoOptsList *accel_list = yavo_find_opts("accel");

    if (!parsed.has_accel_opts) {
        const char *list = parsed.accelerators;
        if (!list) {
            // With both accelerators present the program name decides which is tried first: a name
            // ending in "kvm" gives "kvm:tcg", others give "tcg:kvm". The second entry is the
            // fallback.
            if (object_class_by_name("tcg" ACCEL_CLASS_SUFFIX)) {
                list = object_class_by_name("kvm" ACCEL_CLASS_SUFFIX)
                           ? (g_str_has_suffix(progname, "kvm") ? "kvm:tcg" : "tcg:kvm")
                           : "tcg";
            } else if (object_class_by_name("kvm" ACCEL_CLASS_SUFFIX)) {
                list = "kvm";
            } else if (object_class_by_name("hvf" ACCEL_CLASS_SUFFIX)) {
                list = "hvf";
            } else {
                fatal("No accelerator selected and no default accelerator available");
            }
        }
        // "kvm:tcg" becomes two sets in the "accel" group, so the loop below handles these names
        // and -accel options alike. An unknown name is reported and skipped, and the rest of the
        // list still counts.
        char **names = g_strsplit(list, ":", 0);
        for (char **p = names; *p; p++) {
            if (accel_exists(*p)) {
                YavoOpts *opts = yavo_opts_create(accel_list, nullptr, 0, &error_fatal);
                yavo_opt_set(opts, "accel", *p, &error_fatal);
            } else {
                error_report("invalid accelerator %s", *p);
                init_failed = true;
            }
        }
        g_strfreev(names);
    } else if (parsed.accelerators) {
        // Both would supply a list of candidates. The -enable-kvm option counts as "-machine
        // accel=" here, since it sets the same key.
        fatal("The -accel and \"-machine accel=\" options are incompatible");
    }

    for (YavoOpts *opts = accel_list->head.first; opts && !init_ok; opts = opts->next) {
        const char *name = yavo_opt_get(opts, "accel");
        if (!name) {
            fatal("Parameter '%s' is missing", "accel");
        }
        if (!accel_exists(name)) {
            error_report("invalid accelerator %s", name);
            init_failed = true;
            continue;
        }
        Error *err = nullptr;
        int ret = accel_configure(ms, name, opts, &err);
        if (ret == 0) {
            init_ok = true;
            // Reported only after an earlier candidate failed, so the user learns which
            // accelerator is running. With the test server the message is left out.
            if (init_failed && !parsed.ytest_chrdev) {
                error_report("falling back to %s", name);
            }
            break;
        }
        // Some failures come with an error object and others with just a negative errno; the
        // latter is negated for strerror.
        if (err) {
            error_report_err(err);
        } else {
            error_report("failed to initialize %s: %s", name, strerror(-ret));
        }
        init_failed = true;
    }
    if (!init_ok) {
        // If candidates failed, their messages have already been printed, so this one is reserved
        // for an empty list.
        if (!init_failed) {
            error_report("no accelerator found");
        }
        exit(1);
    }
}

// Devices that replace a default device when given with -device or -global.
void disable_default_device(const char *driver)
{
    static const struct {
        const char *driver;
        // A pointer to a member of Parsed, so a table row can name the flag it clears. Several
        // drivers may share a flag: a hard disk clears the default CD-ROM as well.
        bool Parsed::*flag;
    } default_list[] = {
        {"isa-serial", &Parsed::default_serial},
        {"isa-parallel", &Parsed::default_parallel},
        {"isa-fdc", &Parsed::default_floppy},
        {"floppy", &Parsed::default_floppy},
        {"ide-cd", &Parsed::default_cdrom},
        {"ide-hd", &Parsed::default_cdrom},
        {"ide-drive", &Parsed::default_cdrom},
        {"scsi-cd", &Parsed::default_cdrom},
        {"scsi-hd", &Parsed::default_cdrom},
        {"VGA", &Parsed::default_vga},
        {"isa-vga", &Parsed::default_vga},
        {"cirrus-vga", &Parsed::default_vga},
        {"isa-cirrus-vga", &Parsed::default_vga},
        {"vmware-svga", &Parsed::default_vga},
        {"qxl-vga", &Parsed::default_vga},
        {"virtio-vga", &Parsed::default_vga},
        {"ati-vga", &Parsed::default_vga},
        {"vhost-user-vga", &Parsed::default_vga},
        {"virtio-vga-gl", &Parsed::default_vga},
    };
    // The driver is missing when an option set lacks that key; the error for that is left to the
    // code that creates the device.
    if (!driver) {
        return;
    }
    for (const auto &d : default_list) {
        if (!strcmp(d.driver, driver)) {
            parsed.*(d.flag) = false;
        }
    }
}

char *pid_file_realpath;
Notifier pidfile_notifier;

// Arranges for the file to be deleted at exit. The file must exist already, because realpath
// resolves existing paths. The absolute path is kept so that a later change of directory does not
// redirect the deletion. A path that cannot be resolved or is longer than 260 characters ends the
// process.
void pidfile_remove_at_exit(const char *path)
{
    pid_file_realpath = realpath(path, nullptr);
    if (!pid_file_realpath || strlen(pid_file_realpath) > 260) {
        free(pid_file_realpath);
        pid_file_realpath = nullptr;
        fatal("cannot create PID file: the full path of %s cannot be resolved", path);
    }
    pidfile_notifier.notify = [](Notifier *, void *) {
        if (pid_file_realpath) {
            unlink(pid_file_realpath);
            free(pid_file_realpath);
            // Cleared after the deletion, so a second notification does nothing.
            pid_file_realpath = nullptr;
        }
    };
    yavo_add_exit_notifier(&pidfile_notifier);
}

// What the subsystems not in this build refuse, until they land.
[[noreturn]] void not_available(const char *option, const char *what)
{
    fatal("%s: %s are not available in this build", option, what);
}

// Creates the machine object and the containers devices are placed in, then the memory system and
// the migration state. current_machine must be set before the calls below, such as
// machine_get_container, which take no machine argument.
void create_machine(MachineClass *mc)
{
    Object *obj = object_new(object_class_get_name(OBJECT_CLASS(mc)));
    object_property_add_child(object_get_root(), "machine", obj);
    // The child property holds its own reference, which keeps obj valid for the rest of this
    // function.
    object_unref(obj);
    current_machine = MACHINE(obj);
    object_property_add_new_container(obj, "unattached");
    object_property_add_new_container(obj, "peripheral");
    object_property_add_new_container(obj, "peripheral-anon");
    object_property_add_child(machine_get_container("unattached"), "sysbus",
                              OBJECT(sysbus_get_default()));
    machine_memory_init();
    migration_object_init(mc->name);
}

// The VGA interfaces of -vga, by interface type.
const struct VGAInterfaceInfo {
    // The array index is the interface type, so rows must stay in the order of VGAInterfaceType.
    // Rows with null names fill the types that -vga cannot choose, such as VGA_XENFB at index 4.
    const char *opt_name;
    const char *name;
    const char *class_names[2];
} vga_interfaces[VGA_TYPE_MAX] = {
    {"none", "no graphic card", {nullptr, nullptr}},
    {"std", "standard VGA", {"VGA", "isa-vga"}},
    {"cirrus", "Cirrus VGA", {"cirrus-vga", "isa-cirrus-vga"}},
    {"vmware", "VMWare SVGA", {"vmware-svga", nullptr}},
    {nullptr, nullptr, {nullptr, nullptr}},
    {"qxl", "QXL VGA", {"qxl-vga", nullptr}},
    {"tcx", "TCX framebuffer", {"sun-tcx", nullptr}},
    {"cg3", "CG3 framebuffer", {"cgthree", nullptr}},
    {nullptr, nullptr, {nullptr, nullptr}},
    {"virtio", "Virtio VGA", {"virtio-vga", nullptr}},
};

// A row with class names is available when at least one of them is a known class. A row without a
// first class name counts as available, which makes "none" selectable.
bool vga_interface_available(int t)
{
    const VGAInterfaceInfo &ti = vga_interfaces[t];
    if (!ti.class_names[0]) {
        return true;
    }
    return module_object_class_by_name(ti.class_names[0]) ||
           (ti.class_names[1] && module_object_class_by_name(ti.class_names[1]));
}

// The default when no -vga was given: Cirrus when the build has it, else
// the standard VGA, else none.
const char *get_default_vga_model(const MachineClass *mc)
{
    // A machine with a preferred display gets that one or none. It does not fall through to Cirrus
    // or standard VGA, and the warning is printed once although this function may be called again.
    if (mc->default_display) {
        for (int t = 0; t < VGA_TYPE_MAX; t++) {
            if (vga_interfaces[t].opt_name && !strcmp(vga_interfaces[t].opt_name, mc->default_display) &&
                vga_interface_available(t)) {
                return mc->default_display;
            }
        }
        static bool warned;
        if (!warned) {
            warned = true;
            warn_report("Default display '%s' is not available in this binary", mc->default_display);
        }
        return nullptr;
    }
    if (vga_interface_available(VGA_CIRRUS)) {
        return "cirrus";
    }
    if (vga_interface_available(VGA_STD)) {
        return "std";
    }
    return nullptr;
}

// Parses the -vga argument, TYPE with optional ",retrace=" settings, and stores the interface type
// for the board. It must run before the board is built and while the type is still VGA_NONE.
void select_vgahw(const MachineClass *mc, const char *p)
{
    if (is_help_option(p)) {
        const char *def = get_default_vga_model(mc);
        for (int t = 0; t < VGA_TYPE_MAX; t++) {
            if (vga_interfaces[t].opt_name && vga_interface_available(t)) {
                printf("%-20s %s%s\n", vga_interfaces[t].opt_name, vga_interfaces[t].name,
                       def && !strcmp(def, vga_interfaces[t].opt_name) ? " (default)" : "");
            }
        }
        exit(0);
    }
    assert(vga_interface_type == VGA_NONE);
    const char *rest = nullptr;
    int t;
    for (t = 0; t < VGA_TYPE_MAX; t++) {
        const char *opt = vga_interfaces[t].opt_name;
        // Compares just the length of the name, so "std,retrace=precise" matches "std" and rest
        // points at the comma. For "stdx" the rest is "x", which the loop below refuses.
        if (opt && !strncmp(p, opt, strlen(opt))) {
            rest = p + strlen(opt);
            break;
        }
    }
    if (t == VGA_TYPE_MAX) {
        fatal("unknown vga type: %s", p);
    }
    if (!vga_interface_available(t)) {
        fatal("%s not available", vga_interfaces[t].name);
    }
    vga_interface_type = t;
    while (*rest) {
        if (!strncmp(rest, ",retrace=", 9)) {
            // Nine is the length of ",retrace=". The value runs to the next comma or to the end,
            // and its length is compared too, so "dumber" is not taken for "dumb".
            rest += 9;
            const char *end = strchr(rest, ',');
            size_t len = end ? (size_t)(end - rest) : strlen(rest);
            if (len == 4 && !strncmp(rest, "dumb", 4)) {
                vga_retrace_method = VGA_RETRACE_DUMB;
            } else if (len == 7 && !strncmp(rest, "precise", 7)) {
                vga_retrace_method = VGA_RETRACE_PRECISE;
            } else {
                fatal("unknown vga type: %s", p);
            }
            rest += len;
        } else {
            fatal("unknown vga type: %s", p);
        }
    }
}

// Settles which default devices remain. Devices from -device and -global clear their flags first,
// then -nodefaults clears the rest, and otherwise the machine class has its say.
void create_default_devices_decision(MachineClass *mc)
{
    yavo_opts_foreach(yavo_find_opts("device"), device_default_off, nullptr, nullptr);
    yavo_opts_foreach(yavo_find_opts("global"), global_default_off, nullptr, nullptr);
    // The flag was cleared without -vga, so the adapter comes from an explicit device. Marking it
    // as created keeps the warning at the end of start-up silent. This must come before
    // -nodefaults clears the same flag for a different reason.
    if (!parsed.vga_model && !parsed.default_vga) {
        vga_interface_type = VGA_DEVICE;
        vga_interface_created = true;
    }
    if (!parsed.has_defaults) {
        parsed.default_serial = parsed.default_parallel = parsed.default_floppy = false;
        parsed.default_cdrom = parsed.default_sdcard = parsed.default_audio = false;
        parsed.default_monitor = parsed.default_net = parsed.default_vga = false;
        return;
    }
    if (mc->no_defaults & MACHINE_NO_DEFAULT_SERIAL) {
        parsed.default_serial = false;
    }
    if (mc->no_defaults & MACHINE_NO_DEFAULT_PARALLEL) {
        parsed.default_parallel = false;
    }
    if (mc->no_defaults & MACHINE_NO_DEFAULT_FLOPPY) {
        parsed.default_floppy = false;
    }
    if (mc->no_defaults & MACHINE_NO_DEFAULT_CDROM) {
        parsed.default_cdrom = false;
    }
    // No board of this build creates an SD card or names a default NIC.
    parsed.default_sdcard = false;
}

int chardev_init_func(void *opaque, YavoOpts *opts, Error **errp)
{
    Error *local_err = nullptr;
    if (!yavo_chr_new_from_opts(opts, nullptr, &local_err)) {
        // No device and no error means that the text asked for help, which ends the process
        // successfully.
        if (!local_err) {
            exit(0);  // help was printed
        }
        error_propagate(errp, local_err);
        return -1;
    }
    return 0;
}

int monitor_init_func(void *opaque, YavoOpts *opts, Error **errp)
{
    return monitor_new_opts(opts, errp);
}

// Creates the character devices behind -serial, -parallel and -debugcon in the order given. Serial
// and parallel numbers count separately, so "-serial a -parallel b -serial c" gives serial0,
// parallel0 and serial1.
void create_serial_parallel_debugcon(void)
{
    int serial_index = 0, parallel_index = 0;
    bool have_debugcon = false;
    for (DeviceConfig &conf : parsed.device_configs) {
        loc_push_restore(&conf.loc);
        const char *text = conf.cmdline.c_str();
        switch (conf.kind) {
        case DEV_SERIAL: {
            // The number is taken even for "none", and a null entry is added for it below. With
            // "-serial none -serial stdio" the second port therefore keeps its place and is
            // labelled serial1.
            int index = serial_index++;
            Chardev *chr = nullptr;
            if (strcmp(text, "none")) {
                char *label = g_strdup_printf("serial%d", index);
                chr = yavo_chr_new_mux_mon(label, text, nullptr);
                if (!chr) {
                    fatal("could not connect serial device to character backend '%s'", text);
                }
                g_free(label);
            }
            serial_hds_add(chr);
            break;
        }
        case DEV_PARALLEL: {
            // Unlike a serial port, a parallel port set to "none" uses up no number. The break
            // leaves the switch only, so the location is still popped.
            if (!strcmp(text, "none")) {
                break;
            }
            if (parallel_index >= 3) {
                fatal("too many parallel ports");
            }
            char *label = g_strdup_printf("parallel%d", parallel_index++);
            if (!yavo_chr_new_mux_mon(label, text, nullptr)) {
                fatal("could not connect parallel device to character backend '%s'", text);
            }
            g_free(label);
            break;
        }
        case DEV_DEBUGCON: {
            if (have_debugcon) {
                fatal("already have a debugcon device");
            }
            have_debugcon = true;
            if (!yavo_chr_new_mux_mon("debugcon", text, nullptr)) {
                fatal("invalid character backend '%s'", text);
            }
            // Debugcon is added as an ordinary "device" set and is created with the others in
            // yavo_machine_exit_preconfig, so this function has to run before that.
            YavoOpts *dev = yavo_opts_create(yavo_find_opts("device"), "debugcon", 1, &error_fatal);
            yavo_opt_set(dev, "driver", "isa-debugcon", &error_abort);
            yavo_opt_set(dev, "chardev", "debugcon", &error_abort);
            break;
        }
        case DEV_USB:  // created with the other devices
        case DEV_GDB:
            break;  // started once the machine exists
        }
        loc_pop(&conf.loc);
    }
}

// Every -usbdevice, on the first USB bus.
void create_usb_devices(void)
{
    for (DeviceConfig &conf : parsed.device_configs) {
        if (conf.kind != DEV_USB) {
            continue;
        }
        loc_push_restore(&conf.loc);
        // A missing USB library and a device that cannot be created end the same way.
        if (!usbdevice_create || !usbdevice_create(conf.cmdline.c_str())) {
            fatal("could not add USB device '%s'", conf.cmdline.c_str());
        }
        loc_pop(&conf.loc);
    }
}

// Every -gdb and -s, once the machine and its CPUs exist.
void start_gdb_servers(void)
{
    for (DeviceConfig &conf : parsed.device_configs) {
        if (conf.kind != DEV_GDB) {
            continue;
        }
        // The location is restored so that a bad address is reported against the -gdb or -s option
        // it came from.
        loc_push_restore(&conf.loc);
        Error *err = nullptr;
        if (!gdbserver_start(conf.cmdline.c_str(), &err)) {
            exit_on_error(err);
        }
        loc_pop(&conf.loc);
    }
}

// One -blockdev: key-value text (implied key "driver") or a JSON object.
void blockdev_add_text(const std::string &text)
{
    // Both forms end in the same typed record, but need different visitors. JSON carries typed
    // values, while in key-value text each scalar is a string that the keyval visitor converts.
    // Each step checks err before the next one uses its result.
    Error *err = nullptr;
    YObject *obj;
    Visitor *v;
    if (text[0] == '{') {
        obj = yobject_from_json(text.c_str(), &err);
        exit_on_error(err);
        v = yobject_input_visitor_new(obj);
    } else {
        obj = YOBJECT(keyval_parse(text.c_str(), "driver", nullptr, &err));
        exit_on_error(err);
        v = yobject_input_visitor_new_keyval(obj);
    }
    BlockdevOptions *options = nullptr;
    visit_type_BlockdevOptions(v, nullptr, &options, &err);
    visit_free(v);
    yobject_unref(obj);
    exit_on_error(err);
    ymp_blockdev_add(options, &err);
    yapi_free_BlockdevOptions(options);
    exit_on_error(err);
}

// Appends one key and value, with a comma before all but the first. A value "a,b" for "file" is
// written as "file=a,,b", so parsing the text again gives the same value.
int drive_opt_text(void *opaque, const char *name, const char *value, Error **errp)
{
    auto *text = static_cast<std::string *>(opaque);
    if (!text->empty()) {
        *text += ',';
    }
    *text += name;
    *text += '=';
    for (const char *p = value; *p; p++) {
        if (*p == ',') {
            *text += ',';  // a comma inside a value is doubled
        }
        *text += *p;
    }
    return 0;
}

// Rebuilds the option text of a drive from its parsed set, because drive_new takes text. The id is
// stored apart from the keys and is added first.
int drive_init_func(void *opaque, YavoOpts *opts, Error **errp)
{
    std::string text;
    if (yavo_opts_id(opts)) {
        drive_opt_text(&text, "id", yavo_opts_id(opts), nullptr);
    }
    yavo_opt_foreach(opts, drive_opt_text, &text, nullptr);
    // -snapshot: every drive that does not say otherwise writes to a
    // temporary overlay and leaves its image unchanged.
    if (parsed.snapshot && !yavo_opt_get(opts, "snapshot")) {
        drive_opt_text(&text, "snapshot", "on", nullptr);
    }
    Error *err = nullptr;
    if (!drive_new(text.c_str(), &err)) {
        if (!err) {
            exit(0);  // the drive only printed help
        }
        error_propagate(errp, err);
        return -1;
    }
    return 0;
}

// The -blockdev nodes are created before the -drive entries, so a drive can refer to a node
// whatever the order on the command line was.
void create_block_backends(void)
{
    for (auto &[text, loc] : parsed.blockdevs) {
        loc_push_restore(&loc);
        blockdev_add_text(text);
        loc_pop(&loc);
    }
    yavo_opts_foreach(yavo_find_opts("drive"), drive_init_func, nullptr, &error_fatal);
}

void check_backends_not_built(void)
{
    if (!audio_init_audiodevs) {
        if (!parsed.audiodevs.empty()) {
            not_available("-audiodev", "audio back ends");
        }
        return;
    }
    // The back ends the user asked for come first. Defaults are created just when no audio option
    // or "audiodev" section was given, which audio_given records; default_audio cannot serve for
    // that, since -nodefaults clears it too.
    audio_init_audiodevs();
    if (!parsed.audio_given) {
        audio_create_default_audiodevs();
    }
}

}  // namespace

// Adds one -fw_cfg item to the device passed as opaque. Returns -1 with an error set on failure,
// which stops the walk over the sets, and 0 otherwise.
int parse_fw_cfg(void *opaque, YavoOpts *opts, Error **errp)
{
    FWCfgDevice *fw_cfg = (FWCfgDevice *)opaque;
    if (!fw_cfg) {
        error_setg(errp, "fw_cfg device not available");
        return -1;
    }
    const char *name = yavo_opt_get(opts, "name");
    const char *file = yavo_opt_get(opts, "file");
    const char *str = yavo_opt_get(opts, "string");
    const char *gen_id = yavo_opt_get(opts, "gen_id");
    // Each comparison gives 0 or 1, so the sum counts the sources. An empty value counts as not
    // given: "file=,string=x" gives 1 and is accepted, while two filled ones give 2 and are
    // refused.
    int given = (file && *file) + (str && *str) + (gen_id && *gen_id);
    if (!name || !*name || given != 1) {
        error_setg(errp, "name, plus exactly one of file, string and gen_id, are needed");
        return -1;
    }
    // One byte of the limit is kept for the terminating zero.
    if (strlen(name) > FW_CFG_MAX_FILE_PATH - 1) {
        error_setg(errp, "name too long (max. %d char)", FW_CFG_MAX_FILE_PATH - 1);
        return -1;
    }
    if (gen_id && *gen_id) {
        // A generator with nothing to give adds no file; only errors fail.
        Error *err = nullptr;
        if (!fw_cfg_add_file_from_generator(fw_cfg, object_get_objects_root(), gen_id, name,
                                            &err) && err) {
            error_propagate(errp, err);
            return -1;
        }
        return 0;
    }
    if (!g_str_has_prefix(name, "opt/")) {
        warn_report("externally provided fw_cfg item names should be prefixed with \"opt/\"");
    }
    gchar *buf;
    size_t size;
    if (str && *str) {
        // The length leaves out the terminating zero, so "string=abc" becomes a file of three
        // bytes.
        size = strlen(str);
        buf = (gchar *)g_memdup2(str, size);
    } else {
        GError *gerr = NULL;
        gsize length = 0;
        if (!g_file_get_contents(file, &buf, &length, &gerr)) {
            error_setg(errp, "can't load %s: %s", file, gerr->message);
            g_error_free(gerr);
            return -1;
        }
        size = length;
    }
    // The buffer is handed to the device's file table and is not freed here.
    fw_cfg_add_file(fw_cfg, name, buf, size);
    return 0;
}

// The start-up services the machine and ROM layers call.
void install_machine_hooks(void)
{
    // The machine and ROM layers reach start-up services through these function tables and not by
    // direct calls. They must be filled before a machine is created.
    machine_hooks.apply_boot_order = yavo_boot_set;
    machine_hooks.system_reset = [](int reason) { yavo_system_reset((ShutdownCause)reason); };
    // Board initialisation begins with CHECKPOINT_INIT; once machine
    // creation is done record/replay starts and CHECKPOINT_RESET comes
    // before the first system reset.
    machine_hooks.replay_checkpoint = [](int checkpoint) {
        // The start call has to come before the checkpoint itself, so that the reset checkpoint is
        // already handled with record and replay running.
        if (checkpoint == CHECKPOINT_RESET && replay_start) {
            replay_start();
        }
        replay_checkpoint(checkpoint);
    };
    machine_hooks.cpu_synchronize_all_post_init = cpu_synchronize_all_post_init;
    machine_hooks.cpu_model_from_type = cpu_model_from_type;
    machine_hooks.dump_dtb = [](MachineState *ms, const char *path, Error **errp) {
        Error *err = nullptr;
        dumpdtb_to_file(path, &err);
        // Success is noted before the error is passed on, because err must not be looked at after
        // that.
        bool ok = !err;
        error_propagate(errp, err);
        return ok;
    };
    rom_hooks.runstate_is_inmigrate = [] { return runstate_check(RUN_STATE_INMIGRATE); };
    // fw_cfg files of ROM blobs live in RAM regions that their owners can
    // resize and rewrite (the ACPI tables), unless the machine says not.
    rom_hooks.rom_file_has_region = [] {
        // ROM code can ask this before a machine exists, hence the null test; the answer is false
        // then.
        return current_machine && MACHINE_GET_CLASS(current_machine)->rom_file_has_region;
    };
}

// ---- configuration groups ----

bool is_yavoopts_group(const char *group)
{
    // The same groups that set_option refuses. They are stored in typed records or in the machine
    // dictionary.
    static const char *const structured[] = {"object", "audiodev", "machine", "smp-opts", "boot-opts"};
    for (const char *s : structured) {
        if (!strcmp(group, s)) {
            return false;
        }
    }
    return true;
}

// Handles one section of a configuration file. Ordinary groups are stored as option sets; the
// structured ones are unflattened first and then sent the same way as their command-line options.
// Errors go to errp, not to exit.
void yavo_parse_config_group(const char *group, YDict *ydict, void *opaque, Error **errp)
{
    if (is_yavoopts_group(group)) {
        yavo_config_do_parse(group, ydict, opaque, errp);
        return;
    }
    // Turns dotted keys into nested values: "a.b=1" becomes a = {b = 1}. Keys that are plain
    // numbers at the top would make a list, which is refused below.
    YObject *crumpled = ydict_crumple(ydict, errp);
    if (!crumpled) {
        return;
    }
    YDict *dict = yobject_to_ydict(crumpled);
    if (!dict) {
        error_setg(errp, "Lists cannot be at top level of a configuration section");
        yobject_unref(crumpled);
        return;
    }
    if (!strcmp(group, "object")) {
        Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
        ObjectOptions *options = nullptr;
        if (visit_type_ObjectOptions(v, nullptr, &options, errp)) {
            object_option_add(options);
        }
        visit_free(v);
    } else if (!strcmp(group, "audiodev")) {
        // The section counts as an audio option, so the same flags are set as for -audiodev.
        parsed.default_audio = false;
        parsed.audio_given = true;
        if (audio_add_audiodev) {
            Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
            Audiodev *dev = nullptr;
            if (visit_type_Audiodev(v, nullptr, &dev, errp)) {
                audio_add_audiodev(dev);
            }
            visit_free(v);
        } else {
            // Just a marker: without the audio core, check_backends_not_built refuses start-up as
            // soon as this list is not empty.
            parsed.audiodevs.push_back("[audiodev]");
        }
    } else if (!strcmp(group, "machine")) {
        keyval_merge(parsed.machine_opts_dict, dict, errp);
    } else {
        // At this point the group is "smp-opts" or "boot-opts", the two left in the list of
        // structured groups. The machine properties have the shorter names.
        machine_merge_property(!strcmp(group, "smp-opts") ? "smp" : "boot", dict);
    }
    yobject_unref(crumpled);
}

// Accepts "driver.property=value" and the long form with three keys. The short form is tried first
// and stores the value as it stands, so it may contain commas and equals signs. Returns 0, or -1
// after reporting an error.
int yavo_global_option(const char *str)
{
    char driver[64], property[64];
    int pos;
    YavoOptsList *list = yavo_find_opts("global");
    // For "VGA.vgamem_mb=32" pos is 13, the place of the equals sign, and the value starts at 14.
    // In "driver=VGA,property=..." the equals sign comes before a dot, so the scan fails and the
    // long form is used.
    if (sscanf(str, "%63[^.=].%63[^=]%n", driver, property, &pos) == 2 && str[pos] == '=') {
        YavoOpts *opts = yavo_opts_create(list, nullptr, 0, &error_abort);
        yavo_opt_set(opts, "driver", driver, &error_abort);
        yavo_opt_set(opts, "property", property, &error_abort);
        yavo_opt_set(opts, "value", str + pos + 1, &error_abort);
        return 0;
    }
    YavoOpts *opts = yavo_opts_parse_noisily(list, str, false);
    if (!opts) {
        return -1;
    }
    if (!yavo_opt_get(opts, "driver") || !yavo_opt_get(opts, "property") ||
        !yavo_opt_get(opts, "value")) {
        error_report("options 'driver', 'property', and 'value' are required");
        return -1;
    }
    return 0;
}

// The pointer refers to the stored string and is valid until the name changes. The name is
// available after yavo_init has walked the "name" group.
const char *yavo_get_vm_name(void)
{
    return parsed.has_vm_name ? parsed.vm_name.c_str() : nullptr;
}

// ---- start-up ----

// A block error policy of "stop" stops the machine in run state "io-error".
static void block_vmstop_request(void)
{
    yavo_system_vmstop_request(RUN_STATE_IO_ERROR);
}

void yavo_init(int argc, char **argv)
{
    // The option groups must exist before either pass and before the configuration file is read,
    // since parsing looks them up by name.
    register_option_groups();
    error_init(argv[0]);
    g_set_prgname(argv[0]);
    yavo_init_exec_dir(argv[0]);
    parsed.machine_opts_dict = ydict_new();
    module_call_init(MODULE_INIT_OPTS);
    // Trace points exist before -trace and -d trace: name them.
    module_call_init(MODULE_INIT_TRACE);
    yavo_init_subsystems();
    cpu_timers_init();
    bdrv_init_with_whitelist();
    // The block layer asks for a stop in two steps, so both hooks are set together: one prepares
    // the request and the other makes it with the run state.
    blk_vmstop_request_prepare_hook = yavo_system_vmstop_request_prepare;
    blk_vmstop_request_hook = block_vmstop_request;
    // Needs the registered YOM types; the next line passes the selected name on to the module
    // loader.
    target_info_yom_set_target();
    module_allow_arch(target_info()->target_name);
    standins_register();
    bootdevice_install_hooks();
    install_machine_hooks();

    // The file is read before the second pass so that command-line options are applied after its
    // settings. Whether to read it is itself an option, which is why a first pass is needed.
    bool no_user_config = first_pass_no_user_config(argc, argv);
    if (!no_user_config) {
        char *file = get_relocated_path("/etc/yavo.conf");
        read_config_file(file, true);
        g_free(file);
    }
    second_pass(argc, argv);

    const YDict *mdict = parsed.machine_opts_dict;
    // These three options describe a kernel boot. The check waits until here because the options
    // may come in any order, and the values may also come from a "machine" section.
    if (!ydict_haskey(mdict, "kernel")) {
        if (ydict_haskey(mdict, "append")) {
            fatal("-append only allowed with -kernel option");
        }
        if (ydict_haskey(mdict, "shim")) {
            fatal("-shim only allowed with -kernel option");
        }
        if (ydict_haskey(mdict, "initrd")) {
            fatal("-initrd only allowed with -kernel option");
        }
    }
    // A snapshot and an incoming migration both supply the machine's state, so they exclude each
    // other. With -preconfig a deferred migration is possible, but an address given up front is
    // not.
    if (parsed.loadvm) {
        if (parsed.incoming) {
            fatal("'incoming' and 'loadvm' options are mutually exclusive");
        }
        if (parsed.preconfig_requested) {
            fatal("'preconfig' and 'loadvm' options are mutually exclusive");
        }
    } else if (parsed.incoming && strcmp(parsed.incoming, "defer") && parsed.preconfig_requested) {
        fatal("'preconfig' supports '-incoming defer' only");
    }
    // Preallocation becomes a default property of memory backends. If -smp named a CPU count, the
    // same number is used for the threads, so "-smp 4 -mem-prealloc" gives prealloc-threads=4.
    if (parsed.mem_prealloc) {
        YDict *smp = ydict_haskey(mdict, "smp") ? ydict_get_ydict(mdict, "smp") : nullptr;
        const char *cpus = smp ? ydict_get_try_str(smp, "cpus") : nullptr;
        if (cpus) {
            object_register_sugar_prop("memory-backend", "prealloc-threads", cpus, false);
        }
        object_register_sugar_prop("memory-backend", "prealloc", "on", false);
    }

    yavo_opts_foreach(yavo_find_opts("name"), parse_name_func, nullptr, &error_fatal);
    // The remaining objects stay queued for the two later calls.
    object_option_foreach_add(WAVE_PRE_SANDBOX);
    if (yavo_opts_foreach(yavo_find_opts("action"), process_runstate_actions, nullptr,
                          &error_fatal)) {
        exit(1);
    }

    if (parsed.log_mask) {
        int mask = yavo_str_to_log_mask(parsed.log_mask);
        // A mask of zero means that no item was recognised, or that help was asked for.
        if (!mask) {
            yavo_print_log_usage(stdout);
            exit(1);
        }
        if (parsed.log_file) {
            // The file name is set before logging is switched on, so the output goes to the file
            // from the first message. With -D alone the name is set and the mask is left as it is.
            yavo_set_log_filename(parsed.log_file, &error_fatal);
        }
        yavo_set_log(mask, &error_fatal);
    } else if (parsed.log_file) {
        yavo_set_log_filename(parsed.log_file, &error_fatal);
    }
    trace_init_file();
    yavo_add_default_firmwarepath();

    // The help requests are answered before the PID file, the main loop and the machine are
    // created, so they leave nothing behind.
    if (parsed.cpu_option && is_help_option(parsed.cpu_option)) {
        list_cpus();
        exit(0);
    }
    if (yavo_opts_foreach(yavo_find_opts("device"), device_help_func, nullptr, nullptr)) {
        exit(0);
    }
    if (list_data_dirs) {
        yavo_list_data_dirs();
        exit(0);
    }

    // The file is written first and its removal arranged after that, because the path is resolved
    // on the existing file.
    if (parsed.pid_file) {
        Error *err = nullptr;
        if (!yavo_write_pidfile(parsed.pid_file, &err)) {
            error_reportf_err(err, "cannot create PID file: ");
            exit(1);
        }
        pidfile_remove_at_exit(parsed.pid_file);
    }

    yavo_init_main_loop(&error_fatal);
    monitor_init_globals();
    // Global properties are registered before the machine object is created, so that they can
    // apply to it and to later devices.
    yavo_opts_foreach(yavo_find_opts("global"), global_init_func, nullptr, nullptr);
    YavoOpts *rtc = yavo_find_opts_singleton("rtc");
    configure_rtc(rtc);

    // Translates the "memory" group into the machine property of the same name. Values stay
    // strings, and the machine converts them when the dictionary is applied.
    YavoOpts *mem = yavo_find_opts_singleton("memory");
    {
        YDict *memory = ydict_new();
        const char *size = yavo_opt_get(mem, "size");
        // A size of zero is treated as if no size had been given, so the machine's default stays.
        if (size && yavo_opt_get_size(mem, "size", 0) != 0) {
            std::string text = size;
            // A number without a unit means mebibytes: "512" becomes "512M", while "2G" ends in a
            // letter and stays.
            if (g_ascii_isdigit(text.back())) {
                text += "M";
            }
            ydict_put_str(memory, "size", text.c_str());
        }
        if (const char *maxmem = yavo_opt_get(mem, "maxmem")) {
            ydict_put_str(memory, "max-size", maxmem);
        }
        if (const char *slots = yavo_opt_get(mem, "slots")) {
            ydict_put_str(memory, "slots", slots);
        }
        // An empty dictionary is not merged, so without -m the machine options have no "memory"
        // key.
        if (ydict_size(memory)) {
            machine_merge_property("memory", memory);
        }
        ydict_unref(memory);
    }

    MachineClass *mc = select_machine();
    // Compatibility properties must be in place before the next line creates the machine object.
    object_set_machine_compat_props(mc->compat_props);
    create_machine(mc);
    {
        // Checkpoint-restart state arrives before anything that might look
        // for the descriptors it names.
        Error *err = nullptr;
        if (!cpr_state_load(migration_incoming_option_cpr(), &err)) {
            exit_on_error(err);
        }
    }
    {
        YDict *empty = ydict_new();
        (void)empty;
        ydict_unref(empty);
    }

    // Must precede the choice of the VGA interface just below, which reads default_vga.
    create_default_devices_decision(mc);
    if (parsed.display_type.empty()) {
        parsed.display_type = "none";
    }
    {
        // With the flag set the machine's default is used. Otherwise it is the -vga text, which is
        // null after -nodefaults or an explicit VGA device, and then nothing is selected.
        const char *vga_model = parsed.default_vga ? get_default_vga_model(mc) : parsed.vga_model;
        if (vga_model) {
            select_vgahw(mc, vga_model);
        }
    }
    // Without a console text only -nographic creates default serial or monitor.
    if (parsed.nographic && (parsed.default_serial || parsed.default_monitor)) {
        not_available("-nographic", "character devices");
    }

    // Early objects come before character devices and drives, so those can refer to them by id.
    object_option_foreach_add(WAVE_EARLY);
    yavo_opts_foreach(yavo_find_opts("chardev"), chardev_init_func, nullptr, &error_fatal);
    create_block_backends();
    check_backends_not_built();

    // Must run before the dictionary is applied, because it removes the keys that are no machine
    // properties. It also fills parsed.accelerators, which configure_accelerators reads further
    // down.
    apply_legacy_machine_options(parsed.machine_opts_dict);
    Error *err = nullptr;
    object_set_props_from_keyval(OBJECT(current_machine), parsed.machine_opts_dict, false, &err);
    exit_on_error(err);
    phase_advance(PHASE_MACHINE_CREATED);

    YavoOpts *icount = yavo_find_opts_singleton("icount");
    if (yavo_opt_get(icount, "rr")) {
        if (!replay_configure) {
            not_available("-icount rr", "record and replay");
        }
        // Exits with the log's own message on a bad mode, file or header.
        replay_configure(icount);
    }
    // What a log cannot reproduce; refused when record/replay starts.
    if (replay_add_blocker) {
        if (parsed.snapshot) {
            replay_add_blocker("-snapshot");
        }
        if (current_machine->smp.cpus > 1) {
            replay_add_blocker("multiple CPUs");
        }
    }
    // Instruction counting is configured before the accelerator is created, and use_icount is
    // checked against the chosen accelerator right after.
    if (yavo_opt_get(icount, "shift") || yavo_opt_get(icount, "align")) {
        if (!icount_configure) {
            not_available("-icount", "instruction counting");
        }
        icount_configure(icount, &error_fatal);
    }
    configure_accelerators(current_machine, argv[0]);
    // Counting works with "tcg" and the test accelerator. The check has to wait until here,
    // because a fallback may have changed which accelerator is in use.
    if (use_icount && strcmp(current_accel_name(), "tcg") && strcmp(current_accel_name(), "ytest")) {
        fatal("-icount is not allowed with hardware virtualization");
    }
    icount_guest_tsc_standin();
    phase_advance(PHASE_ACCEL_CREATED);

    if (mc->deprecation_reason && !parsed.ytest_chrdev) {
        warn_report("Machine type '%s' is deprecated: %s", mc->name, mc->deprecation_reason);
    }
    if (parsed.ytest_chrdev) {
        ytest_server_init(parsed.ytest_chrdev, parsed.ytest_log, &error_fatal);
    }
    if (net_init_clients) {
        net_init_clients();
    }
    // The late objects include network filters and memory backends. Creating them after the
    // network clients lets a filter find its client.
    object_option_foreach_add(WAVE_LATE);

    yavo_opts_foreach(yavo_find_opts("mon"), monitor_init_func, nullptr, &error_fatal);
    // Adds the debugcon device to the "device" group, so it has to come before board creation
    // finishes below.
    create_serial_parallel_debugcon();
    phase_advance(PHASE_LATE_BACKENDS_CREATED);

    // The machine class supplies the default model, which -cpu replaces.
    current_machine->cpu_type = machine_class_default_cpu_type(mc);
    if (parsed.cpu_option) {
        // Exits with the model's message when it is unknown or its
        // features do not parse.
        current_machine->cpu_type = parse_cpu_option(parsed.cpu_option);
    }
    if (parsed.machine_memdev) {
        // The backend is looked up by id among the user-created objects, so this has to follow the
        // late wave that creates memory backends. An object of another type with that id is
        // refused like a missing one.
        Object *backend = object_resolve_path_component(object_get_objects_root(),
                                                        parsed.machine_memdev);
        if (!backend || !object_dynamic_cast(backend, TYPE_MEMORY_BACKEND)) {
            fatal("Memory backend '%s' not found", parsed.machine_memdev);
        }
        if (!parsed.mem_size_explicit) {
            // Without -m size the RAM takes the size of the backend; an explicit size is left as
            // it is.
            current_machine->ram_size = object_property_get_uint(backend, "size", &error_abort);
        }
        object_property_set_link(OBJECT(current_machine), "memory-backend", backend, &error_fatal);
    }
    parse_numa_opts(current_machine);

    if (parsed.vmstate_dump_file) {
        not_available("-dump-vmstate", "saved-state descriptions");
    }
    // With -preconfig start-up pauses here, and ymp_x_exit_preconfig does the rest on request.
    // Errors are fatal on this path, but are returned to the client on the other.
    if (!parsed.preconfig_requested) {
        yavo_machine_exit_preconfig(&error_fatal);
    }
    if (accel_setup_post) {
        accel_setup_post(current_machine);
    }
}

// Builds the board, creates the devices and then starts, loads or awaits the machine's state. It
// can be entered from yavo_init or from the monitor, so failures are returned in errp. The order
// matters: the board supplies the buses, the devices plug into them, and only then is creation
// declared complete.
void yavo_machine_exit_preconfig(Error **errp)
{
    // The back ends must be ready before the board uses them; a call at an earlier phase is
    // refused.
    if (!phase_check(PHASE_LATE_BACKENDS_CREATED)) {
        error_setg(errp, "The command is permitted only before machine initialization");
        return;
    }
    Error *err = nullptr;
    // The UUID comes from -uuid or from -smbios type=1,uuid=: saved state
    // checks it when validate-uuid is on.
    savevm_set_machine_uuid(yavo_uuid_set ? &yavo_uuid : nullptr);
    machine_run_board_init(current_machine, parsed.mem_path, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    drive_check_orphaned();
    YavoOpts *overcommit = yavo_find_opts_singleton("overcommit");
    const char *mem_lock = yavo_opt_get(overcommit, "mem-lock");
    // A value other than "off" is an error here, for "on" and "on-fault" alike.
    if (mem_lock && strcmp(mem_lock, "off")) {
        error_setg(errp, "locking memory failed");
        return;
    }
    // Runs after the board has been built, because the board is what provides the fw_cfg device.
    // If there is none, parse_fw_cfg reports it for the first item.
    if (yavo_opts_foreach(yavo_find_opts("fw_cfg"), parse_fw_cfg, fw_cfg_find(), errp)) {
        return;
    }
    if (yavo_opts_foreach(yavo_find_opts("device"), device_init_func, nullptr, errp)) {
        return;
    }
    for (JsonDevice &d : parsed.device_opts) {
        // The location is popped before the result is tested, so the early return does not leave
        // it on the stack.
        loc_push_restore(&d.loc);
        DeviceState *dev = ydev_device_add_from_ydict(d.opts, true, errp);
        loc_pop(&d.loc);
        if (!dev) {
            return;
        }
        object_unref(OBJECT(dev));
        ydict_unref(d.opts);
    }
    parsed.device_opts.clear();
    if (audio_model_init) {
        audio_model_init();
    }
    // Needs the USB bus that the board or a -device option has created by now.
    create_usb_devices();
    drive_check_orphaned();
    if (net_check_clients) {
        net_check_clients();
    }
    ydev_prop_check_globals();
    // Announces that the set of start-up devices is complete. The debug servers start after this,
    // when the CPUs are in place.
    ydev_machine_creation_done();
    start_gdb_servers();
    // True for an adapter chosen with -vga that the board did not create. A default adapter leaves
    // default_vga set, "-vga none" leaves the type at VGA_NONE, and an explicit device counts as
    // created, so these three stay silent.
    if (!vga_interface_created && !parsed.default_vga && vga_interface_type != VGA_NONE) {
        warn_report("A -vga option was passed but this machine type does not use that option;"
                    " No VGA device has been created");
    }
    init_displaystate();

    // The snapshot is loaded after the devices exist, because their state is restored into them.
    // The autostart value is passed along so the loader knows whether the machine is going to run.
    if (parsed.loadvm && !load_snapshot_at_startup(parsed.loadvm, autostart, errp)) {
        return;
    }
    if (replay_mode != REPLAY_MODE_NONE && replay_vmstate_init) {
        replay_vmstate_init();
    }
    if (parsed.incoming) {
        if (strcmp(parsed.incoming, "defer")) {
            Error *err = nullptr;
            if (!yavo_setup_incoming_migration(parsed.incoming, true, &err)) {
                error_prepend(&err, "-incoming %s: ", migration_incoming_option_text());
                error_propagate(errp, err);
            }
        }
        // The machine is not started here: its state still has to arrive, and with "defer" even
        // the address is yet to come.
        return;
    }
    if (autostart) {
        vm_start();
    }
}

// x-exit-preconfig: the rest of machine creation that -preconfig held back.
void ymp_x_exit_preconfig(Error **errp)
{
    // Guards against a second call: once the machine is initialised, the board and the devices
    // must not be created again.
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_setg(errp, "The command is permitted only before machine initialization");
        return;
    }
    yavo_machine_exit_preconfig(errp);
}

// Runs the main loop under the big lock and shuts the layers down afterwards. The loop's result
// becomes the exit status. Audio and network are closed before the block layer, and monitors
// before the character devices they talk through.
void yavo_default_main(void)
{
    bql_lock();
    int status = yavo_main_loop();
    yavo_cleanup(status);
    if (audio_cleanup) {
        audio_cleanup();
    }
    if (net_cleanup) {
        net_cleanup();
    }
    bdrv_close_all();
    monitor_cleanup();
    yavo_chr_cleanup();
    bql_unlock();
    exit(status);
}
