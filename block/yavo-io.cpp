// The "yavo-io" command set: read, write, length and flush.
#include "block/yavo-io.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/memalign.h"

#define IO_MAX_LEN INT64_C(0x7ffffe00)

namespace {

struct Opts {
    std::string flags;  // letters seen
    std::string pattern, pstart, plen;
    std::vector<std::string> operands;
    bool has(char c) const { return flags.find(c) != std::string::npos; }
};

// Splits words, then options in the style of getopt: "ab:" means -a and -b
// with an argument; options end at the first operand.
bool parse_opts(const std::vector<std::string> &words, const char *spec, Opts *o, GString *out)
{
    size_t i = 1;
    for (; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) {
            break;
        }
        for (size_t k = 1; k < w.size(); k++) {
            const char *p = strchr(spec, w[k]);
            if (!p) {
                g_string_append_printf(out, "%s: invalid option -- '%c'\n", words[0].c_str(), w[k]);
                return false;
            }
            o->flags += w[k];
            if (p[1] == ':') {
                std::string arg = k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < words.size() ? words[++i] : "");
                if (w[k] == 'P') o->pattern = arg;
                if (w[k] == 's') o->pstart = arg;
                if (w[k] == 'l') o->plen = arg;
                break;
            }
        }
    }
    for (; i < words.size(); i++) {
        o->operands.push_back(words[i]);
    }
    return true;
}

int parse_size(const std::string &s, int64_t *v, GString *out)
{
    uint64_t r;
    const char *end;
    int ret = yavo_strtosz(s.c_str(), &end, &r);
    if (ret == 0 && *end) {
        ret = -EINVAL;
    }
    if (ret == 0 && r > INT64_MAX) {
        ret = -ERANGE;
    }
    if (ret == -EINVAL) {
        g_string_append_printf(out, "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n", s.c_str());
    } else if (ret == -ERANGE) {
        g_string_append_printf(out, "Parsing error: argument too large -- %s\n", s.c_str());
    } else if (ret < 0) {
        g_string_append_printf(out, "Parsing error: %s\n", s.c_str());
    }
    *v = (int64_t)r;
    return ret;
}

// The "off len" operands of the I/O commands.
static int parse_offset_count(const std::string &off, const std::string &len, int64_t *offset,
                              int64_t *count, GString *out)
{
    int ret = parse_size(off, offset, out);
    if (ret < 0) {
        return ret;
    }
    return parse_size(len, count, out);
}

int parse_pattern(const std::string &s, GString *out)
{
    char *end;
    long v = strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || v < 0 || v > 255) {
        g_string_append_printf(out, "%s is not a valid pattern byte\n", s.c_str());
        return -EINVAL;
    }
    return (int)v;
}

std::string cvtstr(double value)
{
    static const struct { double div; const char *suffix; } units[] = {
        {1152921504606846976.0, " EiB"}, {1125899906842624.0, " PiB"}, {1099511627776.0, " TiB"},
        {1073741824.0, " GiB"}, {1048576.0, " MiB"}, {1024.0, " KiB"},
    };
    char buf[64];
    const char *suffix = " bytes";
    double v = value;
    bool found = false;
    for (auto &u : units) {
        if (value >= u.div) {
            v = value / u.div;
            suffix = u.suffix;
            found = true;
            break;
        }
    }
    snprintf(buf, sizeof(buf), found ? "%.3f" : "%f", v);
    std::string s = buf;
    size_t p = s.find(".000");
    if (p != std::string::npos) {
        s = s.substr(0, p);
    }
    return s + suffix;
}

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

void report(GString *out, const char *op, int64_t offset, int64_t count, int64_t total, double secs,
            bool csv)
{
    double rate = secs > 0 ? total / secs : 0, ops = secs > 0 ? 1 / secs : 0;
    if (csv) {
        g_string_append_printf(out, "%lld,%d,%s,%.3f,%.3f\n", (long long)total, 1,
                               timestr(secs, true).c_str(), rate, ops);
        return;
    }
    g_string_append_printf(out, "%s %lld/%lld bytes at offset %lld\n", op, (long long)total,
                           (long long)count, (long long)offset);
    g_string_append_printf(out, "%s, %d ops; %s (%s/sec and %.4f ops/sec)\n", cvtstr(total).c_str(),
                           1, timestr(secs, false).c_str(), cvtstr(rate).c_str(), ops);
}

void dump(GString *out, const uint8_t *buf, int64_t offset, int64_t len)
{
    for (int64_t i = 0; i < len; i += 16) {
        g_string_append_printf(out, "%08llx:  ", (unsigned long long)(offset + i));
        for (int64_t j = i; j < i + 16 && j < len; j++) {
            g_string_append_printf(out, "%02x ", buf[j]);
        }
        g_string_append_c(out, ' ');
        for (int64_t j = i; j < i + 16 && j < len; j++) {
            g_string_append_c(out, g_ascii_isalnum(buf[j]) ? buf[j] : '.');
        }
        g_string_append_c(out, '\n');
    }
}

double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int do_read(BlockBackend *blk, const std::vector<std::string> &words, GString *out)
{
    Opts o;
    if (!parse_opts(words, "bCl:pP:qrs:v", &o, out)) {
        return -EINVAL;
    }
    if (o.operands.size() != 2 || ((o.has('s') || o.has('l')) && !o.has('P'))) {
        g_string_append(out, "read: usage: read [-abCqrv] [-P pattern [-s off] [-l len]] off len\n");
        return -EINVAL;
    }
    if (o.has('b')) {
        g_string_append(out, "read: -b is not supported by this build\n");
        return -ENOTSUP;
    }
    int64_t offset, count;
    int ret = parse_offset_count(o.operands[0], o.operands[1], &offset, &count, out);
    if (ret < 0) return ret;
    if (count > IO_MAX_LEN) {
        g_string_append_printf(out, "length cannot exceed %llu, given %s\n",
                               (unsigned long long)IO_MAX_LEN, o.operands[1].c_str());
        return -EINVAL;
    }
    int pattern = -1;
    int64_t pstart = 0, plen = count;
    if (o.has('P')) {
        pattern = parse_pattern(o.pattern, out);
        if (pattern < 0) return pattern;
        if (o.has('s') && (ret = parse_size(o.pstart, &pstart, out)) < 0) return ret;
        plen = count - pstart;
        if (o.has('l') && (ret = parse_size(o.plen, &plen, out)) < 0) return ret;
        if (pstart < 0 || plen < 0 || pstart + plen > count) {
            g_string_append(out, "pattern verification range exceeds end of read data\n");
            return -EINVAL;
        }
    }
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, count ? count : 1);
    memset(buf, 0xab, count);
    double t0 = now();
    ret = blk_pread(blk, offset, count, buf);
    double t1 = now();
    if (ret < 0) {
        g_string_append_printf(out, "read failed: %s\n", strerror(-ret));
        yavo_vfree(buf);
        return ret;
    }
    if (pattern >= 0) {
        for (int64_t i = pstart; i < pstart + plen; i++) {
            if (buf[i] != pattern) {
                g_string_append_printf(out, "Pattern verification failed at offset %lld, %lld bytes\n",
                                       (long long)(offset + pstart), (long long)plen);
                ret = -EINVAL;
                break;
            }
        }
    }
    if (!o.has('q')) {
        if (o.has('v')) {
            dump(out, buf, offset, count);
        }
        report(out, "read", offset, count, count, t1 - t0, o.has('C'));
    }
    yavo_vfree(buf);
    return ret;
}

int do_write(BlockBackend *blk, const std::vector<std::string> &words, GString *out)
{
    Opts o;
    if (!parse_opts(words, "bcCfnpP:qrs:uz", &o, out)) {
        return -EINVAL;
    }
    if (o.operands.size() != 2) {
        g_string_append(out, "write: usage: write [-bcCfnquz] [-P pattern] off len\n");
        return -EINVAL;
    }
    if (o.has('b') && o.has('z')) {
        g_string_append(out, "-b and -z cannot be specified at the same time\n");
        return -EINVAL;
    }
    if (o.has('f') && (o.has('b') || o.has('c'))) {
        g_string_append(out, "-f and -b or -c cannot be specified at the same time\n");
        return -EINVAL;
    }
    if (o.has('n') && !o.has('z')) {
        g_string_append(out, "-n requires -z to be specified\n");
        return -EINVAL;
    }
    if (o.has('u') && !o.has('z')) {
        g_string_append(out, "-u requires -z to be specified\n");
        return -EINVAL;
    }
    if (o.has('z') + o.has('P') + o.has('s') > 1) {
        g_string_append(out, "Only one of -z, -P, and -s can be specified at the same time\n");
        return -EINVAL;
    }
    if (o.has('b') || o.has('s')) {
        g_string_append(out, "write: -b and -s are not supported by this build\n");
        return -ENOTSUP;
    }
    int64_t offset, count;
    int ret = parse_offset_count(o.operands[0], o.operands[1], &offset, &count, out);
    if (ret < 0) return ret;
    if (count > IO_MAX_LEN && !o.has('n')) {
        g_string_append_printf(out, "length cannot exceed %llu without -n, given %s\n",
                               (unsigned long long)IO_MAX_LEN, o.operands[1].c_str());
        return -EINVAL;
    }
    int flags = (o.has('f') ? BDRV_REQ_FUA : 0) | (o.has('u') ? BDRV_REQ_MAY_UNMAP : 0) |
                (o.has('n') ? BDRV_REQ_NO_FALLBACK : 0);
    double t0 = now(), t1;
    if (o.has('z')) {
        ret = blk_pwrite_zeroes(blk, offset, count, flags);
        t1 = now();
    } else {
        int pattern = 0xcd;
        if (o.has('P') && (pattern = parse_pattern(o.pattern, out)) < 0) {
            return pattern;
        }
        uint8_t *buf = (uint8_t *)yavo_memalign(4096, count ? count : 1);
        memset(buf, pattern, count);
        ret = o.has('c') ? blk_pwrite_compressed(blk, offset, count, buf)
                         : blk_pwrite(blk, offset, count, buf);
        if (ret >= 0 && o.has('f')) {
            ret = blk_flush(blk);
        }
        t1 = now();
        yavo_vfree(buf);
    }
    if (ret < 0) {
        g_string_append_printf(out, "write failed: %s\n", strerror(-ret));
        return ret;
    }
    if (!o.has('q')) {
        report(out, "wrote", offset, count, count, t1 - t0, o.has('C'));
    }
    return 0;
}

// Prints the runs of allocated and unallocated bytes of the whole node.
int do_map(BlockBackend *blk, GString *out)
{
    BlockDriverState *bs = blk_bs(blk);
    int64_t len = blk_getlength(blk);
    if (len < 0) {
        g_string_append_printf(out, "Failed to query image length: %s\n", strerror((int)-len));
        return (int)len;
    }
    for (int64_t offset = 0; offset < len;) {
        int64_t num = 0;
        int ret = bdrv_is_allocated(bs, offset, len - offset, &num);
        // Extend the run over the following extents of the same kind.
        while (ret >= 0 && num > 0 && offset + num < len) {
            int64_t more = 0;
            int ret2 = bdrv_is_allocated(bs, offset + num, len - offset - num, &more);
            if (ret2 < 0 || ret2 != ret || more == 0) {
                break;
            }
            num += more;
        }
        if (ret < 0) {
            g_string_append_printf(out, "Failed to get allocation status: %s\n", strerror(-ret));
            return ret;
        }
        if (num == 0) {
            g_string_append(out, "Unexpected end of image\n");
            return -EIO;
        }
        g_string_append_printf(out, "%s (0x%llx) bytes %s at offset %s (0x%llx)\n",
                               cvtstr((double)num).c_str(), (unsigned long long)num,
                               ret ? "    allocated" : "not allocated",
                               cvtstr((double)offset).c_str(), (unsigned long long)offset);
        offset += num;
    }
    return 0;
}

// Counts the allocated bytes of a range.
int do_alloc(BlockBackend *blk, const std::vector<std::string> &words, GString *out)
{
    if (words.size() < 2 || words.size() > 3) {
        g_string_append(out, "alloc: usage: alloc offset [count]\n");
        return -EINVAL;
    }
    int64_t offset, count;
    int ret = parse_offset_count(words[1], words.size() == 3 ? words[2] : "512", &offset, &count,
                                 out);
    if (ret < 0) return ret;
    BlockDriverState *bs = blk_bs(blk);
    int64_t sum = 0, done = 0;
    while (done < count) {
        int64_t num = 0;
        ret = bdrv_is_allocated(bs, offset + done, count - done, &num);
        if (ret < 0) {
            g_string_append_printf(out, "is_allocated failed: %s\n", strerror(-ret));
            return ret;
        }
        if (num == 0) {
            count = done;
            break;
        }
        if (ret) {
            sum += num;
        }
        done += num;
    }
    g_string_append_printf(out, "%lld/%lld bytes allocated at offset %s\n", (long long)sum,
                           (long long)count, cvtstr((double)offset).c_str());
    return 0;
}

}  // namespace

int yavo_io_command(BlockBackend *blk, const char *cmdline, GString *out)
{
    gchar **argv = nullptr;
    int argc = 0;
    GError *gerr = nullptr;
    g_autofree char *stripped = g_strstrip(g_strdup(cmdline));
    if (!*stripped || !g_shell_parse_argv(stripped, &argc, &argv, &gerr)) {
        if (gerr) {
            g_string_append_printf(out, "%s\n", gerr->message);
            g_error_free(gerr);
            return -EINVAL;
        }
        return 0;  // only blanks
    }
    std::vector<std::string> words(argv, argv + argc);
    g_strfreev(argv);
    const std::string &cmd = words[0];
    // Commands that change the image take the permission to do so first;
    // it stays with the backend afterwards.
    uint64_t need = 0;
    if (cmd == "write" || cmd == "w" || cmd == "discard" || cmd == "d") {
        need = BLK_PERM_WRITE;
    }
    if (need && blk_bs(blk)) {
        uint64_t perm, shared;
        blk_get_perm(blk, &perm, &shared);
        if ((perm | need) != perm) {
            Error *err = nullptr;
            int ret = blk_set_perm(blk, perm | need, shared, &err);
            if (ret < 0) {
                g_string_append_printf(out, "%s\n", error_get_pretty(err));
                error_free(err);
                return ret;
            }
        }
    }
    if (cmd == "read" || cmd == "r") {
        return do_read(blk, words, out);
    }
    if (cmd == "write" || cmd == "w") {
        return do_write(blk, words, out);
    }
    if (cmd == "flush" || cmd == "f") {
        int ret = blk_flush(blk);
        if (ret < 0) {
            g_string_append_printf(out, "flush failed: %s\n", strerror(-ret));
        }
        return ret;
    }
    if (cmd == "length" || cmd == "l") {
        int64_t len = blk_getlength(blk);
        if (len < 0) {
            g_string_append_printf(out, "getlength: %s\n", strerror((int)-len));
            return (int)len;
        }
        g_string_append_printf(out, "%s\n", cvtstr((double)len).c_str());
        return 0;
    }
    if (cmd == "discard" || cmd == "d") {
        if (words.size() != 3) {
            g_string_append(out, "discard: usage: discard off len\n");
            return -EINVAL;
        }
        int64_t offset, count;
        int ret = parse_offset_count(words[1], words[2], &offset, &count, out);
        if (ret < 0) return ret;
        double t0 = now();
        ret = blk_pdiscard(blk, offset, count);
        if (ret < 0) {
            g_string_append_printf(out, "discard failed: %s\n", strerror(-ret));
            return ret;
        }
        report(out, "discard", offset, count, count, now() - t0, false);
        return 0;
    }
    if (cmd == "map") {
        if (words.size() != 1) {
            g_string_append(out, "map: usage: map\n");
            return -EINVAL;
        }
        return do_map(blk, out);
    }
    if (cmd == "alloc" || cmd == "a") {
        return do_alloc(blk, words, out);
    }
    g_string_append(out, "command not found\n");
    return -EINVAL;
}
