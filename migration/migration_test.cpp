// The outgoing migration thread and its states: to a file and back, over a
// socket pair, and cancelled while the destination does not read.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "io/channel-socket.h"
#include "migration/global_state.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

namespace {

struct Counter {
    uint64_t ticks;
};
// The loader and saver walk this table up to the VMS_END entry, so that entry has to stay last.
// The single field moves `ticks` as a 64-bit value.
const SavedStateField counter_fields[] = {
    {"ticks", offsetof(Counter, ticks), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_counter = {
    .name = "counter", .version_id = 1, .minimum_version_id = 1, .fields = counter_fields};

// The fixture builds one small machine that plays both source and destination: a test saves it,
// overwrites RAM and counter, then loads the stream into the same memory. What comes back can
// therefore only have come from the stream.
class OutgoingMigrationTest : public ::testing::Test {
protected:
    MemoryRegion ram_;
    uint8_t *host_ = nullptr;
    Counter counter_ = {};
    static constexpr uint64_t kSize = 16 << 20;
    // mkdtemp replaces the six X characters in place, so after SetUp this holds the real directory
    // name.
    char dir_[64] = "/tmp/orvik-mig-XXXXXX";

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        ASSERT_NE(mkdtemp(dir_), nullptr);
        bql_lock();
        savevm_set_machine_type("pc-test-1.0");
        memory_region_init_ram(&ram_, nullptr, "mig-outgoing-ram", kSize, &error_abort);
        // RAM has to be marked migratable before ram_mig_init and the first save, or the block
        // would not count as part of the migrated memory.
        yavo_ram_set_migratable(ram_.ram_block);
        host_ = (uint8_t *)memory_region_get_ram_ptr(&ram_);
        ram_mig_init();
        vmstate_register(nullptr, 0, &vmstate_counter, &counter_);
        register_global_state();
        bql_unlock();
        // Every third page is zero, starting with page 0, and the others are filled with one byte
        // from 1 to 251, so a page meant to be non-zero cannot turn out zero. Page 1 holds 2, page
        // 3 is zero and page 251 holds 1. Both the zero-page and the normal-page path get work.
        for (uint64_t p = 0; p < kSize / 4096; p++) {
            memset(host_ + p * 4096, p % 3 ? (int)(p % 251) + 1 : 0, 4096);
        }
        // The counter was registered by address, so a value set after registration is the one that
        // gets saved.
        counter_.ticks = 0xabcdef;
    }

    // Handlers are unregistered before the RAM goes away, since they point into this fixture. The
    // drain comes after the region's last reference is dropped and outside the lock, so that
    // deferred frees finish before the next test builds its machine.
    void TearDown() override
    {
        bql_lock();
        vmstate_unregister(nullptr, &vmstate_counter, &counter_);
        unregister_global_state();
        ram_mig_exit();
        object_unref(OBJECT(&ram_));
        bql_unlock();
        drain_call_rcu();
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string image() const { return std::string((const char *)host_, kSize); }

    // Returns -1 if the file cannot be opened, otherwise the result of the load. An error object
    // also fails the test here, so a caller that expects a bad load has to open and load the
    // stream itself, as GlobalStateNamesAreChecked does.
    int load_file(const std::string &uri)
    {
        Error *err = nullptr;
        YAVOFile *f = migration_incoming_open(uri.c_str(), &err);
        EXPECT_NE(f, nullptr) << (err ? error_get_pretty(err) : "");
        if (!f) {
            error_free(err);
            return -1;
        }
        bql_lock();
        int ret = yavo_loadvm_state(f, &err);
        bql_unlock();
        if (err) {
            ADD_FAILURE() << error_get_pretty(err);
            error_free(err);
        }
        yavo_fclose(f);
        return ret;
    }
};

TEST_F(OutgoingMigrationTest, ToFileAndBack)
{
    std::string uri = std::string("file:") + dir_ + "/state";
    const std::string saved = image();
    // Taken before the start, because the migration moves the machine to POSTMIGRATE and the
    // original state could not be read afterwards.
    const RunState before_state = runstate_get();
    Error *err = nullptr;
    ASSERT_TRUE(migration_start_uri(uri.c_str(), &err)) << (err ? error_get_pretty(err) : "");
    migration_join();
    EXPECT_STREQ(migration_state_name(migration_state()), "completed");
    EXPECT_TRUE(runstate_check(RUN_STATE_POSTMIGRATE));
    EXPECT_FALSE(migration_is_running());

    // The filler is not zero, so the loader must really clear the zero pages; skipping them would
    // leave 0x5a behind and the comparison with `saved` would fail.
    memset(host_, 0x5a, kSize);
    counter_.ticks = 1;
    ASSERT_EQ(load_file(uri), 0);
    EXPECT_EQ(image(), saved);
    // The run state the source had when it stopped travels with the stream.
    EXPECT_TRUE(global_state_received());
    EXPECT_EQ(global_state_get_runstate(), (int)before_state);
    EXPECT_EQ(counter_.ticks, 0xabcdefu);

    MigrationInfo *info = ymp_query_migrate(&error_abort);
    ASSERT_TRUE(info->has_status);
    EXPECT_EQ(info->status, MIGRATION_STATUS_COMPLETED);
    ASSERT_NE(info->ram, nullptr);
    EXPECT_EQ(info->ram->total, (int64_t)kSize);
    // Nothing writes to RAM during the migration, so each of the 4096 pages (16 MiB / 4096) is
    // counted once, either as duplicate or as normal.
    EXPECT_EQ(info->ram->duplicate + info->ram->normal, (int64_t)(kSize / 4096));
    EXPECT_EQ(info->ram->remaining, 0);
    EXPECT_TRUE(info->has_downtime);
    EXPECT_FALSE(info->has_remaining);
    yapi_free_MigrationInfo(info);
}

TEST_F(OutgoingMigrationTest, MigrateCommandRefusals)
{
    struct Case {
        const char *uri;
        const char *message;
    } cases[] = {
        {"bogus:x", "unknown migration protocol: bogus:x"},
        {nullptr, "need either 'uri' or 'channels' argument"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        ymp_migrate(c.uri, false, nullptr, false, false, &err);
        ASSERT_NE(err, nullptr) << c.message;
        EXPECT_STREQ(error_get_pretty(err), c.message);
        error_free(err);
    }
}

TEST_F(OutgoingMigrationTest, OverASocketPair)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string received;
    // The reader has to run beside the migration: the stream is far larger than a socket buffer,
    // and without someone draining it the join below would block. Its loop ends when read returns
    // 0, that is when the sending end is closed.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0) {
            received.append(buf, n);
        }
    });
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    ASSERT_TRUE(migration_start_channel(&sioc->parent, &error_abort));
    // Drops this test's reference. If it were kept, the sending socket could stay open after the
    // migration and the reader would not see the end of the stream.
    object_unref(sioc);
    migration_join();  // the stream is closed when the thread ends
    reader.join();
    close(sv[1]);
    EXPECT_EQ(migration_state(), MIGRATION_STATUS_COMPLETED);
    EXPECT_EQ(received.substr(0, 4), "YAVM");
    EXPECT_GT(mig_stats.zero_pages, 0u);
}

TEST_F(OutgoingMigrationTest, CancelWhileTheDestinationDoesNotRead)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    ASSERT_TRUE(migration_start_channel(&sioc->parent, &error_abort));
    object_unref(sioc);
    // 16 MiB cannot fit into the socket: the thread waits for the reader
    // that never comes, until the cancel cuts the channel.
    Error *again = nullptr;
    // The null channel does no harm, as the request is refused because of the running migration.
    EXPECT_FALSE(migration_start_channel(nullptr, &again));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(error_get_pretty(again), "There's a migration process in progress");
    error_free(again);
    migration_cancel(nullptr);
    migration_join();
    // The reading end stays open until the thread has been joined. Closing it earlier would break
    // the connection and end the write with an error, which would test a failure instead of the
    // cancel.
    close(sv[1]);
    EXPECT_STREQ(migration_state_name(migration_state()), "cancelled");
    // A cancelled migration must not leave the machine in the state used for the final stopped
    // phase.
    EXPECT_FALSE(runstate_check(RUN_STATE_FINISH_MIGRATE));
}

// A global-state section whose 32-byte name has no terminator is cut at
// the last byte; a name that is no run state fails the load.
TEST_F(OutgoingMigrationTest, GlobalStateNamesAreChecked)
{
    std::string uri = std::string("file:") + dir_ + "/state";
    ASSERT_TRUE(migration_start_uri(uri.c_str(), &error_abort));
    migration_join();
    FILE *fp = fopen((std::string(dir_) + "/state").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::string stream;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        stream.append(buf, n);
    }
    fclose(fp);
    size_t pos = stream.find("globalstate");
    ASSERT_NE(pos, std::string::npos);
    // The name starts 23 bytes after `pos`: 11 for the section name and 12 for three 32-bit
    // fields.
    size_t name = pos + strlen("globalstate") + 4 + 4 + 4;  // instance, version, size
    std::string bogus = stream;
    // The replacement has the same length as the original field, so the rest of the stream keeps
    // its offsets and the load fails on the name alone.
    bogus.replace(name, 32, std::string(32, 'x'));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for loading.
    std::ofstream(std::string(dir_) + "/bogus", std::ios::binary) << bogus;
    Error *err = nullptr;
    YAVOFile *f = migration_incoming_open((std::string("file:") + dir_ + "/bogus").c_str(), &error_abort);
    bql_lock();
    int ret = yavo_loadvm_state(f, &err);
    bql_unlock();
    yavo_fclose(f);
    EXPECT_EQ(ret, -EINVAL);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "device 'globalstate'"), nullptr) << error_get_pretty(err);
    error_free(err);
}

TEST_F(OutgoingMigrationTest, DeviceStateFileRoundTrip)
{
    std::string path = std::string(dir_) + "/devices";
    bql_lock();
    ymp_xen_save_devices_state(path.c_str(), false, false, &error_abort);
    // Changed between save and load, so that the expected value can only come from the file.
    counter_.ticks = 5;
    ymp_xen_load_devices_state(path.c_str(), &error_abort);
    EXPECT_EQ(counter_.ticks, 0xabcdefu);
    Error *err = nullptr;
    ymp_xen_load_devices_state((std::string(dir_) + "/missing").c_str(), &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    bql_unlock();
}

// The destination side: a stream arrives on a UNIX socket, is loaded in a
// coroutine on the main loop, and the run state follows the source's.
TEST_F(OutgoingMigrationTest, IncomingOverAUnixSocket)
{
    std::string file = std::string(dir_) + "/stream";
    const std::string saved = image();
    const RunState source_state = runstate_get();
    ASSERT_TRUE(migration_start_uri(("file:" + file).c_str(), &error_abort));
    migration_join();
    ASSERT_EQ(migration_state(), MIGRATION_STATUS_COMPLETED);
    std::ifstream in(file, std::ios::binary);
    std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    memset(host_, 0x11, kSize);
    counter_.ticks = 3;
    AioContext *ctx = test_main_ctx();
    (void)ctx;
    bql_lock();
    Error *err = nullptr;
    // No incoming migration has been set up yet, so the command is refused before the address
    // matters.
    ymp_migrate_incoming("unix:/nonexistent", false, nullptr, false, false, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "'-incoming' was not specified on the command line");
    error_free(err);
    // INMIGRATE is entered by way of PRELAUNCH. The check avoids setting a state that is already
    // current.
    if (runstate_get() != RUN_STATE_PRELAUNCH) {
        runstate_set(RUN_STATE_PRELAUNCH);
    }
    runstate_set(RUN_STATE_INMIGRATE);
    std::string sock = std::string(dir_) + "/sock";
    ASSERT_TRUE(yavo_setup_incoming_migration(("unix:" + sock).c_str(), false, &error_abort));
    EXPECT_EQ(migration_incoming_state(), MIGRATION_STATUS_SETUP);
    // The listener exists: the sender connects without racing it.
    std::thread sender([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
        size_t off = 0;
        // A write to a socket may take fewer bytes than offered, so the loop advances by what was
        // accepted.
        while (off < stream.size()) {
            ssize_t n = write(fd, stream.data() + off, stream.size() - off);
            ASSERT_GT(n, 0);
            off += n;
        }
        close(fd);
    });
    // This thread has to turn the main loop itself, because the load runs there; the blocking
    // sender therefore needs its own thread. FAILED ends the loop too, so a broken load shows up
    // in the checks below and does not hang the test.
    while (migration_incoming_state() != MIGRATION_STATUS_COMPLETED &&
           migration_incoming_state() != MIGRATION_STATUS_FAILED) {
        main_loop_wait(false);
    }
    bql_unlock();
    sender.join();
    Error *ierr = migration_incoming_get_error();
    EXPECT_EQ(ierr, nullptr) << (ierr ? error_get_pretty(ierr) : "");
    if (ierr) {
        error_free(ierr);
    }
    EXPECT_EQ(migration_incoming_state(), MIGRATION_STATUS_COMPLETED);
    EXPECT_EQ(image(), saved);
    EXPECT_EQ(counter_.ticks, 0xabcdefu);
    EXPECT_EQ(runstate_get(), source_state);
}

}  // namespace
