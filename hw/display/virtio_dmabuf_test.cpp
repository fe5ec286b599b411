// The shared-buffer table: adds, typed lookups, removal, dropping the table,
// and several threads racing to add the same UUID.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hw/display/virtio-dmabuf.h"

namespace {

YavoUUID make_uuid(unsigned char tag)
{
    YavoUUID u{};
    for (int i = 0; i < 16; i++) u.data[i] = static_cast<unsigned char>(tag * 17 + i);
    return u;
}

// Stand-ins for device records: only their addresses are stored.
struct vhost_dev *fake_dev(int n)
{
    static char records[8];
    return reinterpret_cast<struct vhost_dev *>(&records[n]);
}

class VirtioDmabuf : public ::testing::Test {
protected:
    void SetUp() override { virtio_free_resources(); }
    void TearDown() override { virtio_free_resources(); }
};

// One step: an operation on UUID `tag` and the result it must give.
enum class Op { AddBuf, AddDev, Remove, Free, Type, LookupBuf, LookupDev };
struct Step {
    Op op;
    unsigned char tag;
    int arg;       // descriptor to add, device index (-1: none) to add or expect
    int expected;  // add/remove: 1 or 0; Type: the type; LookupBuf: the fd
};

TEST_F(VirtioDmabuf, TableOfOperations)
{
    const Step steps[] = {
        // Nothing yet: no table at all.
        {Op::Type, 1, 0, TYPE_INVALID},
        {Op::LookupBuf, 1, 0, -1},
        {Op::LookupDev, 1, -1, 0},
        {Op::Remove, 1, 0, 0},
        // A display buffer; the second add of the UUID is refused and the
        // first entry stays, whatever type the second one has.
        {Op::AddBuf, 1, 5, 1},
        {Op::AddBuf, 1, 6, 0},
        {Op::AddDev, 1, 0, 0},
        {Op::Type, 1, 0, TYPE_DMABUF},
        {Op::LookupBuf, 1, 0, 5},
        // The other type's lookup finds nothing.
        {Op::LookupDev, 1, -1, 0},
        // Descriptor 0 is a descriptor; -1 is none and adds nothing.
        {Op::AddBuf, 2, 0, 1},
        {Op::LookupBuf, 2, 0, 0},
        {Op::AddBuf, 3, -1, 0},
        {Op::Type, 3, 0, TYPE_INVALID},
        // A device record; no device adds nothing.
        {Op::AddDev, 4, -1, 0},
        {Op::Type, 4, 0, TYPE_INVALID},
        {Op::AddDev, 4, 2, 1},
        {Op::Type, 4, 0, TYPE_VHOST_DEV},
        {Op::LookupDev, 4, 2, 0},
        {Op::LookupBuf, 4, 0, -1},
        {Op::AddBuf, 4, 7, 0},
        // Removal: once, then the UUID is free for either type.
        {Op::Remove, 1, 0, 1},
        {Op::Remove, 1, 0, 0},
        {Op::Type, 1, 0, TYPE_INVALID},
        {Op::LookupBuf, 1, 0, -1},
        {Op::AddDev, 1, 3, 1},
        {Op::LookupDev, 1, 3, 0},
        // Dropping the table forgets everything; a new one starts on add.
        {Op::Free, 0, 0, 0},
        {Op::Type, 4, 0, TYPE_INVALID},
        {Op::LookupBuf, 2, 0, -1},
        {Op::LookupDev, 4, -1, 0},
        {Op::Remove, 4, 0, 0},
        {Op::Free, 0, 0, 0},
        {Op::AddBuf, 2, 9, 1},
        {Op::LookupBuf, 2, 0, 9},
        {Op::Type, 4, 0, TYPE_INVALID},
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << n++ << " uuid " << int(s.tag));
        YavoUUID u = make_uuid(s.tag);
        switch (s.op) {
        case Op::AddBuf: EXPECT_EQ(virtio_add_dmabuf(&u, s.arg), s.expected == 1); break;
        case Op::AddDev:
            EXPECT_EQ(virtio_add_vhost_device(&u, s.arg < 0 ? nullptr : fake_dev(s.arg)), s.expected == 1);
            break;
        case Op::Remove: EXPECT_EQ(virtio_remove_resource(&u), s.expected == 1); break;
        case Op::Free: virtio_free_resources(); break;
        case Op::Type: EXPECT_EQ(virtio_object_type(&u), s.expected); break;
        case Op::LookupBuf: EXPECT_EQ(virtio_lookup_dmabuf(&u), s.expected); break;
        case Op::LookupDev:
            EXPECT_EQ(virtio_lookup_vhost_device(&u), s.arg < 0 ? nullptr : fake_dev(s.arg));
            break;
        }
    }
}

// The key is copied: changing the caller's UUID afterwards changes nothing.
TEST_F(VirtioDmabuf, KeepsItsOwnCopyOfTheKey)
{
    YavoUUID u = make_uuid(1);
    ASSERT_TRUE(virtio_add_dmabuf(&u, 11));
    u.data[0] ^= 0xFF;
    EXPECT_EQ(virtio_lookup_dmabuf(&u), -1);
    YavoUUID again = make_uuid(1);
    EXPECT_EQ(virtio_lookup_dmabuf(&again), 11);
}

// Threads race to add one UUID (and each a UUID of its own): exactly one
// wins the shared one, and the winner's value is what the table holds.
TEST_F(VirtioDmabuf, ConcurrentAddsOfOneUuidHaveOneWinner)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        virtio_free_resources();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int> won(kThreads, 0);
        std::vector<std::thread> threads;
        const YavoUUID shared = make_uuid(0);
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                ready++;
                while (!go.load()) std::this_thread::yield();
                YavoUUID own = make_uuid(static_cast<unsigned char>(t + 1));
                // Odd threads offer a device record, even ones a buffer.
                won[t] = t & 1 ? virtio_add_vhost_device(&shared, fake_dev(t)) : virtio_add_dmabuf(&shared, 100 + t);
                EXPECT_TRUE(virtio_add_dmabuf(&own, t));
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (std::thread &th : threads) th.join();
        int winners = 0, winner = -1;
        for (int t = 0; t < kThreads; t++) {
            if (won[t]) {
                winners++;
                winner = t;
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        if (winner & 1) {
            EXPECT_EQ(virtio_object_type(&shared), TYPE_VHOST_DEV);
            EXPECT_EQ(virtio_lookup_vhost_device(&shared), fake_dev(winner));
            EXPECT_EQ(virtio_lookup_dmabuf(&shared), -1);
        } else {
            EXPECT_EQ(virtio_object_type(&shared), TYPE_DMABUF);
            EXPECT_EQ(virtio_lookup_dmabuf(&shared), 100 + winner);
            EXPECT_EQ(virtio_lookup_vhost_device(&shared), nullptr);
        }
        for (int t = 0; t < kThreads; t++) {
            YavoUUID own = make_uuid(static_cast<unsigned char>(t + 1));
            EXPECT_EQ(virtio_lookup_dmabuf(&own), t);
        }
    }
}

}  // namespace
