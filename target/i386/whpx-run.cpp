// Running a virtual processor with its exits carried out.
#include "target/i386/whpx-run.h"

#include "target/i386/whpx-exits.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/error.h"

namespace {

struct BqlGuard {
    bool taken;
    BqlGuard() : taken(!bql_locked()) { if (taken) bql_lock(); }
    ~BqlGuard() { if (taken) bql_unlock(); }
};

}  // namespace

int whpx_vcpu_run_loop(WhpxVcpuRun *v)
{
    for (;;) {
        WhvRunVpExitContext e;
        WhvStatus st = whv_run_virtual_processor(v->partition, v->index, &e);
        if (whv_failed(st)) {
            error_report("WHPX: Failed to exec a virtual processor, hr=%08lx",
                         (unsigned long)(uint32_t)st);
            return -1;
        }
        v->exits++;
        switch (e.exit_reason) {
        case WhvRunVpExitReasonX64IoPortAccess: {
            BqlGuard g;
            if (!whpx_handle_port_io(&e.io_port_access)) {
                error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonMemoryAccess: {
            BqlGuard g;
            if (!whpx_handle_memory_access(&e.memory_access)) {
                error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonX64Halt:
            v->halted = true;
            return WHPX_EXCP_HALTED;
        case WhvRunVpExitReasonCanceled:
            return WHPX_EXCP_INTERRUPT;
        case WhvRunVpExitReasonX64InterruptWindow:
            break;
        default:
            error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
            return -1;
        }
    }
}
