// The machine-wide stream: registry order and instances, stream layout,
// and refused streams that leave every device as it was.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Four small devices are registered in the process-wide registry, saved through the real stream
// code into a memory channel, and loaded back from bytes that are often edited first. save_machine
// and load_machine turn the stream into a std::string and back, so a test can cut it or change
// single bytes at computed offsets. fill derives device contents from a seed, and state captures
// the four fixture devices for comparison around a load. A test that registers further entries has
// to remove them itself. Queue and Elem add allocated elements and a linked list to what a refused
// load must undo.
struct Regs {
    uint32_t a;
    uint64_t b;
    uint8_t block[64];
};

// Fields go out in table order without struct padding: 4 + 8 + 64 = 76 bytes, which the refusal
// test uses to find a section's footer. The null name with VMS_END closes the table.
const SavedStateField regs_fields[] = {
    {"a", offsetof(Regs, a), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"b", offsetof(Regs, b), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"block", offsetof(Regs, block), 64, 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_regs = {
    .name = "regs", .version_id = 2, .minimum_version_id = 1, .fields = regs_fields};
const SavedStateDescription vmstate_timer = {
    .name = "timer", .version_id = 1, .minimum_version_id = 1, .priority = 5, .fields = regs_fields};
// send_at_setup puts this section in the set-up pass, so it precedes timer in the stream although
// timer has the higher priority.
const SavedStateDescription vmstate_early = {
    .name = "early", .send_at_setup = true, .version_id = 1, .minimum_version_id = 1, .fields = regs_fields};

// With vmdesc false the JSON trailer is left out and the end-of-stream byte is the last one, which
// the tests that cut the stream at its end rely on.
std::string save_machine(bool vmdesc = true)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    EXPECT_EQ(yavo_savevm_state_all(f, vmdesc, &err), 0);
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

struct Loaded {
    int ret;
    std::string message;
};

Loaded load_machine(const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // Copying into the buffer bypasses the channel's own writes, so usage must be set by hand; it
    // marks where a cut stream runs out.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    Loaded r;
    r.ret = yavo_loadvm_state(f, &err);
    r.message = err ? error_get_pretty(err) : "";
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return r;
}

// Seed 10 gives a = 0x100a, b = 0x20000000a and block bytes 10 to 73. b needs more than 32 bits,
// so a load that dropped its upper half would show.
void fill(Regs *r, int seed)
{
    r->a = 0x1000u + seed;
    r->b = 0x200000000ULL + seed;
    for (int i = 0; i < 64; i++) {
        r->block[i] = (uint8_t)(i + seed);
    }
}

class SavevmTest : public ::testing::Test {
protected:
    // The registry keeps pointers to these members, so their entries must be gone before the
    // fixture is destroyed.
    Regs first = {}, second = {}, timer = {}, early = {};

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        savevm_set_machine_type("pc-test-1.0");
        // Instance -1 asks for an automatic number: first becomes regs 0 and second regs 1. Tests
        // that search the stream for the second "regs" depend on this order.
        ASSERT_EQ(vmstate_register(nullptr, -1, &vmstate_regs, &first), 0);
        ASSERT_EQ(vmstate_register(nullptr, -1, &vmstate_regs, &second), 0);
        ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_timer, &timer), 0);
        ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_early, &early), 0);
    }

    void TearDown() override
    {
        vmstate_unregister(nullptr, &vmstate_regs, &first);
        vmstate_unregister(nullptr, &vmstate_regs, &second);
        vmstate_unregister(nullptr, &vmstate_timer, &timer);
        vmstate_unregister(nullptr, &vmstate_early, &early);
        savevm_stream_options = {true, true, true};
    }

    // Consecutive seeds make contents loaded into the wrong device visible. Calls with seeds four
    // or more apart share no contents: 1 uses 1 to 4, 7 uses 7 to 10.
    void fill_all(int seed)
    {
        fill(&first, seed);
        fill(&second, seed + 1);
        fill(&timer, seed + 2);
        fill(&early, seed + 3);
    }

    std::string state() const
    {
        return std::string((const char *)&first, sizeof(first)) + std::string((const char *)&second, sizeof(second)) +
               std::string((const char *)&timer, sizeof(timer)) + std::string((const char *)&early, sizeof(early));
    }
};

TEST_F(SavevmTest, RegistryOrderAndInstances)
{
    SaveStateEntry *se = savevm_state_first();
    ASSERT_NE(se, nullptr);
    EXPECT_STREQ(se->idstr, "timer");  // priority 5 before the default 2
    EXPECT_EQ(find_se("regs", 0)->opaque, &first);
    EXPECT_EQ(find_se("regs", 1)->opaque, &second);
    EXPECT_EQ(calculate_new_instance_id("regs"), 2);
    Regs third = {};
    vmstate_register(nullptr, -1, &vmstate_regs, &third);
    // Leaves regs 0 and 2. The next automatic number is 3, one above the highest, and not the gap
    // at 1.
    vmstate_unregister(nullptr, &vmstate_regs, &second);
    Regs fourth = {};
    vmstate_register(nullptr, -1, &vmstate_regs, &fourth);
    EXPECT_EQ(find_se("regs", 3)->opaque, &fourth);  // numbers are not reused
    vmstate_unregister(nullptr, &vmstate_regs, &third);
    vmstate_unregister(nullptr, &vmstate_regs, &fourth);
    // second goes back under its old number because TearDown unregisters it.
    vmstate_register(nullptr, 1, &vmstate_regs, &second);
}

TEST_F(SavevmTest, DuplicateEntryEndsTheProcess)
{
    // The threadsafe style runs the test binary again for the child, which passes through SetUp
    // itself. The exit happens there, so the parent's registry is unchanged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(vmstate_register(nullptr, 0, &vmstate_timer, &timer), ::testing::ExitedWithCode(1),
                "savevm_state_handler_insert: Detected duplicate SaveStateEntry: id=timer, instance_id=0x0");
}

TEST_F(SavevmTest, MachineStateRoundTrips)
{
    fill_all(10);
    std::string stream = save_machine();
    EXPECT_EQ(stream.substr(0, 8), std::string("YAVM\x00\x00\x00\x03", 8));
    EXPECT_EQ((uint8_t)stream[8], 0x07);
    // The setup-time section comes first, the trailer last.
    EXPECT_LT(stream.find("early"), stream.find("timer"));
    EXPECT_NE(stream.find("\"devices\""), std::string::npos);
    std::string saved = state();
    fill_all(50);
    Loaded r = load_machine(stream);
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_EQ(state(), saved);
    // A second save must give identical bytes, which also covers things state() cannot see, such
    // as section ids and section order.
    EXPECT_EQ(save_machine(), stream);
}

TEST_F(SavevmTest, EmptyStreamLoads)
{
    std::string stream = save_machine(false);
    // Keeps everything up to the end of the machine name and then adds YAVM_EOF. Registered
    // devices without a section in the stream are no error.
    size_t cfg_end = stream.find("pc-test-1.0") + strlen("pc-test-1.0");
    std::string minimal = stream.substr(0, cfg_end) + std::string("\x00", 1);
    Loaded r = load_machine(minimal);
    EXPECT_EQ(r.ret, 0) << r.message;
}

// Each refused stream names its fault and leaves every device as it was.
TEST_F(SavevmTest, RefusedStreamsLeaveTheMachineUntouched)
{
    fill_all(1);
    const std::string good = save_machine(false);
    fill_all(7);  // the machine now differs from every section of the stream
    // Offsets inside the stream of the second "regs" section (instance 1).
    size_t name0 = good.find("regs");
    size_t name1 = good.find("regs", name0 + 4);
    ASSERT_NE(name1, std::string::npos);
    size_t version1 = name1 + 4 + 4;          // after the name and the instance
    size_t body1 = version1 + 4;              // fields start here
    size_t footer1 = body1 + 4 + 8 + 64;      // 0x7e, section id

    struct Case {
        const char *what;
        std::string stream;
        int ret;
        const char *message;
    };
    std::string wrong_version = good;
    // The version is stored big-endian, so offset 3 is its low byte: 2 becomes 3.
    wrong_version[version1 + 3] = 3;
    std::string unknown = good;
    unknown[name1 + 3] = 'x';
    std::string bad_footer = good;
    bad_footer[footer1] = 0x7d;
    std::string bad_footer_id = good;
    // Changes only the low byte of the footer's section id. The marker 0x7e stays valid, so the id
    // comparison itself has to refuse the stream.
    bad_footer_id[footer1 + 4] ^= 0x40;
    std::string bad_magic = good;
    bad_magic[0] = 'Q';
    std::string v2 = good;
    v2[7] = 2;
    std::string other_machine = good;
    other_machine[good.find("pc-test") + 3] = 'x';
    // Six bytes precede a section's name: type (1), section id (4) and name length (1). Cutting at
    // name0 - 6 puts the unknown type 9 where the first regs section began, after early and timer
    // have been read.
    std::string bad_type = good.substr(0, name0 - 6) + std::string("\x09", 1);
    // A command record: type 0x08, command 0x0002, length 0x0004, then the payload 1. It takes the
    // place of the first section.
    std::string ping = good.substr(0, good.find("early") - 6) + std::string("\x08\x00\x02\x00\x04\x00\x00\x00\x01", 9);
    // Announces 8 payload bytes but supplies none, so the length has to be refused before any
    // payload is read.
    std::string ping_len = good.substr(0, good.find("early") - 6) + std::string("\x08\x00\x02\x00\x08", 5);
    std::string unknown_cmd = good.substr(0, good.find("early") - 6) + std::string("\x08\x00\x0c\x00\x00", 5);
    std::string part_unknown = good.substr(0, good.find("early") - 6) + std::string("\x02\x00\x00\x99\x99", 5);
    char msg_footer[128];
    // The id comes from the registry, not from a constant. Both footer cases expect this same
    // text, as the loader names the section it was reading and not the id it found.
    snprintf(msg_footer, sizeof(msg_footer), "Section footer error, section_id: %d",
             (int)find_se("regs", 1)->section_id);
    const Case cases[] = {
        {"section version above the local one", wrong_version, -EINVAL, "unsupported version 3 for 'regs' v2"},
        {"unknown section", unknown, -EINVAL,
         "Unknown section or instance 'regx' 1. Make sure that your current VM setup matches your saved VM setup, "
         "including any hotplugged devices"},
        {"truncated inside a field", good.substr(0, body1 + 20), -EINVAL,
         "error while loading state for instance 0x1 of device 'regs': Failed to load regs state: stream error: -5"},
        {"bad end marker", bad_footer, -EINVAL, msg_footer},
        {"footer of another section", bad_footer_id, -EINVAL, msg_footer},
        {"not a stream", bad_magic, -EINVAL, "Not a migration stream, magic: 5141564d != 5941564d"},
        {"obsolete format", v2, -ENOTSUP, "SaveVM v2 format is obsolete and no longer supported"},
        {"other machine type", other_machine, -EINVAL,
         "post load hook failed for: configuration, version_id: 1, minimum_version: 0: Machine type received is "
         "'pc-xest-1.0' and local is 'pc-test-1.0'"},
        {"unknown record", bad_type, -EINVAL, "Unknown section type 9"},
        {"ping without return path", ping, -1, "CMD_PING (0x1) received with no return path"},
        {"command of wrong length", ping_len, -ERANGE, "PING received with bad length - expecting 4, got 8"},
        {"unknown command", unknown_cmd, -EINVAL, "MIG_CMD 0xc unknown (len 0x0)"},
        {"part of a section never started", part_unknown, -EINVAL, "Unknown section 39321"},
        {"truncated before the end byte", good.substr(0, good.size() - 1), -EIO,
         "Failed to load section ID: stream error: -5: "},
    };
    // One reference copy serves all cases: a refusal must put the devices back, so the next case
    // starts from the same machine.
    const std::string before = state();
    for (const Case &c : cases) {
        Loaded r = load_machine(c.stream);
        EXPECT_EQ(r.ret, c.ret) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        EXPECT_EQ(state(), before) << c.what;
    }
}

TEST_F(SavevmTest, FootersMustBeAgreed)
{
    fill_all(3);
    savevm_stream_options.send_section_footer = false;
    std::string without = save_machine(false);
    Loaded r = load_machine(without);
    EXPECT_EQ(r.ret, 0) << r.message;
    savevm_stream_options.send_section_footer = true;
    // The loader now expects 0x7e after a section's fields but meets the type byte of the next
    // record.
    r = load_machine(without);
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_NE(r.message.find("Section footer error"), std::string::npos) << r.message;
}

TEST_F(SavevmTest, NonMigratableDeviceBlocksLoading)
{
    static const SavedStateDescription blocker = {
        .name = "blocker", .not_migratable = true, .version_id = 1, .minimum_version_id = 1, .fields = regs_fields};
    Regs b = {};
    // Saved before the blocker is registered, so the stream holds no section for it and the
    // refusal comes from the local registry alone.
    std::string stream = save_machine(false);
    vmstate_register(nullptr, 0, &blocker, &b);
    Loaded r = load_machine(stream);
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.message, "State blocked by non-migratable device 'blocker'");
    vmstate_unregister(nullptr, &blocker, &b);
}


// next and prev are tail-queue links: prev holds the address of the pointer that leads to this
// element, either the list's first or the previous element's next.
struct Elem {
    uint32_t v;
    void *next;
    void **prev;
};

// n counts the used entries of vals and must not exceed 8. A slot is null or owns its element.
// list.last points at the last element's next, or at first when the list is empty.
struct Queue {
    int32_t n;
    uint32_t vals[8];
    Elem *slots[2];
    struct {
        void *first;
        void **last;
    } list;
};

const SavedStateField elem_fields[] = {
    {"v", offsetof(Elem, v), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_elem = {.name = "elem", .version_id = 1, .minimum_version_id = 1,
                                         .fields = elem_fields};
// n must come before vals, whose length is taken from it. tail covers vals[0] a second time, which
// gives the stream four bytes after the list, so a cut there leaves slots and list already loaded.
const SavedStateField queue_fields[] = {
    {"n", offsetof(Queue, n), 4, 0, 0, 0, 0, &vmstate_info_int32_le, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"vals", offsetof(Queue, vals), 4, 0, 0, 0, offsetof(Queue, n), &vmstate_info_uint32, VMS_VARRAY_INT32,
     nullptr, 0, 0, nullptr},
    {"slots", offsetof(Queue, slots), sizeof(Elem), 0, 0, 2, 0, nullptr,
     VMS_ARRAY_OF_POINTER | VMS_ARRAY | VMS_NESTED | VMS_AUTO_ALLOC, &vmstate_elem, 0, 0, nullptr},
    {"list", offsetof(Queue, list), sizeof(Elem), 0, offsetof(Elem, next), 0, 0, &vmstate_info_qtailq,
     VMS_SCALAR, &vmstate_elem, 1, 0, nullptr},
    {"tail", offsetof(Queue, vals), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_queue = {.name = "queue", .version_id = 1, .minimum_version_id = 1,
                                          .fields = queue_fields};

// Brings the queue back to a loadable state: slots must be null, since a filled one is refused,
// and last must point at first again for the next append.
void free_queue(Queue *q)
{
    for (Elem *&e : q->slots) {
        free(e);
        e = nullptr;
    }
    void *e = q->list.first;
    while (e) {
        void *next = ((Elem *)e)->next;
        free(e);
        e = next;
    }
    q->list.first = nullptr;
    q->list.last = &q->list.first;
}

// Allocated elements and lists are put back too: the refused stream's
// elements are freed and the list keeps only what it held.
TEST_F(SavevmTest, RefusedStreamUndoesAllocationsAndLists)
{
    Queue q = {};
    q.list.last = &q.list.first;
    q.n = 3;
    q.vals[0] = 1;
    q.vals[1] = 2;
    q.vals[2] = 3;
    q.slots[1] = (Elem *)calloc(1, sizeof(Elem));
    q.slots[1]->v = 77;
    for (uint32_t i = 0; i < 2; i++) {
        Elem *e = (Elem *)calloc(1, sizeof(Elem));
        e->v = 500 + i;
        e->prev = q.list.last;
        *q.list.last = e;
        q.list.last = &e->next;
    }
    vmstate_register(nullptr, 0, &vmstate_queue, &q);
    fill_all(2);
    std::string stream = save_machine(false);
    size_t name = stream.find("queue");
    ASSERT_NE(name, std::string::npos);
    // Cut inside the last field, after the list has been loaded.
    size_t body = name + 5 + 8;
    // Counts 35 bytes of fields: n (4), three vals (12), a marker for the empty slot (1), marker
    // and v for the filled one (1 + 4), the same for two list elements, the list's end marker (1),
    // and 2 of tail's 4 bytes.
    size_t cut = body + 4 + 12 + 1 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 2;

    // The target: fewer values, no automatic elements, an empty list.
    free_queue(&q);
    // Differs from the 3 in the stream, as vals[0] = 9 differs from 1, so a value left over from
    // the refused load would show.
    q.n = 8;
    q.vals[0] = 9;
    Loaded r = load_machine(stream.substr(0, cut));
    EXPECT_NE(r.ret, 0);
    EXPECT_EQ(q.n, 8);
    EXPECT_EQ(q.vals[0], 9u);
    EXPECT_EQ(q.slots[0], nullptr);
    EXPECT_EQ(q.slots[1], nullptr);
    EXPECT_EQ(q.list.first, nullptr);
    EXPECT_EQ(q.list.last, &q.list.first);

    // The whole stream loads; a second copy of the section is refused.
    r = load_machine(stream);
    ASSERT_EQ(r.ret, 0) << r.message;
    EXPECT_EQ(q.n, 3);
    ASSERT_NE(q.slots[1], nullptr);
    EXPECT_EQ(q.slots[1]->v, 77u);
    ASSERT_NE(q.list.first, nullptr);
    EXPECT_EQ(((Elem *)q.list.first)->v, 500u);
    // slots[1] is still filled from the previous load, so this one stops there. slots precedes
    // list in the field table, and the list must not grow to four elements.
    r = load_machine(stream);
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_NE(r.message.find("queue/slots: element 1 is already loaded"), std::string::npos) << r.message;
    EXPECT_EQ(((Elem *)q.list.first)->next != nullptr, true);
    EXPECT_EQ(((Elem *)((Elem *)q.list.first)->next)->next, nullptr);  // still two elements

    vmstate_unregister(nullptr, &vmstate_queue, &q);
    free_queue(&q);
}

TEST_F(SavevmTest, MachineTypeNameLengthIsBounded)
{
    std::string stream = save_machine(false);
    // The big-endian length 0x0000000b (11 characters) becomes 0x7f00000b. The sign bit stays
    // clear, so it is the upper limit that refuses it, not a check for negative values.
    stream[9] = 0x7f;  // a name length of about 2 GiB
    Loaded r = load_machine(stream);
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_NE(r.message.find("expecting positive value <= 255"), std::string::npos) << r.message;
}

}  // namespace
