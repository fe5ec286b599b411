// The list of human-monitor handlers registered at start-up; the command
// tables take them in before they are next read.
#include "monitor/hmp-register.h"

#include <glib.h>

#include "monitor/monitor.h"

static HmpRegistration *registrations;

const HmpRegistration *hmp_registrations(void)
{
    return g_atomic_pointer_get(&registrations);
}

static void hmp_push(HmpRegistration *r)
{
    do {
        r->next = (HmpRegistration *)g_atomic_pointer_get(&registrations);
    } while (!g_atomic_pointer_compare_and_exchange(&registrations, r->next, r));
}

static void hmp_register(const char *name, bool info, void (*handler)(Monitor *, const YDict *),
                         HumanReadableText *(*text_handler)(Error **))
{
    HmpRegistration *r = g_new0(HmpRegistration, 1);
    r->name = name;
    r->info = info;
    r->handler = handler;
    r->text_handler = text_handler;
    hmp_push(r);
}

void monitor_register_hmp(const char *name, bool info, void (*handler)(Monitor *mon, const YDict *args))
{
    hmp_register(name, info, handler, nullptr);
}

void monitor_register_hmp_info_hrt(const char *name, HumanReadableText *(*handler)(Error **errp))
{
    hmp_register(name, true, nullptr, handler);
}

void monitor_register_hmp_completion(const char *name, void (*completer)(ReadLineState *rs, int nb_args,
                                                                        const char *str))
{
    HmpRegistration *r = g_new0(HmpRegistration, 1);
    r->name = name;
    r->completer = completer;
    hmp_push(r);
}
