// The big emulator lock.
//
// One YavoMutex that the main loop, the vCPU threads and the "call_rcu"
// thread take. Each thread keeps a flag telling whether it holds the lock;
// only the YavoMutex operations change it (after taking, before releasing).
#pragma once

#include "util/thread.h"

extern YavoMutex bql;

void bql_lock_impl(const char *file, int line);
#define bql_lock() bql_lock_impl(__FILE__, __LINE__)
void bql_unlock(void);
bool bql_locked(void);
bool mutex_is_bql(YavoMutex *mutex);
void bql_update_status(bool locked);
// While blocked, bql_unlock() is an assertion failure.
void bql_block_unlock(bool increase);
