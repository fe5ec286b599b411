/*
 * The GDB stub's connection and packet layer: starting the server on a
 * character device, the byte receiver with acknowledgements, run-length
 * decoding, escapes and checksums, reply framing and retransmission, the
 * encodings, the "chardev-gdb" device that carries the human monitor's
 * output to the debugger, and the stop replies on run-state changes.
 */
#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "accel/accel.h"
#include "chardev/char.h"
#include "gdbstub/gdbstub-exec.h"
#include "gdbstub/gdbstub-internal.h"
#include "monitor/disas.h"
#include "hw/core/cpu.h"
#include "hw/core/cpu-breakpoint.h"
#include "monitor/monitor.h"
#include "system/runstate.h"
#include "util/error.h"
#include "yobject/yobject.h"
#include "yom/object.h"

// Starts out zeroed: until the first gdb_attach_device(), `init` is false, the state is
// RS_INACTIVE and the buffers are null.
GDBState gdbserver_state;
bool gdb_phy_memory_mode;

static CharFrontend gdb_chr;          /* the debugger connection */
static Chardev *gdb_monitor_channel;  /* "chardev-gdb": the human monitor's device */

// ---------------------------------------------------------------------------
// Encodings

void gdb_memtohex(GString *buf, const uint8_t *mem, int len)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        g_string_append_c(buf, digits[mem[i] >> 4]);
        g_string_append_c(buf, digits[mem[i] & 15]);
    }
}

// Any character that isn't a hex digit counts as 0, so bad input isn't reported.
static int fromhex(int v)
{
    if (v >= '0' && v <= '9') {
        return v - '0';
    }
    if (v >= 'A' && v <= 'F') {
        return v - 'A' + 10;
    }
    if (v >= 'a' && v <= 'f') {
        return v - 'a' + 10;
    }
    return 0;
}

// `len` counts the bytes produced, so `buf` must hold twice as many characters; the end of the
// string isn't checked. "2f" becomes 2 << 4 | 15, which is 47.
void gdb_hextomem(GByteArray *mem, const char *buf, int len)
{
    for (int i = 0; i < len; i++) {
        uint8_t byte = (uint8_t)(fromhex(buf[0]) << 4 | fromhex(buf[1]));
        g_byte_array_append(mem, &byte, 1);
        buf += 2;
    }
}

// Escapes the characters that have a meaning in the packet framing, the way RS_GETLINE_ESC undoes
// it: '#' (0x23) becomes '}' and 0x03. The result may contain zero bytes, so it has to be sent
// with its length.
void gdb_memtox(GString *buf, const char *mem, int len)
{
    for (int i = 0; i < len; i++) {
        char c = mem[i];
        if (c == '#' || c == '$' || c == '*' || c == '}') {
            g_string_append_c(buf, '}');
            g_string_append_c(buf, c ^ 0x20);
        } else {
            g_string_append_c(buf, c);
        }
    }
}

// ---------------------------------------------------------------------------
// Output

void gdb_put_buffer(const uint8_t *buf, int len)
{
    /* A connection whose peer went away takes nothing: the bytes are lost
     * like the connection. */
    yavo_chr_fe_write_all(&gdb_chr, buf, len);
}

// Frames the payload and keeps the whole packet in last_packet, which serves both for resending
// and as the sign that an acknowledgement is due. The checksum covers the payload as sent, after
// escaping: "OK" sums to 0x9a and goes out as "$OK#9a".
void gdb_put_packet_binary(const char *buf, int len, bool)
{
    GByteArray *p = gdbserver_state.last_packet;
    g_byte_array_set_size(p, 0);
    g_byte_array_append(p, (const uint8_t *)"$", 1);
    g_byte_array_append(p, (const uint8_t *)buf, len);
    unsigned sum = 0;
    for (int i = 0; i < len; i++) {
        sum += (uint8_t)buf[i];
    }
    char tail[4];
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    g_byte_array_append(p, (const uint8_t *)tail, 3);
    gdb_put_buffer(p->data, (int)p->len);
}

// Stops at the first zero byte, so binary replies need gdb_put_packet_binary().
void gdb_put_packet(const char *buf)
{
    gdb_put_packet_binary(buf, (int)strlen(buf), false);
}

void gdb_put_strbuf(void)
{
    gdb_put_packet(gdbserver_state.str_buf->str);
}

// ---------------------------------------------------------------------------
// Receiver

static bool gdb_vm_running(void)
{
    return runstate_is_running();
}

// Drops the packet without a reply; its remaining bytes are ignored until the next '$'.
static void gdb_overrun(void)
{
    gdbserver_state.state = RS_IDLE;
}

// Takes each byte through three stages: the acknowledgement of the last packet, the interruption
// of a running machine, and the packet state machine. Permission for a stop reply is withdrawn
// first, so it has to be granted anew after any input.
void gdb_read_byte(uint8_t ch)
{
    GDBState *s = &gdbserver_state;
    s->allow_stop_reply = false;

    // The last packet still awaits its acknowledgement. '-' sends it again, '+' forgets it, and
    // '$' gives it up and goes on below as the start of a new command. Other bytes are dropped.
    if (s->last_packet->len) {
        if (ch == '-') {
            gdb_put_buffer(s->last_packet->data, (int)s->last_packet->len);
            return;
        }
        if (ch == '+') {
            g_byte_array_set_size(s->last_packet, 0);
            return;
        }
        if (ch != '$') {
            return;
        }
        g_byte_array_set_size(s->last_packet, 0);
    }

    // No packet is parsed while the machine runs: any byte stops it, but only the interrupt byte
    // 0x03 earns a stop reply. The permission is set before vm_stop() because
    // gdb_vm_state_change() checks it.
    if (gdb_vm_running()) {
        if (ch == 0x03) {
            s->allow_stop_reply = true;
        }
        vm_stop(RUN_STATE_PAUSED);
        return;
    }

    switch (s->state) {
    case RS_IDLE:
        if (ch == '$') {
            s->line_buf_index = 0;
            s->line_sum = 0;
            s->state = RS_GETLINE;
        }
        break;
    case RS_GETLINE:
        if (ch == '}') {
            s->state = RS_GETLINE_ESC;
            // The checksum covers the bytes as received, so the escape and run-length marks count
            // although they aren't stored.
            s->line_sum += ch;
        } else if (ch == '*') {
            s->state = RS_GETLINE_RLE;
            s->line_sum += ch;
        } else if (ch == '#') {
            s->state = RS_CHKSUM1;
        } else if (s->line_buf_index >= MAX_PACKET_LENGTH - 1) {
            // The limit of MAX_PACKET_LENGTH - 1 keeps one place for the terminating zero.
            gdb_overrun();
        } else {
            s->line_buf[s->line_buf_index++] = (char)ch;
            s->line_sum += ch;
        }
        break;
    case RS_GETLINE_ESC:
        if (ch == '#') {
            s->state = RS_CHKSUM1;
        } else if (s->line_buf_index >= MAX_PACKET_LENGTH - 1) {
            gdb_overrun();
        } else {
            s->line_buf[s->line_buf_index++] = (char)(ch ^ 0x20);
            s->line_sum += ch;
            s->state = RS_GETLINE;
        }
        break;
    case RS_GETLINE_RLE:
        if (ch < ' ' || ch == '#' || ch == '$' || ch > 126) {
            s->state = RS_GETLINE;
        } else {
            // The printable count byte stands for itself minus 29, so a space means 3 more copies:
            // "0* " expands to "0000".
            int repeat = ch - ' ' + 3;
            if (s->line_buf_index + repeat >= MAX_PACKET_LENGTH - 1) {
                gdb_overrun();
            } else if (s->line_buf_index < 1) {
                // Nothing has been stored yet, so there is no character to repeat.
                s->state = RS_GETLINE;
            } else {
                memset(s->line_buf + s->line_buf_index, s->line_buf[s->line_buf_index - 1], repeat);
                s->line_buf_index += repeat;
                s->line_sum += ch;
                s->state = RS_GETLINE;
            }
        }
        break;
    case RS_CHKSUM1:
        if (!isxdigit(ch)) {
            s->state = RS_GETLINE;
            break;
        }
        s->line_buf[s->line_buf_index] = '\0';
        s->line_csum = fromhex(ch) << 4;
        s->state = RS_CHKSUM2;
        break;
    case RS_CHKSUM2:
        if (!isxdigit(ch)) {
            s->state = RS_GETLINE;
            break;
        }
        s->line_csum |= fromhex(ch);
        // Only the low 8 bits of the sum are sent, hence the mask. A mismatch answers '-' to ask
        // for the packet again.
        if (s->line_csum != (s->line_sum & 0xff)) {
            static const uint8_t nak = '-';
            gdb_put_buffer(&nak, 1);
            s->state = RS_IDLE;
        } else {
            static const uint8_t ack = '+';
            gdb_put_buffer(&ack, 1);
            // The acknowledgement goes out and the receiver is idle again before the command runs,
            // so the reply follows the '+'.
            s->state = RS_IDLE;
            gdb_handle_packet(s->line_buf);
        }
        break;
    default:
        abort();
    }
}

// ---------------------------------------------------------------------------
// Processes and the connection

static int gdb_cluster_count(Object *child, void *opaque)
{
    GArray *pids = (GArray *)opaque;
    if (object_dynamic_cast(child, "cpu-cluster")) {
        uint32_t id = (uint32_t)object_property_get_uint(child, "cluster-id", nullptr);
        assert(id != UINT32_MAX);
        // Process number 0 has a special meaning in the protocol, so cluster 0 becomes process 1.
        // The assertion keeps the sum from wrapping to 0.
        uint32_t pid = id + 1;
        g_array_append_val(pids, pid);
        return 0;
    }
    return object_child_foreach(child, gdb_cluster_count, opaque);
}

static gint pid_order(gconstpointer a, gconstpointer b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    // Compares instead of subtracting, since an unsigned difference could wrap and give the wrong
    // sign.
    return x < y ? -1 : x > y;
}

// Rebuilds the table on each attach: one process per CPU cluster in ascending order, then one more
// with the next number. Clusters 0 and 1 give 1, 2 and 3; without clusters only process 1 exists.
static void gdb_create_processes(void)
{
    GDBState *s = &gdbserver_state;
    for (int i = 0; i < s->process_num; i++) {
        g_free(s->processes[i].target_xml);
    }
    g_free(s->processes);
    GArray *pids = g_array_new(FALSE, FALSE, sizeof(uint32_t));
    object_child_foreach(object_get_root(), gdb_cluster_count, pids);
    g_array_sort(pids, pid_order);
    uint32_t last = pids->len ? g_array_index(pids, uint32_t, pids->len - 1) : 0;
    assert(last < UINT32_MAX);
    uint32_t def = last + 1;
    g_array_append_val(pids, def);
    s->process_num = (int)pids->len;
    s->processes = g_new0(GDBProcess, s->process_num);
    for (int i = 0; i < s->process_num; i++) {
        s->processes[i].pid = g_array_index(pids, uint32_t, i);
    }
    g_array_free(pids, TRUE);
}

static int gdb_chr_can_receive(void *)
{
    return MAX_PACKET_LENGTH;
}

static void gdb_chr_receive(void *, const uint8_t *buf, int size)
{
    for (int i = 0; i < size; i++) {
        gdb_read_byte(buf[i]);
    }
}

CPUState *gdb_first_attached_cpu(void);

// A new connection starts with just the first process attached. The flags are set before
// gdb_first_attached_cpu() because its choice depends on them, and the machine is then stopped.
static void gdb_chr_event(void *, ChardevEvent event)
{
    GDBState *s = &gdbserver_state;
    if (event != CHARDEV_EVENT_OPENED) {
        return;
    }
    for (int i = 0; i < s->process_num; i++) {
        s->processes[i].attached = i == 0;
    }
    s->g_cpu = s->c_cpu = gdb_first_attached_cpu();
    vm_stop(RUN_STATE_PAUSED);
    replay_gdb_attached();
}

// The number is sent as two hex digits, so 5 appears as "T05" and the default 143 as "T8f".
static const char *gdb_signal_reason(RunState state, int *sig)
{
    switch (state) {
    case RUN_STATE_DEBUG: *sig = 5; return "break";
    case RUN_STATE_PAUSED: *sig = 2; return "paused";
    case RUN_STATE_SHUTDOWN: *sig = 3; return "shutdown";
    case RUN_STATE_IO_ERROR: *sig = 17; return "io-error";
    case RUN_STATE_WATCHDOG: *sig = 14; return "watchdog";
    case RUN_STATE_INTERNAL_ERROR: *sig = 6; return "internal-error";
    case RUN_STATE_FINISH_MIGRATE: *sig = 24; return "finish-migrate";
    default: *sig = 143; return "unknown";
    }
}

void gdb_append_thread_id(CPUState *cpu, GString *buf);

// Reports a stop only if a debugger is connected and is owed a reply. Saving or restoring a
// snapshot also stops the machine, but returns early and leaves the permission in place.
static void gdb_vm_state_change(void *, bool running, RunState state)
{
    GDBState *s = &gdbserver_state;
    if (running || s->state == RS_INACTIVE) {
        return;
    }
    if (!s->c_cpu || !s->allow_stop_reply) {
        return;
    }
    if (state == RUN_STATE_SAVE_VM || state == RUN_STATE_RESTORE_VM) {
        return;
    }
    int sig;
    gdb_signal_reason(state, &sig);
    CPUState *cpu = s->c_cpu;
    GString *buf = g_string_new(nullptr);
    if (state == RUN_STATE_DEBUG && cpu->watchpoint_hit_flags) {
        // Read-only watchpoints report "rwatch", read-and-write ones
        // "awatch", write-only ones "watch".
        uint32_t kind = cpu->watchpoint_hit_flags & (BP_MEM_READ | BP_MEM_WRITE);
        const char *prefix = kind == BP_MEM_READ ? "r" : kind == (BP_MEM_READ | BP_MEM_WRITE) ? "a" : "";
        g_string_printf(buf, "T%02xthread:", sig);
        gdb_append_thread_id(cpu, buf);
        g_string_append_printf(buf, ";%swatch:%llx;", prefix, (unsigned long long)cpu->watchpoint_hit_addr);
        // Cleared so that the next debug stop isn't taken for the same watchpoint hit.
        cpu->watchpoint_hit_flags = 0;
        cpu->watchpoint_hit_addr = 0;
    } else {
        gdb_set_stop_cpu(cpu);
        g_string_printf(buf, "T%02xthread:", sig);
        gdb_append_thread_id(cpu, buf);
        g_string_append_c(buf, ';');
    }
    gdb_cpu_single_step(s->c_cpu, 0);
    gdb_put_packet(buf->str);
    g_string_free(buf, TRUE);
    s->allow_stop_reply = false;
}

// "chardev-gdb": what the human monitor prints reaches the debugger as
// console-output packets.
static int gdb_monitor_write(Chardev *, const uint8_t *buf, int len)
{
    // "hi" is sent as "O6869". Like any packet it replaces last_packet, so a later '-' resends
    // this one.
    GString *out = g_string_new("O");
    gdb_memtohex(out, buf, len);
    gdb_put_packet(out->str);
    g_string_free(out, TRUE);
    return len;
}

static void gdb_monitor_open(Chardev *, ChardevBackend *, bool *be_opened, Error **)
{
    *be_opened = false;
}

static void char_gdb_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = (ChardevClass *)oc;
    cc->internal = true;
    cc->open = gdb_monitor_open;
    cc->chr_write = gdb_monitor_write;
}

static const TypeDescriptor char_gdb_types[] = {
    {
        .name = "chardev-gdb",
        .parent = TYPE_CHARDEV,
        .class_size = sizeof(ChardevClass),
        .class_init = char_gdb_class_init,
    },
};

DEFINE_TYPES(char_gdb_types)

Chardev *gdb_monitor_chardev(void)
{
    // Null until the first gdb_attach_device() has created the device.
    return gdb_monitor_channel;
}

// The first call allocates the buffers and creates the monitor and the state handler, which later
// calls keep. Later calls release the old connection and take the new one; a null `chr` leaves the
// stub inactive.
bool gdb_attach_device(Chardev *chr, Error **errp)
{
    GDBState *s = &gdbserver_state;
    if (s->init) {
        if (gdb_chr.chr) {
            yavo_chr_fe_deinit(&gdb_chr, true);
        }
        s->allow_stop_reply = false;
    } else {
        s->init = true;
        // The 4 extra bytes are for '$', '#' and the two checksum digits.
        s->last_packet = g_byte_array_sized_new(MAX_PACKET_LENGTH + 4);
        s->str_buf = g_string_new(nullptr);
        s->mem_buf = g_byte_array_sized_new(MAX_PACKET_LENGTH);
        // What the accelerator can do when stepping, and the default:
        // interrupts and timers held back while a step runs.
        Accelerator *accel = current_accel();
        s->supported_sstep_flags = accel ? (int)accel->debug_step_caps : 0;
        // A default flag the accelerator doesn't support is masked out.
        s->sstep_flags = (SSTEP_CAP_ENABLE | SSTEP_CAP_NOIRQ | SSTEP_CAP_NOTIMER) & s->supported_sstep_flags;
        yavo_add_vm_change_state_handler(gdb_vm_state_change, nullptr);
        char *id = g_strdup("gdb-monitor");
        gdb_monitor_channel = yavo_chardev_new(id, "chardev-gdb", nullptr, nullptr, &error_fatal);
        monitor_new_hmp(nullptr, id, false, &error_fatal);
        g_free(id);
    }
    // Has to precede the handlers, since gdb_chr_event() walks the process table when the
    // connection opens.
    gdb_create_processes();
    gdb_syscall_reset();
    if (chr) {
        if (!yavo_chr_fe_init(&gdb_chr, chr, errp)) {
            return false;
        }
        yavo_chr_fe_set_handlers(&gdb_chr, gdb_chr_can_receive, gdb_chr_receive, gdb_chr_event, nullptr, nullptr,
                                 nullptr, true);
    }
    s->state = chr ? RS_IDLE : RS_INACTIVE;
    return true;
}

// The checks and the creation of the device come before gdb_attach_device(), so a failure there
// leaves the current connection running. "none" skips the device and disconnects.
bool gdbserver_start(const char *device, Error **errp)
{
    if (!first_cpu) {
        error_setg(errp, "gdbstub: meaningless to attach gdb to a machine without any CPU.");
        return false;
    }
    Accelerator *accel = current_accel();
    if (!accel || !accel_supports_guest_debug(accel)) {
        error_setg(errp, "gdbstub: current accelerator doesn't support guest debugging");
        return false;
    }
    if (!device || !*device) {
        error_setg(errp, "gdbstub: missing connection string");
        return false;
    }
    Chardev *chr = nullptr;
    if (strcmp(device, "none") != 0) {
        char *spec;
        if (strlen(device) > 3 && g_str_has_prefix(device, "tcp:")) {
            // A debugger expects the port to be listening at once and its
            // small packets not to be delayed.
            spec = g_strdup_printf("%s,wait=off,nodelay=on,server=on", device);
        } else {
            spec = g_strdup(device);
        }
        // On a restart the running server keeps its device until the new
        // one exists, so the new one may need a label of its own.
        char *label = g_strdup("gdb");
        // Tries "gdb", then "gdb.1", "gdb.2" and so on until a label is free.
        for (int n = 1; yavo_chr_find(label); n++) {
            g_free(label);
            label = g_strdup_printf("gdb.%d", n);
        }
        chr = yavo_chr_new_noreplay(label, spec, true, nullptr);
        g_free(label);
        g_free(spec);
        if (!chr) {
            error_setg(errp, "gdbstub: couldn't create chardev");
            return false;
        }
    }
    return gdb_attach_device(chr, errp);
}

void hmp_gdbserver(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_try_str(args, "device");
    if (!device) {
        device = "tcp::1234";
    }
    Error *err = nullptr;
    if (!gdbserver_start(device, &err)) {
        error_report_err(err);
    } else if (!strcmp(device, "none")) {
        monitor_printf(mon, "Disabled gdbserver\n");
    } else {
        monitor_printf(mon, "Waiting for gdb connection on device '%s'\n", device);
    }
}

// Sends the exit code only if the debugger is waiting for a stop reply, but releases the
// connection either way.
void gdb_exit(int code)
{
    GDBState *s = &gdbserver_state;
    if (!s->init) {
        return;
    }
    if (s->allow_stop_reply && gdb_chr.chr) {
        char buf[4];
        // The cast keeps the code to two digits, so the text and its zero fit the 4 bytes: 256
        // gives "W00" and -1 gives "Wff".
        snprintf(buf, sizeof(buf), "W%02x", (uint8_t)code);
        gdb_put_packet(buf);
        s->allow_stop_reply = false;
    }
    if (gdb_chr.chr) {
        yavo_chr_fe_deinit(&gdb_chr, true);
    }
}
