// Event notifiers: a wake-up flag that a poll can wait on (an eventfd).
#pragma once

#include <stdbool.h>

typedef struct EventNotifier {
    int fd;  // -1 when not initialised
    bool initialized;
} EventNotifier;

// Creates an unsignalled notifier (the initial state is ignored); 0 or -errno.
int event_notifier_init(EventNotifier *e, int active);
void event_notifier_cleanup(EventNotifier *e);
int event_notifier_get_fd(const EventNotifier *e);
int event_notifier_set(EventNotifier *e);
// If signalled, clears it and returns true; else false.
bool event_notifier_test_and_clear(EventNotifier *e);
