// Commands of features this x86-64 engine does not have: they stay
// registered so that clients get a defined answer, and fail (or, in the
// human monitor, print a notice) without looking at their arguments.
#include "monitor/monitor.h"
#include "util/error.h"
#include "yapi/yapi-commands-acpi-hest.h"
#include "yapi/yapi-commands-machine-s390x.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-misc-arm.h"
#include "yapi/yapi-commands-misc-i386.h"

namespace {
// Handlers that return data set an error and return nullptr, those without a result only set the
// error, and the human monitor handlers print one line instead. No state is kept and the handlers
// do not call each other, so each can be changed alone.
const char kNoSev[] = "SEV is not available in this YAVO";
// Used by the two ymp_xen handlers; the human monitor versions print a wording of their own.
const char kNoXenEvtchn[] = "Xen event channel emulation not enabled";
}  // namespace

GICCapabilityList *ymp_query_gic_capabilities(Error **errp)
{
    error_setg(errp, "GIC hardware is not available on this target");
    return nullptr;
}

SevInfo *ymp_query_sev(Error **errp)
{
    // The text is passed as an argument to "%s", because error_setg expects a format string first.
    error_setg(errp, "%s", kNoSev);
    return nullptr;
}

SevLaunchMeasureInfo *ymp_query_sev_launch_measure(Error **errp)
{
    error_setg(errp, "%s", kNoSev);
    return nullptr;
}

SevCapability *ymp_query_sev_capabilities(Error **errp)
{
    error_setg(errp, "%s", kNoSev);
    return nullptr;
}

// With no return value, errp is the only sign of failure. The parameters are unnamed because none
// is read.
void ymp_sev_inject_launch_secret(const char *, const char *, bool, uint64_t, Error **errp)
{
    error_setg(errp, "%s", kNoSev);
}

SevAttestationReport *ymp_query_sev_attestation_report(const char *, Error **errp)
{
    error_setg(errp, "%s", kNoSev);
    return nullptr;
}

EvtchnInfoList *ymp_xen_event_list(Error **errp)
{
    // A null list pointer is also how an empty list looks, so callers must check the error to tell
    // the two apart.
    error_setg(errp, "%s", kNoXenEvtchn);
    return nullptr;
}

void ymp_xen_event_inject(uint32_t, Error **errp)
{
    error_setg(errp, "%s", kNoXenEvtchn);
}

CpuModelCompareInfo *ymp_query_cpu_model_comparison(CpuModelInfo *, CpuModelInfo *, Error **errp)
{
    error_setg(errp, "CPU model comparison is not supported on this target");
    return nullptr;
}

CpuModelBaselineInfo *ymp_query_cpu_model_baseline(CpuModelInfo *, CpuModelInfo *, Error **errp)
{
    error_setg(errp, "CPU model baseline is not supported on this target");
    return nullptr;
}

// The signature has to match the generated declaration, even though only errp is used.
void ymp_set_cpu_topology(uint16_t, bool, uint16_t, bool, uint16_t, bool, uint16_t, bool, S390CpuEntitlement, bool,
                          bool, Error **errp)
{
    error_setg(errp, "CPU topology change is not supported on this target");
}

CpuPolarizationInfo *ymp_query_s390x_cpu_polarization(Error **errp)
{
    error_setg(errp, "CPU polarization is not supported on this target");
    return nullptr;
}

void ymp_inject_ghes_v2_error(const char *, Error **errp)
{
    error_setg(errp, "GHES YMP error inject is not compiled in");
}

void hmp_info_sev(Monitor *mon, const YDict *)
{
    // Repeats the text of kNoSev with a newline added, so a change of wording has to be made in
    // both places.
    monitor_printf(mon, "SEV is not available in this YAVO\n");
}

void hmp_info_sgx(Monitor *mon, const YDict *)
{
    monitor_printf(mon, "SGX is not available in this YAVO\n");
}

SgxInfo *ymp_query_sgx(Error **errp)
{
    // Both SGX queries give the same message, so a client sees one answer whichever it sends.
    error_setg(errp, "SGX support is not compiled in");
    return nullptr;
}

SgxInfo *ymp_query_sgx_capabilities(Error **errp)
{
    error_setg(errp, "SGX support is not compiled in");
    return nullptr;
}

void hmp_xen_event_list(Monitor *mon, const YDict *)
{
    monitor_printf(mon, "XEN emulation is not available in this YAVO\n");
}

void hmp_xen_event_inject(Monitor *mon, const YDict *)
{
    monitor_printf(mon, "XEN emulation is not available in this YAVO\n");
}

void hmp_info_via(Monitor *mon, const YDict *)
{
    monitor_printf(mon, "MOS6522 VIA is not available in this YAVO\n");
}
