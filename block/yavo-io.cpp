// The "yavo-io" command set: a table of commands for exercising a block
// backend by hand (reads and writes with patterns, vectors and asynchronous
// requests, zero and compressed writes, machine-state I/O, discards,
// flushes, truncation, allocation maps, image information, reopening,
// breakpoints and zones) and the dispatcher that runs one command line.
#include "block/yavo-io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/snapshot.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "util/timer.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"

// Equals 2147483136, which is 2^31 minus 512. It caps a single length and also the sum of a
// vector, so a checked byte count fits in a signed 32-bit integer and stays a multiple of 512 at
// the limit.
#define IO_MAX_LEN INT64_C(0x7ffffe00)

// Lets run_command call the handler when there is neither a backend nor a node, so such a handler
// must not rely on c->blk or c->bs.
#define CMD_NOFILE_OK 0x1
// The command works on the node alone and does no I/O (breakpoints): run
// on a node it needs no backend, whose attachment and removal would wait
// for the very request a breakpoint holds.
#define CMD_FLAG_NODE 0x2
// Exempts a command from the open-file check in run_command just as CMD_NOFILE_OK does. It is the
// top bit of an int and is tested with & alone, so its negative value does no harm.
#define CMD_FLAG_GLOBAL ((int)0x80000000)

namespace {

// One command line being run: the backend, the words and where the report
// goes.
struct Ctx {
    // Null when a command runs on a bare node, and also when a command that needs no file runs
    // without one. Handlers outside those two groups can count on it.
    BlockBackend *blk;
    // argv[0] is the command as it was typed, which may be the short alias, and the options and
    // operands follow.
    std::vector<std::string> argv;
    // Borrowed from the caller. Handlers append to it and must neither free it nor keep it, which
    // is why requests that outlive the command report through late_printf instead.
    GString *out;
    BlockDriverState *bs;  // the backend's root, or the node of a node command
};

// Handlers put their messages into c->out and return a negative errno value on failure.
// run_command passes that result on unchanged.
typedef int CmdFunc(Ctx *c);

// A row of the command table. The dispatcher enforces the argument counts, flags and permissions
// before the handler runs, so handlers that index argv directly depend on the counts given here.
struct CmdInfo {
    const char *name;
    // Null when the command has no short form. Both names are matched exactly, so an alias must
    // not repeat a name or alias used elsewhere in the table.
    const char *altname;
    CmdFunc *cfunc;
    // Counts the words after the command name, options and their arguments included. "truncate -m
    // full 1M" has three, which is why truncate allows up to 3 although it takes one operand.
    int argmin;
    // -1 means no upper limit. Handlers that parse options then check the number of operands
    // themselves, once the options are out of the way.
    int argmax;
    int flags;
    // May be null for a command without arguments, so printing code has to test it first.
    const char *args;
    const char *oneline;
    // Long text shown by "help command", or null when the one-line summary is all there is.
    const char *help;
    // Permission bits that run_command adds to the backend before the call. A handler that
    // modifies the image needs its bits listed here, since the handlers do not request them
    // themselves.
    uint64_t perm;
};

// Reports of asynchronous requests that completed after their command
// returned; they lead the output of the next command.
GString *late_reports;
// Raised in aio_submit and lowered at the very end of aio_entry, so zero means that each submitted
// request has also written its report and freed its memory. aio_flush_f waits for that.
int aio_in_flight;

// The format attribute has the compiler check the arguments against the format string, as it does
// for printf.
void late_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void late_printf(const char *fmt, ...)
{
    // Created on first use. run_command later empties the string but keeps it, so this allocation
    // happens once per process.
    if (!late_reports) {
        late_reports = g_string_new(nullptr);
    }
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(late_reports, fmt, ap);
    va_end(ap);
}

// Options in the style of getopt: "ab:" means -a and -b with an argument,
// either joined ("-bX") or in the next word; options end at the first word
// that is not one, or after "--".
struct Getopt {
    // A reference, not a copy: the vector has to outlive the parser. Handlers pass c->argv, which
    // lives as long as the command runs.
    const std::vector<std::string> &argv;
    const char *optstring;
    // optind starts at 1 to step over the command name. pos is 0 between words and otherwise the
    // index of the next letter inside argv[optind], which is how joined letters such as "-qv" come
    // out one per call.
    size_t optind = 1, pos = 0;
    // Overwritten by the next option that takes an argument, so handlers copy it or use it up
    // before calling next() again.
    std::string optarg;

    Getopt(const std::vector<std::string> &a, const char *s) : argv(a), optstring(s) {}

    // The option letter, '?' for a bad one, -1 at the end of the options.
    int next()
    {
        // With "ab:" style string "CP:qr" and the words "writev -qP 5 0 1k", the first call
        // returns q and leaves pos at 2. The second returns P, takes "5" as its argument and moves
        // optind to 3, leaving the two operands "0" and "1k".
        if (pos == 0) {
            if (optind >= argv.size()) {
                return -1;
            }
            const std::string &w = argv[optind];
            // The separator itself is consumed, so operands() does not count it.
            if (w == "--") {
                optind++;
                return -1;
            }
            // A lone "-" and a dash followed by a digit count as operands, so "-5" reaches the
            // number parser and is not reported as an unknown option.
            if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) {
                return -1;
            }
            pos = 1;
        }
        const std::string &w = argv[optind];
        char ch = w[pos++];
        const char *p = strchr(optstring, ch);
        bool last = pos >= w.size();
        // A colon in the option string is only the marker for an argument, so "-:" must not match
        // it. For a bad letter the position still advances, which keeps a caller that goes on
        // after '?' from seeing the same letter for ever.
        if (!p || ch == ':') {
            if (last) {
                optind++;
                pos = 0;
            }
            return '?';
        }
        if (p[1] == ':') {
            // In "-P0xab" the rest of the word is the argument. Letters after an option that takes
            // an argument are therefore never read as further options.
            if (!last) {
                optarg = w.substr(pos);
            } else if (optind + 1 < argv.size()) {
                // The next word is taken as it stands, even if it begins with a dash. The
                // increment moves onto the argument word, and the one further down moves past it.
                optarg = argv[++optind];
            } else {
                // The argument is missing because the line ends here. It is reported like an
                // unknown letter, so handlers need just one error case.
                optind++;
                pos = 0;
                return '?';
            }
            optind++;
            pos = 0;
            return ch;
        }
        if (last) {
            optind++;
            pos = 0;
        }
        return ch;
    }
    // Meaningful once next() has returned -1, because optind then stands on the first operand.
    // next() never moves optind beyond argv.size(), so the unsigned subtraction cannot wrap.
    size_t operands() const { return argv.size() - optind; }
    // Does no bounds check. Handlers compare operands() with what they need before they ask for an
    // index.
    const std::string &operand(size_t i) const { return argv[optind + i]; }
};

// Declared early because usage() needs it, while the table it searches must come after the
// handlers it points to.
const CmdInfo *find_command_info(const std::string &word);

// Prints the syntax line and returns -EINVAL, so a handler can end with "return usage(c)". The
// lookup cannot fail, since run_command found the command by the same word before it called the
// handler. The full name is printed even if the alias was typed.
int usage(Ctx *c)
{
    const CmdInfo *ci = find_command_info(c->argv[0]);
    g_string_append_printf(c->out, "%s %s -- %s\n", ci->name, ci->args ? ci->args : "",
                           ci->oneline);
    return -EINVAL;
}

// Turns one operand into a byte count and reports a bad one in c->out, so callers just return. On
// success *v lies between 0 and INT64_MAX, and the handlers rely on this when they skip tests for
// negative offsets. *v is written on failure too, so the result has to be checked before the value
// is used.
int parse_size(Ctx *c, const std::string &s, int64_t *v)
{
    uint64_t r = 0;
    const char *end;
    int ret = yavo_strtosz(s.c_str(), &end, &r);
    // The number was understood but text follows it. Passing &end would otherwise let such a word
    // through.
    if (ret == 0 && *end) {
        ret = -EINVAL;
    }
    // The parser yields an unsigned 64-bit value. Without this test 2^63 and above would turn
    // negative in the cast below.
    if (ret == 0 && r > INT64_MAX) {
        ret = -ERANGE;
    }
    if (ret == -EINVAL) {
        g_string_append_printf(
            c->out, "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n",
            s.c_str());
    } else if (ret == -ERANGE) {
        g_string_append_printf(c->out, "Parsing error: argument too large -- %s\n", s.c_str());
    } else if (ret < 0) {
        g_string_append_printf(c->out, "Parsing error: %s\n", s.c_str());
    }
    *v = (int64_t)r;
    return ret;
}

// Returns the byte, 0 to 255, or -EINVAL after printing a message, so a negative result is the
// error test. Base 0 accepts the C notations: "171" and "0xab" give the same byte, and "010" is 8.
int parse_pattern(Ctx *c, const std::string &s)
{
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || v < 0 || v > 255) {
        g_string_append_printf(c->out, "%s is not a valid pattern byte\n", s.c_str());
        return -EINVAL;
    }
    return (int)v;
}

// Formats a byte count in the largest binary unit it reaches, with three decimals unless they are
// zero: 1536 gives "1.500 KiB", 1048576 gives "1 MiB" and 512 gives "512 bytes". It takes a double
// because rates are printed with it as well.
std::string cvtstr(double value)
{
    static const struct {
        double div;
        const char *suffix;
    } units[] = {
        {1152921504606846976.0, " EiB"}, {1125899906842624.0, " PiB"}, {1099511627776.0, " TiB"},
        {1073741824.0, " GiB"},          {1048576.0, " MiB"},          {1024.0, " KiB"},
    };
    char buf[64];
    const char *suffix = " bytes";
    double v = value;
    bool found = false;
    // The units run from largest to smallest, so the first one that fits is the right one. Another
    // order would print 1 MiB as 1024 KiB.
    for (auto &u : units) {
        if (value >= u.div) {
            v = value / u.div;
            suffix = u.suffix;
            found = true;
            break;
        }
    }
    // Plain bytes use %f with its six decimals, so 512 becomes "512.000000" here. Cutting at
    // ".000" below removes the whole tail in both formats, while "1.500" has no such run and
    // stays.
    snprintf(buf, sizeof(buf), found ? "%.3f" : "%f", v);
    std::string s = buf;
    size_t p = s.find(".000");
    if (p != std::string::npos) {
        s = s.substr(0, p);
    }
    return s + suffix;
}

// Formats a duration. From one second on, and for any CSV output, it is hours:minutes:seconds, so
// 3725.5 gives "1:02:05.50". Shorter times read like "00.25 sec". CSV keeps the one form so that a
// column can be parsed the same way throughout.
std::string timestr(double secs, bool csv)
{
    char buf[64];
    if (csv || secs >= 1.0) {
        unsigned h = (unsigned)(secs / 3600), m = (unsigned)((secs - h * 3600) / 60);
        snprintf(buf, sizeof(buf), "%u:%02u:%05.2f", h, m, secs - h * 3600 - m * 60);
    } else {
        snprintf(buf, sizeof(buf), "%05.2f sec", secs);
    }
    return buf;
}

// Builds the statistics text for one request. 1024 bytes in half a second give the second line "1
// KiB, 1 ops; 00.50 sec (2 KiB/sec and 2.0000 ops/sec)", or in CSV
// "1024,1,0:00:00.50,2048.000,2.000". It returns a string and does not print, because the
// synchronous and asynchronous paths send it to different places.
std::string report_text(const char *op, int64_t offset, int64_t count, int64_t total, double secs,
                        bool csv)
{
    // A request can finish within the resolution of the clock, so a zero duration gives zero rates
    // where a division would give infinity.
    double rate = secs > 0 ? total / secs : 0, ops = secs > 0 ? 1 / secs : 0;
    g_autoptr(GString) s = g_string_new(nullptr);
    if (csv) {
        g_string_append_printf(s, "%lld,%d,%s,%.3f,%.3f\n", (long long)total, 1,
                               timestr(secs, true).c_str(), rate, ops);
    } else {
        g_string_append_printf(s, "%s %lld/%lld bytes at offset %lld\n", op, (long long)total,
                               (long long)count, (long long)offset);
        g_string_append_printf(s, "%s, %d ops; %s (%s/sec and %.4f ops/sec)\n",
                               cvtstr((double)total).c_str(), 1, timestr(secs, false).c_str(),
                               cvtstr(rate).c_str(), ops);
    }
    // The std::string is built from the buffer before the automatic cleanup frees the GString, so
    // the caller gets a copy of its own.
    return s->str;
}

// The variant for commands that are still running and can write to their own output. Asynchronous
// requests use report_text with late_printf.
void report(Ctx *c, const char *op, int64_t offset, int64_t count, int64_t total, double secs,
            bool csv)
{
    g_string_append(c->out, report_text(op, offset, count, total, secs, csv).c_str());
}

// Renders a buffer as rows of 16 bytes: the offset, the bytes in hex, then the same bytes as
// characters. offset only labels the rows, while buf is indexed from 0. A length of 20 gives one
// full row and one of 4 bytes, whose character column starts further left because short rows are
// not padded.
std::string dump_text(const uint8_t *buf, int64_t offset, int64_t len)
{
    g_autoptr(GString) s = g_string_new(nullptr);
    for (int64_t i = 0; i < len; i += 16) {
        g_string_append_printf(s, "%08llx:  ", (unsigned long long)(offset + i));
        for (int64_t j = i; j < i + 16 && j < len; j++) {
            g_string_append_printf(s, "%02x ", buf[j]);
        }
        g_string_append_c(s, ' ');
        for (int64_t j = i; j < i + 16 && j < len; j++) {
            // Letters and digits alone are shown as themselves. Blanks and punctuation become dots
            // too, which matters to anyone comparing the output with another dump tool.
            g_string_append_c(s, g_ascii_isalnum(buf[j]) ? buf[j] : '.');
        }
        g_string_append_c(s, '\n');
    }
    return s->str;
}

// Seconds on the monotonic clock, so setting the system time during a request does not distort its
// duration. Only the difference of two calls means anything.
double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Allocates an I/O buffer filled with one byte value, aligned to 4096 or to the node's own minimum
// if that is larger. Returns null when memory runs out, which callers turn into -ENOMEM. The
// result has to be released with yavo_vfree, not free or g_free.
uint8_t *alloc_buf(BlockBackend *blk, int64_t len, int pattern)
{
    size_t align = 4096;
    BlockDriverState *bs = blk_bs(blk);
    // A backend may have no node attached, in which case the default alignment stands.
    if (bs && bs->bl.min_mem_alignment > align) {
        align = bs->bl.min_mem_alignment;
    }
    // A length of zero still asks for one byte, so that a valid empty request is not mistaken for
    // a failed allocation.
    uint8_t *buf = (uint8_t *)yavo_try_memalign(align, len ? (size_t)len : 1);
    if (buf) {
        memset(buf, pattern, (size_t)len);
    }
    return buf;
}

// The "len [len..]" operands from index first on: their lengths and total.
int parse_vector(Ctx *c, Getopt &g, size_t first, std::vector<int64_t> *lens, int64_t *total)
{
    *total = 0;
    // Callers pass 1 for first, because operand 0 is the offset. For "readv 512 1k 1k" this
    // collects two lengths of 1024 and a total of 2048. With no operands left the total stays 0
    // and the call succeeds.
    for (size_t i = first; i < g.operands(); i++) {
        int64_t len;
        int ret = parse_size(c, g.operand(i), &len);
        // parse_size has already printed the reason. Its -ERANGE is folded into -EINVAL here, so
        // callers see a single error code.
        if (ret < 0) {
            return -EINVAL;
        }
        if (len > IO_MAX_LEN) {
            g_string_append_printf(c->out, "Argument '%s' exceeds maximum size %llu\n",
                                   g.operand(i).c_str(), (unsigned long long)IO_MAX_LEN);
            return -EINVAL;
        }
        // Compares with the room that is left and does not add first. The earlier check bounds len
        // and the running total never passes IO_MAX_LEN, so neither side can overflow.
        if (len > IO_MAX_LEN - *total) {
            g_string_append_printf(c->out, "The total number of bytes exceed the maximum size %llu\n",
                                   (unsigned long long)IO_MAX_LEN);
            return -EINVAL;
        }
        lens->push_back(len);
        *total += len;
    }
    return 0;
}

// True if the first len bytes all equal pattern, hence also for an empty range. pattern must be
// within 0 to 255, as parse_pattern guarantees, because the comparison is made as int and a larger
// value would never match.
bool pattern_ok(const uint8_t *buf, int64_t len, int pattern)
{
    for (int64_t i = 0; i < len; i++) {
        if (buf[i] != pattern) {
            return false;
        }
    }
    return true;
}

// Writes a buffer; with fua the data is on stable storage when it returns.
int write_buf(BlockBackend *blk, int64_t offset, int64_t len, const uint8_t *buf, bool fua)
{
    int ret = blk_pwrite(blk, offset, len, buf);
    // The flush follows a successful write only, and a flush that fails makes the whole write
    // fail. It is a separate call, so the time measured by the callers covers both.
    if (ret >= 0 && fua) {
        ret = blk_flush(blk);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Reads

// The end of a read: the error, or the pattern check over
// [check_off, check_off + check_len) of buf and the report; frees buf.
int finish_read(Ctx *c, const char *cmd, uint8_t *buf, int ret, int64_t offset, int64_t count,
                int64_t check_off, int64_t check_len, bool has_p, int pattern, bool quiet,
                bool verbose, bool csv, double secs)
{
    // Nothing of the buffer is checked or shown after a failed read, since its contents say
    // nothing about the image.
    if (ret < 0) {
        g_string_append_printf(c->out, "%s failed: %s\n", cmd, strerror(-ret));
        yavo_vfree(buf);
        return ret;
    }
    // Drops any positive result, so that success is reported as plain 0.
    ret = 0;
    // A mismatch makes the command fail, yet the dump and the statistics still follow, so the
    // differing bytes can be looked at with -v. The offset in the message is that of the checked
    // range and not of the first wrong byte.
    if (has_p && !pattern_ok(buf + check_off, check_len, pattern)) {
        g_string_append_printf(c->out, "Pattern verification failed at offset %lld, %lld bytes\n",
                               (long long)(offset + check_off), (long long)check_len);
        ret = -EINVAL;
    }
    // -q silences the dump as well, so -v has no effect together with it. Errors and pattern
    // mismatches are printed regardless.
    if (!quiet) {
        if (verbose) {
            g_string_append(c->out, dump_text(buf, offset, count).c_str());
        }
        report(c, "read", offset, count, count, secs, csv);
    }
    yavo_vfree(buf);
    return ret;
}

// The end of a write whose buffer is already freed: the error or the report.
int finish_write(Ctx *c, const char *cmd, int ret, int64_t offset, int64_t count, bool quiet,
                 bool csv, double secs)
{
    // Takes no buffer, unlike finish_read, because a write has nothing left to inspect once it is
    // done. Failures are printed even in quiet mode.
    if (ret < 0) {
        g_string_append_printf(c->out, "%s failed: %s\n", cmd, strerror(-ret));
        return ret;
    }
    if (!quiet) {
        report(c, "wrote", offset, count, count, secs, csv);
    }
    return 0;
}

// Reads one range into a single buffer, from the disk or with -b from the machine state, and can
// verify part of it against a byte. Option and range errors are found before anything is
// allocated. After the read, finish_read owns the buffer.
int read_f(Ctx *c)
{
    Getopt g(c->argv, "bCl:pP:qrs:v");
    bool vmstate = false, csv = false, quiet = false, verbose = false, has_p = false,
         has_s = false, has_l = false, reg = false;
    std::string pat, sarg, larg;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'b': vmstate = true; break;
        case 'C': csv = true; break;
        case 'l': has_l = true; larg = g.optarg; break;
        // Accepted and ignored so that old command lines keep working.
        case 'p': break;
        case 'P': has_p = true; pat = g.optarg; break;
        case 'q': quiet = true; break;
        case 'r': reg = true; break;  // buffers need no registration here
        case 's': has_s = true; sarg = g.optarg; break;
        case 'v': verbose = true; break;
        default: return usage(c);
        }
    }
    // -s and -l narrow the pattern check, so they are refused when there is no pattern to check.
    if (g.operands() != 2 || ((has_s || has_l) && !has_p)) {
        return usage(c);
    }
    int pattern = 0;
    if (has_p && (pattern = parse_pattern(c, pat)) < 0) {
        return pattern;
    }
    int64_t offset, count;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    ret = parse_size(c, g.operand(1), &count);
    if (ret < 0) return ret;
    // Checked before the buffer is allocated, since the length comes straight from the command
    // line.
    if (count > IO_MAX_LEN) {
        g_string_append_printf(c->out, "length cannot exceed %llu, given %s\n",
                               (unsigned long long)IO_MAX_LEN, g.operand(1).c_str());
        return -EINVAL;
    }
    // The range to verify, relative to the start of the data read and not to the image. By default
    // it is everything. With -s alone it runs from there to the end, so "-s 512" on a 4096-byte
    // read checks 3584 bytes.
    int64_t pstart = 0, plen = count;
    if (has_s && (ret = parse_size(c, sarg, &pstart)) < 0) return ret;
    if (has_l) {
        if ((ret = parse_size(c, larg, &plen)) < 0) return ret;
    } else {
        plen = count - pstart;
    }
    // Testing plen against count - pstart avoids the sum pstart + plen, which could overflow. The
    // first test comes first so that the subtraction is not negative. A start equal to count
    // leaves an empty range, which is allowed and passes.
    if (has_p && (pstart > count || plen < 0 || plen > count - pstart)) {
        g_string_append(c->out, "pattern verification range exceeds end of read data\n");
        return -EINVAL;
    }
    if (vmstate) {
        // Machine-state requests are restricted to multiples of 512; the mask tests the low nine
        // bits. An offset of 1024 passes and 1000 does not.
        if (offset & 511) {
            g_string_append_printf(c->out, "%lld is not a sector-aligned value for 'offset'\n",
                                   (long long)offset);
            return -EINVAL;
        }
        if (count & 511) {
            g_string_append_printf(c->out, "%lld is not a sector-aligned value for 'count'\n",
                                   (long long)count);
            return -EINVAL;
        }
        if (reg) {
            g_string_append(c->out, "I/O buffer registration is not supported when reading from "
                                    "vmstate\n");
            return -EINVAL;
        }
    }
    // The buffer is filled with a known byte before the read, so bytes that the read leaves
    // untouched show up as ab in a dump and do not carry leftover memory contents.
    uint8_t *buf = alloc_buf(c->blk, count, 0xab);
    if (!buf) {
        return -ENOMEM;
    }
    // The clock is read right around the I/O call, which keeps parsing, allocation and the pattern
    // check out of the reported speed.
    double t0 = now();
    if (vmstate) {
        // Machine state belongs to the node and not to the backend, so this path goes to the node
        // directly and has to handle a backend without one.
        ret = blk_bs(c->blk) ? bdrv_load_vmstate(blk_bs(c->blk), buf, offset, count) : -ENOMEDIUM;
    } else {
        ret = blk_pread(c->blk, offset, count, buf);
    }
    double t1 = now();
    return finish_read(c, "read", buf, ret, offset, count, pstart, plen, has_p, pattern, quiet,
                       verbose, csv, t1 - t0);
}

// Like read_f, but the length is the sum of several operands and the pattern check covers all of
// the data. "readv 512 1k 1k" is issued as one request of 2048 bytes at offset 512.
int readv_f(Ctx *c)
{
    Getopt g(c->argv, "CP:qrv");
    bool csv = false, quiet = false, verbose = false, has_p = false;
    std::string pat;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'C': csv = true; break;
        case 'P': has_p = true; pat = g.optarg; break;
        case 'q': quiet = true; break;
        case 'r': break;
        case 'v': verbose = true; break;
        default: return usage(c);
        }
    }
    if (g.operands() < 2) {
        return usage(c);
    }
    int pattern = 0;
    if (has_p && (pattern = parse_pattern(c, pat)) < 0) {
        return pattern;
    }
    int64_t offset, total;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    std::vector<int64_t> lens;
    // Operand 0 is the offset, so the lengths start at 1. The messages have been printed by the
    // parser already.
    if (parse_vector(c, g, 1, &lens, &total) < 0) {
        return -EINVAL;
    }
    // One buffer cut into one piece per length.
    uint8_t *buf = alloc_buf(c->blk, total, 0xab);
    if (!buf) {
        return -ENOMEM;
    }
    double t0 = now();
    ret = blk_pread(c->blk, offset, total, buf);
    double t1 = now();
    return finish_read(c, "readv", buf, ret, offset, total, 0, total, has_p, pattern, quiet, verbose,
                       csv, t1 - t0);
}

// ---------------------------------------------------------------------------
// Writes

int write_f(Ctx *c)
{
    // Writes one range in one of four ways: machine state, zeroes, compressed data or plain data.
    // The combinations of options are settled first, then the numbers, then the buffer is filled,
    // so a rejected command has not touched the image.
    Getopt g(c->argv, "bcCfnpP:qrs:uz");
    bool vmstate = false, compress = false, csv = false, fua = false, nofallback = false,
         quiet = false, reg = false, unmap = false, zero = false, has_p = false, has_s = false;
    std::string pat, source;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'b': vmstate = true; break;
        case 'c': compress = true; break;
        case 'C': csv = true; break;
        case 'f': fua = true; break;
        case 'n': nofallback = true; break;
        case 'p': break;
        case 'P': has_p = true; pat = g.optarg; break;
        case 'q': quiet = true; break;
        case 'r': reg = true; break;
        case 's': has_s = true; source = g.optarg; break;
        case 'u': unmap = true; break;
        case 'z': zero = true; break;
        default: return usage(c);
        }
    }
    if (g.operands() != 2) {
        return usage(c);
    }
    if (vmstate && zero) {
        g_string_append(c->out, "-b and -z cannot be specified at the same time\n");
        return -EINVAL;
    }
    // The machine-state and compressed calls further down are given no flags, so -f could not take
    // effect there and is refused, not silently dropped.
    if (fua && (vmstate || compress)) {
        g_string_append(c->out, "-f and -b or -c cannot be specified at the same time\n");
        return -EINVAL;
    }
    // -n and -u turn into request flags, and those are handed to the zero-write call alone. Both
    // therefore need -z.
    if (nofallback && !zero) {
        g_string_append(c->out, "-n requires -z to be specified\n");
        return -EINVAL;
    }
    if (unmap && !zero) {
        g_string_append(c->out, "-u requires -z to be specified\n");
        return -EINVAL;
    }
    // The bools add up as 0 or 1, so a sum above 1 means that two sources for the data were named.
    // With none of them the default fill byte is used.
    if (zero + has_p + has_s > 1) {
        g_string_append(c->out, "Only one of -z, -P, and -s can be specified at the same time\n");
        return -EINVAL;
    }
    int64_t offset, count;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    ret = parse_size(c, g.operand(1), &count);
    if (ret < 0) return ret;
    // -n has been tied to -z above, so a larger length gets through only for zero writes, which
    // allocate no buffer.
    if (count > IO_MAX_LEN && !nofallback) {
        g_string_append_printf(c->out, "length cannot exceed %llu without -n, given %s\n",
                               (unsigned long long)IO_MAX_LEN, g.operand(1).c_str());
        return -EINVAL;
    }
    if (vmstate || compress) {
        if (offset & 511) {
            g_string_append_printf(c->out, "%lld is not a sector-aligned value for 'offset'\n",
                                   (long long)offset);
            return -EINVAL;
        }
        if (count & 511) {
            g_string_append_printf(c->out, "%lld is not a sector-aligned value for 'count'\n",
                                   (long long)count);
            return -EINVAL;
        }
    }
    // Used for zero writes only. A plain write gets its -f behaviour from write_buf, which flushes
    // after the write.
    int flags = (fua ? BDRV_REQ_FUA : 0) | (unmap ? BDRV_REQ_MAY_UNMAP : 0) |
                (nofallback ? BDRV_REQ_NO_FALLBACK : 0);
    // Stays null for a zero write, which carries no data.
    uint8_t *buf = nullptr;
    if (zero) {
        if (reg) {
            g_string_append(c->out, "cannot combine zero write with registered I/O buffer\n");
            return -EINVAL;
        }
    } else if (has_s) {
        // The file is opened before the buffer is allocated, so a wrong path costs nothing. From
        // here on each exit has to close fd, and after the allocation free buf as well.
        int fd = open(source.c_str(), O_RDONLY);
        if (fd < 0) {
            g_string_append_printf(c->out, "%s: %s\n", source.c_str(), strerror(errno));
            return -EINVAL;
        }
        buf = alloc_buf(c->blk, count, 0);
        if (!buf) {
            close(fd);
            return -ENOMEM;
        }
        int64_t got = 0;
        // read may return less than asked for, so the loop goes on until the buffer is full or the
        // file ends. A call interrupted by a signal is simply repeated. A file longer than count
        // is read only as far as needed.
        while (got < count) {
            ssize_t n = read(fd, buf + got, (size_t)(count - got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                g_string_append_printf(c->out, "%s: %s\n", source.c_str(), strerror(errno));
                close(fd);
                yavo_vfree(buf);
                return -EINVAL;
            }
            if (n == 0) {
                break;
            }
            got += n;
        }
        close(fd);
        // An empty file has nothing to repeat, and the loop below would divide by zero in i % got.
        // With a count of zero nothing was read either, but that is no error and the loop does not
        // run.
        if (count && got == 0) {
            g_string_append_printf(c->out, "%s: file is empty\n", source.c_str());
            yavo_vfree(buf);
            return -EINVAL;
        }
        // What the file holds, repeated until the buffer is full.
        for (int64_t i = got; i < count; i++) {
            // With a file holding "abc" and a count of 8 the buffer becomes "abcabcab": byte 3 is
            // copied from byte 0, byte 7 from byte 1.
            buf[i] = buf[i % got];
        }
    } else {
        // The fill byte when -P is absent. It differs from the 0xab with which read buffers are
        // prepared, so written data and bytes a read never filled can be told apart in a dump.
        int pattern = 0xcd;
        if (has_p && (pattern = parse_pattern(c, pat)) < 0) {
            return pattern;
        }
        buf = alloc_buf(c->blk, count, pattern);
        if (!buf) {
            return -ENOMEM;
        }
    }
    double t0 = now();
    if (vmstate) {
        ret = blk_bs(c->blk) ? bdrv_save_vmstate(blk_bs(c->blk), buf, offset, count) : -ENOMEDIUM;
    } else if (zero) {
        ret = blk_pwrite_zeroes(c->blk, offset, count, flags);
    } else if (compress) {
        ret = blk_pwrite_compressed(c->blk, offset, count, buf);
    } else {
        ret = write_buf(c->blk, offset, count, buf, fua);
    }
    double t1 = now();
    // Released here for all the write paths, before the result is looked at, so success and
    // failure need no separate cleanup.
    yavo_vfree(buf);
    return finish_write(c, "write", ret, offset, count, quiet, csv, t1 - t0);
}

// Writes the sum of the given lengths as one request from one buffer, with each byte set to the
// pattern. "writev 0 1k 3k" is a single write of 4096 bytes at offset 0.
int writev_f(Ctx *c)
{
    Getopt g(c->argv, "CfP:qr");
    bool csv = false, fua = false, quiet = false, has_p = false;
    std::string pat;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'C': csv = true; break;
        case 'f': fua = true; break;
        case 'P': has_p = true; pat = g.optarg; break;
        case 'q': quiet = true; break;
        case 'r': break;
        default: return usage(c);
        }
    }
    if (g.operands() < 2) {
        return usage(c);
    }
    int pattern = 0xcd;
    if (has_p && (pattern = parse_pattern(c, pat)) < 0) {
        return pattern;
    }
    int64_t offset, total;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    std::vector<int64_t> lens;
    // parse_vector keeps the total within IO_MAX_LEN, so no further length check is needed before
    // the allocation.
    if (parse_vector(c, g, 1, &lens, &total) < 0) {
        return -EINVAL;
    }
    uint8_t *buf = alloc_buf(c->blk, total, pattern);
    if (!buf) {
        return -ENOMEM;
    }
    double t0 = now();
    ret = write_buf(c->blk, offset, total, buf, fua);
    double t1 = now();
    yavo_vfree(buf);
    return finish_write(c, "writev", ret, offset, total, quiet, csv, t1 - t0);
}

// ---------------------------------------------------------------------------
// Asynchronous requests: each runs in a coroutine of its own and reports
// when it completes.

enum AioKind { AIO_READ, AIO_WRITE, AIO_ZERO, AIO_DISCARD };

// All that a request needs after its command has returned. Handlers fill one on the stack and
// submit a heap copy, which then belongs to aio_entry together with buf. It must hold no pointers
// into the Ctx or to locals of the handler, because those are gone by the time the request
// completes.
struct AioReq {
    // Not owned. It is used until the request completes, so the backend has to stay alive while
    // aio_in_flight is above zero.
    BlockBackend *blk;
    AioKind kind;
    int64_t offset, bytes;
    // Null for zero writes and discards, which carry no data.
    uint8_t *buf;
    bool quiet, verbose, csv, fua, has_p;
    // pattern is the byte a read is checked against; a write has its byte in buf already. flags is
    // passed on for zero writes only.
    int pattern, flags;
    BlockAcctCookie acct;
    // Says whether acct was started. Zero writes leave it false, and then neither completion
    // function may be called on the cookie.
    bool accounted;
    // Set by aio_submit, so the reported time runs from submission to completion and includes any
    // time spent suspended.
    double t0;
};

// The body of the coroutine for one request: performs the I/O, settles the accounting, reports and
// frees everything. The blk_ calls may suspend it, in which case the submitting command returns to
// the user and the rest runs later from the event loop.
void aio_entry(void *opaque)
{
    AioReq *r = (AioReq *)opaque;
    int ret;
    switch (r->kind) {
    case AIO_READ:
        ret = blk_pread(r->blk, r->offset, r->bytes, r->buf);
        break;
    case AIO_WRITE:
        ret = write_buf(r->blk, r->offset, r->bytes, r->buf, r->fua);
        break;
    case AIO_ZERO:
        ret = blk_pwrite_zeroes(r->blk, r->offset, r->bytes, r->flags);
        break;
    default:
        ret = blk_pdiscard(r->blk, r->offset, r->bytes);
        break;
    }
    double t1 = now();
    BlockAcctStats *stats = blk_get_stats(r->blk);
    if (ret < 0) {
        // The output of the submitting command may no longer exist, so the text goes to
        // late_reports, and run_command delivers it with the current or the next command.
        late_printf("%s failed: %s\n",
                    r->kind == AIO_READ      ? "readv"
                    : r->kind == AIO_DISCARD ? "aio_discard"
                                             : "aio_write",
                    strerror(-ret));
        if (r->accounted) {
            block_acct_failed(stats, &r->acct);
        }
    } else {
        // A mismatch is only reported. The I/O itself succeeded, so it is accounted as done, and
        // the command that started it has no result left to change.
        if (r->kind == AIO_READ && r->has_p && !pattern_ok(r->buf, r->bytes, r->pattern)) {
            late_printf("Pattern verification failed at offset %lld, %zu bytes\n",
                        (long long)r->offset, (size_t)r->bytes);
        }
        if (r->accounted) {
            block_acct_done(stats, &r->acct);
        }
        if (!r->quiet) {
            if (r->kind == AIO_READ && r->verbose) {
                late_printf("%s", dump_text(r->buf, r->offset, r->bytes).c_str());
            }
            const char *name = r->kind == AIO_READ ? "read" : r->kind == AIO_DISCARD ? "discarded "
                                                                                     : "wrote";
            late_printf("%s", report_text(name, r->offset, r->bytes, r->bytes, t1 - r->t0, r->csv)
                                  .c_str());
        }
    }
    // The request is dead after these two calls, so r must not be used below them.
    yavo_vfree(r->buf);
    g_free(r);
    // Comes last so that a waiter which sees zero also finds the reports complete. The kick must
    // follow the decrement, because it makes a waiting aio_flush_f test its condition again.
    aio_in_flight--;
    aio_wait_kick();
}

// Takes ownership of r, which must come from the GLib allocator, as aio_entry releases it with
// g_free.
void aio_submit(AioReq *r)
{
    // The counter and the start time are set before the coroutine is entered. The request may run
    // to completion inside that call, and then it has already lowered the counter and freed r. For
    // the same reason nothing here may touch r afterwards.
    aio_in_flight++;
    r->t0 = now();
    yavo_coroutine_enter(yavo_coroutine_create(aio_entry, r));
}

// Starts a vectored read and returns at once. The result 0 only says that the request was
// submitted; I/O errors and pattern mismatches show up in the late reports.
int aio_read_f(Ctx *c)
{
    Getopt g(c->argv, "CiP:qrv");
    // A zeroed template on the stack. Returning early from a bad command line therefore leaves
    // nothing to free.
    AioReq r = {};
    r.blk = c->blk;
    r.kind = AIO_READ;
    bool invalid = false;
    std::string pat;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'C': r.csv = true; break;
        case 'i': invalid = true; break;
        case 'P': r.has_p = true; pat = g.optarg; break;
        case 'q': r.quiet = true; break;
        case 'r': break;
        case 'v': r.verbose = true; break;
        default: return usage(c);
        }
    }
    BlockAcctStats *stats = blk_get_stats(c->blk);
    // Exercises the statistics without any I/O. It is handled before the operands are looked at,
    // though the table still wants at least two words, and "-i" counts as one of them.
    if (invalid) {
        g_string_append(c->out, "injecting invalid read request\n");
        block_acct_invalid(stats, BLOCK_ACCT_READ);
        return 0;
    }
    if (g.operands() < 2) {
        return usage(c);
    }
    if (r.has_p && (r.pattern = parse_pattern(c, pat)) < 0) {
        return r.pattern;
    }
    std::vector<int64_t> lens;
    // Sizes that cannot be used count as an invalid request in the statistics, whereas a wrong
    // option or a missing operand does not.
    if (parse_size(c, g.operand(0), &r.offset) < 0 || parse_vector(c, g, 1, &lens, &r.bytes) < 0) {
        block_acct_invalid(stats, BLOCK_ACCT_READ);
        return -EINVAL;
    }
    r.buf = alloc_buf(c->blk, r.bytes, 0xab);
    if (!r.buf) {
        return -ENOMEM;
    }
    // The accounting has to start before the request is duplicated, so that the heap copy carries
    // the filled cookie. Starting it after the allocation also means that running out of memory
    // leaves no operation open.
    block_acct_start(stats, &r.acct, r.bytes, BLOCK_ACCT_READ);
    r.accounted = true;
    aio_submit((AioReq *)g_memdup2(&r, sizeof(r)));
    return 0;
}

// Starts a write, or with -z a zero write, and returns at once. The two differ in more than the
// call: a zero write takes exactly one length, has no buffer and is not accounted.
int aio_write_f(Ctx *c)
{
    Getopt g(c->argv, "CfiP:qruz");
    AioReq r = {};
    r.blk = c->blk;
    r.kind = AIO_WRITE;
    bool invalid = false, reg = false, unmap = false, zero = false;
    std::string pat;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'C': r.csv = true; break;
        case 'f': r.fua = true; break;
        case 'i': invalid = true; break;
        case 'P': r.has_p = true; pat = g.optarg; break;
        case 'q': r.quiet = true; break;
        case 'r': reg = true; break;
        case 'u': unmap = true; break;
        case 'z': zero = true; break;
        default: return usage(c);
        }
    }
    BlockAcctStats *stats = blk_get_stats(c->blk);
    // As in aio_read_f, this only bumps the counter for invalid writes and ignores the rest of the
    // line.
    if (invalid) {
        g_string_append(c->out, "injecting invalid write request\n");
        block_acct_invalid(stats, BLOCK_ACCT_WRITE);
        return 0;
    }
    if (g.operands() < 2) {
        return usage(c);
    }
    // The option rules are checked before any number is parsed. -u is meaningful for zero writes
    // alone, hence the second branch.
    if (zero) {
        if (g.operands() != 2) {
            g_string_append(c->out, "-z supports only a single length parameter\n");
            return -EINVAL;
        }
        if (r.has_p) {
            g_string_append(c->out, "-z and -P cannot be specified at the same time\n");
            return -EINVAL;
        }
        if (reg) {
            g_string_append(c->out, "cannot combine zero write with registered I/O buffer\n");
            return -EINVAL;
        }
    } else if (unmap) {
        g_string_append(c->out, "-u requires -z to be specified\n");
        return -EINVAL;
    }
    // A local and not r.pattern, because the byte is used up when the buffer is filled and
    // aio_entry compares patterns for reads only.
    int pattern = 0xcd;
    if (r.has_p && (pattern = parse_pattern(c, pat)) < 0) {
        return pattern;
    }
    if (parse_size(c, g.operand(0), &r.offset) < 0) {
        return -EINVAL;
    }
    // Consulted for zero writes only. A data write looks at r.fua in write_buf, so -f works on
    // both paths by different means.
    r.flags = (r.fua ? BDRV_REQ_FUA : 0) | (unmap ? BDRV_REQ_MAY_UNMAP : 0);
    if (zero) {
        if (parse_size(c, g.operand(1), &r.bytes) < 0) {
            return -EINVAL;
        }
        // accounted stays false on this path, which tells aio_entry to leave the cookie alone.
        r.kind = AIO_ZERO;
    } else {
        std::vector<int64_t> lens;
        if (parse_vector(c, g, 1, &lens, &r.bytes) < 0) {
            block_acct_invalid(stats, BLOCK_ACCT_WRITE);
            return -EINVAL;
        }
        r.buf = alloc_buf(c->blk, r.bytes, pattern);
        if (!r.buf) {
            return -ENOMEM;
        }
        block_acct_start(stats, &r.acct, r.bytes, BLOCK_ACCT_WRITE);
        r.accounted = true;
    }
    aio_submit((AioReq *)g_memdup2(&r, sizeof(r)));
    return 0;
}

// Shared by discard and aio_discard, which differ after the parsing: the asynchronous form is
// accounted, submitted and returns 0 immediately, while the other waits for the result and reports
// it in its own output.
int discard_common(Ctx *c, bool async)
{
    Getopt g(c->argv, "Cq");
    bool csv = false, quiet = false;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'C': csv = true; break;
        case 'q': quiet = true; break;
        default: return usage(c);
        }
    }
    if (g.operands() != 2) {
        return usage(c);
    }
    int64_t offset, count;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    ret = parse_size(c, g.operand(1), &count);
    if (ret < 0) return ret;
    if (async) {
        AioReq r = {};
        r.blk = c->blk;
        r.kind = AIO_DISCARD;
        r.offset = offset;
        r.bytes = count;
        r.csv = csv;
        r.quiet = quiet;
        // Discards are accounted under their own type. As with reads, this precedes the copy so
        // that the cookie travels with the request.
        block_acct_start(blk_get_stats(c->blk), &r.acct, count, BLOCK_ACCT_UNMAP);
        r.accounted = true;
        aio_submit((AioReq *)g_memdup2(&r, sizeof(r)));
        return 0;
    }
    if (count > IO_MAX_LEN) {
        g_string_append_printf(c->out, "length cannot exceed %llu, given %s\n",
                               (unsigned long long)IO_MAX_LEN, g.operand(1).c_str());
        return -EINVAL;
    }
    double t0 = now();
    ret = blk_pdiscard(c->blk, offset, count);
    double t1 = now();
    if (ret < 0) {
        g_string_append_printf(c->out, "discard failed: %s\n", strerror(-ret));
        return ret;
    }
    if (!quiet) {
        report(c, "discard", offset, count, count, t1 - t0, csv);
    }
    return 0;
}

int discard_f(Ctx *c) { return discard_common(c, false); }
int aio_discard_f(Ctx *c) { return discard_common(c, true); }

// Waits for the outstanding asynchronous requests. Their reports are complete when it returns, so
// run_command prints them directly after this command. The wait is itself accounted as a flush of
// zero bytes.
int aio_flush_f(Ctx *c)
{
    BlockAcctStats *stats = blk_get_stats(c->blk);
    BlockAcctCookie cookie;
    block_acct_start(stats, &cookie, 0, BLOCK_ACCT_FLUSH);
    // Keeps running the event loop while it waits, which is what lets the suspended coroutines
    // make progress. A request held by a breakpoint keeps the counter up, so it has to be resumed
    // before this can end.
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), aio_in_flight > 0);
    // Comes after the wait on purpose: the counter covers just the requests started by this
    // command set, and the drain settles activity elsewhere in the block layer.
    bdrv_drain_all();
    block_acct_done(stats, &cookie);
    return 0;
}

int flush_f(Ctx *c)
{
    int ret = blk_flush(c->blk);
    if (ret < 0) {
        g_string_append_printf(c->out, "flush failed: %s\n", strerror(-ret));
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Size, information and allocation

int truncate_f(Ctx *c)
{
    // Options are parsed before the size, so a bad preallocation mode is reported first and the
    // image is left alone. Without -m no space is preallocated.
    Getopt g(c->argv, "m:");
    PreallocMode mode = PREALLOC_MODE_OFF;
    int ch;
    while ((ch = g.next()) != -1) {
        if (ch != 'm') {
            return usage(c);
        }
        const std::string &m = g.optarg;
        if (m == "off") {
            mode = PREALLOC_MODE_OFF;
        } else if (m == "metadata") {
            mode = PREALLOC_MODE_METADATA;
        } else if (m == "falloc") {
            mode = PREALLOC_MODE_FALLOC;
        } else if (m == "full") {
            mode = PREALLOC_MODE_FULL;
        } else {
            g_string_append_printf(c->out, "Invalid preallocation mode '%s'\n", m.c_str());
            return -EINVAL;
        }
    }
    if (g.operands() > 1) {
        return usage(c);
    }
    int64_t offset;
    // "truncate -mfull" satisfies the minimum of one word but has no size. An empty string is
    // passed in that case, leaving the verdict and the message to parse_size.
    int ret = parse_size(c, g.operands() ? g.operand(0) : std::string(), &offset);
    if (ret < 0) {
        return ret;
    }
    Error *err = nullptr;
    ret = blk_truncate(c->blk, offset, false, mode, &err);
    if (ret < 0) {
        // Prefers the detailed error and falls back to the errno text if none was set.
        g_string_append_printf(c->out, "%s\n", err ? error_get_pretty(err) : strerror(-ret));
        error_free(err);
    }
    return ret;
}

// Prints the length in the units of cvtstr, so 1048576 bytes appear as "1 MiB" and lengths that
// are no round number are rounded to three decimals.
int length_f(Ctx *c)
{
    int64_t len = blk_getlength(c->blk);
    if (len < 0) {
        g_string_append_printf(c->out, "getlength: %s\n", strerror((int)-len));
        return (int)len;
    }
    g_string_append_printf(c->out, "%s\n", cvtstr((double)len).c_str());
    return 0;
}

// The format's own information as indented "key: value" lines.
// TODO: replace with the shared image-information printer once the block
// information pages export it.
void dump_value(GString *out, int indent, YObject *obj);

// Prints the members of a dictionary or the elements of a list, one per line, and recurses through
// dump_value. Each level indents by four blanks. A nested container starts on a new line one level
// deeper, whereas a scalar follows its key on the same line. Any object that is not a dictionary
// is taken to be a list, so callers must check the type.
void dump_composite(GString *out, int indent, YObject *obj)
{
    if (yobject_type(obj) == YTYPE_YDICT) {
        YDict *d = yobject_to_ydict(obj);
        for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
            YObject *v = ydict_entry_value(e);
            bool comp = yobject_type(v) == YTYPE_YDICT || yobject_type(v) == YTYPE_YLIST;
            // Works on a copy, because the dashes are replaced in place and the key belongs to the
            // dictionary. "lazy-refcounts" is printed as "lazy refcounts:".
            g_autofree char *key = g_strdup(ydict_entry_key(e));
            g_strdelimit(key, "-", ' ');
            // The width argument applied to an empty string yields indent * 4 blanks, none at
            // level 0.
            g_string_append_printf(out, "%*s%s:%c", indent * 4, "", key, comp ? '\n' : ' ');
            dump_value(out, indent + 1, v);
            // A scalar is printed without a line end, so it is added here. A container has ended
            // its own last line already, and another newline would leave a gap.
            if (!comp) {
                g_string_append_c(out, '\n');
            }
        }
    } else {
        int i = 0;
        YList *l = yobject_to_ylist(obj);
        // List elements have no key, so their position is used: "[0]:", "[1]:" and so on.
        for (const YListEntry *e = ylist_first(l); e; e = ylist_next(e), i++) {
            YObject *v = ylist_entry_obj(e);
            bool comp = yobject_type(v) == YTYPE_YDICT || yobject_type(v) == YTYPE_YLIST;
            g_string_append_printf(out, "%*s[%i]:%c", indent * 4, "", i, comp ? '\n' : ' ');
            dump_value(out, indent + 1, v);
            if (!comp) {
                g_string_append_c(out, '\n');
            }
        }
    }
}

// Prints one value. Scalars are written without a newline, which dump_composite supplies;
// dictionaries and lists go back to dump_composite. Other types, such as null, print nothing and
// leave just the key.
void dump_value(GString *out, int indent, YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNUM: {
        g_autofree char *t = ynum_to_string(yobject_to_ynum(obj));
        g_string_append(out, t);
        break;
    }
    case YTYPE_YSTRING:
        g_string_append(out, ystring_get_str(yobject_to_ystring(obj)));
        break;
    case YTYPE_YBOOL:
        g_string_append(out, ybool_get_bool(yobject_to_ybool(obj)) ? "true" : "false");
        break;
    case YTYPE_YDICT:
    case YTYPE_YLIST:
        dump_composite(out, indent, obj);
        break;
    default:
        break;
    }
}

// Prints what the node's driver knows about the image. It calls the driver's callbacks directly,
// so each optional one has to be tested for null first.
int info_f(Ctx *c)
{
    BlockDriverState *bs = blk_bs(c->blk);
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    g_string_append_printf(c->out, "format name: %s\n", bs->drv->format_name);
    if (bs->drv->protocol) {
        g_string_append_printf(c->out, "format name: %s\n", bs->drv->format_name);
    }
    BlockDriverInfo bdi = {};
    // A driver without this callback ends the command with -ENOTSUP, after the format name has
    // been printed.
    int ret = bs->drv->bdrv_get_info ? bs->drv->bdrv_get_info(bs, &bdi) : -ENOTSUP;
    if (ret) {
        return ret;
    }
    g_string_append_printf(c->out, "cluster size: %s\n", cvtstr((double)bdi.cluster_size).c_str());
    g_string_append_printf(c->out, "vm state offset: %s\n",
                           cvtstr((double)bdi.vm_state_offset).c_str());
    // Having no format-specific details is normal, so this counts as success, unlike the missing
    // callback above.
    if (!bs->drv->bdrv_get_specific_info) {
        return 0;
    }
    Error *err = nullptr;
    ImageInfoSpecific *fmt_info = bs->drv->bdrv_get_specific_info(bs, &err);
    // A null result is not an error in itself, so failure is recognised by err alone.
    if (err) {
        g_string_append_printf(c->out, "%s\n", error_get_pretty(err));
        error_free(err);
        return -EIO;
    }
    if (fmt_info) {
        // The typed record is turned into a generic object tree by an output visitor, so that
        // dump_value can print any format without knowing its fields. visit_complete hands the
        // tree over in obj and must come before the visitor is freed.
        YObject *obj = nullptr;
        Visitor *v = yobject_output_visitor_new(&obj);
        visit_type_ImageInfoSpecific(v, nullptr, &fmt_info, &error_abort);
        visit_complete(v, &obj);
        visit_free(v);
        YDict *d = yobject_to_ydict(obj);
        // The details sit in the "data" member, and only that is printed. It is borrowed from the
        // tree, so the tree must not be released until after the dump.
        YObject *data = d ? ydict_get(d, "data") : nullptr;
        g_string_append(c->out, "Format specific information:\n");
        if (data) {
            dump_value(c->out, 1, data);
        }
        yobject_unref(obj);
        yapi_free_ImageInfoSpecific(fmt_info);
    }
    return 0;
}

// Prints the runs of allocated and unallocated bytes of the whole node.
int map_f(Ctx *c)
{
    // Walks the node from start to end and prints one line per run. With two allocated extents of
    // 64 KiB followed by an unallocated one of 128 KiB it prints two lines: 128 KiB allocated at
    // 0, then 128 KiB not allocated at 128 KiB.
    BlockDriverState *bs = blk_bs(c->blk);
    int64_t len = blk_getlength(c->blk);
    if (len < 0) {
        g_string_append_printf(c->out, "Failed to query image length: %s\n", strerror((int)-len));
        return (int)len;
    }
    for (int64_t offset = 0; offset < len;) {
        int64_t num = 0;
        // The result is 1 or 0 for allocated or not, or negative on failure, and num receives how
        // far that answer holds.
        int ret = bdrv_is_allocated(bs, offset, len - offset, &num);
        // Extend the run over the following extents of the same kind.
        while (ret >= 0 && num > 0 && offset + num < len) {
            int64_t more = 0;
            int ret2 = bdrv_is_allocated(bs, offset + num, len - offset - num, &more);
            // An error while looking ahead only ends the run. The part already known is printed,
            // and the next round asks at the failing offset again and reports the error there.
            if (ret2 < 0 || ret2 != ret || more == 0) {
                break;
            }
            num += more;
        }
        if (ret < 0) {
            g_string_append_printf(c->out, "Failed to get allocation status: %s\n", strerror(-ret));
            return ret;
        }
        // Without this test a zero-length answer would leave offset where it is and the loop would
        // never end.
        if (num == 0) {
            g_string_append(c->out, "Unexpected end of image\n");
            return -EIO;
        }
        g_string_append_printf(c->out, "%s (0x%llx) bytes %s at offset %s (0x%llx)\n",
                               cvtstr((double)num).c_str(), (unsigned long long)num,
                               ret ? "    allocated" : "not allocated",
                               cvtstr((double)offset).c_str(), (unsigned long long)offset);
        offset += num;
    }
    return 0;
}

// Counts the allocated bytes of a range.
int alloc_f(Ctx *c)
{
    // Without a count one block of 512 bytes is examined. There are no options, so the operands
    // are taken from argv directly; the table guarantees one or two of them.
    int64_t offset, count = 512;
    int ret = parse_size(c, c->argv[1], &offset);
    if (ret < 0) return ret;
    if (c->argv.size() == 3 && (ret = parse_size(c, c->argv[2], &count)) < 0) return ret;
    BlockDriverState *bs = blk_bs(c->blk);
    int64_t sum = 0, done = 0;
    // A range can span several extents, so their lengths are added up. For 3072 bytes made of 1024
    // allocated, 1024 not and 1024 allocated, the output is "2048/3072 bytes allocated".
    while (done < count) {
        int64_t num = 0;
        ret = bdrv_is_allocated(bs, offset + done, count - done, &num);
        if (ret < 0) {
            g_string_append_printf(c->out, "is_allocated failed: %s\n", strerror(-ret));
            return ret;
        }
        // No further progress is possible, so the range is shortened to what was examined and the
        // total printed matches it. This is not treated as an error.
        if (num == 0) {
            count = done;
            break;
        }
        if (ret) {
            sum += num;
        }
        done += num;
    }
    g_string_append_printf(c->out, "%lld/%lld bytes allocated at offset %s\n", (long long)sum,
                           (long long)count, cvtstr((double)offset).c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// Reopen

bool parse_cache_mode(const std::string &mode, int *flags, bool *writethrough)
{
    *flags &= ~(BDRV_O_NOCACHE | BDRV_O_NO_FLUSH);
    // Both cache bits were cleared above, so a mode sets the complete state and nothing of the
    // previous one lingers. "none" bypasses the host cache, "unsafe" ignores flushes, and
    // "writeback" and "writethrough" use neither bit. For an unknown word the bits are already
    // cleared, so the caller must discard flags on failure.
    if (mode == "off" || mode == "none") {
        *flags |= BDRV_O_NOCACHE;
        *writethrough = false;
    } else if (mode == "directsync") {
        *flags |= BDRV_O_NOCACHE;
        *writethrough = true;
    } else if (mode == "writeback") {
        *writethrough = false;
    } else if (mode == "unsafe") {
        *flags |= BDRV_O_NO_FLUSH;
        *writethrough = false;
    } else if (mode == "writethrough") {
        *writethrough = true;
    } else {
        return false;
    }
    return true;
}

// Understands on/true and off/false in lower case. For anything else it returns false and leaves
// *b unset, so the value may be used only after success.
bool parse_bool_word(const char *v, bool *b)
{
    if (!strcmp(v, "on") || !strcmp(v, "true")) {
        *b = true;
    } else if (!strcmp(v, "off") || !strcmp(v, "false")) {
        *b = false;
    } else {
        return false;
    }
    return true;
}

// Changes the access mode and cache modes of the open node. It first works out the wanted state
// from the options without touching the node, then refuses contradictions, and finally reopens
// once if something differs.
int reopen_f(Ctx *c)
{
    BlockDriverState *bs = blk_bs(c->blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    Getopt g(c->argv, "c:o:rw");
    // Starts from the current flags, so whatever the command line does not mention stays as it is.
    int flags = bs->open_flags;
    bool writethrough = false, has_rw = false, has_cache = false;
    // The pairs are only collected during option parsing and judged afterwards, because conflicts
    // with -r, -w and -c can be recognised only when the whole line has been read.
    std::vector<std::pair<std::string, std::string>> opts;
    int ch;
    while ((ch = g.next()) != -1) {
        switch (ch) {
        case 'c':
            if (!parse_cache_mode(g.optarg, &flags, &writethrough)) {
                g_string_append_printf(c->out, "Invalid cache option: %s\n", g.optarg.c_str());
                return -EINVAL;
            }
            has_cache = true;
            break;
        case 'o': {
            g_auto(GStrv) parts = g_strsplit(g.optarg.c_str(), ",", -1);
            for (char **p = parts; *p; p++) {
                // Skips the empty pieces that stray commas leave, as in "a=1,,b=2".
                if (!**p) {
                    continue;
                }
                char *eq = strchr(*p, '=');
                if (!eq) {
                    g_string_append_printf(c->out, "Invalid option '%s'\n", *p);
                    return -EINVAL;
                }
                // Splits at the first equals sign, so a value may contain further ones.
                opts.push_back({std::string(*p, eq - *p), eq + 1});
            }
            break;
        }
        case 'r':
        case 'w':
            // Refuses the second of the two letters, even if it repeats the first, so the outcome
            // never depends on their order.
            if (has_rw) {
                g_string_append(c->out, "Only one -r/-w option may be given\n");
                return -EINVAL;
            }
            has_rw = true;
            flags = ch == 'w' ? (flags | BDRV_O_RDWR) : (flags & ~BDRV_O_RDWR);
            break;
        default:
            return usage(c);
        }
    }
    if (g.operands()) {
        return usage(c);
    }
    // Taken from -r, -w or the current mode first. A "read-only" option may then replace it below,
    // and giving both is refused after the loop.
    bool read_only = !(flags & BDRV_O_RDWR);
    bool has_ro = false, has_cache_opt = false;
    for (auto &kv : opts) {
        bool b;
        if (kv.first == "read-only" || kv.first == "cache.direct" || kv.first == "cache.no-flush") {
            if (!parse_bool_word(kv.second.c_str(), &b)) {
                g_string_append_printf(c->out, "Parameter '%s' expects 'on' or 'off'\n",
                                       kv.first.c_str());
                return -EINVAL;
            }
            if (kv.first == "read-only") {
                has_ro = true;
                read_only = b;
            } else {
                has_cache_opt = true;
                // The two cache options map to one flag bit each, so they can be set separately,
                // whereas -c determines both at once.
                int bit = kv.first == "cache.direct" ? BDRV_O_NOCACHE : BDRV_O_NO_FLUSH;
                flags = b ? (flags | bit) : (flags & ~bit);
            }
        } else {
            // Driver options keep their values across this reopen.
            g_string_append_printf(c->out, "Cannot change the option '%s'\n", kv.first.c_str());
            return -EINVAL;
        }
    }
    if (has_ro && has_rw) {
        g_string_append(c->out, "Cannot set both -r/-w and 'read-only'\n");
        return -EINVAL;
    }
    if (has_cache_opt && has_cache) {
        g_string_append(c->out, "Cannot set both -c and the cache options\n");
        return -EINVAL;
    }
    (void)writethrough;  // backends keep no write cache of their own
    // A backend that holds write permission would stand against a read-only node, so the
    // permission is given up before the reopen. Draining first lets writes in progress finish
    // while it is still held. A later write command asks for the permission again in run_command.
    if (read_only) {
        bdrv_drain(bs);
        uint64_t perm, shared;
        blk_get_perm(c->blk, &perm, &shared);
        blk_set_perm(c->blk, perm & ~(BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED), shared,
                     &error_abort);
    }
    Error *err = nullptr;
    int ret = 0;
    // One reopen for the cache modes and the access mode; the node keeps
    // every other option it has.
    bool cache_changed = (flags & (BDRV_O_NOCACHE | BDRV_O_NO_FLUSH)) !=
                         (bs->open_flags & (BDRV_O_NOCACHE | BDRV_O_NO_FLUSH));
    // If neither the cache bits nor the access mode change, the node is not reopened and the
    // command succeeds.
    if (cache_changed || read_only != bs->read_only) {
        YDict *ropts = ydict_new();
        // Only what differs goes into the dictionary. The two cache bits are passed as a pair,
        // since the comparison above covers them together.
        if (cache_changed) {
            ydict_put_bool(ropts, "cache.direct", (flags & BDRV_O_NOCACHE) != 0);
            ydict_put_bool(ropts, "cache.no-flush", (flags & BDRV_O_NO_FLUSH) != 0);
        }
        if (read_only != bs->read_only) {
            ydict_put_bool(ropts, "read-only", read_only);
        }
        ret = bdrv_reopen(bs, ropts, true, &err);
    }
    if (ret < 0) {
        // All failures of the reopen are returned as -EINVAL; the precise reason is in the printed
        // message.
        g_string_append_printf(c->out, "%s\n", err ? error_get_pretty(err) : strerror(-ret));
        error_free(err);
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Breakpoints: set on the first node below the backend's root whose
// driver keeps them (blkdebug).

int break_f(Ctx *c)
{
    // Uses c->bs, not the backend, so it works for both entry points. The table demands exactly
    // two arguments, the event and then the tag, which makes the fixed indices valid.
    int ret = bdrv_debug_breakpoint(c->bs, c->argv[1].c_str(), c->argv[2].c_str());
    if (ret < 0) {
        g_string_append_printf(c->out, "Could not set breakpoint: %s\n", strerror(-ret));
    }
    return ret;
}

int remove_break_f(Ctx *c)
{
    // Takes the same tag that was given to "break".
    int ret = bdrv_debug_remove_breakpoint(c->bs, c->argv[1].c_str());
    if (ret < 0) {
        g_string_append_printf(c->out, "Could not remove breakpoint %s: %s\n", c->argv[1].c_str(),
                               strerror(-ret));
    }
    return ret;
}

// Lets a request go on that stopped at a breakpoint. The tag selects it, and the command does not
// wait for the request to finish: its report comes through late_reports when it does.
int resume_f(Ctx *c)
{
    int ret = bdrv_debug_resume(c->bs, c->argv[1].c_str());
    if (ret < 0) {
        g_string_append_printf(c->out, "Could not resume request: %s\n", strerror(-ret));
    }
    return ret;
}

int wait_break_f(Ctx *c)
{
    // The test that follows looks for -ENOTSUP alone. Other errors from it are ignored, since they
    // do not say that the node is unable to suspend requests.
    BlockDriverState *bs = c->bs;
    // Only a node that can suspend requests can be waited for.
    if (bdrv_debug_resume(bs, "") == -ENOTSUP) {
        g_string_append_printf(c->out, "Could not wait for breakpoint %s: %s\n", c->argv[1].c_str(),
                               strerror(ENOTSUP));
        return -ENOTSUP;
    }
    // Runs the event loop until a request is held under this tag; the blocking poll avoids
    // spinning. There is no time limit, so the request has to be on its way already, for example
    // from aio_write. The request stays suspended until "resume".
    while (!bdrv_debug_is_suspended(bs, c->argv[1].c_str())) {
        aio_poll(yavo_get_aio_context(), true);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Zones. No node of this build is a zoned device.

int zone_mgmt(Ctx *c, const char *what)
{
    // The common body of the four zone commands. Both numbers are parsed first, so a malformed
    // argument is reported as such; after that the command fails with -ENOTSUP, or with -ENOMEDIUM
    // if the backend has no node.
    int64_t offset, len;
    int ret = parse_size(c, c->argv[1], &offset);
    if (ret < 0) return ret;
    ret = parse_size(c, c->argv[2], &len);
    if (ret < 0) return ret;
    ret = blk_bs(c->blk) ? -ENOTSUP : -ENOMEDIUM;
    g_string_append_printf(c->out, "zone %s failed: %s\n", what, strerror(-ret));
    return ret;
}

int zone_open_f(Ctx *c) { return zone_mgmt(c, "open"); }
int zone_close_f(Ctx *c) { return zone_mgmt(c, "close"); }
int zone_finish_f(Ctx *c) { return zone_mgmt(c, "finish"); }
int zone_reset_f(Ctx *c) { return zone_mgmt(c, "reset"); }

int zone_report_f(Ctx *c)
{
    int64_t offset, nr;
    int ret = parse_size(c, c->argv[1], &offset);
    if (ret < 0) return ret;
    ret = parse_size(c, c->argv[2], &nr);
    if (ret < 0) return ret;
    // The count has to fit in 32 bits: 4294967295 is accepted and 4294967296 is not. This is
    // checked before the missing support is reported, so the two errors remain distinguishable.
    if (nr > (int64_t)UINT32_MAX) {
        g_string_append(c->out, "Number of zones must be less than 2^32\n");
        return -ERANGE;
    }
    ret = blk_bs(c->blk) ? -ENOTSUP : -ENOMEDIUM;
    g_string_append_printf(c->out, "zone report failed: %s\n", strerror(-ret));
    return ret;
}

int zone_append_f(Ctx *c)
{
    Getopt g(c->argv, "p");
    int ch;
    while ((ch = g.next()) != -1) {
        // -p is accepted without effect; any other letter shows the usage.
        if (ch != 'p') {
            return usage(c);
        }
    }
    if (g.operands() < 2) {
        return usage(c);
    }
    int64_t offset, total;
    int ret = parse_size(c, g.operand(0), &offset);
    if (ret < 0) return ret;
    std::vector<int64_t> lens;
    // The lengths are validated under the same limits as for readv and writev, even though no
    // request follows.
    if (parse_vector(c, g, 1, &lens, &total) < 0) {
        return -EINVAL;
    }
    ret = blk_bs(c->blk) ? -ENOTSUP : -ENOMEDIUM;
    g_string_append_printf(c->out, "zone append failed: %s\n", strerror(-ret));
    return ret;
}

// ---------------------------------------------------------------------------
// Process-level commands

int abort_f(Ctx *)
{
    // Does not return, which is why the function has no return statement.
    abort();
}

// Sets the flag before the kick, so that the wait in sleep_f sees it when it tests its condition
// again.
void sleep_cb(void *opaque)
{
    *(bool *)opaque = true;
    aio_wait_kick();
}

// Waits for a number of milliseconds while the event loop keeps running, so asynchronous requests
// proceed and may complete in the meantime. The number is read in base 0, so "0x10" means 16;
// negative values and trailing text are refused.
int sleep_f(Ctx *c)
{
    const std::string &w = c->argv[1];
    char *end;
    errno = 0;
    long long ms = strtoll(w.c_str(), &end, 0);
    if (w.empty() || *end || errno || ms < 0) {
        g_string_append_printf(c->out, "%s is not a valid number\n", w.c_str());
        return -EINVAL;
    }
    // The callback writes to this variable and the timer lives on the stack too. The function
    // therefore must not return before the timer has fired or been deleted.
    bool fired = false;
    YAVOTimer t;
    aio_timer_init(yavo_get_aio_context(), &t, YAVO_CLOCK_HOST, SCALE_NS, sleep_cb, &fired);
    // The timer counts in nanoseconds, so the argument is scaled: "sleep 5" sets the expiry
    // 5000000 ns from now.
    timer_mod(&t, yavo_clock_get_ns(YAVO_CLOCK_HOST) + (int64_t)ms * SCALE_MS);
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), !fired);
    timer_del(&t);
    timer_deinit(&t);
    return 0;
}

// Raises a signal in this very process. The number goes through parse_size, so names such as
// SIGTERM are not accepted and it cannot be negative.
int sigraise_f(Ctx *c)
{
    int64_t sig;
    int ret = parse_size(c, c->argv[1], &sig);
    if (ret < 0) {
        return ret;
    }
    if (sig > 23) {
        g_string_append_printf(c->out, "signal argument '%s' is too large to be a valid signal\n",
                               c->argv[1].c_str());
        return -EINVAL;
    }
    // The signal may end the process without the usual exit handling, and buffered output would
    // then be lost.
    fflush(stdout);
    fflush(stderr);
    raise((int)sig);
    // Reached when the signal is handled or ignored, or when the number is 0, which raises
    // nothing.
    return 0;
}

// Declared here because the table points to it, while its definition walks through the table and
// so has to come later.
int help_f(Ctx *c);

// The long help texts carry their own leading and trailing newline. help_f appends them as plain
// text, so a percent sign needs no doubling in them, except in sigraise_help, which serves as a
// format string.
const char read_help[] =
    "\n reads a range of bytes from the given offset\n\n Example:\n 'read -v 512 1k' - dumps 1 "
    "kilobyte read from 512 bytes into the file\n\n Reads a segment of the currently open file, "
    "optionally dumping it to the\n standard output stream (with -v option) for subsequent "
    "inspection.\n -b, -- read from the VM state rather than the virtual disk\n -C, -- report "
    "statistics in a machine parsable format\n -l, -- length for pattern verification (only with "
    "-P)\n -p, -- ignored for backwards compatibility\n -P, -- use a pattern to verify read data\n "
    "-q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O buffer\n -s, -- start "
    "offset for pattern verification (only with -P)\n -v, -- dump buffer to standard output\n";
const char readv_help[] =
    "\n reads a range of bytes from the given offset into multiple buffers\n\n Example:\n 'readv "
    "-v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n\n Reads a segment of "
    "the currently open file, optionally dumping it to the\n standard output stream (with -v "
    "option) for subsequent inspection.\n Uses multiple iovec buffers if more than one byte range "
    "is specified.\n -C, -- report statistics in a machine parsable format\n -P, -- use a pattern "
    "to verify read data\n -q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O "
    "buffer\n -v, -- dump buffer to standard output\n";
const char write_help[] =
    "\n writes a range of bytes from the given offset\n\n Example:\n 'write 512 1k' - writes 1 "
    "kilobyte at 512 bytes into the open file\n\n Writes into a segment of the currently open "
    "file, using a buffer\n filled with a set pattern (0xcdcdcdcd).\n -b, -- write to the VM "
    "state rather than the virtual disk\n -c, -- write compressed data with "
    "blk_write_compressed\n -C, -- report statistics in a machine parsable format\n -f, -- use "
    "Force Unit Access semantics\n -n, -- with -z, don't allow slow fallback\n -p, -- ignored for "
    "backwards compatibility\n -P, -- use different pattern to fill file\n -q, -- quiet mode, do "
    "not show I/O statistics\n -r, -- register I/O buffer\n -s, -- use a pattern file to fill the "
    "write buffer\n -u, -- with -z, allow unmapping\n -z, -- write zeroes using "
    "blk_pwrite_zeroes\n";
const char writev_help[] =
    "\n writes a range of bytes from the given offset source from multiple buffers\n\n Example:\n "
    "'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n\n Writes into a "
    "segment of the currently open file, using a buffer\n filled with a set pattern "
    "(0xcdcdcdcd).\n -C, -- report statistics in a machine parsable format\n -f, -- use Force "
    "Unit Access semantics\n -P, -- use different pattern to fill file\n -q, -- quiet mode, do not "
    "show I/O statistics\n -r, -- register I/O buffer\n";
const char aio_read_help[] =
    "\n asynchronously reads a range of bytes from the given offset\n\n Example:\n 'aio_read -v "
    "512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n\n Reads a segment of the "
    "currently open file, optionally dumping it to the\n standard output stream (with -v option) "
    "for subsequent inspection.\n The read is performed asynchronously and the aio_flush command "
    "must be\n used to ensure all outstanding aio requests have been completed.\n Note that due "
    "to its asynchronous nature, this command will be\n considered successful once the request "
    "is submitted, independently\n of potential I/O errors or pattern mismatches.\n -C, -- report "
    "statistics in a machine parsable format\n -i, -- treat request as invalid, for exercising "
    "stats\n -P, -- use a pattern to verify read data\n -q, -- quiet mode, do not show I/O "
    "statistics\n -r, -- register I/O buffer\n -v, -- dump buffer to standard output\n";
const char aio_write_help[] =
    "\n asynchronously writes a range of bytes from the given offset source\n from multiple "
    "buffers\n\n Example:\n 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open "
    "file\n\n Writes into a segment of the currently open file, using a buffer\n filled with a "
    "set pattern (0xcdcdcdcd).\n The write is performed asynchronously and the aio_flush command "
    "must be\n used to ensure all outstanding aio requests have been completed.\n Note that due "
    "to its asynchronous nature, this command will be\n considered successful once the request "
    "is submitted, independently\n of potential I/O errors or pattern mismatches.\n -C, -- report "
    "statistics in a machine parsable format\n -f, -- use Force Unit Access semantics\n -i, -- "
    "treat request as invalid, for exercising stats\n -P, -- use different pattern to fill file\n "
    "-q, -- quiet mode, do not show I/O statistics\n -r, -- register I/O buffer\n -u, -- with -z, "
    "allow unmapping\n -z, -- write zeroes using blk_aio_pwrite_zeroes\n";
const char discard_help[] =
    "\n discards a range of bytes from the given offset\n\n Example:\n 'discard 512 1k' - discards "
    "1 kilobyte from 512 bytes into the file\n\n Discards a segment of the currently open file.\n "
    "-C, -- report statistics in a machine parsable format\n -q, -- quiet mode, do not show I/O "
    "statistics\n";
const char aio_discard_help[] =
    "\n asynchronously discards a range of bytes from the given offset\n\n Example:\n "
    "'aio_discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n\n Discards a "
    "segment of the currently open file.\n -C, -- report statistics in a machine parsable "
    "format\n -q, -- quiet mode, do not show I/O statistics\n The discard is performed "
    "asynchronously and the aio_flush command must be\n used to ensure all outstanding aio "
    "requests have been completed.\n Note that due to its asynchronous nature, this command will "
    "be\n considered successful once the request is submitted, independently\n of potential I/O "
    "errors.\n";
const char reopen_help[] =
    "\n Changes the open options of an already opened image\n\n Example:\n 'reopen -o "
    "lazy-refcounts=on' - activates lazy refcount writeback on a qcow2 image\n\n -r, -- Reopen "
    "the image read-only\n -w, -- Reopen the image read-write\n -c, -- Change the cache mode to "
    "the given value\n -o, -- Changes block driver options (cf. 'open' command)\n";
// The signal number goes in at %i.
const char sigraise_help[] =
    "\n raises the given signal\n\n Example:\n 'sigraise %i' - raises SIGTERM\n\n Invokes "
    "raise(signal), where \"signal\" is the mandatory integer argument\n given to sigraise.\n\n";

// Shorthands that keep the permission column of the table narrow. They are undefined right after
// it, so that such short names do not leak into the code below.
#define W BLK_PERM_WRITE
#define R BLK_PERM_RESIZE

// In byte order of the names.
const CmdInfo cmdtab[] = {
    {"abort", nullptr, abort_f, 0, 0, CMD_NOFILE_OK, nullptr,
     "simulate a program crash using abort(3)", nullptr, 0},
    {"aio_discard", nullptr, aio_discard_f, 2, -1, 0, "[-Cq] off len",
     "asynchronously discards a number of bytes", aio_discard_help, W},
    {"aio_flush", nullptr, aio_flush_f, 0, 0, 0, nullptr,
     "completes all outstanding aio requests", nullptr, 0},
    {"aio_read", nullptr, aio_read_f, 2, -1, 0, "[-Ciqrv] [-P pattern] off len [len..]",
     "asynchronously reads a number of bytes", aio_read_help, 0},
    {"aio_write", nullptr, aio_write_f, 2, -1, 0, "[-Cfiqruz] [-P pattern] off len [len..]",
     "asynchronously writes a number of bytes", aio_write_help, W},
    {"alloc", "a", alloc_f, 1, 2, 0, "offset [count]", "checks if offset is allocated in the file",
     nullptr, 0},
    {"break", nullptr, break_f, 2, 2, CMD_FLAG_NODE, "event tag",
     "sets a breakpoint on event and tags the stopped request as tag", nullptr, 0},
    {"discard", "d", discard_f, 2, -1, 0, "[-Cq] off len",
     "discards a number of bytes at a specified offset", discard_help, W},
    {"flush", "f", flush_f, 0, 0, 0, nullptr, "flush all in-core file state to disk", nullptr, 0},
    {"help", "?", help_f, 0, 1, CMD_FLAG_GLOBAL, "[command]", "help for one or all commands",
     nullptr, 0},
    {"info", "i", info_f, 0, 0, 0, nullptr, "prints information about the current file", nullptr,
     0},
    {"length", "l", length_f, 0, 0, 0, nullptr, "gets the length of the current file", nullptr, 0},
    {"map", nullptr, map_f, 0, 0, 0, "", "prints the allocated areas of a file", nullptr, 0},
    {"read", "r", read_f, 2, -1, 0, "[-abCqrv] [-P pattern [-s off] [-l len]] off len",
     "reads a number of bytes at a specified offset", read_help, 0},
    {"readv", nullptr, readv_f, 2, -1, 0, "[-Cqrv] [-P pattern] off len [len..]",
     "reads a number of bytes at a specified offset", readv_help, 0},
    {"remove_break", nullptr, remove_break_f, 1, 1, CMD_FLAG_NODE, "tag", "remove a breakpoint by tag",
     nullptr, 0},
    {"reopen", nullptr, reopen_f, 0, -1, 0, "[(-r|-w)] [-c cache] [-o options]",
     "reopens an image with new options", reopen_help, 0},
    {"resume", nullptr, resume_f, 1, 1, CMD_FLAG_NODE, "tag", "resumes the request tagged as tag", nullptr, 0},
    {"sigraise", nullptr, sigraise_f, 1, 1, CMD_NOFILE_OK, "signal", "raises a signal",
     sigraise_help, 0},
    {"sleep", nullptr, sleep_f, 1, 1, CMD_NOFILE_OK, nullptr,
     "waits for the given value in milliseconds", nullptr, 0},
    {"truncate", "t", truncate_f, 1, 3, 0, "[-m prealloc_mode] off",
     "truncates the current file at the given offset", nullptr, W | R},
    {"wait_break", nullptr, wait_break_f, 1, 1, CMD_FLAG_NODE, "tag", "waits for the suspension of a request",
     nullptr, 0},
    {"write", "w", write_f, 2, -1, 0, "[-bcCfnqruz] [-P pattern | -s source_file] off len",
     "writes a number of bytes at a specified offset", write_help, W},
    {"writev", nullptr, writev_f, 2, -1, 0, "[-Cfqr] [-P pattern] off len [len..]",
     "writes a number of bytes at a specified offset", writev_help, W},
    {"zone_append", "zap", zone_append_f, 3, 4, 0, "offset len [len..]",
     "append write a number of bytes at a specified offset", nullptr, 0},
    {"zone_close", "zc", zone_close_f, 2, 2, 0, "offset len",
     "close a range of zones in zone block device", nullptr, 0},
    {"zone_finish", "zf", zone_finish_f, 2, 2, 0, "offset len",
     "finish a range of zones in zone block device", nullptr, 0},
    {"zone_open", "zo", zone_open_f, 2, 2, 0, "offset len",
     "explicit open a range of zones in zone block device", nullptr, 0},
    {"zone_report", "zrp", zone_report_f, 2, 2, 0, "offset number", "report zone information",
     nullptr, 0},
    {"zone_reset", "zrs", zone_reset_f, 2, 2, 0, "offset len",
     "reset a zone write pointer in zone block device", nullptr, 0},
};

#undef W
#undef R

// Looks a word up by exact, case-sensitive comparison with names and aliases; abbreviations are
// not recognised. Returns null for an unknown word. The result points into the constant table, so
// it stays valid and needs no freeing.
const CmdInfo *find_command_info(const std::string &word)
{
    for (const CmdInfo &ci : cmdtab) {
        if (word == ci.name || (ci.altname && word == ci.altname)) {
            return &ci;
        }
    }
    return nullptr;
}

// Prints the word it is given and not the name from the table, so "help r" shows the line for read
// under the alias that was asked for.
void help_line(GString *out, const char *word, const CmdInfo *ci)
{
    g_string_append_printf(out, "%s ", word);
    if (ci->args) {
        g_string_append_printf(out, "%s ", ci->args);
    }
    g_string_append_printf(out, "-- %s\n", ci->oneline);
}

// Without an argument it lists the table in its own order, one line per command. With one it
// prints that line and the long text, if there is any.
int help_f(Ctx *c)
{
    if (c->argv.size() == 1) {
        for (const CmdInfo &ci : cmdtab) {
            help_line(c->out, ci.name, &ci);
        }
        g_string_append(c->out, "\nUse 'help commandname' for extended help.\n");
        return 0;
    }
    const CmdInfo *ci = find_command_info(c->argv[1]);
    if (!ci) {
        g_string_append_printf(c->out, "command %s not found\n", c->argv[1].c_str());
        return -EINVAL;
    }
    help_line(c->out, c->argv[1].c_str(), ci);
    // Compares the pointer, not the text, to pick out the one help string with a conversion in it.
    // The number of SIGTERM is filled in there, so the example fits the platform.
    if (ci->help == sigraise_help) {
        g_string_append_printf(c->out, sigraise_help, SIGTERM);
    } else if (ci->help) {
        g_string_append(c->out, ci->help);
    }
    return 0;
}

}  // namespace

// Runs one line on a backend or on a node; callers pass at most one of the two. The checks go from
// cheap to costly: the name, whether the command may run on this target, the number of arguments,
// and last the permissions, which alter the backend. The handler is called after all of them have
// passed.
static int run_command(BlockBackend *blk, BlockDriverState *node, const char *cmdline, GString *out)
{
    // Done before the line is even split, so pending reports are delivered with an empty or
    // unknown command too. The text is copied and then cleared, so no report appears twice.
    if (late_reports) {
        g_string_append(out, late_reports->str);
        g_string_truncate(late_reports, 0);
    }
    // Words are separated by single blanks; there is no quoting.
    std::vector<std::string> words;
    g_auto(GStrv) parts = g_strsplit(cmdline, " ", -1);
    for (char **p = parts; *p; p++) {
        // Several blanks in a row produce empty pieces, which are dropped: "read  0 1k" still
        // gives three words. A file name with a blank in it therefore cannot be passed.
        if (**p) {
            words.push_back(*p);
        }
    }
    // An empty line is no error. It can serve to collect late reports without doing anything else.
    if (words.empty()) {
        return 0;
    }
    const CmdInfo *ci = find_command_info(words[0]);
    if (!ci) {
        g_string_append_printf(out, "command \"%s\" not found\n", words[0].c_str());
        return -EINVAL;
    }
    // Applies to all commands without the node flag, including help and sleep, which would
    // otherwise need no file.
    if (node && !(ci->flags & CMD_FLAG_NODE)) {
        g_string_append_printf(out, "command \"%s\" needs a backend\n", words[0].c_str());
        return -EINVAL;
    }
    if (!(ci->flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) && !blk && !node) {
        g_string_append(out, "no file open, try 'help open'\n");
        return -EINVAL;
    }
    // The command name is not counted but options are, so "read -v 0 1k" has 3 arguments.
    int n = (int)words.size() - 1;
    if (n < ci->argmin || (ci->argmax != -1 && n > ci->argmax)) {
        // The three wordings follow from the limits: no maximum, one exact number, or a range.
        if (ci->argmax == -1) {
            g_string_append_printf(out,
                                   "bad argument count %d to %s, expected at least %d arguments\n",
                                   n, words[0].c_str(), ci->argmin);
        } else if (ci->argmin == ci->argmax) {
            g_string_append_printf(out, "bad argument count %d to %s, expected %d arguments\n", n,
                                   words[0].c_str(), ci->argmin);
        } else {
            g_string_append_printf(
                out, "bad argument count %d to %s, expected between %d and %d arguments\n", n,
                words[0].c_str(), ci->argmin, ci->argmax);
        }
        return -EINVAL;
    }
    // Commands that change the image take the permissions to do so first;
    // they stay with the backend afterwards.
    if (ci->perm && blk && blk_bs(blk)) {
        uint64_t perm, shared;
        blk_get_perm(blk, &perm, &shared);
        // True if at least one needed bit is missing. The backend is left alone when it has them
        // all, so repeated writes do not renegotiate permissions each time.
        if ((perm | ci->perm) != perm) {
            Error *err = nullptr;
            // Adds to the permissions already held and leaves those shared with others unchanged.
            // If another user of the node does not allow it, the command ends here, before the
            // handler runs.
            int ret = blk_set_perm(blk, perm | ci->perm, shared, &err);
            if (ret < 0) {
                g_string_append_printf(out, "%s\n", error_get_pretty(err));
                error_free(err);
                return ret;
            }
        }
    }
    // For a backend without a node bs is null here. The words are copied into the context, which
    // lives until the handler has returned.
    Ctx c = {blk, words, out, node ? node : (blk ? blk_bs(blk) : nullptr)};
    int ret = ci->cfunc(&c);
    // Requests that completed while the command ran report after it.
    if (late_reports) {
        g_string_append(out, late_reports->str);
        g_string_truncate(late_reports, 0);
    }
    return ret;
}

// Runs a line on a backend, or with a null blk just the commands that need no file. Output is
// appended to out, which the caller owns, and the result is 0 or a negative errno value from the
// checks or the command.
int yavo_io_command(BlockBackend *blk, const char *cmdline, GString *out)
{
    return run_command(blk, nullptr, cmdline, out);
}

// Tells from the first word whether the line can go to yavo_io_node_command, so a caller can
// decide before it sets up a backend. It splits and looks up the word in the same way as
// run_command. An empty line or an unknown command gives false.
bool yavo_io_command_is_node_only(const char *cmdline)
{
    g_auto(GStrv) parts = g_strsplit(cmdline, " ", -1);
    for (char **p = parts; *p; p++) {
        if (**p) {
            const CmdInfo *ci = find_command_info(*p);
            return ci && (ci->flags & CMD_FLAG_NODE);
        }
    }
    return false;
}

// Runs a line directly on a node, without a backend, so c->blk is null in the handler. Only
// commands marked CMD_FLAG_NODE are accepted; others get a message and -EINVAL.
int yavo_io_node_command(BlockDriverState *bs, const char *cmdline, GString *out)
{
    return run_command(nullptr, bs, cmdline, out);
}
