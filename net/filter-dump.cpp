// "filter-dump": writes every frame the filter sees to a capture file in
// the classic pcap format (microsecond timestamps from the virtual clock).
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "net/filter.h"
#include "net/net.h"
#include "net/queue.h"
#include "system/rtc.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/visitor.h"

// Writes the file header once at setup, then appends one record per frame and lets the frame
// travel on. The descriptor carries the state: -1 means that nothing is open, and both the receive
// hook and cleanup test it. A failed or short write closes the file and ends the capture while the
// traffic continues. Setup also fixes the capture limit and the date that timestamps start from,
// so both hold for the whole file.
#define TYPE_FILTER_DUMP "filter-dump"

namespace {

struct NetFilterDumpState {
    NetFilterState nfs;
    int64_t start_ts;
    int fd;
    // Limit copied from maxlen when the file is opened, so it keeps matching the file header if
    // the property changes later.
    uint32_t pcap_caplen;
    char *filename;
    uint32_t maxlen;
};

// Stores the value least significant byte first on any host: 0xa1b2c3d4 becomes d4 c3 b2 a1.
void put32(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24; }

int net_dump_state_init(NetFilterDumpState *s, Error **errp)
{
    int fd = open(s->filename, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_setg_file_open(errp, errno, s->filename);
        return -1;
    }
    uint8_t hdr[24];
    put32(hdr, 0xa1b2c3d4);
    hdr[4] = 2;
    hdr[5] = 0;
    hdr[6] = 4;
    hdr[7] = 0;
    put32(hdr + 8, 0);
    put32(hdr + 12, 0);
    put32(hdr + 16, s->maxlen);
    put32(hdr + 20, 1);  // Ethernet
    if (write(fd, hdr, sizeof(hdr)) != (ssize_t)sizeof(hdr)) {
        error_setg_errno(errp, errno, "net dump write error");
        close(fd);
        return -1;
    }
    s->fd = fd;
    s->pcap_caplen = s->maxlen;
    struct tm tm;
    yavo_get_timedate(&tm, 0);
    // Base in seconds, to which dump_receive_iov adds the virtual clock.
    s->start_ts = mktime(&tm);
    return 0;
}

ssize_t dump_receive_iov(NetFilterState *nf, NetClientState *, unsigned flags, const struct iovec *iov, int iovcnt,
                         NetPacketSent *)
{
    NetFilterDumpState *s = (NetFilterDumpState *)nf;
    if (s->fd < 0) {
        return 0;
    }
    // The capture holds Ethernet frames, so a virtio header in front is skipped unless the frame
    // is flagged raw.
    size_t offset = (flags & YAVO_NET_PACKET_FLAG_RAW) ? 0 : (size_t)yavo_get_vnet_hdr_len(nf->netdev);
    size_t size = iov_size(iov, iovcnt);
    // With a 12-byte header, 1526 bytes become 1514; a frame no longer than the header gives 0
    // instead of wrapping the unsigned difference.
    size = size > offset ? size - offset : 0;
    size_t caplen = size < s->pcap_caplen ? size : s->pcap_caplen;
    int64_t ts = yavo_clock_get_us(YAVO_CLOCK_VIRTUAL);
    uint8_t hdr[16];
    // A clock of 2500000 adds 2 seconds to the start date and stores 500000 microseconds.
    put32(hdr, (uint32_t)(s->start_ts + ts / 1000000));
    put32(hdr + 4, (uint32_t)(ts % 1000000));
    // The full length follows the captured one so that a reader can see the cut: at a limit of
    // 100, a 1514-byte frame gives 100 and 1514.
    put32(hdr + 8, (uint32_t)caplen);
    put32(hdr + 12, (uint32_t)size);
    struct iovec dumpiov[1 + 64];
    dumpiov[0].iov_base = hdr;
    dumpiov[0].iov_len = sizeof(hdr);
    unsigned cnt = iov_copy(&dumpiov[1], 64, iov, iovcnt, offset, caplen);
    ssize_t written = writev(s->fd, dumpiov, (int)cnt + 1);
    // A partial record would make everything after it unreadable, so the file gets no further
    // records.
    if (written != (ssize_t)(sizeof(hdr) + caplen)) {
        error_report("network dump write error - stopping dump");
        close(s->fd);
        s->fd = -1;
    }
    return 0;
}

void dump_setup(NetFilterState *nf, Error **errp)
{
    NetFilterDumpState *s = (NetFilterDumpState *)nf;
    if (!s->filename) {
        error_setg(errp, "dump filter needs 'file' property set!");
        return;
    }
    // The result can be ignored: netfilter_complete learns of a failure from the error object.
    net_dump_state_init(s, errp);
}

void dump_cleanup(NetFilterState *nf)
{
    NetFilterDumpState *s = (NetFilterDumpState *)nf;
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

void get_maxlen(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = ((NetFilterDumpState *)obj)->maxlen;
    visit_type_uint32(v, name, &value, errp);
}

void set_maxlen(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (value == 0) {
        error_setg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(obj), name, value);
        return;
    }
    ((NetFilterDumpState *)obj)->maxlen = value;
}

char *get_file(Object *obj, Error **) { return g_strdup(((NetFilterDumpState *)obj)->filename); }
void set_file(Object *obj, const char *value, Error **)
{
    NetFilterDumpState *s = (NetFilterDumpState *)obj;
    g_free(s->filename);
    s->filename = g_strdup(value);
}

void dump_instance_init(Object *obj)
{
    NetFilterDumpState *s = (NetFilterDumpState *)obj;
    s->maxlen = 65536;
    // Descriptor 0 is a valid one, so without this, cleanup of a filter that never opened a file
    // could close standard input.
    s->fd = -1;
}

void dump_instance_finalize(Object *obj) { g_free(((NetFilterDumpState *)obj)->filename); }

void dump_class_init(ObjectClass *oc, void *)
{
    NetFilterClass *nfc = (NetFilterClass *)oc;
    object_class_property_add(oc, "maxlen", "uint32", get_maxlen, set_maxlen, nullptr, nullptr);
    object_class_property_add_str(oc, "file", get_file, set_file);
    nfc->setup = dump_setup;
    nfc->cleanup = dump_cleanup;
    nfc->receive_iov = dump_receive_iov;
}

void dump_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_FILTER_DUMP,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(NetFilterDumpState),
        .instance_init = dump_instance_init,
        .instance_finalize = dump_instance_finalize,
        .class_size = sizeof(NetFilterClass),
        .class_init = dump_class_init,
    };
    type_register_static(&info);
}

}  // namespace

type_init(dump_register_types)
