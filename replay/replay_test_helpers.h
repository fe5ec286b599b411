// Scratch files of the record/replay tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The process whose scratch files a test writes. A death test's child runs
// the test again from its start: it writes under its parent's id, so that
// the parent's clean-up removes what the child left.
inline pid_t replay_scratch_pid()
{
    return GTEST_FLAG_GET(internal_run_death_test).empty() ? getpid() : getppid();
}
