// The big emulator lock and the per-thread flag that tracks its holder.

#include "util/bql.h"

#include <assert.h>

YavoMutex bql = {PTHREAD_MUTEX_INITIALIZER, true};

static thread_local bool bql_held;
static thread_local unsigned bql_unlock_blocked;

bool bql_locked(void)
{
    return bql_held;
}

bool mutex_is_bql(YavoMutex *mutex)
{
    return mutex == &bql;
}

void bql_update_status(bool locked)
{
    assert(bql_locked() != locked);
    bql_held = locked;
}

void bql_block_unlock(bool increase)
{
    if (increase) {
        bql_unlock_blocked++;
    } else {
        assert(bql_unlock_blocked > 0);
        bql_unlock_blocked--;
    }
}

void bql_lock_impl(const char *file, int line)
{
    assert(!bql_locked());
    YAVO_LOCK_ENTRY(bql_mutex_lock_func)(&bql, file, line);
}

void bql_unlock(void)
{
    assert(bql_locked());
    assert(!bql_unlock_blocked);
    yavo_mutex_unlock_impl(&bql, __FILE__, __LINE__);
}
