// The main context of the monitor I/O thread, in a unit of its own: code
// that hands work to that thread needs this and nothing else of the monitor.
#include <glib.h>

#include "monitor/monitor.h"

GMainContext *mon_iothread_gcontext;

GMainContext *monitor_iothread_gcontext(void)
{
    return mon_iothread_gcontext;
}
