/*
 * The GDB stub's command dispatcher: the command tables and their
 * parameter schemas, and the handlers for status, threads, processes,
 * memory, queries, monitor commands and termination.
 */
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "gdbstub/gdbstub-internal.h"
#include "gdbstub/gdbstub-exec.h"
#include "gdbstub/gdbstub-regs.h"
#include "system/cpus.h"
#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/runstate.h"
#include "system/vcpu-memory.h"
#include "util/error.h"

// Picks a table entry by a packet's first character, cuts the rest into typed parameters by the
// entry's schema and calls its handler, which acts on CPUs or memory and sends the reply. Packets
// beginning with v, q or Q take a second round: their handler gets the rest as a string and
// searches a further table with the same matcher. Handlers share gdbserver_state: the buffers
// str_buf and mem_buf, which run_cmd_parser empties first, g_cpu for registers and memory, and
// c_cpu for execution and breakpoints.
typedef enum GDBThreadIdKind {
    GDB_ONE_THREAD = 0,
    GDB_ALL_THREADS,
    GDB_ALL_PROCESSES,
    GDB_READ_THREAD_ERR,
} GDBThreadIdKind;

// One parsed parameter. The union has no tag: the schema letter decides which member was filled,
// so a handler must read the member that its own table entry calls for. data points into the
// packet text and is not a copy.
typedef struct GdbCmdVariant {
    union {
        uint32_t val_ul;
        uint64_t val_ull;
        const char *data;
        char opcode;
        struct {
            GDBThreadIdKind kind;
            uint32_t pid;
            uint32_t tid;
        } thread_id;
    };
} GdbCmdVariant;

typedef void GdbCmdHandler(GArray *params, void *user_ctx);

// One row of a command table. schema is a run of pairs, a type letter and a delimiter: l and L are
// 32-bit and 64-bit hex numbers, s is text, o one character, t a thread id, and ? skips a field.
// As a delimiter, ? stands for any of , ; : and =, a dot steps over exactly one character, and 0
// takes the rest of the data. "L,L0" on "1000,10" gives 0x1000 and 0x10. A null schema gives the
// handler an empty array.
typedef struct GdbCmdParseEntry {
    GdbCmdHandler *handler;
    const char *cmd;
    // True compares only the start of the text with cmd; false wants the whole text to be equal,
    // so anything trailing prevents a match.
    bool cmd_startswith;
    const char *schema;
    // Copied to gdbserver_state before the handler runs. The handlers here that send a stop reply
    // at once do so only while it is set, and then clear it.
    bool allow_stop_reply;
} GdbCmdParseEntry;

// g_array_index does not check the index, so params->len has to be tested before a parameter is
// fetched.
#define get_param(p, i) (&g_array_index(p, GdbCmdVariant, i))

// ---------------------------------------------------------------------------
// CPUs, processes and thread ids

static uint32_t gdb_get_cpu_pid(CPUState *cpu)
{
    GDBState *s = &gdbserver_state;
    /* A CPU outside any cluster (no cluster object made a process for it)
     * belongs to the default process, the last one. */
    if (cpu->cluster_index >= 0) {
        // Cluster 0 becomes pid 1, since pid 0 is kept for "no particular process".
        uint32_t pid = (uint32_t)cpu->cluster_index + 1;
        // The last entry is left out because it is the fallback in any case.
        for (int i = 0; i < s->process_num - 1; i++) {
            if (s->processes[i].pid == pid) {
                return pid;
            }
        }
    }
    // Also reached when the cluster's pid has no entry. There must be at least one process, or the
    // index would be -1.
    return s->processes[s->process_num - 1].pid;
}

// Pid 0 gives the first process and an unknown pid gives null. The pointer leads into the shared
// process table, so a caller that sets attached through it changes the stub's state.
static GDBProcess *gdb_get_process(uint32_t pid)
{
    GDBState *s = &gdbserver_state;
    if (!pid) {
        return &s->processes[0];
    }
    for (int i = 0; i < s->process_num; i++) {
        if (s->processes[i].pid == pid) {
            return &s->processes[i];
        }
    }
    return nullptr;
}

static GDBProcess *gdb_get_cpu_process(CPUState *cpu)
{
    return gdb_get_process(gdb_get_cpu_pid(cpu));
}

// Thread ids start at 1 because 0 means any thread: the CPU with index 0 is thread 1.
static int gdb_get_cpu_index(CPUState *cpu)
{
    return cpu->cpu_index + 1;
}

static CPUState *find_cpu(uint32_t thread_id)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (gdb_get_cpu_index(cpu) == (int)thread_id) {
            return cpu;
        }
    }
    return nullptr;
}

static CPUState *gdb_get_first_cpu_in_process(GDBProcess *process)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (gdb_get_cpu_pid(cpu) == process->pid) {
            return cpu;
        }
    }
    return nullptr;
}

// Tests the given CPU itself before moving on, so it also serves to find the first one. A null
// start gives null, which is what the end of the list passes in.
static CPUState *gdb_next_attached_cpu_from(CPUState *cpu)
{
    for (; cpu; cpu = cpu->next_cpu) {
        GDBProcess *p = gdb_get_cpu_process(cpu);
        if (p && p->attached) {
            return cpu;
        }
    }
    return nullptr;
}

CPUState *gdb_first_attached_cpu(void)
{
    return gdb_next_attached_cpu_from(first_cpu);
}

// The CPU must not be null here, as its link is followed before any test.
static CPUState *gdb_next_attached_cpu(CPUState *cpu)
{
    return gdb_next_attached_cpu_from(cpu->next_cpu);
}

// Resolves a pair of ids in which 0 means any. Two zeros give the first attached CPU; a pid alone
// gives the first CPU of that process; a tid gives that very CPU, provided a nonzero pid agrees
// with its process. CPUs of a detached process are refused on each of these paths, so callers need
// no check of their own.
static CPUState *gdb_get_cpu(uint32_t pid, uint32_t tid)
{
    if (!pid && !tid) {
        return gdb_first_attached_cpu();
    }
    if (!tid) {
        GDBProcess *p = gdb_get_process(pid);
        if (!p || !p->attached) {
            return nullptr;
        }
        return gdb_get_first_cpu_in_process(p);
    }
    CPUState *cpu = find_cpu(tid);
    if (!cpu) {
        return nullptr;
    }
    GDBProcess *p = gdb_get_cpu_process(cpu);
    if (pid && p->pid != pid) {
        return nullptr;
    }
    return p->attached ? cpu : nullptr;
}

// Process 1 and CPU index 0 give "p01.01" once the debugger has announced multiprocess support,
// and plain "01" otherwise.
void gdb_append_thread_id(CPUState *cpu, GString *buf)
{
    if (gdbserver_state.multiprocess) {
        g_string_append_printf(buf, "p%02x.%02x", gdb_get_cpu_pid(cpu), gdb_get_cpu_index(cpu));
    } else {
        g_string_append_printf(buf, "%02x", gdb_get_cpu_index(cpu));
    }
}

// A CPU of a detached process leaves both current CPUs as they are, so a stop there does not move
// the debugger into a process it has let go.
void gdb_set_stop_cpu(CPUState *cpu)
{
    GDBProcess *p = gdb_get_cpu_process(cpu);
    if (!p || !p->attached) {
        return;
    }
    gdbserver_state.c_cpu = cpu;
    gdbserver_state.g_cpu = cpu;
}

// ---------------------------------------------------------------------------
// Parameters

/* Hexadecimal numbers as the option parsers read them: leading white
 * space, a sign and a "0x" prefix; a negative value wraps within the width
 * (so -1 is all bits set). */
static bool parse_hex(const char *p, const char **end, uint64_t max, uint64_t *out)
{
    const char *q = p;
    while (isspace((unsigned char)*q)) {
        q++;
    }
    bool neg = false;
    if (*q == '-' || *q == '+') {
        neg = *q == '-';
        q++;
    }
    // strtoull would itself skip white space and take another sign, so "--5" has to be stopped
    // here. The test also refuses empty text, which strtoull would turn into 0.
    if (!isxdigit((unsigned char)*q)) {
        return false;
    }
    char *e;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    unsigned long long v = strtoull(q, &e, 16);
    if (errno == ERANGE) {
        return false;
    }
    if (neg) {
        // The 64-bit width is tested apart because max + 1 would wrap to 0 there.
        if (max != UINT64_MAX && v > max + 1) {
            return false;
        }
        // With max 0xffffffff, "-1" becomes 0xffffffff and "-10", which is hex too, becomes
        // 0xfffffff0.
        v = (0 - v) & max;
    } else if (v > max) {
        return false;
    }
    *out = v;
    *end = e;
    return true;
}

// Returns the start of the next field, or the terminating zero when there is none, which ends the
// loop in cmd_parse_params. It never returns null.
static const char *cmd_next_param(const char *param, char delimiter)
{
    static const char all_delimiters[] = ",;:=";
    const char *p = param;
    // Takes whichever delimiter comes first: "1000=ff" leads to "ff", as "1000,ff" does.
    if (delimiter == '?') {
        while (*p && !strchr(all_delimiters, *p)) {
            p++;
        }
        return *p ? p + 1 : p;
    }
    if (delimiter == '0') {
        return p + strlen(p);
    }
    if (delimiter == '.') {
        return *p ? p + 1 : p;
    }
    // Other delimiters on the way are passed over, as only this one counts.
    const char *hit = strchr(p, delimiter);
    return hit ? hit + 1 : p + strlen(p);
}

// Reads "TID" or "pPID.TID", where -1 means all: parse_hex turns it into all ones, so "p1.-1"
// gives GDB_ALL_THREADS and "p-1.-1" gives GDB_ALL_PROCESSES. *tid is written only for a single
// thread, and *pid not for all processes, so callers set both to 0 beforehand. On an error
// *end_buf is not written either.
static GDBThreadIdKind read_thread_id(const char *buf, const char **end_buf, uint32_t *pid, uint32_t *tid)
{
    uint64_t p = 0, t = 0;
    const char *e = buf;
    if (*buf == 'p') {
        buf++;
        if (!parse_hex(buf, &e, UINT32_MAX, &p)) {
            return GDB_READ_THREAD_ERR;
        }
        buf = e + 1;
    }
    if (!parse_hex(buf, &e, UINT32_MAX, &t)) {
        return GDB_READ_THREAD_ERR;
    }
    *end_buf = e;
    // The process is judged first: in "p-1.5" the thread number has no effect.
    if (p == UINT32_MAX) {
        return GDB_ALL_PROCESSES;
    }
    *pid = (uint32_t)p;
    if (t == UINT32_MAX) {
        return GDB_ALL_THREADS;
    }
    *tid = (uint32_t)t;
    return GDB_ONE_THREAD;
}

// Adds one parameter per schema pair until the schema or the data runs out. Missing data is no
// failure here: "m1000" yields one parameter, and handle_read_mem answers E22 because it wants
// two. False means a number that does not parse or an unknown schema letter, and leads to the
// empty reply.
static bool cmd_parse_params(const char *data, const char *schema, GArray *params)
{
    const char *curr_schema = schema;
    const char *curr_data = data;
    while (curr_schema[0] && curr_schema[1] && *curr_data) {
        // Zeroed, so that the ids which read_thread_id leaves unwritten are 0 and mean any in
        // gdb_get_cpu.
        GdbCmdVariant v = {};
        const char *end;
        uint64_t n;
        switch (curr_schema[0]) {
        case 'l':
            if (!parse_hex(curr_data, &end, UINT32_MAX, &n)) {
                return false;
            }
            v.val_ul = (uint32_t)n;
            break;
        case 'L':
            if (!parse_hex(curr_data, &end, UINT64_MAX, &n)) {
                return false;
            }
            v.val_ull = n;
            break;
        case 's':
            // The text is not cut at the delimiter; it runs to the end of the packet, and the
            // handler has to find the end of its part.
            v.data = curr_data;
            break;
        case 'o':
            v.opcode = *curr_data;
            break;
        case 't':
            // A bad thread id does not stop the parse. The error travels in kind, so the handler
            // can answer E22 in place of the empty reply.
            v.thread_id.kind = read_thread_id(curr_data, &end, &v.thread_id.pid, &v.thread_id.tid);
            break;
        case '?':
            // Skips without adding a parameter, so the indexes count only the other pairs. For
            // "D;1" the schema "?.l0" steps over the semicolon and makes 1 parameter 0.
            curr_data = cmd_next_param(curr_data, curr_schema[1]);
            curr_schema += 2;
            continue;
        default:
            return false;
        }
        // The search starts at the beginning of the field, not where the number ended, so stray
        // characters up to the delimiter are dropped.
        curr_data = cmd_next_param(curr_data, curr_schema[1]);
        g_array_append_val(params, v);
        curr_schema += 2;
    }
    return true;
}

// Runs the first entry that matches, so an exact name must stand before a prefix that covers it.
// True means a handler ran and the reply was its business; false means nothing was sent and the
// caller has to answer or try another table.
static bool process_string_cmd(const char *data, const GdbCmdParseEntry *cmds, int num_cmds)
{
    for (int i = 0; i < num_cmds; i++) {
        const GdbCmdParseEntry *cmd = &cmds[i];
        assert(cmd->handler && cmd->cmd);
        if ((cmd->cmd_startswith && !g_str_has_prefix(data, cmd->cmd)) ||
            (!cmd->cmd_startswith && strcmp(cmd->cmd, data))) {
            continue;
        }
        GArray *params = g_array_new(FALSE, TRUE, sizeof(GdbCmdVariant));
        // Bad parameters end the search at once; later entries are not tried. String parameters
        // point into data, so that text must stay in place until the handler returns.
        if (cmd->schema && !cmd_parse_params(&data[strlen(cmd->cmd)], cmd->schema, params)) {
            g_array_free(params, TRUE);
            return false;
        }
        // In a nested dispatch the inner entry has the last word: for vCont the outer "v" entry
        // sets false and then "Cont" sets true.
        gdbserver_state.allow_stop_reply = cmd->allow_stop_reply;
        cmd->handler(params, nullptr);
        g_array_free(params, TRUE);
        return true;
    }
    return false;
}

static void run_cmd_parser(const char *data, const GdbCmdParseEntry *cmd)
{
    // Handlers count on both buffers being empty: handle_read_mem appends its hex digits without
    // clearing, and gdb_handle_query_rcmd asserts it.
    g_string_set_size(gdbserver_state.str_buf, 0);
    g_byte_array_set_size(gdbserver_state.mem_buf, 0);
    // The empty packet is the protocol's answer for "not supported".
    if (!process_string_cmd(data, cmd, 1)) {
        gdb_put_packet("");
    }
}

// ---------------------------------------------------------------------------
// Memory

static int gdb_target_memory_rw_debug(CPUState *cpu, uint64_t addr, uint8_t *buf, int len, bool is_write)
{
    // In this mode the address is looked up directly in system memory, so it works with no CPU
    // selected. Otherwise the access goes through the given CPU and fails without one.
    if (gdb_phy_memory_mode) {
        MemAccessResult r = address_space_rw(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len, is_write);
        return r == MEMTX_OK ? 0 : -1;
    }
    if (!cpu) {
        return -1;
    }
    return cpu_memory_rw_debug(cpu, addr, buf, len, is_write);
}

static void handle_read_mem(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    // Each byte becomes two hex digits in the reply, so half the packet length is the limit.
    // Testing the 64-bit value first also keeps the cast to int below from cutting it.
    if (params->len != 2 || get_param(params, 1)->val_ull > MAX_PACKET_LENGTH / 2) {
        gdb_put_packet("E22");
        return;
    }
    uint64_t addr = get_param(params, 0)->val_ull;
    int len = (int)get_param(params, 1)->val_ull;
    // The read fills the buffer in place, so it needs its full size beforehand.
    g_byte_array_set_size(s->mem_buf, len);
    if (gdb_target_memory_rw_debug(s->g_cpu, addr, s->mem_buf->data, len, false)) {
        gdb_put_packet("E14");
        return;
    }
    gdb_memtohex(s->str_buf, s->mem_buf->data, len);
    gdb_put_strbuf();
}

static void handle_write_mem(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len != 3) {
        gdb_put_packet("E22");
        return;
    }
    uint64_t len = get_param(params, 1)->val_ull;
    const char *data = get_param(params, 2)->data;
    // The length must be backed by digits: "M1000,4:aabb" asks for 4 bytes but brings 2, and gets
    // E22. Surplus digits are ignored. After this test len is no larger than half the packet text.
    if (strlen(data) / 2 < len) {
        gdb_put_packet("E22");
        return;
    }
    gdb_hextomem(s->mem_buf, data, (int)len);
    if (gdb_target_memory_rw_debug(s->g_cpu, get_param(params, 0)->val_ull, s->mem_buf->data, (int)len, true)) {
        gdb_put_packet("E14");
        return;
    }
    gdb_put_packet("OK");
}

// ---------------------------------------------------------------------------
// Status, threads and processes

static void handle_target_halt(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    if (s->allow_stop_reply) {
        // With CPU index 0 current this is "T05core:01;", and with no CPU the core is given as 00.
        g_string_printf(s->str_buf, "T%02xcore:%02x;", 5, s->c_cpu ? gdb_get_cpu_index(s->c_cpu) : 0);
        gdb_put_strbuf();
        // Cleared so that one request brings no second stop reply.
        s->allow_stop_reply = false;
    }
}

static void handle_set_thread(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len != 2) {
        gdb_put_packet("E22");
        return;
    }
    GdbCmdVariant *t = get_param(params, 1);
    if (t->thread_id.kind == GDB_READ_THREAD_ERR) {
        gdb_put_packet("E22");
        return;
    }
    // "All" names no single CPU to switch to, so the current ones are kept and the packet is
    // simply accepted.
    if (t->thread_id.kind != GDB_ONE_THREAD) {
        gdb_put_packet("OK");
        return;
    }
    // Thread 0 passes here as "any" and picks the first attached CPU.
    CPUState *cpu = gdb_get_cpu(t->thread_id.pid, t->thread_id.tid);
    if (!cpu) {
        gdb_put_packet("E22");
        return;
    }
    // Parameter 0 is the letter after H: for "Hg2" it is g, and g_cpu becomes the CPU with index
    // 1.
    switch (get_param(params, 0)->opcode) {
    case 'c':
        s->c_cpu = cpu;
        break;
    case 'g':
        s->g_cpu = cpu;
        break;
    default:
        gdb_put_packet("E22");
        return;
    }
    gdb_put_packet("OK");
}

static void handle_thread_alive(GArray *params, void *)
{
    // An id of -1 also gets this far; its tid is still 0, so it counts as alive if a fitting
    // attached CPU exists.
    if (!params->len || get_param(params, 0)->thread_id.kind == GDB_READ_THREAD_ERR ||
        !gdb_get_cpu(get_param(params, 0)->thread_id.pid, get_param(params, 0)->thread_id.tid)) {
        gdb_put_packet("E22");
        return;
    }
    gdb_put_packet("OK");
}

static void handle_detach(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    // Without the multiprocess extension the packet carries no pid, and process 1 is meant.
    uint32_t pid = 1;
    if (s->multiprocess) {
        if (!params->len) {
            gdb_put_packet("E22");
            return;
        }
        pid = get_param(params, 0)->val_ul;
    }
    GDBProcess *process = gdb_get_process(pid);
    if (!process) {
        gdb_put_packet("E22");
        return;
    }
    CPUState *cpu;
    // Breakpoints left behind would go on stopping CPUs which the debugger can no longer select.
    CPU_FOREACH(cpu) {
        if (gdb_get_cpu_pid(cpu) == process->pid) {
            gdb_breakpoint_remove_all(cpu);
        }
    }
    // Has to come before the lookups below, or gdb_first_attached_cpu could hand back a CPU of the
    // very process being detached.
    process->attached = false;
    if (s->c_cpu && gdb_get_cpu_pid(s->c_cpu) == process->pid) {
        s->c_cpu = gdb_first_attached_cpu();
    }
    if (s->g_cpu && gdb_get_cpu_pid(s->g_cpu) == process->pid) {
        s->g_cpu = gdb_first_attached_cpu();
    }
    // No attached CPU is left, so no later request could resume the machine; it is set running
    // here.
    if (!s->c_cpu) {
        gdb_disable_syscalls();
        gdb_continue();
    }
    gdb_put_packet("OK");
}

static void gdb_terminate(void)
{
    error_report("YAVO: Terminated via GDBstub");
    gdb_exit(0);
    yavo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, 0);
}

// The pid in the packet is not read, since the table entry has no schema: the whole machine ends,
// whichever process was named. The reply goes out first because gdb_terminate closes the session.
static void handle_v_kill(GArray *, void *)
{
    gdb_put_packet("OK");
    gdb_terminate();
}

static void handle_v_attach(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    // The error stands unless a CPU is found below and its stop reply replaces it.
    g_string_assign(s->str_buf, "E22");
    if (params->len) {
        GDBProcess *process = gdb_get_process(get_param(params, 0)->val_ul);
        CPUState *cpu = process ? gdb_get_first_cpu_in_process(process) : nullptr;
        // A process without CPUs cannot be attached to, as g_cpu and c_cpu would have nothing to
        // point at.
        if (cpu) {
            process->attached = true;
            s->g_cpu = cpu;
            s->c_cpu = cpu;
            if (s->allow_stop_reply) {
                g_string_printf(s->str_buf, "T%02xcore:%02x;", 5, gdb_get_cpu_index(cpu));
                s->allow_stop_reply = false;
            }
        }
    }
    gdb_put_strbuf();
}

static void handle_v_cont_query(GArray *params, void *);
static void handle_v_cont(GArray *params, void *);

// The names lack the leading v, which the main table has already taken off. "Cont?" must stand
// before "Cont", whose prefix match would otherwise take the query as a list of actions.
static const GdbCmdParseEntry gdb_v_commands_table[] = {
    {handle_v_cont_query, "Cont?", false, nullptr, false},
    {handle_v_cont, "Cont", true, "s0", true},
    {handle_v_attach, "Attach;", true, "l0", true},
    {handle_v_kill, "Kill;", true, nullptr, false},
};

static void handle_v_commands(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    // The outer dispatch sees this handler as a success whatever happens here, so the empty reply
    // for an unknown name or bad parameters must be sent from this place.
    if (!process_string_cmd(get_param(params, 0)->data, gdb_v_commands_table,
                            G_N_ELEMENTS(gdb_v_commands_table))) {
        gdb_put_packet("");
    }
}

// ---------------------------------------------------------------------------
// Registers

static void gdb_sync_state(CPUState *cpu)
{
    // The hook is optional; when none is set, the CPU's registers are used as they stand.
    if (cpu_hooks.synchronize_state) {
        cpu_hooks.synchronize_state(cpu);
    }
}

static void handle_read_all_regs(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    CPUState *cpu = s->g_cpu;
    if (!cpu) {
        gdb_put_packet("E14");
        return;
    }
    gdb_sync_state(cpu);
    g_byte_array_set_size(s->mem_buf, 0);
    int len = 0;
    // Each call appends the register to mem_buf and returns how many bytes it added, so the
    // registers lie back to back in numeric order. handle_write_all_regs relies on the same order.
    for (int reg = 0; reg < gdb_g_reg_count(cpu); reg++) {
        len += gdb_read_register(cpu, s->mem_buf, reg);
    }
    // len decides how many bytes are turned into hex, so it must agree with what was really
    // appended.
    g_assert(len == (int)s->mem_buf->len);
    g_string_truncate(s->str_buf, 0);
    gdb_memtohex(s->str_buf, s->mem_buf->data, len);
    g_byte_array_set_size(s->mem_buf, 0);
    gdb_put_strbuf();
}

static void handle_write_all_regs(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    CPUState *cpu = s->g_cpu;
    if (!params->len) {
        return;
    }
    if (!cpu) {
        gdb_put_packet("E14");
        return;
    }
    gdb_sync_state(cpu);
    const char *data = get_param(params, 0)->data;
    // Two digits make a byte; an odd last digit is dropped.
    int len = (int)(strlen(data) / 2);
    g_byte_array_set_size(s->mem_buf, 0);
    gdb_hextomem(s->mem_buf, data, len);
    const uint8_t *p = s->mem_buf->data;
    int left = (int)s->mem_buf->len;
    // A register the data covers only in part is left unchanged.
    GByteArray *probe = g_byte_array_new();
    // Reads each register into probe just to learn its size, then writes it from the packet. With
    // 8-byte registers, 20 bytes set two of them, and the last 4 bytes go unused because the third
    // would need 8.
    for (int reg = 0; left > 0 && reg < gdb_g_reg_count(cpu); reg++) {
        g_byte_array_set_size(probe, 0);
        int size = gdb_read_register(cpu, probe, reg);
        if (size <= 0 || size > left) {
            break;
        }
        // Each register takes its described size in the packet, whatever
        // part of it the CPU's mode lets the write use.
        if (gdb_write_register(cpu, p, reg) <= 0) {
            break;
        }
        p += size;
        left -= size;
    }
    g_byte_array_free(probe, TRUE);
    g_byte_array_set_size(s->mem_buf, 0);
    gdb_put_packet("OK");
}

static void handle_get_reg(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (!params->len || !s->g_cpu) {
        gdb_put_packet("E14");
        return;
    }
    g_byte_array_set_size(s->mem_buf, 0);
    int n = gdb_read_register(s->g_cpu, s->mem_buf, (int)get_param(params, 0)->val_ull);
    // A size of 0 is taken as a register number the CPU does not have.
    if (!n) {
        gdb_put_packet("E14");
        return;
    }
    g_string_truncate(s->str_buf, 0);
    gdb_memtohex(s->str_buf, s->mem_buf->data, n);
    g_byte_array_set_size(s->mem_buf, 0);
    gdb_put_strbuf();
}

static void handle_set_reg(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len != 2) {
        gdb_put_packet("E22");
        return;
    }
    if (s->g_cpu) {
        const char *data = get_param(params, 1)->data;
        int len = (int)(strlen(data) / 2);
        g_byte_array_set_size(s->mem_buf, 0);
        gdb_hextomem(s->mem_buf, data, len);
        // Never read past what was sent: a short value writes nothing.
        GByteArray *probe = g_byte_array_new();
        int reg = (int)get_param(params, 0)->val_ull;
        // The write gets a bare pointer and no length, so the size it will consume is found by a
        // trial read. Four bytes sent for an 8-byte register leave it unchanged.
        int size = gdb_read_register(s->g_cpu, probe, reg);
        g_byte_array_free(probe, TRUE);
        if (size > 0 && size <= len) {
            gdb_write_register(s->g_cpu, s->mem_buf->data, reg);
        }
        g_byte_array_set_size(s->mem_buf, 0);
    }
    gdb_put_packet("OK");
}

static void handle_query_xfer_features(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len < 3) {
        gdb_put_packet("E22");
        return;
    }
    CPUState *acc = s->g_cpu;
    if (!gdb_has_core_xml(acc)) {
        gdb_put_packet("");
        return;
    }
    GDBProcess *process = gdb_get_cpu_process(acc);
    // The description is built from the process's first CPU, so it does not depend on which of its
    // CPUs is selected at the moment.
    CPUState *cpu = process ? gdb_get_first_cpu_in_process(process) : nullptr;
    if (!cpu) {
        cpu = acc;
    }
    // The parameter still holds the whole rest, as in "target.xml:0,ff", so the document name is
    // cut off at the colon.
    const char *p = get_param(params, 0)->data;
    const char *colon = strchr(p, ':');
    char *annex = colon ? g_strndup(p, colon - p) : g_strdup(p);
    const char *xml;
    if (g_str_has_prefix("target.xml", annex)) {
        if (process) {
            // Built once per process and kept, since gdb fetches the document in pieces and their
            // offsets must refer to the same text.
            if (!process->target_xml) {
                process->target_xml = gdb_build_target_xml(cpu);
            }
            xml = process->target_xml;
        } else {
            // Static so that the text outlives this branch; the next request through here frees
            // it.
            static char *no_process_xml;
            g_free(no_process_xml);
            no_process_xml = gdb_build_target_xml(cpu);
            xml = no_process_xml;
        }
    } else {
        xml = gdb_feature_document(cpu, annex);
    }
    g_free(annex);
    if (!xml) {
        gdb_put_packet("E00");
        return;
    }
    unsigned long addr = get_param(params, 1)->val_ul;
    unsigned long len = get_param(params, 2)->val_ul;
    size_t total = strlen(xml);
    // An offset equal to the length is allowed and gives a bare "l", the end of the document.
    if (addr > total) {
        gdb_put_packet("E00");
        return;
    }
    // Escaping can turn one byte into two, so at most about half a packet of text is taken.
    if (len > (MAX_PACKET_LENGTH - 5) / 2) {
        len = (MAX_PACKET_LENGTH - 5) / 2;
    }
    g_string_truncate(s->str_buf, 0);
    // "m" tells gdb to ask for more, "l" that this was the end. For 100 bytes read 60 at a time,
    // offset 0 gives "m" with 60 bytes and offset 60 gives "l" with the last 40. A piece that ends
    // exactly at the end is already an "l".
    if (len < total - addr) {
        g_string_append_c(s->str_buf, 'm');
        gdb_memtox(s->str_buf, xml + addr, (int)len);
    } else {
        g_string_append_c(s->str_buf, 'l');
        gdb_memtox(s->str_buf, xml + addr, (int)(total - addr));
    }
    gdb_put_packet_binary(s->str_buf->str, (int)s->str_buf->len, true);
}

// ---------------------------------------------------------------------------
// Execution control and breakpoints

static void gdb_set_cpu_pc(CPUState *cpu, uint64_t pc)
{
    gdb_sync_state(cpu);
    if (cpu->cc && cpu->cc->set_pc) {
        cpu->cc->set_pc(cpu, pc);
    }
}

static void handle_continue(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    // The address is optional; without it the CPU goes on from where it stands.
    if (params->len && s->c_cpu) {
        gdb_set_cpu_pc(s->c_cpu, get_param(params, 0)->val_ull);
    }
    gdb_continue();
}

static void handle_cont_with_sig(GArray *params, void *)
{
    if (params->len) {
        /* The signal has no effect on a whole machine. */
        (void)gdb_signal_to_target((int)get_param(params, 0)->val_ul);
    }
    gdb_continue();
}

static void handle_step(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len && s->c_cpu) {
        gdb_set_cpu_pc(s->c_cpu, get_param(params, 0)->val_ull);
    }
    // Stepping is armed before the machine resumes, or the CPU could run on past the first
    // instruction.
    if (s->c_cpu) {
        gdb_cpu_single_step(s->c_cpu, s->sstep_flags);
    }
    gdb_continue();
}

static void handle_backward(GArray *params, void *)
{
    /* No record and replay: nothing can run backwards. */
    if (!params->len) {
        gdb_put_packet("");
        return;
    }
    gdb_put_packet("E22");
}

static void handle_v_cont_query(GArray *, void *)
{
    gdb_put_packet("vCont;c;C;s;S");
}

// Gathers one action per CPU and then resumes them together. Each action is a semicolon, a letter,
// a signal number after C or S, and perhaps a colon and thread id. The first action that covers a
// CPU wins, so ";s:1;c" steps thread 1 and continues the others. An error anywhere in the list
// jumps past the resume, so a faulty packet starts no CPU.
static void handle_v_cont(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (!params->len) {
        return;
    }
    const char *p = get_param(params, 0)->data;
    int max_cpus = 0;
    CPUState *cpu;
    // The array is indexed by cpu_index, so its size comes from the highest index and not from the
    // number of CPUs, which is smaller if there are gaps.
    CPU_FOREACH(cpu) {
        max_cpus = MAX(max_cpus, cpu->cpu_index + 1);
    }
    char *newstates = g_new0(char, max_cpus ? max_cpus : 1);
    CPU_FOREACH(cpu) {
        // 1 marks a CPU that exists but has no action yet; the tests for 1 below are what lets the
        // first action win. Unused indexes stay 0.
        newstates[cpu->cpu_index] = 1;
    }
    CPUState *last = nullptr;
    const char *reply = nullptr;  // null: no immediate reply
    while (*p) {
        if (*p++ != ';') {
            reply = "";
            goto out;
        }
        char cur_action = *p++;
        if (cur_action == 'C' || cur_action == 'S') {
            cur_action = (char)tolower(cur_action);
            uint64_t sig;
            const char *end;
            // The number must be parsed to get past it, but its value is dropped: "C05" acts like
            // "c".
            if (!parse_hex(p, &end, UINT32_MAX, &sig)) {
                reply = "E22";
                goto out;
            }
            p = end;
        } else if (cur_action != 'c' && cur_action != 's') {
            reply = "";
            goto out;
        }
        GDBThreadIdKind kind = GDB_ALL_PROCESSES;
        uint32_t pid = 0, tid = 0;
        if (*p == ':') {
            const char *end;
            kind = read_thread_id(p + 1, &end, &pid, &tid);
            // After an error end was never set, so p must not take it.
            p = kind == GDB_READ_THREAD_ERR ? p : end;
        } else if (*p && *p != ';') {
            reply = "";
            goto out;
        }
        switch (kind) {
        case GDB_READ_THREAD_ERR:
            reply = "E22";
            goto out;
        case GDB_ALL_PROCESSES:
            for (cpu = gdb_first_attached_cpu(); cpu; cpu = gdb_next_attached_cpu(cpu)) {
                if (newstates[cpu->cpu_index] == 1) {
                    newstates[cpu->cpu_index] = cur_action;
                    last = cpu;
                }
            }
            break;
        case GDB_ALL_THREADS: {
            // A plain "-1" carries no pid, so pid is 0 here and the first process is meant.
            GDBProcess *process = gdb_get_process(pid);
            if (!process || !process->attached) {
                reply = "E22";
                goto out;
            }
            CPU_FOREACH(cpu) {
                if (gdb_get_cpu_pid(cpu) == process->pid && newstates[cpu->cpu_index] == 1) {
                    newstates[cpu->cpu_index] = cur_action;
                    last = cpu;
                }
            }
            break;
        }
        case GDB_ONE_THREAD:
            cpu = gdb_get_cpu(pid, tid);
            if (!cpu) {
                reply = "E22";
                goto out;
            }
            if (newstates[cpu->cpu_index] == 1) {
                newstates[cpu->cpu_index] = cur_action;
                last = cpu;
            }
            break;
        }
    }
    // The CPU that got an action last becomes current. For ";s:1;c" with two CPUs that is the
    // second one, as the first already had its step. If no CPU got an action, c_cpu stays.
    if (last) {
        s->c_cpu = last;
    }
    gdb_continue_partial(newstates, max_cpus);
out:
    if (reply) {
        gdb_put_packet(reply);
    }
    g_free(newstates);
}

static void handle_bp(GArray *params, bool insert)
{
    GDBState *s = &gdbserver_state;
    if (params->len != 3) {
        gdb_put_packet("E22");
        return;
    }
    int type = (int)get_param(params, 0)->val_ul;
    uint64_t addr = get_param(params, 1)->val_ull;
    uint64_t len = get_param(params, 2)->val_ull;
    // Having no current CPU is reported like a missing feature, so both end in the empty reply.
    // Other errors, such as those for an empty watchpoint range, become E22.
    int res = !s->c_cpu ? -ENOSYS
              : insert  ? gdb_breakpoint_insert(s->c_cpu, type, addr, len)
                        : gdb_breakpoint_remove(s->c_cpu, type, addr, len);
    if (res >= 0) {
        gdb_put_packet("OK");
    } else if (res == -ENOSYS) {
        gdb_put_packet("");
    } else {
        gdb_put_packet("E22");
    }
}

static void handle_insert_bp(GArray *params, void *)
{
    handle_bp(params, true);
}

static void handle_remove_bp(GArray *params, void *)
{
    handle_bp(params, false);
}

// Receives the debugger's answer to a system call made on the guest's behalf: the result, an error
// number and perhaps a C for an interrupt. "F-1,4,C" gives a result of all ones and error 4 to the
// callback, and then a T02 reply. When gdb_handled_syscall returns false, no callback is run, but
// the last steps still apply.
static void gdb_handle_file_io(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (params->len >= 1 && gdb_handled_syscall()) {
        uint64_t ret = get_param(params, 0)->val_ull;
        int err = params->len >= 2 ? gdb_to_host_errno((int)get_param(params, 1)->val_ull) : 0;
        gdb_syscall_complete_cb cb = gdb_take_pending_syscall();
        cb(s->c_cpu, ret, err);
    }
    // The user pressed Ctrl-C during the call, so the stop is reported as signal 2 and the machine
    // is not resumed.
    if (params->len >= 3 && get_param(params, 2)->opcode == 'C') {
        gdb_put_packet("T02");
        return;
    }
    gdb_continue();
}

// ---------------------------------------------------------------------------
// Queries

static void handle_query_curr_tid(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    g_string_assign(s->str_buf, "QC");
    // Names the first CPU of the current process, which need not be g_cpu itself.
    CPUState *cpu = s->g_cpu ? gdb_get_first_cpu_in_process(gdb_get_cpu_process(s->g_cpu)) : nullptr;
    if (cpu) {
        gdb_append_thread_id(cpu, s->str_buf);
    }
    gdb_put_strbuf();
}

static void handle_query_threads(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    // Each reply carries one thread, and query_cpu holds the next one between packets. With two
    // attached CPUs the answers are "m01", "m02" and then "l" for the end.
    if (!s->query_cpu) {
        gdb_put_packet("l");
        return;
    }
    g_string_assign(s->str_buf, "m");
    gdb_append_thread_id(s->query_cpu, s->str_buf);
    gdb_put_strbuf();
    s->query_cpu = gdb_next_attached_cpu(s->query_cpu);
}

static void handle_query_first_threads(GArray *params, void *ctx)
{
    // Restarts the walk from the front, so a list that was abandoned halfway has no effect on a
    // new one.
    gdbserver_state.query_cpu = gdb_first_attached_cpu();
    handle_query_threads(params, ctx);
}

static void handle_query_thread_extra(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (!params->len || get_param(params, 0)->thread_id.kind == GDB_READ_THREAD_ERR) {
        gdb_put_packet("E22");
        return;
    }
    CPUState *cpu = gdb_get_cpu(get_param(params, 0)->thread_id.pid, get_param(params, 0)->thread_id.tid);
    if (!cpu) {
        return;
    }
    // The blank after "halted" makes both words seven characters long.
    char *text = g_strdup_printf("CPU#%d [%s]", cpu->cpu_index, cpu->halted ? "halted " : "running");
    gdb_memtohex(s->str_buf, (const uint8_t *)text, (int)strlen(text));
    g_free(text);
    gdb_put_strbuf();
}

Chardev *gdb_monitor_chardev(void);

static void gdb_handle_query_rcmd(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (!params->len) {
        gdb_put_packet("E22");
        return;
    }
    const char *hex = get_param(params, 0)->data;
    size_t len = strlen(hex);
    // Two digits make a byte, so an odd count cannot be a whole command.
    if (len % 2) {
        gdb_put_packet("E01");
        return;
    }
    // The whole buffer is handed to the monitor below, so leftovers would become part of the
    // command.
    g_assert(s->mem_buf->len == 0);
    gdb_hextomem(s->mem_buf, hex, (int)(len / 2));
    static const uint8_t zero = 0;
    // The zero is counted in the length that is passed on: a command of 4 characters arrives as 5
    // bytes.
    g_byte_array_append(s->mem_buf, &zero, 1);
    yavo_chr_be_write(gdb_monitor_chardev(), s->mem_buf->data, (int)s->mem_buf->len);
    gdb_put_packet("OK");
}

static void handle_query_supported(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    g_string_printf(s->str_buf, "PacketSize=%x", MAX_PACKET_LENGTH);
    if (gdb_has_core_xml(first_cpu)) {
        g_string_append(s->str_buf, ";qXfer:features:read+");
    }
    g_string_append(s->str_buf, ";vContSupported+;multiprocess+");
    // Set once the debugger announces it, and not reset here. From then on thread ids carry a pid
    // and a detach packet must name its process.
    if (params->len && strstr(get_param(params, 0)->data, "multiprocess+")) {
        s->multiprocess = true;
    }
    gdb_put_strbuf();
}

static void gdb_handle_query_attached(GArray *, void *)
{
    // Says that the stub joined a program already running, so gdb detaches from it when it quits
    // and does not kill it.
    gdb_put_packet("1");
}

static void handle_query_yavo_supported(GArray *, void *)
{
    gdb_put_packet("sstepbits;sstep;PhyMemMode");
}

static void handle_query_gdb_server_version(GArray *, void *)
{
    gdb_put_packet("name:yavo-system-x86_64;version:11.1.1;");
}

static void gdb_handle_query_yavo_phy_mem_mode(GArray *, void *)
{
    gdb_put_packet(gdb_phy_memory_mode ? "1" : "0");
}

static void gdb_handle_set_yavo_phy_mem_mode(GArray *params, void *)
{
    if (!params->len) {
        gdb_put_packet("E22");
        return;
    }
    // Any nonzero value counts as on. From the next packet, m and M take guest physical addresses.
    gdb_phy_memory_mode = get_param(params, 0)->val_ul != 0;
    gdb_put_packet("OK");
}

static void handle_query_yavo_sstepbits(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    g_string_printf(s->str_buf, "ENABLE=%x,NOIRQ=%x,NOTIMER=%x", 1, 2, 4);
    gdb_put_strbuf();
}

static void handle_query_yavo_sstep(GArray *, void *)
{
    GDBState *s = &gdbserver_state;
    g_string_printf(s->str_buf, "0x%x", s->sstep_flags);
    gdb_put_strbuf();
}

static void handle_set_yavo_sstep(GArray *params, void *)
{
    GDBState *s = &gdbserver_state;
    if (!params->len) {
        return;
    }
    uint32_t flags = get_param(params, 0)->val_ul;
    // One unsupported bit refuses the whole value: if 3 is supported, 5 gets E22 because of bit 4,
    // and the old flags stay.
    if (flags & ~s->supported_sstep_flags) {
        gdb_put_packet("E22");
        return;
    }
    s->sstep_flags = (int)flags;
    gdb_put_packet("OK");
}

// Tried first for both q and Q packets, so the form with an equals sign works under either letter.
static const GdbCmdParseEntry gdb_gen_query_set_common_table[] = {
    {handle_query_yavo_sstepbits, "yavo.sstepbits", false, nullptr, false},
    {handle_query_yavo_sstep, "yavo.sstep", false, nullptr, false},
    {handle_set_yavo_sstep, "yavo.sstep=", true, "l0", false},
};

// "Supported" has two entries because the name may stand alone or bring a feature list after a
// colon; alone, it reaches the handler with no parameters. The schema "s:l,l0" turns
// "target.xml:0,ff" into the text from its start, 0 and 0xff.
static const GdbCmdParseEntry gdb_gen_query_table[] = {
    {handle_query_curr_tid, "C", false, nullptr, false},
    {handle_query_threads, "sThreadInfo", false, nullptr, false},
    {handle_query_gdb_server_version, "GDBServerVersion", false, nullptr, false},
    {handle_query_first_threads, "fThreadInfo", false, nullptr, false},
    {handle_query_thread_extra, "ThreadExtraInfo,", true, "t0", false},
    {gdb_handle_query_rcmd, "Rcmd,", true, "s0", false},
    {handle_query_supported, "Supported:", true, "s0", false},
    {handle_query_supported, "Supported", false, "s0", false},
    {gdb_handle_query_attached, "Attached:", true, nullptr, false},
    {gdb_handle_query_attached, "Attached", false, nullptr, false},
    {handle_query_xfer_features, "Xfer:features:read:", true, "s:l,l0", false},
    {handle_query_yavo_supported, "yavo.Supported", false, nullptr, false},
    {gdb_handle_query_yavo_phy_mem_mode, "yavo.PhyMemMode", false, nullptr, false},
};

static const GdbCmdParseEntry gdb_gen_set_table[] = {
    {handle_set_yavo_sstep, "yavo.sstep:", true, "l0", false},
    {gdb_handle_set_yavo_phy_mem_mode, "yavo.PhyMemMode:", true, "l0", false},
};

static void handle_gen_query(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    const char *data = get_param(params, 0)->data;
    // False can also mean that the parameters did not parse. The second table then has no match
    // for the name, and the empty reply follows.
    if (process_string_cmd(data, gdb_gen_query_set_common_table, G_N_ELEMENTS(gdb_gen_query_set_common_table))) {
        return;
    }
    if (!process_string_cmd(data, gdb_gen_query_table, G_N_ELEMENTS(gdb_gen_query_table))) {
        gdb_put_packet("");
    }
}

static void handle_gen_set(GArray *params, void *)
{
    if (!params->len) {
        return;
    }
    const char *data = get_param(params, 0)->data;
    if (process_string_cmd(data, gdb_gen_query_set_common_table, G_N_ELEMENTS(gdb_gen_query_set_common_table))) {
        return;
    }
    if (!process_string_cmd(data, gdb_gen_set_table, G_N_ELEMENTS(gdb_gen_set_table))) {
        gdb_put_packet("");
    }
}

// ---------------------------------------------------------------------------
// The main table

void gdb_handle_packet(const char *line_buf)
{
    // The switch below has already matched the letter, so these entries compare just that prefix;
    // its length tells process_string_cmd where the parameters begin.
    static const GdbCmdParseEntry target_halted = {handle_target_halt, "?", true, nullptr, true};
    static const GdbCmdParseEntry v_cmd = {handle_v_commands, "v", true, "s0", false};
    static const GdbCmdParseEntry detach = {handle_detach, "D", true, "?.l0", false};
    static const GdbCmdParseEntry read_mem = {handle_read_mem, "m", true, "L,L0", false};
    static const GdbCmdParseEntry write_mem = {handle_write_mem, "M", true, "L,L:s0", false};
    static const GdbCmdParseEntry set_thread = {handle_set_thread, "H", true, "o.t0", false};
    static const GdbCmdParseEntry thread_alive = {handle_thread_alive, "T", true, "t0", false};
    static const GdbCmdParseEntry gen_query = {handle_gen_query, "q", true, "s0", false};
    static const GdbCmdParseEntry gen_set = {handle_gen_set, "Q", true, "s0", false};
    static const GdbCmdParseEntry cont = {handle_continue, "c", true, "L0", true};
    static const GdbCmdParseEntry cont_with_sig = {handle_cont_with_sig, "C", true, "l0", true};
    static const GdbCmdParseEntry backward = {handle_backward, "b", true, "o0", true};
    static const GdbCmdParseEntry step = {handle_step, "s", true, "L0", true};
    static const GdbCmdParseEntry file_io = {gdb_handle_file_io, "F", true, "L,L,o0", false};
    // Fields may end at any delimiter: "Z0,1000,1" gives type 0, address 0x1000 and length 1.
    // Whatever follows the length number is ignored.
    static const GdbCmdParseEntry insert_bp = {handle_insert_bp, "Z", true, "l?L?L0", false};
    static const GdbCmdParseEntry remove_bp = {handle_remove_bp, "z", true, "l?L?L0", false};
    static const GdbCmdParseEntry read_all_regs = {handle_read_all_regs, "g", true, nullptr, false};
    static const GdbCmdParseEntry write_all_regs = {handle_write_all_regs, "G", true, "s0", false};
    static const GdbCmdParseEntry get_reg = {handle_get_reg, "p", true, "L0", false};
    static const GdbCmdParseEntry set_reg = {handle_set_reg, "P", true, "L?s0", false};

    const GdbCmdParseEntry *cmd = nullptr;
    // An empty line has the terminating zero as its first character and so falls to the default
    // case.
    switch (line_buf[0]) {
    case '!':
        gdb_put_packet("OK");
        return;
    case 'k':
        // No reply is sent for k, unlike vKill, which answers OK first.
        gdb_terminate();
        return;
    case '?': cmd = &target_halted; break;
    case 'v': cmd = &v_cmd; break;
    case 'D': cmd = &detach; break;
    case 'm': cmd = &read_mem; break;
    case 'M': cmd = &write_mem; break;
    case 'H': cmd = &set_thread; break;
    case 'T': cmd = &thread_alive; break;
    case 'q': cmd = &gen_query; break;
    case 'Q': cmd = &gen_set; break;
    case 'c': cmd = &cont; break;
    case 'C': cmd = &cont_with_sig; break;
    case 'b': cmd = &backward; break;
    case 's': cmd = &step; break;
    case 'F': cmd = &file_io; break;
    case 'Z': cmd = &insert_bp; break;
    case 'z': cmd = &remove_bp; break;
    case 'g': cmd = &read_all_regs; break;
    case 'G': cmd = &write_all_regs; break;
    case 'p': cmd = &get_reg; break;
    case 'P': cmd = &set_reg; break;
    default:
        /* Unknown packets are answered as not supported. */
        gdb_put_packet("");
        return;
    }
    run_cmd_parser(line_buf, cmd);
}
