// Machine-protocol commands of the translating accelerator: the
// accelerator's statistics ("x-accel-stats") and the code generator's
// ("x-query-jit").
//
// The protocol's own Accelerator enumeration comes with the generated
// headers, so this file declares the two text functions it calls rather
// than include the accelerator headers.
#include <glib.h>

#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-accelerator.h"
#include "yapi/yapi-commands-machine.h"

GString *accel_stats_text(void);
GString *tcg_query_jit_text(Error **errp);

HumanReadableText *ymp_x_accel_stats(Error **errp)
{
    GString *text = accel_stats_text();
    HumanReadableText *res = human_readable_text_from_str(text);
    g_string_free(text, true);
    return res;
}

HumanReadableText *ymp_x_query_jit(Error **errp)
{
    GString *text = tcg_query_jit_text(errp);
    if (!text) {
        return nullptr;
    }
    HumanReadableText *res = human_readable_text_from_str(text);
    g_string_free(text, true);
    return res;
}

// "info jit" prints the code generator's statistics.
static void hmp_tcg_register(void)
{
    monitor_register_hmp_info_hrt("jit", ymp_x_query_jit);
}

type_init(hmp_tcg_register)
