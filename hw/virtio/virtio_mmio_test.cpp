// The virtio MMIO transport and the queue core in process: a test device
// that holds every request until the test completes it sits on a
// "virtio-mmio" window mapped into system memory over test RAM. Covers the
// register layouts of both versions, an empty slot, in-order completion out
// of order, the queue size override and saved-state refusals.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/test-machine-tree.h"
#include "hw/virtio/virtio-mmio.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio_test_driver.h"
#include "io/channel-buffer.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-commands-virtio.h"

namespace {

#define TYPE_T_VIRTIO_HOLD "t-virtio-hold"

// The type info gives only a size, so no C++ constructor runs on this struct; that is why held is
// a pointer, made in t_hold_realize and deleted in t_hold_unrealize. parent_obj must stay the
// first member, because the callbacks cast the device pointer straight to THold.
struct THold {
    VirtIODevice parent_obj;
    VirtQueue *vq;
    std::vector<VirtQueueElement *> *held;
};

// Pops until the queue is empty and keeps the elements in the order they were popped, without
// completing them. They stay counted in vq->inuse until a test pushes, fills or rewinds them.
void t_hold_output(VirtIODevice *vdev, VirtQueue *vq)
{
    THold *s = reinterpret_cast<THold *>(vdev);
    while (auto *e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)))) {
        s->held->push_back(e);
    }
}

// Sets what the register tests expect: device id 4 at 0x008, 8 configuration bytes from 0x100 and
// one queue with a maximum of 8 entries at 0x034.
void t_hold_realize(DeviceState *dev, Error **)
{
    THold *s = reinterpret_cast<THold *>(dev);
    virtio_init(&s->parent_obj, 4, 8);
    s->vq = virtio_add_queue(&s->parent_obj, 8, t_hold_output);
    s->held = new std::vector<VirtQueueElement *>;
}

// Frees whatever is still in held, including elements a test has already pushed, since pushing
// does not free them. A test that frees an element itself must also take it out of held, or it is
// freed twice here.
void t_hold_unrealize(DeviceState *dev)
{
    THold *s = reinterpret_cast<THold *>(dev);
    for (auto *e : *s->held) g_free(e);
    delete s->held;
    virtio_del_queue(&s->parent_obj, 0);
    virtio_cleanup(&s->parent_obj);
}

// Adds bit 5 to what the core offers, so that a test can recognise the device's own features in
// the first feature word.
uint64_t t_hold_features(VirtIODevice *, uint64_t f, Error **) { return f | (1ull << 5); }

// Byte i is 0xa0 + i, so a read shows both its offset and its byte order: the four bytes at offset
// 4 are a4 a5 a6 a7 and read as 0xa7a6a5a4.
void t_hold_get_config(VirtIODevice *, uint8_t *config)
{
    for (int i = 0; i < 8; i++) config[i] = (uint8_t)(0xa0 + i);
}

void t_hold_class_init(ObjectClass *klass, void *)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    vdc->realize = t_hold_realize;
    vdc->unrealize = t_hold_unrealize;
    vdc->get_features = t_hold_features;
    vdc->get_config = t_hold_get_config;
}

void register_t_hold(void)
{
    static const TypeDescriptor info = {.name = TYPE_T_VIRTIO_HOLD,
                                        .parent = TYPE_VIRTIO_DEVICE,
                                        .instance_size = sizeof(THold),
                                        .class_init = t_hold_class_init};
    type_register_static(&info);
}
// Only queues the registration; the type exists once SetUpTestSuite has run module_call_init.
type_init(register_t_hold)

YAVOFile *input_over(const std::vector<uint8_t> &bytes, BufferChannel **chan)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The bytes were copied in directly and not written through the channel, so the end of the
    // valid data has to be set by hand. A reader then meets the end of the stream after the given
    // bytes and not in the spare room.
    bioc->usage = bytes.size();
    *chan = bioc;
    return yavo_file_new_input(&bioc->parent);
}

// Drops both things input_over handed out: the file first, then the caller's own reference to the
// channel beneath it.
void input_done(YAVOFile *f, BufferChannel *chan)
{
    yavo_file_release(f);
    object_unref(chan);
}

constexpr hwaddr kRamSize = 4 << 20;
// Far above the 4 MiB of test RAM mapped at 0, so that ring and buffer addresses cannot hit the
// registers.
constexpr hwaddr kWindow = 0xd0000000;

// Test-protocol commands answered in process, so that the test driver
// writes its rings into the test RAM.
std::string in_process(const std::string &line)
{
    // Splits at single spaces: "writel 0x1000 5" gives three words, with the command in w[0], the
    // address in w[1] and the value or length in w[2].
    std::vector<std::string> w;
    size_t p = 0;
    while (p < line.size()) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        w.push_back(line.substr(p, q - p));
        p = q + 1;
    }
    // Base 0 takes both the 0x form and plain decimal numbers.
    auto num = [](const std::string &s) { return strtoull(s.c_str(), nullptr, 0); };
    char buf[64];
    // The length check tells the sized commands, such as writeb, from the plain "write" handled
    // below, which also starts with these letters. A last letter other than b, w or l means 8
    // bytes.
    if (w[0].rfind("write", 0) == 0 && w[0].size() == 6) {
        unsigned size = w[0][5] == 'b' ? 1 : w[0][5] == 'w' ? 2 : w[0][5] == 'l' ? 4 : 8;
        uint64_t v = num(w[2]);
        // Sends the first size bytes of v as they lie in memory, which are its low-order bytes on
        // a little-endian host.
        address_space_write(&address_space_memory, num(w[1]), MEMTXATTRS_UNSPECIFIED, &v, size);
        return "OK";
    }
    if (w[0].rfind("read", 0) == 0 && w[0].size() == 5) {
        unsigned size = w[0][4] == 'b' ? 1 : w[0][4] == 'w' ? 2 : w[0][4] == 'l' ? 4 : 8;
        // Starts at zero because a narrow read fills just the first size bytes; the rest must
        // print as zeros.
        uint64_t v = 0;
        address_space_read(&address_space_memory, num(w[1]), MEMTXATTRS_UNSPECIFIED, &v, size);
        snprintf(buf, sizeof buf, "OK 0x%016llx", (unsigned long long)v);
        return buf;
    }
    if (w[0] == "write") {
        size_t len = num(w[2]);
        std::vector<uint8_t> d(len);
        // The data word is 0x followed by two digits per byte, hence the offset 2 + 2 * i. With
        // "0x0aff" and length 2, i = 0 takes "0a" and i = 1 takes "ff".
        for (size_t i = 0; i < len; i++) d[i] = (uint8_t)strtoul(w[3].substr(2 + 2 * i, 2).c_str(), nullptr, 16);
        address_space_write(&address_space_memory, num(w[1]), MEMTXATTRS_UNSPECIFIED, d.data(), len);
        return "OK";
    }
    if (w[0] == "read") {
        size_t len = num(w[2]);
        std::vector<uint8_t> d(len);
        address_space_read(&address_space_memory, num(w[1]), MEMTXATTRS_UNSPECIFIED, d.data(), len);
        // Answers in the form "write" accepts: one 0x, then two digits per byte in address order.
        std::string r = "OK 0x";
        for (uint8_t c : d) {
            snprintf(buf, sizeof buf, "%02x", c);
            r += buf;
        }
        return r;
    }
    if (w[0] == "memset") {
        std::vector<uint8_t> d(num(w[2]), (uint8_t)num(w[3]));
        address_space_write(&address_space_memory, num(w[1]), MEMTXATTRS_UNSPECIFIED, d.data(), d.size());
        return "OK";
    }
    return "ERR";
}

// The main loop, types and RAM are set up once for the suite, while each test builds its own
// transport with make() and loses it in TearDown. make() has to come before reg(), set() and
// hold(). There is one window address, so a second transport needs a TearDown first.
class VirtioMmioTest : public ::testing::Test {
protected:
    // The order matters: the main loop must exist before devices defer work to it, and the types
    // must be registered before anything is created from them. The lock taken here stays held
    // while the tests run. The two null checks skip what has already been built in this process.
    static void SetUpTestSuite()
    {
        // Devices defer work to bottom halves of the main loop.
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        if (!get_system_memory()) machine_memory_init();
        test_machine_tree();
        // Static because the region stays mapped after this function returns. Its contents carry
        // over from one test to the next, which is why setup_modern clears its rings.
        static uint8_t *ram = static_cast<uint8_t *>(g_malloc0(kRamSize));
        static MemoryRegion ram_mr;
        memory_region_init_ram_ptr(&ram_mr, nullptr, "t-virtio-ram", kRamSize, ram);
        memory_region_add_subregion(get_system_memory(), 0, &ram_mr);
    }

    // A transport with (or without) the test device, mapped at kWindow.
    void make(bool legacy, bool with_device, uint16_t override_size = 0, bool in_order = false,
              const char *type = TYPE_T_VIRTIO_HOLD)
    {
        // Properties are set before realize. The transport is then realized, wired and mapped
        // before the device is plugged into its bus.
        proxy_ = ydev_new(TYPE_VIRTIO_MMIO);
        object_property_set_bool(OBJECT(proxy_), "force-legacy", legacy, &error_abort);
        // Without ioeventfd a write to 0x050 runs the queue handler before it returns, so tests
        // can look at held on the next line.
        object_property_set_bool(OBJECT(proxy_), "ioeventfd", false, &error_abort);
        // 0 leaves the device's own queue size in place.
        object_property_set_uint(OBJECT(proxy_), "x-override-queue-size", override_size, &error_abort);
        ASSERT_TRUE(ydev_realize(proxy_, sysbus_get_default(), &error_abort));
        // The handler copies the line level into level_, so a test sees the interrupt line as a
        // plain integer. It points into the fixture, which therefore has to outlive the
        // transport's use of the line.
        levels_ = yavo_allocate_irqs([](void *opaque, int, int level) { *(int *)opaque = level; },
                                     &level_, 1);
        sysbus_connect_irq(SYS_BUS_DEVICE(proxy_), 0, levels_[0]);
        sysbus_mmio_map(SYS_BUS_DEVICE(proxy_), 0, kWindow);
        if (with_device) {
            dev_ = ydev_new(type);
            object_property_set_bool(OBJECT(dev_), "in_order", in_order, &error_abort);
            ASSERT_TRUE(ydev_realize(dev_, &VIRTIO_MMIO(proxy_)->bus.parent_obj, &error_abort));
        }
    }
    void TearDown() override
    {
        // The device goes before the transport whose bus it sits on, and the window leaves system
        // memory before the proxy that contains its region. Clearing the pointers makes a second
        // call do nothing, which RandomRegisterAndRingWrites relies on.
        if (dev_) ydev_unrealize(dev_);
        if (proxy_) {
            memory_region_del_subregion(get_system_memory(), &VIRTIO_MMIO(proxy_)->iomem);
            ydev_unrealize(proxy_);
        }
        dev_ = proxy_ = nullptr;
    }
    // Valid only after make() with the default type: an empty slot leaves dev_ null, and another
    // device type does not have this layout.
    THold *hold() { return reinterpret_cast<THold *>(dev_); }
    // Reads through system memory as a guest would. Since v starts at zero, a 1- or 2-byte read
    // comes back zero-extended.
    uint32_t reg(hwaddr off, unsigned size = 4)
    {
        uint64_t v = 0;
        address_space_read(&address_space_memory, kWindow + off, MEMTXATTRS_UNSPECIFIED, &v, size);
        return (uint32_t)v;
    }
    void set(hwaddr off, uint32_t v)
    {
        address_space_write(&address_space_memory, kWindow + off, MEMTXATTRS_UNSPECIFIED, &v, 4);
    }
    // Modern setup of queue 0 with `size` entries through the window.
    virtio_test::Queue setup_modern(virtio_test::Driver &d, uint64_t features, unsigned size = 8)
    {
        set(0x070, 0);
        set(0x070, 3);
        set(0x024, 0);
        set(0x020, (uint32_t)features);
        set(0x024, 1);
        set(0x020, (uint32_t)(features >> 32));
        set(0x070, 0xb);
        // The features are settled by now (status 0xb), and the queue must be described and
        // enabled before status 0xf starts the device. The descriptor table takes 16 bytes an
        // entry, the available ring 6 + 2 * size and the used ring 6 + 8 * size: 128, 22 and 70
        // bytes for 8 entries.
        virtio_test::Queue q;
        q.size = size;
        q.desc = d.alloc(16 * size, 16);
        q.avail = d.alloc(6 + 2 * size, 4);
        q.used = d.alloc(6 + 8 * size, 4);
        // The RAM is shared by the whole suite, so an old index left in a ring would look like a
        // request or a completion.
        d.fill(q.desc, 16 * size, 0);
        d.fill(q.avail, 6 + 2 * size, 0);
        d.fill(q.used, 6 + 8 * size, 0);
        set(0x030, 0);
        set(0x038, size);
        set(0x080, (uint32_t)q.desc);
        set(0x090, (uint32_t)q.avail);
        set(0x0a0, (uint32_t)q.used);
        set(0x044, 1);
        set(0x070, 0xf);
        return q;
    }

    DeviceState *proxy_ = nullptr;
    DeviceState *dev_ = nullptr;
    yavo_irq *levels_ = nullptr;
    // Stays -1 until the interrupt handler is first called, which tells "no change yet" from a
    // lowered line.
    int level_ = -1;
};

TEST_F(VirtioMmioTest, VersionOneRegisters)
{
    make(true, true);
    EXPECT_EQ(reg(0x000), 0x74726976u);
    EXPECT_EQ(reg(0x004), 1u);
    EXPECT_EQ(reg(0x008), 4u);
    EXPECT_EQ(reg(0x00c), 0x4f564159u);
    EXPECT_EQ(reg(0x000, 2), 0u);  // registers take 4-byte accesses only
    // Feature word 0 is selected after start-up, and it holds the bit from t_hold_features.
    EXPECT_EQ(reg(0x010) & (1u << 5), 1u << 5);
    set(0x014, 1);
    // Version 1 has no second feature word, so select 1 reads 0. The same read in version 2
    // returns bits 32 to 63.
    EXPECT_EQ(reg(0x010), 0u);
    // Guest page size 4096 and PFN 3 make queue address 0x3000.
    set(0x028, 4096);
    set(0x030, 0);
    EXPECT_EQ(reg(0x034), 8u);
    set(0x038, 8);
    set(0x040, 3);
    EXPECT_EQ(virtio_queue_get_addr(&hold()->parent_obj, 0), 0x3000u);
    // Reads back as a page number and not as the byte address: 0x3000 / 4096 = 3.
    EXPECT_EQ(reg(0x040), 3u);
    // Driver features with select 1 change nothing in this layout.
    set(0x024, 1);
    set(0x020, 0xffffffff);
    EXPECT_EQ(hold()->parent_obj.guest_features.w[0], 0u);
    // The length of a shared memory region reads as all ones when there is no such region.
    EXPECT_EQ(reg(0x0b0), 0xffffffffu);
    EXPECT_EQ(reg(0x044), 0u);  // a version 2 register reads 0
    // Configuration bytes from 0x100.
    EXPECT_EQ(reg(0x100, 1), 0xa0u);
    EXPECT_EQ(reg(0x104), 0xa7a6a5a4u);
    EXPECT_EQ(reg(0x108, 1), 0xffu);  // past the configuration
}

// With no device behind it the transport still identifies itself, and device id 0 tells the guest
// that the slot is empty. dev_ stays null here, so hold() must not be used.
TEST_F(VirtioMmioTest, EmptySlot)
{
    make(false, false);
    EXPECT_EQ(reg(0x000), 0x74726976u);
    EXPECT_EQ(reg(0x004), 2u);
    EXPECT_EQ(reg(0x008), 0u);
    EXPECT_EQ(reg(0x00c), 0x4f564159u);
    EXPECT_EQ(reg(0x070), 0u);
}

TEST_F(VirtioMmioTest, VersionTwoRequestsAndInterrupt)
{
    make(false, true);
    set(0x014, 1);
    EXPECT_EQ(reg(0x010) & 1, 1u);  // VIRTIO_F_VERSION_1 is bit 32
    // The driver helper serves for memory work here: it allocates buffers and writes the rings
    // through in_process, while the registers are reached with set() and reg().
    virtio_test::Driver d(in_process, 0);
    virtio_test::Queue q = setup_modern(d, 1ull << 32);
    EXPECT_EQ(reg(0x070), 0xfu);
    uint64_t b = d.alloc(16);
    d.add_chain(q, {{b, 16, true}});
    set(0x050, 0);
    ASSERT_EQ(hold()->held->size(), 1u);
    // Still owned by held; the pointer stays good after the push and is freed in t_hold_unrealize.
    VirtQueueElement *e = (*hold()->held)[0];
    EXPECT_EQ(e->in_num, 1u);
    EXPECT_EQ(e->in_sg[0].iov_len, 16u);
    // The push publishes the used entry but raises no interrupt; that takes the virtio_notify call
    // after it.
    virtqueue_push(hold()->vq, e, 16);
    virtio_notify(&hold()->parent_obj, hold()->vq);
    auto used = d.take_used(q);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 16u);
    // Bit 0 reports a used buffer. Writing the same bit to 0x064 acknowledges it, and the line
    // then drops to 0.
    EXPECT_EQ(reg(0x060), 1u);
    EXPECT_EQ(level_, 1);
    set(0x064, 1);
    EXPECT_EQ(level_, 0);
}

// In order: a request completed before an earlier one is published only
// when the earlier one completes, both with one index update.
TEST_F(VirtioMmioTest, InOrderHoldsLaterCompletions)
{
    make(false, true, 0, true);
    virtio_test::Driver d(in_process, 0);
    virtio_test::Queue q = setup_modern(d, 1ull << 32 | 1ull << 35);
    // Ensures that bit 35 was really negotiated; without it the completions below would go out in
    // the order they are filled.
    ASSERT_TRUE(virtio_vdev_has_feature(&hold()->parent_obj, 35));
    uint64_t b = d.alloc(64);
    d.add_chain(q, {{b, 16, true}});
    d.add_chain(q, {{b + 16, 16, true}});
    d.add_chain(q, {{b + 32, 16, true}});
    set(0x050, 0);
    ASSERT_EQ(hold()->held->size(), 3u);
    auto &held = *hold()->held;
    // The second request completes first, with length 5. The flush has to hold it back, because
    // held[0] comes before it in the ring and is still open.
    virtqueue_fill(hold()->vq, held[1], 5, 0);
    virtqueue_flush(hold()->vq, 1);
    EXPECT_TRUE(d.take_used(q).empty());
    // Closes the gap: both entries appear now, in request order, with lengths 7 and 5. Each keeps
    // the length it was filled with.
    virtqueue_fill(hold()->vq, held[0], 7, 0);
    virtqueue_flush(hold()->vq, 1);
    auto used = d.take_used(q);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].id, held[0]->index);
    EXPECT_EQ(used[0].len, 7u);
    EXPECT_EQ(used[1].id, held[1]->index);
    EXPECT_EQ(used[1].len, 5u);
    // Three were popped and two published, so held[2] is still in flight.
    EXPECT_EQ(hold()->vq->inuse, 1u);
}

// The property replaces the 8 entries asked for in t_hold_realize, and the guest sees the new
// maximum.
TEST_F(VirtioMmioTest, OverrideQueueSize)
{
    make(false, true, 256);
    set(0x030, 0);
    EXPECT_EQ(reg(0x034), 256u);
}

TEST_F(VirtioMmioTest, RewindAndUnpop)
{
    make(false, true);
    virtio_test::Driver d(in_process, 0);
    virtio_test::Queue q = setup_modern(d, 1ull << 32);
    uint64_t b = d.alloc(32);
    d.add_chain(q, {{b, 16, true}});
    d.add_chain(q, {{b + 16, 16, true}});
    set(0x050, 0);
    VirtQueue *vq = hold()->vq;
    // Only 2 requests are in flight, so going back 3 is refused and must leave the count alone.
    EXPECT_FALSE(virtqueue_rewind(vq, 3));
    EXPECT_EQ(vq->inuse, 2u);
    // Steps last_avail_idx back from 2 to 0, so the same two requests can be popped again.
    EXPECT_TRUE(virtqueue_rewind(vq, 2));
    EXPECT_EQ(vq->inuse, 0u);
    EXPECT_EQ(vq->last_avail_idx, 0u);
    // Rewinding gives back ring positions, not memory. The old elements are freed here, and held
    // is cleared so that unrealize does not free them a second time.
    for (auto *e : *hold()->held) g_free(e);
    hold()->held->clear();
    // Popped directly and not through t_hold_output, so this element is not in held and the test
    // must free it.
    auto *e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    ASSERT_NE(e, nullptr);
    uint32_t first = e->index;
    // Puts the request back, so the next pop has to return the same head index. The element itself
    // remains the test's to free.
    virtqueue_unpop(vq, e, 0);
    g_free(e);
    e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, first);
    // Lets go of the request without publishing a used entry; freeing the memory is a separate
    // step.
    virtqueue_detach_element(vq, e, 0);
    g_free(e);
}

// A saved queue count above 1024 and an element record of more than 1024
// pieces are refused.
TEST_F(VirtioMmioTest, SavedStateRefusals)
{
    make(true, true);
    VirtIODevice *vdev = &hold()->parent_obj;
    // Config selectors (3 words), status, isr, queue_sel, features, config length 0, 1025 queues.
    std::vector<uint8_t> s = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0x04, 0x01};
    // The stream is big-endian: its last four bytes 00 00 04 01 are 0x401 = 1025, one above the
    // limit.
    BufferChannel *chan;
    YAVOFile *f = input_over(s, &chan);
    EXPECT_EQ(virtio_load(vdev, f, 1), -1);
    input_done(f, chan);

    // Unlike the stream above, this record holds its counts in host order: 01 04 at bytes 4 and 5
    // is 0x0401 = 1025 on a little-endian host.
    std::vector<uint8_t> rec(49168, 0);
    rec[4] = 0x01;  // out count 1025
    rec[5] = 0x04;
    f = input_over(rec, &chan);
    EXPECT_EQ(yavo_get_virtqueue_element(vdev, f, sizeof(VirtQueueElement)), nullptr);
    // A null element alone would not stop a load in progress, so the error must also be recorded
    // on the file.
    EXPECT_NE(yavo_file_get_error(f), 0);
    input_done(f, chan);
}

// The element query lists a chain last descriptor first and reports a
// malformed chain as its own error, leaving the device working.
TEST_F(VirtioMmioTest, ElementQueryReportsBadChainsWithoutBreakingTheDevice)
{
    make(false, true);
    virtio_test::Driver d(in_process, 0);
    virtio_test::Queue q = setup_modern(d, 1ull << 32);
    char *path = object_get_canonical_path(OBJECT(dev_));
    uint64_t b = d.alloc(64);
    // Takes descriptors 0, 1 and 2. No write to 0x050 follows, so the request stays on the
    // available ring and the query has to read it from there without popping it.
    d.add_chain(q, {{b, 16, false}, {b + 16, 16, true}, {b + 32, 16, true}});
    Error *err = nullptr;
    VirtioQueueElement *e = ymp_x_query_virtio_queue_element(path, 0, false, 0, &err);
    ASSERT_NE(e, nullptr) << error_get_pretty(err);
    EXPECT_EQ(e->index, 0u);
    ASSERT_NE(e->descs, nullptr);
    // The chain was b, b + 16, b + 32; the list starts from its end.
    EXPECT_EQ(e->descs->value->addr, b + 32);
    EXPECT_EQ(std::string(e->descs->value->flags->value), "write");
    ASSERT_NE(e->descs->next, nullptr);
    EXPECT_EQ(e->descs->next->value->addr, b + 16);
    // NEXT then WRITE in the table: "write" is listed before "next".
    EXPECT_EQ(std::string(e->descs->next->value->flags->value), "write");
    EXPECT_EQ(std::string(e->descs->next->value->flags->next->value), "next");
    EXPECT_EQ(e->avail->idx, 1u);
    yapi_free_VirtioQueueElement(e);

    // Descriptor 3's next points past the table.
    d.write_desc(q.desc, 3, b, 16, virtio_test::kDescWrite | virtio_test::kDescNext, 8);
    // This is the second entry on the available ring, at position 1, which is the index the next
    // query asks for.
    d.split_publish(q, 3);
    e = ymp_x_query_virtio_queue_element(path, 0, true, 1, &err);
    EXPECT_EQ(e, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Desc next is 8");
    error_free(err);
    // An Error pointer must be null before it is passed on again, so it is reset after each
    // expected failure.
    err = nullptr;
    // Popping a chain like this would put the device into its error state; a query must leave it
    // untouched.
    EXPECT_FALSE(hold()->parent_obj.broken);
    // Queue numbers run from 0 to 1023, so 1024 is the first one refused.
    EXPECT_EQ(ymp_x_query_virtio_queue_element(path, 1024, false, 0, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid virtqueue number 1024");
    error_free(err);
    err = nullptr;

    VirtioStatus *st = ymp_x_query_virtio_status(path, &err);
    ASSERT_NE(st, nullptr);
    // 0x0f: the table's rows in reverse order, nothing unknown.
    std::vector<std::string> statuses;
    // Status 0xf has four bits set, hence four strings, from ACKNOWLEDGE first to DRIVER_OK last.
    for (strList *l = st->status->statuses; l; l = l->next) statuses.push_back(l->value);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], "VIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found");
    EXPECT_EQ(statuses[3], "VIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready");
    EXPECT_FALSE(st->status->has_unknown_statuses);
    EXPECT_EQ(std::string(st->guest_features->transports->value),
              "VIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)");
    yapi_free_VirtioStatus(st);
    // The path was allocated for the caller by object_get_canonical_path.
    g_free(path);
}

// The common state goes through the stream and back: status, features,
// queue addresses and positions, and the transport's registers.
TEST_F(VirtioMmioTest, SavedStateRoundTrip)
{
    make(false, true);
    virtio_test::Driver d(in_process, 0);
    virtio_test::Queue q = setup_modern(d, 1ull << 32);
    uint64_t b = d.alloc(32);
    d.add_chain(q, {{b, 16, true}});
    d.add_chain(q, {{b + 16, 16, true}});
    set(0x050, 0);
    VirtIODevice *vdev = &hold()->parent_obj;
    VirtQueue *vq = hold()->vq;
    ASSERT_EQ(vq->inuse, 2u);
    // Completes one of the two requests, so that the saved available position (2) and used
    // position (1) differ and a mix-up would show.
    virtqueue_push(vq, (*hold()->held)[0], 16);
    BufferChannel *out = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&out->parent);
    EXPECT_EQ(virtio_save(vdev, f), 0);
    // The file buffers its output; without the flush the channel could still lack the tail when
    // its bytes are copied.
    yavo_fflush(f);
    std::vector<uint8_t> stream(out->data, out->data + out->usage);
    yavo_file_release(f);
    object_unref(out);

    // Forget everything, then load.
    virtio_reset(vdev);
    // The transport keeps its own copy of the queue registers. Clearing it by hand makes the
    // enabled check below prove that the load restored it.
    VIRTIO_MMIO(proxy_)->vqs[0] = VirtioMMIOQueue{};
    BufferChannel *chan;
    f = input_over(stream, &chan);
    EXPECT_EQ(virtio_load(vdev, f, 1), 0);
    input_done(f, chan);
    EXPECT_EQ(vdev->status, 0xf);
    EXPECT_TRUE(virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1));
    EXPECT_EQ(vq->vring.desc, q.desc);
    EXPECT_EQ(vq->vring.avail, q.avail);
    EXPECT_EQ(vq->vring.used, q.used);
    // Two requests taken and one used leave 2 - 1 = 1 in flight.
    EXPECT_EQ(vq->last_avail_idx, 2u);
    EXPECT_EQ(vq->used_idx, 1u);
    EXPECT_EQ(vq->inuse, 1u);  // one request still with the device
    EXPECT_TRUE(VIRTIO_MMIO(proxy_)->vqs[0].enabled);
    // The restored ring goes on: the second request completes.
    virtqueue_push(vq, (*hold()->held)[1], 16);
    // The first call to take_used in this test, so it returns the completion from before the save
    // as well as the one after the load. The rings themselves stayed in test RAM and were not part
    // of the stream.
    auto used = d.take_used(q);
    EXPECT_EQ(used.size(), 2u);
}

// Hostile drivers: seeded random register writes (with rings placed in
// and out of RAM, random sizes, flags and notifications) and random ring
// contents never crash the transport or a device, and never reach an
// assertion. The same walk runs longer as a libFuzzer target.
TEST_F(VirtioMmioTest, RandomRegisterAndRingWrites)
{
    static const char *const types[] = {TYPE_T_VIRTIO_HOLD, "virtio-balloon-device"};
    static const hwaddr regs[] = {0x014, 0x020, 0x024, 0x028, 0x030, 0x038, 0x03c, 0x040, 0x044,
                                  0x050, 0x064, 0x070, 0x080, 0x084, 0x090, 0x094, 0x0a0, 0x0a4,
                                  0x100, 0x104};
    // Fixed seeds make a failing round repeatable.
    for (uint32_t seed = 1; seed <= 64; seed++) {
        GRand *r = g_rand_new_with_seed(seed);
        // Bit 0 of the seed picks the legacy layout, bit 1 in-order use and bit 2 the device type.
        // Seed 5 (binary 101) is a legacy balloon without in-order. The 64 seeds go through the
        // eight combinations eight times each.
        make(seed & 1, true, 0, seed & 2, types[(seed >> 2) & 1]);
        for (int op = 0; op < 400; op++) {
            // The upper bound is excluded: 0 writes a register, 1 reads one, and 2 and 3 both
            // write ring memory and notify, which is half of the steps on average.
            uint32_t kind = g_rand_int_range(r, 0, 4);
            if (kind == 0) {
                // A register with a value that is often a small number or an
                // address inside the test RAM.
                hwaddr off = regs[g_rand_int_range(r, 0, G_N_ELEMENTS(regs))];
                // About half the values are 0 to 15, a quarter lie below the RAM size and a
                // quarter are any 32-bit number.
                uint32_t v = g_rand_boolean(r) ? g_rand_int_range(r, 0, 16)
                             : g_rand_boolean(r) ? g_rand_int_range(r, 0, (int32_t)kRamSize)
                                                 : g_rand_int(r);
                set(off, v);
            } else if (kind == 1) {
                // The value does not matter; the read just has to return.
                reg(regs[g_rand_int_range(r, 0, G_N_ELEMENTS(regs))] & ~3ull);
            } else {
                // Ring contents: random bytes somewhere in the first 64 KiB,
                // where the rings land.
                uint32_t a = g_rand_int_range(r, 0, 0x10000);
                uint64_t v = (uint64_t)g_rand_int(r) << 32 | g_rand_int(r);
                // Half of the writes keep 16 random bits followed by six zero bytes, which makes
                // short index and flag fields more likely than wholly random data does.
                if (g_rand_boolean(r)) v &= 0xffff;
                address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 8);
                set(0x050, g_rand_int_range(r, 0, 4));
            }
        }
        g_rand_free(r);
        // Called by hand because the next round maps a new transport at the same address and
        // overwrites both pointers. The call gtest makes at the end then finds them null.
        TearDown();
    }
}

}  // namespace
