// The record/replay filter between two clients in process: outside
// record/replay it passes everything; while recording, the back end's
// frames go through the log (which, without a log file, hands them on at
// once) and the peer's pass; in play every live frame is swallowed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// The net core allocates the client record and frees it without running
// destructors: what a client receives is kept outside it.
struct Client {
    NetClientState nc;
    int index;
};

std::vector<std::string> received[2];

ssize_t client_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    received[((Client *)nc)->index].emplace_back((const char *)buf, size);
    return (ssize_t)size;
}

const NetClientOps client_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Client),
    .receive = client_receive,
};

class ReplayFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        if (!runstate_is_running()) {
            runstate_set(RUN_STATE_RUNNING);
        }
        back_ = (Client *)yavo_new_net_client(&client_info, nullptr, "test", "rb");
        peer_ = (Client *)yavo_new_net_client(&client_info, &back_->nc, "test", "rp");
        back_->index = 0;
        peer_->index = 1;
        Error *err = nullptr;
        filter_ = object_new_with_props("filter-replay", object_get_objects_root(), "rf", &err, "netdev", "rb",
                                        nullptr);
        ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    }
    void TearDown() override
    {
        replay_mode = REPLAY_MODE_NONE;
        object_unparent(filter_);
        yavo_del_net_client(&peer_->nc);
        yavo_del_net_client(&back_->nc);
    }
    ssize_t send(Client *from, const std::string &s)
    {
        return yavo_send_packet(&from->nc, (const uint8_t *)s.data(), (int)s.size());
    }
    Client *back_, *peer_;
    Object *filter_;
};

TEST_F(ReplayFilter, ModeDecidesWhereFramesGo)
{
    struct Case {
        int mode;
        bool back_to_peer, peer_to_back;
    } cases[] = {
        {REPLAY_MODE_NONE, true, true},
        {REPLAY_MODE_RECORD, true, true},
        {REPLAY_MODE_PLAY, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        replay_mode = c.mode;
        received[0].clear();
        received[1].clear();
        EXPECT_EQ(send(back_, "from the back end"), 17);
        EXPECT_EQ(send(peer_, "from the peer"), 13);
        using Frames = std::vector<std::string>;
        EXPECT_EQ(received[1], c.back_to_peer ? Frames{"from the back end"} : Frames{});
        EXPECT_EQ(received[0], c.peer_to_back ? Frames{"from the peer"} : Frames{});
    }
}

}  // namespace
