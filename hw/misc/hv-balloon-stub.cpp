// The Hyper-V dynamic-memory balloon is not part of this engine: its
// status-report query always refuses.
#include "util/error.h"
#include "yapi/yapi-commands-machine.h"

HvBalloonInfo *ymp_query_hv_balloon_status_report(Error **errp)
{
    error_setg(errp, "hv-balloon device not enabled in this build");
    return nullptr;
}
