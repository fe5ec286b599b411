// Test protocol server and the test accelerator's clock.
#include "system/ytest.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "chardev/char.h"
#include "hw/core/cpu.h"
#include "hw/core/irq.h"
#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "system/ioport.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/base64.h"
#include "util/cpus-clock.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

// Serves a line protocol that lets a test drive the machine. Bytes from a character device gather
// in inbuf and text from the same process in inproc_buf; both go through ytest_process_inbuf,
// which cuts out lines, splits them at spaces and hands them to ytest_process_command. Replies and
// interrupt reports leave through ytest_send and the current send handler. The user-creatable
// object owns the connection: ytest_complete makes it the active instance and ytest_unparent tears
// it down. The clock commands work once ytest_accel_init_clock has run, which also binds the
// counter as the virtual clock.
bool ytest_allowed;
int64_t ytest_clock_counter;

namespace {

#define MAX_IRQ 256

// The Object must stay the first member, because the callbacks below cast between Object pointers
// and YtestState pointers.
struct YtestState {
    Object parent_obj;
    // Set when ytest_complete has added the "ytest" link to the machine, so that ytest_unparent
    // removes a link it made and not the child property of ytest_server_init.
    bool has_machine_link;
    char *chr_name;
    Chardev *chr;
    // Its address is the opaque pointer of the read handler, so replies go back to the front end
    // the command came from.
    CharFrontend chr_fe;
    char *log;
};

// The active instance, set at the end of ytest_complete. While it is set, no second instance can
// complete and its properties are frozen.
YtestState *ytest;
FILE *ytest_log_fp;
bool ytest_opened;
GTimer *timer;
// Last level seen per line number, compared in ytest_irq_handler so that only changes are
// reported. Cleared when a connection opens.
int irq_levels[MAX_IRQ];
GString *inbuf;
GString *inproc_buf;
DeviceState *irq_intercept_dev;
// Stays null, and replies are dropped, until ytest_complete installs default_send or a caller sets
// its own handler.
YtestSendFunc send_fn;
void *send_opaque;
YtestCommandCb process_command_cb;

double elapsed(void)
{
    // The timer exists only between the opened and closed events; outside them log lines carry the
    // time 0.
    return timer ? g_timer_elapsed(timer, nullptr) : 0.0;
}

void ytest_send(CharFrontend *chr, const char *str)
{
    // What a device wrote to a file before the answer is on the file.
    yavo_chr_files_flush();
    // Replies are logged only while a connection is open, whereas ytest_process_command logs
    // commands whenever there is a log.
    if (ytest_log_fp && ytest_opened) {
        fprintf(ytest_log_fp, "[S +%.06f] %s", elapsed(), str);
    }
    // A handler's own opaque wins. default_send is installed with a null one and so receives CHR,
    // the front end of the command; for in-process commands CHR is null.
    if (send_fn) {
        send_fn(send_opaque ? send_opaque : chr, str);
    }
}

void ytest_sendf(CharFrontend *chr, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void ytest_sendf(CharFrontend *chr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Formats into heap memory, so a reply may have any length, as the hex dump of a large read
    // needs.
    char *buf = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    ytest_send(chr, buf);
    g_free(buf);
}

void default_send(void *opaque, const char *str)
{
    // A null front end means an in-process command or an interrupt report with no active instance;
    // the text is then dropped.
    auto *fe = static_cast<CharFrontend *>(opaque);
    if (fe && fe->chr) {
        yavo_chr_fe_write_all(fe, reinterpret_cast<const uint8_t *>(str), (int)strlen(str));
    }
}

void ytest_irq_handler(void *opaque, int n, int level)
{
    if (n < 0 || n >= MAX_IRQ) {
        return;  // only the first 256 lines of a list are tracked
    }
    if (irq_levels[n] != level) {
        irq_levels[n] = level;
        ytest_sendf(ytest ? &ytest->chr_fe : nullptr, "IRQ %s %d\n", level ? "raise" : "lower", n);
    }
}

GuestAddressSpace *ytest_as(void)
{
    // Memory commands see what the first CPU sees. Without a CPU, or before it has an address
    // space, they use the global system memory.
    return first_cpu && first_cpu->as ? first_cpu->as : &address_space_memory;
}

uint64_t parse_u64(const char *s)
{
    uint64_t v = 0;
    // Base 0 lets the prefix choose the radix, so "0x10" and "16" give the same value. A malformed
    // number trips the assertion and gets no FAIL reply.
    int ret = yavo_strtou64(s, nullptr, 0, &v);
    assert(ret == 0 && "ret == 0");
    return v;
}

uint8_t hex2nib(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
        return 10 + (ch - 'a');
    } else if (ch >= 'A' && ch <= 'F') {
        return 10 + (ch - 'A');
    }
    // Marks a character that is not a hex digit. The caller does not test for it, so such a digit
    // still goes into the byte written.
    return 255;
}

void mem_read(uint64_t addr, void *buf, size_t len)
{
    address_space_read(ytest_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void mem_write(uint64_t addr, const void *buf, size_t len)
{
    address_space_write(ytest_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void irq_intercept(CharFrontend *chr, char **words)
{
    assert(words[1] && "words[1]");
    // The command name chooses the direction. Outputs take an optional list name in words[2];
    // inputs accept none.
    bool out = !strcmp(words[0], "irq_intercept_out");
    Object *obj = object_resolve_path(words[1], nullptr);
    DeviceState *dev = obj ? (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE) : nullptr;
    if (!dev) {
        ytest_send(chr, "FAIL Unknown device\n");
        return;
    }
    if (!out && words[2]) {
        ytest_send(chr, "FAIL Interception of named in-GPIOs not yet supported\n");
        return;
    }
    // One device at a time can be intercepted. Asking again for the same device answers OK without
    // installing anything, which keeps its outputs from being wrapped twice.
    if (irq_intercept_dev) {
        ytest_send(chr, irq_intercept_dev == dev ? "OK\n" : "FAIL IRQ intercept already enabled\n");
        return;
    }
    bool installed = false;
    for (NamedGPIOList *ngl = dev->gpios; ngl; ngl = ngl->next) {
        if (out) {
            // Without a name only the unnamed list matches; with one, only the list of exactly
            // that name. Lists without outputs are passed over and do not count as installed.
            bool same = words[2] ? (ngl->name && !strcmp(ngl->name, words[2])) : !ngl->name;
            if (!same || !ngl->num_out) {
                continue;
            }
            for (int i = 0; i < ngl->num_out; i++) {
                ydev_intercept_gpio_out(dev, yavo_allocate_irq(ytest_irq_handler, nullptr, i), ngl->name, i);
            }
            installed = true;
        } else if (ngl->num_in) {
            for (int i = 0; i < ngl->num_in; i++) {
                // Inputs are observed, not replaced. This covers all the device's lists that have
                // inputs, named ones too.
                ngl->in[i]->observer = ytest_irq_handler;
            }
            installed = true;
        }
    }
    // irq_intercept_dev is still null here, so the client can try again with another device or
    // list.
    if (!installed) {
        ytest_send(chr, "FAIL No intercepts installed\n");
        return;
    }
    irq_intercept_dev = dev;
    ytest_send(chr, "OK\n");
}

bool clock_commands(CharFrontend *chr, char **words)
{
    // Without the test accelerator these commands are not recognised here: they pass on to the
    // extra command handler and may end as unknown commands.
    if (!ytest_allowed) {
        return false;
    }
    if (!strcmp(words[0], "clock_step")) {
        int64_t step;
        if (words[1]) {
            step = (int64_t)parse_u64(words[1]);
        } else {
            // Without an argument the step is the time to the next virtual timer deadline; -1
            // means that no timer is pending.
            step = yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, -1);
            if (step == -1) {
                ytest_send(chr, "FAIL cannot advance clock to the next deadline because there is no "
                                "pending deadline\n");
                return true;
            }
        }
        int64_t old = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        int64_t now = yavo_clock_advance_virtual_time(old + step);
        // The reply carries the new absolute time, not the step: from 100, a step of 50 answers
        // "OK 150". A step that leaves the clock where it was, such as 0, answers FAIL.
        if (now > old) {
            ytest_sendf(chr, "OK %lli\n", (long long)now);
        } else {
            ytest_send(chr, "FAIL could not advance time\n");
        }
        return true;
    }
    if (!strcmp(words[0], "clock_set")) {
        assert(words[1] && "words[1]");
        int64_t ns = (int64_t)parse_u64(words[1]);
        int64_t now = yavo_clock_advance_virtual_time(ns);
        // Success means landing exactly on the requested time. Either way the reply tells where
        // the clock now stands, so a failed request also serves to read it.
        ytest_sendf(chr, "%s %lli\n", now == ns ? "OK" : "FAIL", (long long)now);
        return true;
    }
    return false;
}

void ytest_process_command(CharFrontend *chr, char **words)
{
    // Blank lines and lines starting with '#' get no reply, so a client must not wait for one. A
    // line that starts with a space has an empty first word and is skipped as well.
    if (!words[0] || words[0][0] == '#' || words[0][0] == '\0') {
        return;
    }
    if (ytest_log_fp) {
        fprintf(ytest_log_fp, "[R +%.06f]", elapsed());
        for (char **w = words; *w; w++) {
            fprintf(ytest_log_fp, " %s", *w);
        }
        fprintf(ytest_log_fp, "\n");
    }
    const char *cmd = words[0];
    if (!strcmp(cmd, "irq_intercept_out") || !strcmp(cmd, "irq_intercept_in")) {
        irq_intercept(chr, words);
    } else if (!strcmp(cmd, "set_irq_in")) {
        assert(words[1] && words[2] && words[3] && words[4] && "words[1] && words[2] && words[3] && words[4]");
        Object *obj = object_resolve_path(words[1], nullptr);
        DeviceState *dev = obj ? (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE) : nullptr;
        if (!dev) {
            ytest_send(chr, "FAIL Unknown device\n");
            return;
        }
        // Words are separated by spaces and cannot be empty in a useful way, so this fixed word
        // stands for the unnamed input list, whose name is null.
        const char *name = !strcmp(words[2], "unnamed-gpio-in") ? nullptr : words[2];
        int num = (int)parse_u64(words[3]);
        int level = (int)(int64_t)parse_u64(words[4]);
        yavo_set_irq(ydev_get_gpio_in_named(dev, name, num), level);
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "outb") || !strcmp(cmd, "outw") || !strcmp(cmd, "outl")) {
        assert(words[1] && words[2] && "words[1] && words[2]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t value = parse_u64(words[2]);
        // Port addresses have 16 bits; 0x10000 trips the assertion. The last letter of the
        // command, cmd[3] here, gives the access width.
        assert(addr <= 0xffff && "addr <= 0xffff");
        if (cmd[3] == 'b') {
            cpu_outb(addr, value);
        } else if (cmd[3] == 'w') {
            cpu_outw(addr, value);
        } else {
            cpu_outl(addr, value);
        }
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "inb") || !strcmp(cmd, "inw") || !strcmp(cmd, "inl")) {
        assert(words[1] && "words[1]");
        uint64_t addr = parse_u64(words[1]);
        assert(addr <= 0xffff && "addr <= 0xffff");
        uint32_t value = cmd[2] == 'b' ? cpu_inb(addr) : cmd[2] == 'w' ? cpu_inw(addr) : cpu_inl(addr);
        ytest_sendf(chr, "OK 0x%04x\n", value);
    } else if (!strcmp(cmd, "writeb") || !strcmp(cmd, "writew") || !strcmp(cmd, "writel") ||
               !strcmp(cmd, "writeq")) {
        assert(words[1] && words[2] && "words[1] && words[2]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t value = parse_u64(words[2]);
        size_t size = cmd[5] == 'b' ? 1 : cmd[5] == 'w' ? 2 : cmd[5] == 'l' ? 4 : 8;
        uint8_t data[8];
        // Splits the value into bytes, lowest first, so the result does not depend on the host's
        // byte order: 0xdeadbeef is stored as ef be ad de.
        for (size_t i = 0; i < size; i++) {
            data[i] = (uint8_t)(value >> (8 * i));  // little-endian target
        }
        mem_write(addr, data, size);
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "readb") || !strcmp(cmd, "readw") || !strcmp(cmd, "readl") ||
               !strcmp(cmd, "readq")) {
        assert(words[1] && "words[1]");
        uint64_t addr = parse_u64(words[1]);
        size_t size = cmd[4] == 'b' ? 1 : cmd[4] == 'w' ? 2 : cmd[4] == 'l' ? 4 : 8;
        uint8_t data[8] = {};
        mem_read(addr, data, size);
        uint64_t value = 0;
        // Reverses the split of the write commands. Bytes ad de give 0xdead, and narrower reads
        // are padded with zeros to 16 digits in the reply.
        for (size_t i = 0; i < size; i++) {
            value |= (uint64_t)data[i] << (8 * i);
        }
        ytest_sendf(chr, "OK 0x%016llx\n", (unsigned long long)value);
    } else if (!strcmp(cmd, "read") || !strcmp(cmd, "b64read")) {
        assert(words[1] && words[2] && "words[1] && words[2]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t len = parse_u64(words[2]);
        // A zero length is a protocol error here, unlike in memset, which accepts it and does
        // nothing.
        assert(len && "len");
        auto *data = static_cast<uint8_t *>(g_malloc(len));
        mem_read(addr, data, len);
        if (!strcmp(cmd, "read")) {
            GString *enc = g_string_sized_new(len * 2 + 1);
            for (uint64_t i = 0; i < len; i++) {
                // Bytes are printed in address order, not as one number, so a 32-bit 0xdeadbeef in
                // memory reads back as efbeadde.
                g_string_append_printf(enc, "%02x", data[i]);
            }
            ytest_sendf(chr, "OK 0x%s\n", enc->str);
            g_string_free(enc, TRUE);
        } else {
            gchar *b64 = g_base64_encode(data, len);
            ytest_sendf(chr, "OK %s\n", b64);
            g_free(b64);
        }
        g_free(data);
    } else if (!strcmp(cmd, "write")) {
        assert(words[1] && words[2] && words[3] && "words[1] && words[2] && words[3]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t len = parse_u64(words[2]);
        size_t data_len = strlen(words[3]);
        // The first two characters are taken as the "0x" prefix and skipped unchecked, so shorter
        // text cannot hold any data.
        if (data_len < 3) {
            ytest_send(chr, "ERR invalid argument size\n");
            return;
        }
        // g_malloc(0) returns null, so at least one byte is allocated even when the length is 0.
        auto *data = static_cast<uint8_t *>(g_malloc(len ? len : 1));
        for (uint64_t i = 0; i < len; i++) {
            // Byte i needs the characters 2 + 2i and 3 + 2i. For "0xa1b2" (6 characters) bytes 0
            // and 1 are decoded, since 6 >= 4 and 6 >= 6; byte 2 would need 8 and becomes 0.
            // Digits beyond the length are ignored.
            if (data_len >= 4 + 2 * i) {
                data[i] = (uint8_t)((hex2nib(words[3][2 + 2 * i]) << 4) | hex2nib(words[3][3 + 2 * i]));
            } else {
                data[i] = 0;
            }
        }
        mem_write(addr, data, len);
        g_free(data);
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "memset")) {
        assert(words[1] && words[2] && words[3] && "words[1] && words[2] && words[3]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t len = parse_u64(words[2]);
        uint8_t pattern = (uint8_t)parse_u64(words[3]);
        if (len) {
            auto *data = static_cast<uint8_t *>(g_malloc(len));
            memset(data, pattern, len);
            mem_write(addr, data, len);
            g_free(data);
        }
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "b64write")) {
        assert(words[1] && words[2] && words[3] && "words[1] && words[2] && words[3]");
        uint64_t addr = parse_u64(words[1]);
        uint64_t len = parse_u64(words[2]);
        if (strlen(words[3]) < 3) {
            ytest_send(chr, "ERR invalid argument size\n");
            return;
        }
        gsize out_len = 0;
        // Decodes over the word itself, so data points into WORDS and must not be freed here; the
        // caller's g_strfreev releases it.
        guchar *data = g_base64_decode_inplace(words[3], &out_len);
        if (out_len != len) {
            if (ytest_log_fp) {
                fprintf(ytest_log_fp, "b64write: data length mismatch (told %llu, found %zu)\n",
                        (unsigned long long)len, (size_t)out_len);
            }
            // The shorter length wins, so no byte past the decoded data is read. With 4 announced
            // and 3 decoded, 3 bytes are written and the reply is still OK.
            len = MIN(len, out_len);
        }
        mem_write(addr, data, len);
        ytest_send(chr, "OK\n");
    } else if (!strcmp(cmd, "endianness")) {
        ytest_send(chr, "OK little\n");
    } else if (clock_commands(chr, words)) {
        // handled
    } else if (!strcmp(cmd, "module_load")) {
        assert(words[1] && words[2] && "words[1] && words[2]");
        Error *err = nullptr;
        int rv = module_load(words[1], words[2], &err);
        // Only a positive result counts as loaded. A negative one prints its error on the engine's
        // side, and the client sees a bare FAIL in both other cases.
        if (rv > 0) {
            ytest_send(chr, "OK\n");
        } else {
            if (rv < 0) {
                error_report_err(err);
            } else {
                error_free(err);
            }
            ytest_send(chr, "FAIL\n");
        }
    } else if (process_command_cb && process_command_cb(words)) {
        // handled by the extra command handler
    } else {
        ytest_sendf(chr, "FAIL Unknown command '%s'\n", words[0]);
    }
}

// Processes every complete line of the buffer and removes it.
void ytest_process_inbuf(CharFrontend *chr, GString *buf)
{
    char *end;
    while ((end = strchr(buf->str, '\n')) != nullptr) {
        size_t offset = end - buf->str;
        char *line = g_strndup(buf->str, offset);
        // The line is copied and removed before it runs, so the buffer holds just the unprocessed
        // rest. From "readb 0x10\nrea" the first command runs and "rea" waits for more input.
        g_string_erase(buf, 0, offset + 1);
        char **words = g_strsplit(line, " ", 0);
        ytest_process_command(chr, words);
        g_strfreev(words);
        g_free(line);
    }
}

int ytest_can_read(void *opaque)
{
    // Limits one delivery, not the length of a command: longer lines gather in inbuf over several
    // reads.
    return 1024;
}

void ytest_read(void *opaque, const uint8_t *buf, int size)
{
    g_string_append_len(inbuf, reinterpret_cast<const char *>(buf), size);
    ytest_process_inbuf(static_cast<CharFrontend *>(opaque), inbuf);
}

void ytest_event(void *opaque, ChardevEvent event)
{
    switch (event) {
    case CHARDEV_EVENT_OPENED:
        // A new client starts with all lines taken as low; a line that is already high is reported
        // the next time its device sets it.
        memset(irq_levels, 0, sizeof(irq_levels));
        if (timer) {
            g_timer_destroy(timer);
        }
        timer = g_timer_new();
        ytest_opened = true;
        if (ytest_log_fp) {
            fprintf(ytest_log_fp, "[I %.06f] OPENED\n", elapsed());
        }
        break;
    case CHARDEV_EVENT_CLOSED:
        // Makes a second close harmless. ytest_unparent sends this event whether or not the peer
        // has already gone, and by then the timer is null.
        if (!ytest_opened) {
            break;
        }
        ytest_opened = false;
        if (ytest_log_fp) {
            fprintf(ytest_log_fp, "[I +%.06f] CLOSED\n", elapsed());
        }
        g_timer_destroy(timer);
        timer = nullptr;
        break;
    default:
        break;
    }
}

// ---- the "ytest" object ----

char *ytest_get_chardev(Object *obj, Error **errp)
{
    return g_strdup(((YtestState *)obj)->chr_name);
}

void ytest_set_chardev(Object *obj, const char *value, Error **errp)
{
    auto *s = (YtestState *)obj;
    // Once active, the front end is bound to its device, so the backend can no longer be
    // exchanged.
    if (s == ytest) {
        error_setg(errp, "Property 'chardev' can not be set now");
        return;
    }
    Chardev *chr = yavo_chr_find(value);
    if (!chr) {
        error_setg(errp, "Cannot find character device '%s'", value);
        return;
    }
    g_free(s->chr_name);
    s->chr_name = g_strdup(value);
    if (s->chr) {
        object_unref(OBJECT(s->chr));
    }
    s->chr = chr;
    // The object keeps its own reference to the device until another one is set or ytest_finalize
    // runs.
    object_ref(OBJECT(chr));
}

char *ytest_get_log(Object *obj, Error **errp)
{
    return g_strdup(((YtestState *)obj)->log);
}

void ytest_set_log(Object *obj, const char *value, Error **errp)
{
    auto *s = (YtestState *)obj;
    if (s == ytest) {
        error_setg(errp, "Property 'log' can not be set now");
        return;
    }
    g_free(s->log);
    s->log = g_strdup(value);
}

void ytest_complete(UserCreatable *uc, Error **errp)
{
    auto *s = (YtestState *)uc;
    if (ytest) {
        error_setg(errp, "Only one instance of ytest can be created");
        return;
    }
    if (!s->chr_name) {
        error_setg(errp, "No backend specified");
        return;
    }
    // An object created by the user is not a child of the machine, so a link makes it reachable
    // there. One from ytest_server_init already is the "ytest" child and needs none.
    if (current_machine && OBJECT(s)->parent != OBJECT(current_machine)) {
        object_property_add_const_link(OBJECT(current_machine), "ytest", OBJECT(s));
        s->has_machine_link = true;
    }
    // No log property means stderr, "none" turns logging off, and any other value names a file
    // that is emptied first.
    if (!s->log) {
        ytest_log_fp = stderr;
    } else if (!strcmp(s->log, "none")) {
        ytest_log_fp = nullptr;
    } else {
        ytest_log_fp = fopen(s->log, "w+");
    }
    if (!yavo_chr_fe_init(&s->chr_fe, s->chr, errp)) {
        return;
    }
    yavo_chr_fe_set_handlers(&s->chr_fe, ytest_can_read, ytest_read, ytest_event, nullptr, &s->chr_fe,
                             nullptr, true);
    yavo_chr_fe_set_echo(&s->chr_fe, true);
    inbuf = g_string_new("");
    // A handler set beforehand with ytest_server_set_send_handler is kept.
    if (!send_fn) {
        send_fn = default_send;
        send_opaque = nullptr;
    }
    // Set last, so a failure above leaves the place free for another instance and makes
    // ytest_unparent skip the disconnect.
    ytest = s;
}

void ytest_unparent(Object *obj)
{
    auto *s = (YtestState *)obj;
    if (ytest == s) {
        // Disconnected: no more input, and the connection counts as closed.
        yavo_chr_fe_set_handlers(&s->chr_fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
        ytest_event(nullptr, CHARDEV_EVENT_CLOSED);
        assert(!ytest_opened);
        yavo_chr_fe_deinit(&s->chr_fe, false);
        // Closed after the CLOSED event, which still writes to the log. stderr belongs to the
        // whole process and stays open.
        if (ytest_log_fp && ytest_log_fp != stderr) {
            fclose(ytest_log_fp);
        }
        ytest_log_fp = nullptr;
        ytest = nullptr;
    }
    // Outside the block above because ytest_complete adds the link before the front end can fail,
    // so an instance that never became active may have one too.
    if (s->has_machine_link && current_machine) {
        object_property_del(OBJECT(current_machine), "ytest");
        s->has_machine_link = false;
    }
}

void ytest_finalize(Object *obj)
{
    auto *s = (YtestState *)obj;
    g_free(s->chr_name);
    g_free(s->log);
    if (s->chr) {
        object_unref(OBJECT(s->chr));
    }
}

void ytest_class_init(ObjectClass *oc, void *data)
{
    oc->unparent = ytest_unparent;
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = ytest_complete;
    object_class_property_add_str(oc, "chardev", ytest_get_chardev, ytest_set_chardev);
    object_class_property_add_str(oc, "log", ytest_get_log, ytest_set_log);
}

const InterfaceRef ytest_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeDescriptor ytest_type = {
    .name = TYPE_YTEST,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YtestState),
    .instance_finalize = ytest_finalize,
    .class_init = ytest_class_init,
    .interfaces = ytest_interfaces,
};

void ytest_register_types(void)
{
    type_register_static(&ytest_type);
}

int64_t ytest_get_virtual_clock(void)
{
    // Relaxed order is enough: the counter is a single value, read whole, and does not announce
    // any other data.
    return __atomic_load_n(&ytest_clock_counter, __ATOMIC_RELAXED);
}

void ytest_set_virtual_clock(int64_t count)
{
    __atomic_store_n(&ytest_clock_counter, count, __ATOMIC_RELAXED);
}

const CpusClockOps ytest_clock_ops = {ytest_get_virtual_clock, ytest_set_virtual_clock};

}  // namespace

type_init(ytest_register_types)

void ytest_accel_init_clock(void)
{
    ytest_allowed = true;
    cpus_set_clock_ops(&ytest_clock_ops);
}

void ytest_server_init(const char *chr_spec, const char *log_path, Error **errp)
{
    Chardev *chr = yavo_chr_new("ytest", chr_spec, nullptr);
    if (!chr) {
        error_setg(errp, "Failed to initialize device for ytest: \"%s\"", chr_spec);
        return;
    }
    Object *obj = object_new(TYPE_YTEST);
    object_property_set_str(obj, "chardev", chr->label, &error_abort);
    if (log_path) {
        object_property_set_str(obj, "log", log_path, &error_abort);
    }
    // Must come before completion, so that ytest_complete finds the machine as parent and does not
    // add a link under the same name.
    object_property_add_child(OBJECT(current_machine), "ytest", obj);
    if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
        // Takes the failed object out of the machine again; ERRP already holds the reason.
        object_unparent(obj);
    }
    object_unref(obj);
}

void ytest_server_set_send_handler(YtestSendFunc send, void *opaque)
{
    send_fn = send;
    send_opaque = opaque;
}

void ytest_server_inproc_recv(void *opaque, const char *text)
{
    if (!inproc_buf) {
        inproc_buf = g_string_new("");
    }
    g_string_append(inproc_buf, text);
    // Nothing runs until a piece ends in a newline. "readb 0x10\nrea" waits as a whole, and both
    // commands run once "db 0x11\n" arrives.
    if (inproc_buf->len && inproc_buf->str[inproc_buf->len - 1] == '\n') {
        // There is no front end here, so replies need a handler set with
        // ytest_server_set_send_handler.
        ytest_process_inbuf(nullptr, inproc_buf);
        g_string_truncate(inproc_buf, 0);
    }
}

void ytest_set_command_cb(YtestCommandCb cb)
{
    // There is one slot and no chaining: a second registration stops the program instead of
    // silently dropping the first.
    assert(!process_command_cb && "!process_command_cb");
    process_command_cb = cb;
}

bool ytest_driver(void)
{
    // True once an instance is active and its front end still has a device; in-process use alone
    // does not count.
    return ytest && ytest->chr_fe.chr;
}
