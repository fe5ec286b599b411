// Event notifiers over eventfd: set writes 1, test-and-clear reads the count.

#include "util/event-notifier.h"

#include <assert.h>
#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Wraps a non-blocking eventfd as a wake-up flag: one side sets it, the other polls the descriptor
// and then tests and clears it. Set and test-and-clear assert that init succeeded.
int event_notifier_init(EventNotifier *e, int active)
{
    e->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e->fd < 0) {
        e->initialized = false;
        return -errno;
    }
    e->initialized = true;
    return 0;
}

void event_notifier_cleanup(EventNotifier *e)
{
    // Makes a repeated cleanup harmless: the descriptor is closed once.
    if (!e->initialized) {
        return;
    }
    close(e->fd);
    e->fd = -1;
    e->initialized = false;
}

int event_notifier_get_fd(const EventNotifier *e)
{
    return e->fd;
}

int event_notifier_set(EventNotifier *e)
{
    assert(e->initialized);
    uint64_t value = 1;
    ssize_t ret;
    do {
        ret = write(e->fd, &value, sizeof(value));
    } while (ret < 0 && errno == EINTR);
    // EAGAIN means the counter is saturated: it is signalled already.
    if (ret < 0 && errno != EAGAIN) {
        return -errno;
    }
    return 0;
}

bool event_notifier_test_and_clear(EventNotifier *e)
{
    assert(e->initialized);
    uint64_t value;
    ssize_t ret;
    do {
        ret = read(e->fd, &value, sizeof(value));
    } while (ret < 0 && errno == EINTR);
    // One read takes the whole count, so several sets yield a single true; an unsignalled notifier
    // fails with EAGAIN and gives false.
    return ret == sizeof(value) && value > 0;
}
