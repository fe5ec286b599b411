// Fallbacks for the monitor services that report routing uses. They answer
// "no current monitor" and are weak, so the monitor's own definitions take
// their place in a program that links the monitor.
#include "util/error.h"

__attribute__((weak)) Monitor *monitor_cur(void)
{
    return NULL;
}

__attribute__((weak)) int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    (void)mon;
    (void)fmt;
    (void)ap;
    return -1;
}

__attribute__((weak)) bool monitor_is_hmp(const Monitor *mon)
{
    (void)mon;
    return false;
}
