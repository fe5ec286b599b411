// "chardev-testdev": lets a test guest end the engine. The guest writes
// packets of optional white space, an optional decimal number n and a
// command character; "q" ends the process at once with status n * 2 + 1,
// any other command is consumed. Every write is taken whole.
#include <stdlib.h>
#include <string.h>

#include "chardev/char.h"

#define TYPE_CHARDEV_TESTDEV "chardev-testdev"

namespace {

constexpr int kBufSize = 32;

struct TestdevChardev {
    Chardev parent;
    uint8_t in_buf[kBufSize];
    int in_buf_used;
};

TestdevChardev *TESTDEV_CHARDEV(void *obj) { return OBJECT_CHECK(TestdevChardev, obj, TYPE_CHARDEV_TESTDEV); }

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs the first whole packet of BUF; returns the bytes it took, 0 when
// the packet is not complete yet.
int testdev_eat_packet(const uint8_t *buf, int len)
{
    int i = 0;
    while (i < len && is_blank(buf[i])) {
        i++;
    }
    uint32_t arg = 0;  // wraps: only the low bits reach the exit status
    while (i < len && buf[i] >= '0' && buf[i] <= '9') {
        arg = arg * 10 + (uint32_t)(buf[i] - '0');
        i++;
    }
    while (i < len && is_blank(buf[i])) {
        i++;
    }
    if (i == len) {
        return 0;
    }
    if (buf[i] == 'q') {
        exit((int)((arg << 1) | 1));
    }
    return i + 1;
}

int testdev_write(Chardev *chr, const uint8_t *buf, int len)
{
    TestdevChardev *t = TESTDEV_CHARDEV(chr);
    int orig_len = len;
    while (len > 0) {
        int n = kBufSize - t->in_buf_used;
        if (n > len) {
            n = len;
        }
        memcpy(t->in_buf + t->in_buf_used, buf, (size_t)n);
        t->in_buf_used += n;
        buf += n;
        len -= n;
        int eaten;
        while (t->in_buf_used > 0 && (eaten = testdev_eat_packet(t->in_buf, t->in_buf_used)) > 0) {
            memmove(t->in_buf, t->in_buf + eaten, (size_t)(t->in_buf_used - eaten));
            t->in_buf_used -= eaten;
        }
        // A full buffer without a whole packet holds only white space and
        // digits: it is dropped, so that the writer never waits for room.
        if (t->in_buf_used == kBufSize) {
            t->in_buf_used = 0;
        }
    }
    return orig_len;
}

void testdev_class_init(ObjectClass *oc, void *) { CHARDEV_CLASS(oc)->chr_write = testdev_write; }

const TypeDescriptor testdev_types[] = {
    {
        .name = TYPE_CHARDEV_TESTDEV,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(TestdevChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = testdev_class_init,
    },
};

}  // namespace

DEFINE_TYPES(testdev_types)

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_testdev(void) {}
