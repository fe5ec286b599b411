// Dirty page rate limit: the limiter's state, the statistics thread, the
// per-vCPU throttle and the commands.
#include "system/dirtylimit.h"

#include <assert.h>
#include <glib.h>

#include <vector>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "yapi/yapi-commands-migration.h"

namespace {

// Holds vCPUs to a dirty page rate by making them sleep for a time derived from how fast their
// dirty ring fills. Setting the first limit starts a statistics thread, which samples page counts
// each period, turns them into MB/s and adjusts the sleep times. The vCPU side reads its sleep
// time without a lock and takes `g_mutex` only when that is nonzero. Cancelling the last limit
// joins the thread and frees the state. A ring source has to be set before limits are accepted and
// must not be changed while the service runs.
constexpr uint64_t kTolerance = 25;   // MB/s
// Gap, in percent of the larger rate, above which the step is computed from the rates instead of
// being fixed.
constexpr uint64_t kProportionalPct = 50;
// Upper limit of a sleep, as a multiple of the ring-full time: 99 parts asleep to 1 part running
// leaves about 1 percent.
constexpr int64_t kMaxRingTimes = 99;
constexpr int64_t kDefaultPeriodMs = 1000;

}  // namespace

// Microseconds to fill the ring at the largest rate seen so far, not at `rate` itself. With 65536
// entries and 4 KiB pages the ring covers 65536 >> 8 = 256 MiB; at 512 MB/s that takes 500000 us,
// and a later call with 256 still gives 500000.
uint64_t dirtylimit_ring_full_time_for(uint64_t ring_entries, int page_bits, uint64_t rate,
                                       uint64_t *max_seen_rate)
{
    assert(page_bits < 20);
    uint64_t ring_mib = ring_entries >> (20 - page_bits);
    if (rate > *max_seen_rate) {
        *max_seen_rate = rate;
    }
    if (!*max_seen_rate) {
        return 0;
    }
    return ring_mib * 1000000 / *max_seen_rate;
}

int64_t dirtylimit_adjust_throttle(int64_t throttle_us, uint64_t quota, uint64_t current,
                                   uint64_t ring_full_us)
{
    uint64_t big = quota > current ? quota : current;
    uint64_t small = quota > current ? current : quota;
    if (big - small <= kTolerance) {
        return throttle_us;
    }
    // Nothing was dirtied, so the throttle is dropped at once. This also keeps `p` below 100 in
    // the speed-up branch, where a current rate of 0 would make the divisor 0.
    if (current == 0) {
        return 0;
    }
    uint64_t t = ring_full_us;
    if ((big - small) * 100 / big > kProportionalPct) {
        if (quota < current) {
            // Sleeping t * p / (100 - p) per fill time t cuts the rate by p percent. For quota
            // 100, current 400 and t 1000, p is 75 and 3000 us are added, so a round takes four
            // times as long. A nonzero quota keeps `p` below 100.
            uint64_t p = (current - quota) * 100 / current;
            throttle_us += (uint64_t)((double)(t * p) / (100 - p));
        } else {
            uint64_t p = (quota - current) * 100 / quota;
            throttle_us -= (uint64_t)((double)(t * p) / (100 - p));
        }
    } else if (quota < current) {
        // Closer in, the step is a tenth of the fill time: quota 100 and current 150 differ by 33
        // percent, so t 1000 adds 100 us.
        throttle_us += t / 10;
    } else {
        throttle_us -= t / 10;
    }
    // With t 1000 the sleep ends between 0 and 99000 us. The subtractions above can go below 0,
    // hence the second check.
    if (throttle_us > kMaxRingTimes * (int64_t)t) {
        throttle_us = kMaxRingTimes * (int64_t)t;
    }
    if (throttle_us < 0) {
        throttle_us = 0;
    }
    return throttle_us;
}

namespace {

struct VcpuLimit {
    bool enabled;
    uint64_t quota;  // MB/s
};

// The limiter while a limit is set; guarded by `g_mutex`.
struct LimitState {
    std::vector<VcpuLimit> vcpus;
    int limited_nvcpu = 0;
};

// The statistics thread and its last measurements (MB/s per vCPU).
struct RateStat {
    std::vector<uint64_t> rates;
    bool running = false;
    YavoThread thread;
    YavoCond wake;  // ends the thread's period wait early when it must stop
};

YavoMutex g_mutex;
LimitState *g_state;
RateStat *g_stat;
bool g_quit;
bool g_have_source;
DirtyRingSource g_source;
uint64_t g_max_seen_rate;
int64_t g_period_ms;
// Each vCPU's sleep time per full ring: written by the statistics thread,
// read by the vCPU without a lock (a stale value delays an adjustment by
// one period). Kept when the service stops.
std::vector<int64_t> g_throttle_us;

// Initialises `g_mutex` once even if threads race here, as C++ guarantees for a local static. The
// public functions that take the lock call this first.
void init_mutex()
{
    static const bool done = [] {
        yavo_mutex_init(&g_mutex);
        return true;
    }();
    (void)done;
}

int max_vcpus()
{
    return current_machine && current_machine->smp.max_cpus ? (int)current_machine->smp.max_cpus
                                                            : 1;
}

bool index_valid(int64_t index)
{
    return index >= 0 && index < max_vcpus();
}

// Counts only real changes, so setting a limit twice keeps `limited_nvcpu` equal to the number of
// enabled entries. The service is stopped when it reaches 0.
void set_vcpu(int index, uint64_t quota, bool enable)
{
    VcpuLimit &v = g_state->vcpus[index];
    if (enable && !v.enabled) g_state->limited_nvcpu++;
    if (!enable && v.enabled) g_state->limited_nvcpu--;
    v.enabled = enable;
    v.quota = enable ? quota : 0;
}

void set_vcpus(bool has_index, int64_t index, uint64_t quota, bool enable)
{
    if (has_index) {
        set_vcpu((int)index, quota, enable);
        return;
    }
    for (int i = 0; i < (int)g_state->vcpus.size(); i++) set_vcpu(i, quota, enable);
}

uint64_t ring_full_time_for(uint64_t rate)
{
    return dirtylimit_ring_full_time_for(g_source.ring_entries, TARGET_PAGE_BITS, rate,
                                         &g_max_seen_rate);
}

// One adjustment of every limited vCPU from the last measurements; under
// `g_mutex`.
void adjust_all()
{
    for (size_t i = 0; i < g_state->vcpus.size(); i++) {
        const VcpuLimit &v = g_state->vcpus[i];
        if (!v.enabled) continue;
        const uint64_t current = g_stat->rates[i];
        const uint64_t big = v.quota > current ? v.quota : current;
        const uint64_t small = v.quota > current ? current : v.quota;
        // Within the tolerance, or with nothing measured, the ring-full
        // time is not needed (nor is the largest rate seen updated).
        const uint64_t t = big - small > kTolerance && current ? ring_full_time_for(current) : 0;
        int64_t *th = &g_throttle_us[i];
        const int64_t next =
            dirtylimit_adjust_throttle(__atomic_load_n(th, __ATOMIC_RELAXED), v.quota, current, t);
        __atomic_store_n(th, next, __ATOMIC_RELAXED);
    }
}

int64_t period_ms()
{
    return g_period_ms > 0 ? g_period_ms : kDefaultPeriodMs;
}

void read_counts(std::vector<uint64_t> *counts)
{
    for (size_t i = 0; i < counts->size(); i++) {
        (*counts)[i] = g_source.dirty_pages(g_source.opaque, (int)i);
    }
}

void *stat_thread(void *)
{
    rcu_register_thread();
    Error *err = nullptr;
    bql_lock();
    if (!memory_global_dirty_log_start(GLOBAL_DIRTY_LIMIT, &err)) {
        error_report_err(err);
    }
    bql_unlock();
    yavo_mutex_lock(&g_mutex);
    const size_t n = g_stat->rates.size();
    yavo_mutex_unlock(&g_mutex);
    std::vector<uint64_t> before(n), after(n);
    read_counts(&before);
    for (;;) {
        yavo_mutex_lock(&g_mutex);
        const int64_t ms = period_ms();
        // A stop that came before this point has already sent its broadcast; waiting now would
        // sleep out the full period.
        if (g_stat->running) {
            yavo_cond_timedwait(&g_stat->wake, &g_mutex, (int)ms);
        }
        const bool running = g_stat->running;
        yavo_mutex_unlock(&g_mutex);
        if (!running) {
            break;
        }
        // The source is called without `g_mutex`. It stays fixed because
        // dirtylimit_set_ring_source asserts that no limiter state exists.
        read_counts(&after);
        yavo_mutex_lock(&g_mutex);
        for (size_t i = 0; i < n; i++) {
            // The counts are running totals, so the rate comes from their difference. With 4 KiB
            // pages, 25600 pages in 1000 ms give 100 MB/s.
            const uint64_t pages = after[i] - before[i];
            g_stat->rates[i] = pages * TARGET_PAGE_SIZE * 1000 / ((uint64_t)ms << 20);
        }
        if (g_state && !g_quit) {
            adjust_all();
        }
        yavo_mutex_unlock(&g_mutex);
        before.swap(after);
    }
    bql_lock();
    memory_global_dirty_log_stop(GLOBAL_DIRTY_LIMIT);
    bql_unlock();
    rcu_unregister_thread();
    return nullptr;
}

// Starts the service; under `g_mutex`.
void start_service()
{
    const size_t n = (size_t)max_vcpus();
    g_state = new LimitState;
    g_state->vcpus.assign(n, VcpuLimit{false, 0});
    // Only grows, so earlier sleep times carry over into a restarted service.
    if (g_throttle_us.size() < n) g_throttle_us.resize(n, 0);
    g_quit = false;
    g_stat = new RateStat;
    g_stat->rates.assign(n, 0);
    yavo_cond_init(&g_stat->wake);
    // Must be set before the thread starts, which would otherwise leave its loop at once.
    g_stat->running = true;
    yavo_thread_create(&g_stat->thread, "dirtyrate-stat", stat_thread, nullptr,
                       YAVO_THREAD_JOINABLE);
}

// Stops it once no vCPU is limited; under `g_mutex`, which (with the big
// lock, when held) is released while the thread ends, as it may need
// either.
void stop_service()
{
    g_stat->running = false;
    yavo_cond_broadcast(&g_stat->wake);
    yavo_mutex_unlock(&g_mutex);
    const bool had_bql = bql_locked();
    if (had_bql) bql_unlock();
    yavo_thread_join(&g_stat->thread);
    if (had_bql) bql_lock();
    yavo_mutex_lock(&g_mutex);
    // The thread reads `g_stat` until it leaves its loop, so it is freed only after the join.
    delete g_stat;
    g_stat = nullptr;
    g_quit = true;
    delete g_state;
    g_state = nullptr;
}

}  // namespace

void dirtylimit_set_ring_source(const DirtyRingSource *src)
{
    init_mutex();
    yavo_mutex_lock(&g_mutex);
    assert(!g_state);
    g_have_source = src != nullptr;
    if (src) g_source = *src;
    yavo_mutex_unlock(&g_mutex);
}

void dirtylimit_set_period_ms(int64_t ms)
{
    init_mutex();
    yavo_mutex_lock(&g_mutex);
    g_period_ms = ms;
    yavo_mutex_unlock(&g_mutex);
}

bool dirtylimit_in_service(void)
{
    init_mutex();
    yavo_mutex_lock(&g_mutex);
    const bool on = g_state != nullptr;
    yavo_mutex_unlock(&g_mutex);
    return on;
}

int64_t dirtylimit_throttle_us(int cpu_index)
{
    if (cpu_index < 0 || (size_t)cpu_index >= g_throttle_us.size()) return 0;
    return __atomic_load_n(&g_throttle_us[cpu_index], __ATOMIC_RELAXED);
}

int64_t dirtylimit_vcpu_execute(int cpu_index)
{
    const int64_t us = dirtylimit_throttle_us(cpu_index);
    if (!us) {
        return 0;
    }
    init_mutex();
    yavo_mutex_lock(&g_mutex);
    // Sleep times outlive a cancelled limit, so a nonzero value alone does not mean that this vCPU
    // is still limited.
    const bool limited = g_state && (size_t)cpu_index < g_state->vcpus.size() &&
                         g_state->vcpus[cpu_index].enabled;
    yavo_mutex_unlock(&g_mutex);
    if (!limited) {
        return 0;
    }
    // Sleeps after unlocking, so a long throttle does not block commands or the statistics thread.
    g_usleep((gulong)us);
    return us;
}

int64_t dirtylimit_throttle_time_per_round(void)
{
    int64_t max = 0;
    for (size_t i = 0; i < g_throttle_us.size(); i++) {
        const int64_t t = dirtylimit_throttle_us((int)i);
        if (t > max) max = t;
    }
    return max;
}

// Estimates the fill time from the average rate of the running vCPUs that have a measurement; 0
// without a service or with nothing dirtied. The average can also raise the largest rate seen.
int64_t dirtylimit_ring_full_time(void)
{
    init_mutex();
    yavo_mutex_lock(&g_mutex);
    uint64_t sum = 0, count = 0;
    if (g_stat) {
        CPUState *cpu;
        CPU_FOREACH(cpu)
        {
            if (!cpu->running || cpu->cpu_index < 0 ||
                (size_t)cpu->cpu_index >= g_stat->rates.size()) {
                continue;
            }
            sum += g_stat->rates[cpu->cpu_index];
            count++;
        }
    }
    const int64_t t = sum && count ? (int64_t)ring_full_time_for(sum / count) : 0;
    yavo_mutex_unlock(&g_mutex);
    return t;
}

void ymp_set_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, uint64_t dirty_rate, Error **errp)
{
    init_mutex();
    if (!g_have_source) {
        error_setg(errp, "dirty page limit feature requires KVM with accelerator property "
                         "'dirty-ring-size' set'");
        return;
    }
    if (has_cpu_index && !index_valid(cpu_index)) {
        error_setg(errp, "incorrect cpu index specified");
        return;
    }
    // A rate of 0 means cancel. It is handled before locking because the cancel function takes
    // `g_mutex` itself.
    if (!dirty_rate) {
        ymp_cancel_vcpu_dirty_limit(has_cpu_index, cpu_index, errp);
        return;
    }
    yavo_mutex_lock(&g_mutex);
    if (!g_state) {
        start_service();
    }
    set_vcpus(has_cpu_index, cpu_index, dirty_rate, true);
    yavo_mutex_unlock(&g_mutex);
}

void ymp_cancel_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, Error **errp)
{
    init_mutex();
    if (!g_have_source) {
        return;  // no limit can have been set
    }
    if (has_cpu_index && !index_valid(cpu_index)) {
        error_setg(errp, "incorrect cpu index specified");
        return;
    }
    yavo_mutex_lock(&g_mutex);
    if (g_state) {
        set_vcpus(has_cpu_index, cpu_index, 0, false);
        if (!g_state->limited_nvcpu) {
            stop_service();
        }
    }
    yavo_mutex_unlock(&g_mutex);
}

// Lists the limited vCPUs in index order; the result is null when no limit is set.
DirtyLimitInfoList *ymp_query_vcpu_dirty_limit(Error **errp)
{
    init_mutex();
    DirtyLimitInfoList *head = nullptr, **tail = &head;
    yavo_mutex_lock(&g_mutex);
    if (g_state) {
        for (size_t i = 0; i < g_state->vcpus.size(); i++) {
            if (!g_state->vcpus[i].enabled) continue;
            DirtyLimitInfo *info = g_new0(DirtyLimitInfo, 1);
            info->cpu_index = (int64_t)i;
            info->limit_rate = g_state->vcpus[i].quota;
            info->current_rate = g_stat->rates[i];
            DirtyLimitInfoList *e = g_new0(DirtyLimitInfoList, 1);
            e->value = info;
            *tail = e;
            tail = &e->next;
        }
    }
    yavo_mutex_unlock(&g_mutex);
    return head;
}
