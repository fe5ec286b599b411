// The clipboard registry and display buffers, in process: peers hear of
// offers while the machine runs and again when it resumes, serials compare
// as clients and guests need, only an owner sets data, requests reach the
// owner once; display buffers keep their planes and close only their own
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/runstate.h"
#include "ui/clipboard.h"
#include "ui/dmabuf.h"
#include "util/bql.h"

namespace {

// Runs the registry with one recording peer, then checks display buffers on their own. The fixture
// registers a_ with the lock held and the machine running; notices reach on_notify, which adds a
// string to heard, and requests reach on_request, which counts them. TearDown unregisters the peer
// and expects no selection to be owned. The registry is global and outlives each test, so a test
// can find empty offers left by an earlier one.
struct TestPeer {
    YavoClipboardPeer peer = {};
    std::vector<std::string> heard;  // "info SEL" or "reset"
    int requests = 0;
};

TestPeer *peer_of(Notifier *n)
{
    // Steps back from the notifier to its YavoClipboardPeer and from there to the enclosing
    // TestPeer. This holds only for notifiers embedded in a TestPeer.
    return reinterpret_cast<TestPeer *>(reinterpret_cast<char *>(n) - offsetof(YavoClipboardPeer, notifier) -
                                        offsetof(TestPeer, peer));
}

void on_notify(Notifier *n, void *data)
{
    auto *notify = static_cast<YavoClipboardNotify *>(data);
    // The number is the selection's enum value: 0 for clipboard, 1 for primary, 2 for secondary.
    peer_of(n)->heard.push_back(notify->type == YAVO_CLIPBOARD_RESET_SERIAL
                                    ? "reset"
                                    : "info " + std::to_string(notify->info->selection));
}

// The request callback is given no peer, so a test must point this at one before it makes a
// request.
TestPeer *requested_peer;
void on_request(YavoClipboardInfo *, YavoClipboardType) { requested_peer->requests++; }

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Held for the whole test and given back at the end of TearDown.
        bql_lock();
        runstate_set(RUN_STATE_RUNNING);
        a_.peer.name = "a";
        a_.peer.notifier.notify = on_notify;
        a_.peer.request = on_request;
        yavo_clipboard_peer_register(&a_.peer);
    }
    void TearDown() override
    {
        // a_ is destroyed with the fixture, so the registry must let go of it first.
        yavo_clipboard_peer_unregister(&a_.peer);
        for (int s = 0; s < YAVO_CLIPBOARD_SELECTION__COUNT; s++) {
            EXPECT_TRUE(!yavo_clipboard_info((YavoClipboardSelection)s) ||
                        !yavo_clipboard_info((YavoClipboardSelection)s)->owner);
        }
        bql_unlock();
    }
    // Both calls are needed, in this order. The first changes what the registry sees as the run
    // state, the second runs its handler; with the state still paused, the replayed offers would
    // reach nobody.
    void run_state(bool running)
    {
        runstate_set(running ? RUN_STATE_RUNNING : RUN_STATE_PAUSED);
        vm_state_notify(running, running ? RUN_STATE_RUNNING : RUN_STATE_PAUSED);
    }
    TestPeer a_;
};

TEST_F(Clipboard, OffersDataAndSerials)
{
    YavoClipboardInfo *info = yavo_clipboard_info_new(&a_.peer, YAVO_CLIPBOARD_SELECTION_CLIPBOARD);
    // Five bytes are copied without a terminator, which is why the check below builds its string
    // with an explicit length. The final true publishes the offer.
    yavo_clipboard_set_data(&a_.peer, info, YAVO_CLIPBOARD_TYPE_TEXT, 5, "hello", true);
    EXPECT_EQ(a_.heard, (std::vector<std::string>{"info 0"}));
    EXPECT_EQ(yavo_clipboard_info(YAVO_CLIPBOARD_SELECTION_CLIPBOARD), info);
    EXPECT_TRUE(yavo_clipboard_peer_owns(&a_.peer, YAVO_CLIPBOARD_SELECTION_CLIPBOARD));
    EXPECT_FALSE(yavo_clipboard_peer_owns(&a_.peer, YAVO_CLIPBOARD_SELECTION_PRIMARY));

    // Another peer's data changes nothing.
    TestPeer b;
    // b is not the owner, so the call returns before it touches the data or announces anything.
    yavo_clipboard_set_data(&b.peer, info, YAVO_CLIPBOARD_TYPE_TEXT, 3, "bye", true);
    EXPECT_EQ(info->types[YAVO_CLIPBOARD_TYPE_TEXT].size, 5u);
    EXPECT_EQ(std::string((char *)info->types[YAVO_CLIPBOARD_TYPE_TEXT].data, 5), "hello");
    EXPECT_EQ(a_.heard.size(), 1u);

    // Serials: a client's equal serial is accepted, the guest's is not.
    info->has_serial = true;
    info->serial = 4;
    YavoClipboardInfo *incoming = yavo_clipboard_info_new(&a_.peer, YAVO_CLIPBOARD_SELECTION_CLIPBOARD);
    incoming->has_serial = true;
    // Against the current serial 4: 4 >= 4 passes for a client, 4 > 4 fails for the guest, 5 > 4
    // passes, and 3 >= 4 fails.
    for (auto [serial, client, ok] : {std::tuple{4u, true, true}, {4u, false, false}, {5u, false, true},
                                     {3u, true, false}}) {
        incoming->serial = serial;
        EXPECT_EQ(yavo_clipboard_check_serial(incoming, client), ok) << serial << " " << client;
    }
    incoming->has_serial = false;
    EXPECT_TRUE(yavo_clipboard_check_serial(incoming, false)) << "no serial: accepted";
    yavo_clipboard_info_unref(incoming);
    yavo_clipboard_info_unref(info);  // the registry keeps its own reference
    // The count went from 1 at creation to 2 when the offer was stored, and back to 1 here.
    EXPECT_EQ(yavo_clipboard_info(YAVO_CLIPBOARD_SELECTION_CLIPBOARD)->refcount, 1u);

    // Releasing leaves an empty offer, which the peer hears of.
    yavo_clipboard_peer_release(&a_.peer, YAVO_CLIPBOARD_SELECTION_CLIPBOARD);
    // The release dropped the last reference to info, so from here on the test asks the registry
    // instead.
    EXPECT_EQ(yavo_clipboard_info(YAVO_CLIPBOARD_SELECTION_CLIPBOARD)->owner, nullptr);
    EXPECT_EQ(a_.heard, (std::vector<std::string>{"info 0", "info 0"}));
}

TEST_F(Clipboard, RequestsReachTheOwnerOnce)
{
    requested_peer = &a_;
    YavoClipboardInfo *info = yavo_clipboard_info_new(&a_.peer, YAVO_CLIPBOARD_SELECTION_PRIMARY);
    // Announces text without holding it. The update accepts this only because the owner has a
    // request callback.
    info->types[YAVO_CLIPBOARD_TYPE_TEXT].available = true;
    yavo_clipboard_update(info);
    yavo_clipboard_request(info, YAVO_CLIPBOARD_TYPE_TEXT);
    // Stopped by the requested mark that the first call left.
    yavo_clipboard_request(info, YAVO_CLIPBOARD_TYPE_TEXT);
    EXPECT_EQ(a_.requests, 1);
    yavo_clipboard_set_data(&a_.peer, info, YAVO_CLIPBOARD_TYPE_TEXT, 2, "hi", true);
    yavo_clipboard_request(info, YAVO_CLIPBOARD_TYPE_TEXT);
    EXPECT_EQ(a_.requests, 1) << "the data is there";
    yavo_clipboard_info_unref(info);
}

TEST_F(Clipboard, NothingIsToldWhileTheMachineIsStopped)
{
    run_state(false);
    YavoClipboardInfo *info = yavo_clipboard_info_new(&a_.peer, YAVO_CLIPBOARD_SELECTION_SECONDARY);
    info->has_serial = true;
    info->serial = 9;
    // The offer is stored although nobody is told. info and the registry share one object, so the
    // later reset shows through info.
    yavo_clipboard_update(info);
    yavo_clipboard_reset_serial();
    EXPECT_TRUE(a_.heard.empty());
    EXPECT_EQ(info->serial, 0u) << "the serials are reset at once";
    // Running again: the reset, then every current offer.
    run_state(true);
    // A lower bound, because empty offers left in other selections are announced too. They go out
    // in ascending order, which puts selection 2 last.
    ASSERT_GE(a_.heard.size(), 2u);
    EXPECT_EQ(a_.heard[0], "reset");
    EXPECT_EQ(a_.heard.back(), "info 2");
    a_.heard.clear();
    // A further resume announces the offers again, but the pending flag was cleared by the first.
    run_state(true);
    EXPECT_EQ(std::count(a_.heard.begin(), a_.heard.end(), "reset"), 0) << "the pending reset went once";
    yavo_clipboard_info_unref(info);
}

TEST(DisplayBuffer, PlanesAndDescriptors)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint32_t offsets[2] = {0, 4096}, strides[2] = {256, 128};
    const int32_t fds[2] = {fd, -1};
    // The sizes and positions all differ, so a getter that returned the wrong field would be
    // noticed.
    YavoDmaBuf *d = yavo_dmabuf_new(64, 32, offsets, strides, 1, 2, 80, 40, 0x34325258, 7, fds, 2, true, false);
    int n = 0;
    const int *got = yavo_dmabuf_get_fds(d, &n);
    // All four slots are reported although two planes are in use; slots without a descriptor hold
    // -1.
    EXPECT_EQ(n, 4);
    EXPECT_EQ((std::vector<int>{got[0], got[1], got[2], got[3]}), (std::vector<int>{fd, -1, -1, -1}));
    EXPECT_EQ(yavo_dmabuf_get_offsets(d, &n)[1], 4096u);
    EXPECT_EQ(yavo_dmabuf_get_strides(d, &n)[0], 256u);
    EXPECT_EQ(yavo_dmabuf_get_width(d), 64u);
    EXPECT_EQ(yavo_dmabuf_get_backing_height(d), 40u);
    EXPECT_EQ(yavo_dmabuf_get_num_planes(d), 2u);
    EXPECT_EQ(yavo_dmabuf_get_modifier(d), 7u);
    EXPECT_EQ(yavo_dmabuf_get_fence_fd(d), -1);
    EXPECT_FALSE(yavo_dmabuf_get_draw_submitted(d));
    yavo_dmabuf_set_texture(d, 12);
    EXPECT_EQ(yavo_dmabuf_get_texture(d), 12u);

    int dups[2];
    // An open descriptor gets a new number, and -1 is passed through as it is.
    yavo_dmabuf_dup_fds(d, dups, 2);
    EXPECT_GE(dups[0], 0);
    EXPECT_NE(dups[0], fd);
    EXPECT_EQ(dups[1], -1);
    yavo_dmabuf_close(d);
    // Closing puts -1 in the slot, which is what makes the second close harmless. The count
    // pointer may be null.
    EXPECT_EQ(yavo_dmabuf_get_fds(d, nullptr)[0], -1);
    // F_GETFD changes nothing and fails on a closed descriptor, so it serves as a probe.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the buffer's descriptor is closed";
    EXPECT_GE(fcntl(dups[0], F_GETFD), 0) << "the duplicate stays open";
    yavo_dmabuf_close(d);  // nothing left to close
    // The duplicate belongs to the caller, and neither closing nor freeing the buffer covers it.
    close(dups[0]);
    yavo_dmabuf_free(d);
    yavo_dmabuf_free(nullptr);
}

}  // namespace
