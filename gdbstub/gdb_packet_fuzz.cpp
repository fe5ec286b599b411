// libFuzzer target: bytes from a hostile debugger into the GDB stub's
// receiver, the replies going to a ring buffer; guest physical memory is
// one RAM region.
#include <stddef.h>
#include <stdint.h>

#include "chardev/char.h"
#include "gdbstub/gdbstub-internal.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    yavo_init_main_loop(&error_abort);
    monitor_init_globals();
    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "ringbuf,id=fuzz-gdb,size=65536", true, &error_abort);
    Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    yavo_opts_del(opts);
    gdb_attach_device(chr, &error_abort);
    machine_memory_init();
    MemoryRegion *ram = new MemoryRegion();
    memory_region_init_ram(ram, nullptr, "fuzz-ram", 0x10000, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0x1000, ram);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gdb_phy_memory_mode = size && (data[0] & 1);
    for (size_t i = 0; i < size; i++) {
        gdb_read_byte(data[i]);
    }
    main_loop_wait(1);
    // The next input starts with an idle receiver and a stopped machine.
    gdbserver_state.state = RS_IDLE;
    g_byte_array_set_size(gdbserver_state.last_packet, 0);
    if (runstate_is_running()) {
        vm_stop(RUN_STATE_PAUSED);
    }
    return 0;
}
