// The UFS WriteBooster and defragmentation model on its own: the
// controller's query engine and idle runs called directly on a controller
// record, so the ticks are counted rather than timed.
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "hw/scsi/ufs.h"

namespace {

class UfsWb : public ::testing::Test {
protected:
    UfsHostState *u_ = nullptr;
    UfsTransferRequest req_ = {};

    void SetUp() override
    {
        u_ = (UfsHostState *)g_malloc0(sizeof(UfsHostState));
        u_->nutrs = 32;
        u_->wb_max_size = 1024;
        u_->wb_min_size = 256;
        ufs_init_query_state(u_);
    }
    void TearDown() override { g_free(u_); }

    // Runs one query; returns the response code, the value in *value.
    uint8_t q(uint8_t function, uint8_t opcode, uint8_t idn, uint32_t v = 0, uint32_t *value = nullptr)
    {
        memset(&req_, 0, sizeof req_);
        req_.hc = u_;
        req_.state = UFS_REQUEST_RUNNING;
        uint8_t *p = req_.req_upiu;
        p[0] = 0x16;
        p[5] = function;
        p[12] = opcode;
        p[13] = idn;
        ufs_put_be32(p + 20, v);
        ufs_exec_query_cmd(&req_);
        if (value) *value = ufs_be32(req_.rsp_upiu + 20);
        return req_.rsp_upiu[6];
    }
    uint32_t attr(uint8_t idn)
    {
        uint32_t v = 0;
        EXPECT_EQ(q(0x01, 0x03, idn, 0, &v), 0) << (int)idn;
        return v;
    }
    uint8_t set_attr(uint8_t idn, uint32_t v) { return q(0x81, 0x04, idn, v); }
    void set_flag(uint8_t idn) { EXPECT_EQ(q(0x81, 0x06, idn), 0); }
    void write10(uint64_t bytes, uint8_t group = 0)
    {
        uint8_t cdb[16] = {0x2A};
        cdb[6] = group;
        ufs_wb_account_write(u_, cdb, bytes);
    }
};

constexpr uint64_t MiB = 1024 * 1024;

TEST_F(UfsWb, AccountingFollowsTheFlag)
{
    write10(512 * MiB);
    EXPECT_EQ(u_->wb.used_bytes, 0u);
    EXPECT_EQ(attr(0x1D), 10u);
    set_flag(0x0E);
    write10(820 * MiB);  // a fifth of the 4 GiB buffer
    EXPECT_EQ(u_->wb.used_bytes, 820 * MiB);
    EXPECT_EQ(attr(0x1D), 7u);
    // Reads do not count.
    uint8_t read10[16] = {0x28};
    ufs_wb_account_write(u_, read10, 100 * MiB);
    EXPECT_EQ(u_->wb.used_bytes, 820 * MiB);
    // The buffer never holds more than its size; the full buffer is an event.
    write10(8192 * MiB);
    EXPECT_EQ(u_->wb.used_bytes, 4096 * MiB);
    EXPECT_EQ(attr(0x1D), 0u);
    EXPECT_EQ(attr(0x0E) & 0x20, 0x20u);
}

TEST_F(UfsWb, FlushByTicks)
{
    struct {
        bool flush_en;
        uint32_t status[3];
    } cases[] = {{true, {1, 3, 3}}, {false, {0, 0, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flush_en);
        TearDown();
        SetUp();
        set_flag(0x0E);
        if (c.flush_en) set_flag(0x0F);
        write10(6 * MiB);
        for (int tick = 0; tick < 3; tick++) {
            ufs_idle_run(u_);
            EXPECT_EQ(u_->attrs[0x1C], c.status[tick]) << tick;
        }
        EXPECT_EQ(u_->wb.used_bytes, c.flush_en ? 0 : 6 * MiB);
        // Reading a completed status resets it.
        if (c.flush_en) {
            EXPECT_EQ(attr(0x1C), 3u);
            EXPECT_EQ(attr(0x1C), 0u);
        }
    }
    TearDown();
    SetUp();
    // A busy controller (a doorbell bit set) does not run the model.
    set_flag(0x0E);
    set_flag(0x0F);
    write10(6 * MiB);
    u_->reg[0x58 / 4] = 1;
    ufs_idle_run(u_);
    EXPECT_EQ(u_->attrs[0x1C], 0u);
}

TEST_F(UfsWb, ResizeAndLimits)
{
    EXPECT_EQ(set_attr(0x40, 1025), 0xFA);
    EXPECT_EQ(set_attr(0x40, 1024), 0x00);
    EXPECT_EQ(set_attr(0x3F, 3), 0xFA);
    EXPECT_EQ(set_attr(0x3D, 3), 0xFA);
    // Decrease by a tenth of (max - min): 1024 - 76.8 units.
    EXPECT_EQ(set_attr(0x3D, 1), 0x00);
    ufs_idle_run(u_);
    EXPECT_EQ(attr(0x3E), 2u);
    EXPECT_EQ(attr(0x3E), 0u);
    EXPECT_EQ(u_->wb.curr_bytes, 1024 * 4 * MiB - (768 * 4 * MiB) / 10);
    // Increase back to the maximum, then fail beyond it.
    set_attr(0x3D, 2);
    ufs_idle_run(u_);
    EXPECT_EQ(attr(0x3E), 2u);
    EXPECT_EQ(u_->wb.curr_bytes, 1024 * 4 * MiB);
    set_attr(0x3D, 2);
    ufs_idle_run(u_);
    EXPECT_EQ(attr(0x3E), 3u);
    // A decrease while the buffer is full fails.
    set_flag(0x0E);
    write10(u_->wb.curr_bytes);
    set_attr(0x3D, 1);
    ufs_idle_run(u_);
    EXPECT_EQ(attr(0x3E), 3u);
}

TEST_F(UfsWb, PinnedWrites)
{
    set_flag(0x0E);
    EXPECT_EQ(set_attr(0x45, 2), 0);  // pinned part of 8 MiB
    EXPECT_EQ(set_attr(0x3F, 2), 0);
    EXPECT_EQ(u_->wb.pinned_curr_bytes, 8 * MiB);
    write10(12 * MiB, 0x18);  // 8 MiB pinned, the rest not
    EXPECT_EQ(u_->wb.pinned_used_bytes, 8 * MiB);
    EXPECT_EQ(u_->wb.used_bytes, 12 * MiB);
    EXPECT_EQ(attr(0x43), 0u);
    EXPECT_EQ(attr(0x0E) & 0x400, 0x400u);  // the pinned part is full
    EXPECT_EQ(attr(0x44), 0u);               // 8 MiB in 10 MiB units
    // Limits that together pass the maximum are refused.
    EXPECT_EQ(set_attr(0x46, 1023), 0xFA);
}

TEST_F(UfsWb, Defragmentation)
{
    // Analysis with nothing written: not needed.
    EXPECT_EQ(set_attr(0x35, 1), 0);
    ufs_idle_run(u_);
    EXPECT_EQ(attr(0x39), 5u);
    EXPECT_EQ(attr(0x39), 0u);  // that read reset it
    EXPECT_EQ(set_attr(0x35, 3), 0xFA);
    for (int i = 0; i < 30; i++) write10(4096);
    EXPECT_EQ(set_attr(0x35, 2), 0);
    ufs_idle_run(u_);
    EXPECT_EQ(u_->attrs[0x39], 2u);
    EXPECT_EQ(u_->attrs[0x36], 30u);
    ufs_idle_run(u_);
    EXPECT_EQ(u_->attrs[0x39], 3u);
    EXPECT_EQ(u_->wb.defrag_total, 30u);
    std::vector<uint32_t> remaining;
    for (int i = 0; i < 40 && u_->attrs[0x39] == 3; i++) {
        ufs_idle_run(u_);
        remaining.push_back(u_->wb.defrag_remaining);
    }
    ASSERT_GE(remaining.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(remaining.begin(), remaining.begin() + 3), (std::vector<uint32_t>{27, 25, 23}));
    EXPECT_EQ(u_->attrs[0x39], 4u);
    EXPECT_EQ(attr(0x38), 100u);
    EXPECT_EQ(attr(0x39), 0u);  // the read of progress 100 reset the state
    EXPECT_EQ(u_->wb.frag_count, 0u);
}

}  // namespace
