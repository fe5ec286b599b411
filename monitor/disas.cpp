// Code in logs and in the monitor, printed as marked hexadecimal bytes.
#include <stdarg.h>
#include <string.h>

#include <glib.h>

#include "hw/core/cpu.h"
#include "monitor/disas.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"

namespace {

// Shows ranges of code as an address line followed by marked hexadecimal bytes. Each entry point
// fills a DisasInfo on its stack with an output function, a memory reader and the range to show,
// then loops: write the address, call the instruction printer, advance by the count it returns.
// The fallback printer takes the whole remaining range in one call, while the reader decides
// whether bytes come from a host buffer, a caller's function or a CPU's memory. The record must be
// initialized before its callbacks are set, because initialization zeroes it.
constexpr int kMemoryError = 5;

int file_printf(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf((FILE *)stream, fmt, ap);
    va_end(ap);
    return n;
}

bool symbol_at_address(uint64_t, DisasInfo *)
{
    return true;
}

void print_address(uint64_t addr, DisasInfo *info)
{
    info->fprintf_func(info->stream, "0x%llx", (unsigned long long)addr);
}

// Serves only ranges that lie wholly inside the buffer; nothing is copied otherwise. With
// buffer_vma 0x1000 and length 16, 8 bytes at 0x1008 end exactly at 0x1010 and pass, while 9 bytes
// fail. The last test catches an end that wraps past zero, which would look small enough for the
// upper bound.
int host_read_memory(uint64_t addr, uint8_t *dest, size_t len, DisasInfo *info)
{
    if (addr < info->buffer_vma || addr + len > info->buffer_vma + info->buffer_length ||
        addr + len < addr) {
        return kMemoryError;
    }
    memcpy(dest, info->buffer + (addr - info->buffer_vma), len);
    return 0;
}

int target_read_memory(uint64_t addr, uint8_t *dest, size_t len, DisasInfo *info)
{
    // Physical reads go through the CPU's own address space when it has one, else through the
    // system-wide one. Both branches reduce their result to 0 or kMemoryError, the only statuses a
    // reader may return.
    if (info->physical) {
        return address_space_read_full(info->cpu->as ? info->cpu->as : &address_space_memory, addr,
                                       MEMTXATTRS_UNSPECIFIED, dest, len) == MEMTX_OK
                   ? 0
                   : kMemoryError;
    }
    return cpu_memory_rw_debug(info->cpu, addr, dest, len, false) == 0 ? 0 : kMemoryError;
}

// The whole remaining stretch as hexadecimal bytes, 32 to a line.
int print_insn_objdump(uint64_t addr, DisasInfo *info, const char *prefix)
{
    size_t n = info->buffer_length;
    // g_malloc(0) returns null, so an empty range still asks for one byte and the reader gets a
    // real pointer.
    uint8_t *buf = (uint8_t *)g_malloc(n ? n : 1);
    // The range is read in one piece, so one unreadable byte replaces the whole dump with the
    // message. Returning n even then makes the caller's loop step past the range instead of trying
    // it again.
    if (info->read_memory_func(addr, buf, n, info) != 0) {
        info->fprintf_func(info->stream, "unable to read memory");
        g_free(buf);
        return (int)n;
    }
    for (size_t i = 0; i < n; i++) {
        // The newline comes before the marker, so the first marker also ends the caller's address
        // line. 40 bytes give one line of 32 and one of 8; the final newline is left to the
        // caller.
        if (i % 32 == 0) {
            info->fprintf_func(info->stream, "\n%s: ", prefix);
        }
        info->fprintf_func(info->stream, "%02x", buf[i]);
    }
    g_free(buf);
    return (int)n;
}

// Guest code read through the caller's reader.
struct TargetReader {
    DisasReadMemory read;
    void *opaque;
};

// The caller's reader expects its own pointer in application_data, but that field holds the
// TargetReader here. Swapping it in a copy leaves the outer record intact for the next read.
int target_block_read(uint64_t addr, uint8_t *dest, size_t len, DisasInfo *info)
{
    TargetReader *r = (TargetReader *)info->application_data;
    DisasInfo inner = *info;
    inner.application_data = r->opaque;
    return r->read(addr, dest, len, &inner);
}

}  // namespace

// Zeroing leaves print_insn null, which the entry points test for. The output function and stream
// are null too and must be set before an error or address callback runs.
void disas_initialize_debug(DisasInfo *info)
{
    memset(info, 0, sizeof(*info));
    info->library_arch = -1;
    info->unit = 4;
    info->split = 4;
    info->memory_error_func = perror_memory;
    info->symbol_at_address_func = symbol_at_address;
}

void disas_initialize_debug_target(DisasInfo *info, CPUState *cpu)
{
    disas_initialize_debug(info);
    info->endian = DISAS_ENDIAN_UNKNOWN;
    info->print_address_func = print_address;
    info->cpu = cpu;
    // The x86 model has no disassembly hook: the record stays as it is,
    // apart from the byte order every x86 CPU has.
    info->endian = DISAS_ENDIAN_LITTLE;
}

// Counts the characters added from the change in length, since g_string_append_vprintf returns
// nothing.
int disas_gstring_printf(void *stream, const char *fmt, ...)
{
    GString *s = (GString *)stream;
    size_t before = s->len;
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(s, fmt, ap);
    va_end(ap);
    return (int)(s->len - before);
}

void perror_memory(int status, uint64_t addr, DisasInfo *info)
{
    if (status != kMemoryError) {
        info->fprintf_func(info->stream, "Unknown error %d\n", status);
    } else {
        info->fprintf_func(info->stream, "Address 0x%llx is out of bounds.\n", (unsigned long long)addr);
    }
}

int print_insn_od_host(uint64_t addr, DisasInfo *info)
{
    return print_insn_objdump(addr, info, "OBJD-H");
}

int print_insn_od_target(uint64_t addr, DisasInfo *info)
{
    return print_insn_objdump(addr, info, "OBJD-T");
}

void disas(FILE *out, const void *code, size_t size)
{
    DisasInfo info;
    disas_initialize_debug(&info);
    info.fprintf_func = file_printf;
    info.stream = out;
    info.read_memory_func = host_read_memory;
    info.print_address_func = print_address;
    info.endian = DISAS_ENDIAN_LITTLE;
    info.unit = 1;
    info.split = 8;
    info.buffer = (const uint8_t *)code;
    // The host address doubles as the displayed address, so host_read_memory turns an address into
    // a buffer offset by subtraction alone.
    info.buffer_vma = (uintptr_t)code;
    info.buffer_length = size;
    info.show_opcodes = 1;
    DisasPrintInsn print_insn = info.print_insn ? info.print_insn : print_insn_od_host;

    uint64_t pc = (uintptr_t)code;
    size_t left = size;
    while (left) {
        fprintf(out, "0x%08llx:  ", (unsigned long long)pc);
        // The fallback printer reads from the current address to the end.
        info.buffer_length = left;
        // The address and the pointer advance by the same amount, which keeps buffer_vma the
        // address of buffer[0]. After 32 of 40 bytes, both stand 32 further on and 8 bytes are
        // left.
        info.buffer_vma = pc;
        info.buffer = (const uint8_t *)code + (size - left);
        int count = print_insn(pc, &info);
        fprintf(out, "\n");
        if (count < 0) {
            break;
        }
        pc += (uint64_t)count;
        // Limiting the step keeps the unsigned remainder from wrapping: a count of 5 with 3 left
        // gives 0 and ends the loop.
        left -= MIN((size_t)count, left);
    }
}

void target_disas(FILE *out, CPUState *cpu, uint64_t pc, size_t len, DisasReadMemory read, void *opaque)
{
    DisasInfo info;
    disas_initialize_debug_target(&info, cpu);
    info.fprintf_func = file_printf;
    info.stream = out;
    TargetReader reader = {read, opaque};
    info.application_data = &reader;
    info.read_memory_func = target_block_read;
    info.show_opcodes = 1;
    DisasPrintInsn print_insn = info.print_insn ? info.print_insn : print_insn_od_target;

    size_t left = len;
    while (left) {
        fprintf(out, "0x%08llx:  ", (unsigned long long)pc);
        info.buffer_vma = pc;
        info.buffer_length = left;
        int count = print_insn(pc, &info);
        fprintf(out, "\n");
        if (count < 0) {
            break;
        }
        // The negative case has to be ruled out first, as the cast would turn it into a huge size.
        // A count beyond the block's end stops the output here, where disas() merely limits it.
        if ((size_t)count > left) {
            fprintf(out, "Disassembler disagrees with translator over instruction decoding\n"
                         "Please report this to the Orvik developers.\n");
            break;
        }
        pc += (uint64_t)count;
        left -= (size_t)count;
    }
}

void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical)
{
    DisasInfo info;
    GString *ds = g_string_new(nullptr);
    disas_initialize_debug_target(&info, cpu);
    info.fprintf_func = disas_gstring_printf;
    info.stream = ds;
    info.read_memory_func = target_read_memory;
    info.physical = is_physical;
    info.buffer_vma = pc;
    // Without an instruction printer there is no fallback to marked bytes here: the monitor gets
    // one message and the unused string is freed.
    if (!info.print_insn) {
        monitor_printf(mon, "0x%08llx: Asm output not supported on this arch\n", (unsigned long long)pc);
        g_string_free(ds, TRUE);
        return;
    }
    for (int i = 0; i < nb_insn; i++) {
        g_string_append_printf(ds, "0x%08llx:  ", (unsigned long long)pc);
        int count = info.print_insn(pc, &info);
        g_string_append_c(ds, '\n');
        if (count < 0) {
            break;
        }
        pc += (uint64_t)count;
    }
    // The text is gathered in the string first, so the monitor receives all instructions in a
    // single call.
    monitor_puts(mon, ds->str);
    g_string_free(ds, TRUE);
}

void replay_gdb_attached(void)
{
    // Reverse debugging would need a snapshot taken when a debugger attaches
    // to a replay being played (replay_mode REPLAY_MODE_PLAY); this engine
    // neither plays replays nor takes snapshots yet, so there is none to take.
}
