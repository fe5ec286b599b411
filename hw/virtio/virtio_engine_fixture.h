// Test support: the test-protocol engine fixture with what virtio engine
// tests add: a fresh engine for the next case of a table.
#pragma once

#include <string>

#include "system/ytest_engine_util.h"

class VirtioEngineFixture : public YtestEngineFixture {
protected:
    void restart()
    {
        stop_engine();
        TearDown();
        errors_.clear();
        SetUp();
    }
};
