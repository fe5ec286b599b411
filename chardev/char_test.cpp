// Character devices driven as users drive them: option strings, protocol
// records, front ends, the multiplexer's escape commands, the hub, the
// socket server and client, files, the ring buffer, UDP and stdio.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <sys/wait.h>
#include <algorithm>
#include <thread>
#include <vector>

#include "chardev/char.h"
#include "io/channel-socket.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/module.h"
#include "util/option.h"
#include "util/yank.h"
#include "yapi/yapi-commands-char.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// Drives character devices through their public entry points, mostly inside the test process. A
// device is made from an option string, a legacy specification or a protocol record; an Fe
// attaches as its user and records input and events. Bytes are then pushed from the far side,
// through a socket, terminal, FIFO or yavo_chr_be_write, while the test runs the default main loop
// by hand. Devices stay in a global container under their ids, so the fixture removes what is left
// after each test, composites first. Expected failures come back as Error objects, which are
// turned into text and cleared for the next call.
std::string take_error(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

// Runs whatever is ready and returns without blocking. That suits checks that nothing more
// arrives, but it does not wait for bytes still on their way; Fe::wait_for does that.
void pump()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A front end that records what reaches it.
struct Fe {
    CharFrontend fe = {};
    std::string got;
    std::vector<ChardevEvent> events;
    // The amount can_read reports. With 0 the device has to hold its input back; with 1 it has to
    // hand it over byte by byte.
    int can = 4096;

    static int can_read(void *o) { return ((Fe *)o)->can; }
    static void read(void *o, const uint8_t *b, int n) { ((Fe *)o)->got.append((const char *)b, n); }
    static void event(void *o, ChardevEvent e) { ((Fe *)o)->events.push_back(e); }

    bool attach(Chardev *chr, Error **errp = &error_abort)
    {
        if (!yavo_chr_fe_init(&fe, chr, errp)) {
            return false;
        }
        // `this` becomes the opaque pointer that the static handlers cast back. An Fe must
        // therefore keep its address while attached, and be detached before it goes out of scope
        // if its device lives on.
        yavo_chr_fe_set_handlers(&fe, can_read, read, event, nullptr, this, nullptr, true);
        return true;
    }
    // With `del` false the device outlives its user: tests go on to remove it by id, unparent it
    // or attach another front end.
    void detach() { yavo_chr_fe_deinit(&fe, false); }
    // Runs the main loop until at least n bytes have arrived.
    void wait_for(size_t n)
    {
        while (got.size() < n) {
            // Each pass blocks until some source is ready, so bytes that never come show up as a
            // hang and not as a failed expectation.
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    int count(ChardevEvent e) const
    {
        int n = 0;
        for (auto x : events) {
            n += x == e;
        }
        return n;
    }
};

class CharTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Device types have to be registered before an option string can name them.
        module_call_init(MODULE_INIT_YOM);
        dir_ = g_dir_make_tmp("chardev-XXXXXX", nullptr);
    }
    void TearDown() override
    {
        // Remove every device (the container itself stays for the next test).
        std::vector<Object *> all;
        // The children are collected first, because unparenting one during the walk would change
        // the container being walked. The extra reference keeps each object valid after its parent
        // lets go, so the passes below can still read o->parent.
        object_child_foreach(get_chardevs_root(), [](Object *o, void *v) {
            ((std::vector<Object *> *)v)->push_back(object_ref(o));
            return 0;
        }, &all);
        // Multiplexers and hubs first: they hold their base devices.
        for (int pass = 0; pass < 2; pass++) {
            for (Object *o : all) {
                bool composite = object_dynamic_cast(o, TYPE_CHARDEV_MUX) || object_dynamic_cast(o, TYPE_CHARDEV_HUB);
                // Pass 0 takes the multiplexers and hubs, pass 1 the rest. An object that already
                // lost its parent is skipped.
                if (composite == (pass == 0) && o->parent) {
                    object_unparent(o);
                }
            }
        }
        for (Object *o : all) {
            object_unref(o);
        }
        // Lets work that the removals left ready in the main loop run before the directory
        // disappears.
        pump();
        std::string cmd = std::string("rm -rf ") + dir_;
        (void)!system(cmd.c_str());
        g_free(dir_);
    }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // A Unix stream socket at path(name), listening or connected; -1 (with
    // the test failed) when that fails.
    int unix_socket(const char *name, int backlog)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path(name).c_str(), sizeof(sa.sun_path) - 1);
        // The backlog also selects the mode: above zero the socket is bound and listens, zero
        // makes it connect to an existing listener.
        bool ok = backlog > 0 ? bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 && listen(fd, backlog) == 0
                              : connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
        if (!ok) {
            ADD_FAILURE() << "socket " << path(name) << ": " << strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    int unix_listen(const char *name, int backlog) { return unix_socket(name, backlog); }
    int unix_connect(const char *name) { return unix_socket(name, 0); }

    Chardev *from_string(const std::string &spec, Error **errp)
    {
        // The `true` lets the first word stand without a key, so "null,id=n1" names the backend
        // "null".
        YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, spec.c_str(), true, errp);
        if (!opts) {
            return nullptr;
        }
        Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, errp);
        // The option group goes away whether or not a device came of it, so a later string can use
        // the same id. The device itself belongs to the container, and callers do not drop a
        // reference on the returned pointer.
        yavo_opts_del(opts);
        return chr;
    }

    char *dir_ = nullptr;
};

std::string read_file(const std::string &p)
{
    gchar *c = nullptr;
    gsize n = 0;
    // An unreadable file becomes a marker text, so a comparison fails with a visible reason. The
    // length comes from the reader, not from a terminator, so zero bytes in the file are kept.
    if (!g_file_get_contents(p.c_str(), &c, &n, nullptr)) {
        return "(missing)";
    }
    std::string s(c, n);
    g_free(c);
    return s;
}

// ---------------------------------------------------------------------------

TEST_F(CharTest, OptionErrors)
{
    // Some rows fail while the options are parsed, others only when the device is created;
    // from_string reports both the same way. All but the last use id "x", which works only because
    // a refused string leaves neither a device nor an option group behind.
    struct {
        const char *spec;
        std::string error;
    } cases[] = {
        {"id=x", "chardev: \"x\" missing backend"},
        {"nosuch,id=x", "'nosuch' is not a valid char driver name"},
        {"parallel,id=x,path=/dev/parport0", "'parallel' is not a valid char driver name"},
        {"win,id=x", "Parameter 'driver' expects a non-abstract device type"},
        {"socket,id=x,host=h,port=1,width=3", "chardev 'x' does not support size options"},
        {"null,id=x,encoding=utf8", "chardev 'x' does not support encoding option"},
        {"file,id=x", "chardev: file: no filename given"},
        {"file,id=x,path=/tmp/a,input-path=/tmp/b", "chardev: file: input-path not supported on Windows"},
        {"pipe,id=x", "chardev: pipe: no device path given"},
        {"serial,id=x", "chardev: serial/tty: no device path given"},
        {"mux,id=x", "chardev: mux: no chardev given"},
        {"mux,id=x,chardev=nosuch", "mux: base chardev nosuch not found"},
        {"udp,id=x", "chardev: udp: remote port not specified"},
        {"ringbuf,id=x,size=3", "size of ringbuf chardev must be power of two"},
        {"socket,id=x,path=/a,host=b,port=1", "None or one of 'path', 'fd' or 'host' option required."},
        {"socket,id=x,host=b", "chardev: socket: no port given"},
        {"socket,id=x,host=b,port=1,delay=on,nodelay=on", "'delay' and 'nodelay' are mutually exclusive"},
        {"socket,id=x,host=b,port=1,server=off,wait=off", "'wait' option is incompatible with socket in client connect mode"},
        {"socket,id=x,host=b,port=1,server=on,reconnect-ms=5", "'reconnect-ms' option is incompatible with socket in server listen mode"},
        {"socket,id=x,host=b,port=1,websocket=on", "Websocket client is not implemented"},
        {"socket,id=x,path=/tmp/s,tls-creds=c,server=on", "No TLS credentials with id 'c'"},
        {"socket,id=x,fd=3,reconnect-ms=5", "'reconnect-ms' option is incompatible with 'fd' address type"},
        {"socket,id=x,host=b,port=1,tls-authz=a,server=on,wait=off", "'tls_authz' option requires 'tls_creds' option"},
        {"hub,id=x", "hub: 'chardevs' list is not defined"},
        {"hub,id=x,chardevs.0=nosuch", "hub: chardev can't be found by id 'nosuch'"},
        {"null", "chardev: no id specified"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(from_string(c.spec, &err)) << c.spec;
        // If a string failed without setting an error, the text would be "(no error)" and the row
        // would fail with that in its message.
        EXPECT_EQ(take_error(err), c.error) << c.spec;
    }
}

TEST_F(CharTest, EveryBackendFromOptionsAndRecords)
{
    std::string fifo = path("fifo");
    // For this path the pipe device is given a pair of FIFOs with the suffixes ".in" and ".out".
    // EveryBackendFromRecords instead makes one FIFO under the plain name, which loops back.
    ASSERT_EQ(mkfifo((fifo + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((fifo + ".out").c_str(), 0600), 0);
    // The order matters: mx names n1, and h1 names r1 and m1, and a base device must already exist
    // when it is looked up by id.
    std::string specs[] = {
        "null,id=n1",
        "ringbuf,id=r1,size=1024",
        "memory,id=m1",
        "file,id=f1,path=" + path("f1"),
        "pipe,id=p1,path=" + fifo,
        "console,id=c1",
        "udp,id=u1,host=127.0.0.1,port=9,localaddr=127.0.0.1,localport=0",
        "socket,id=s1,host=127.0.0.1,port=0,server=on,wait=off",
        "socket,id=s2,path=" + path("sock") + ",server=on,wait=off",
        "mux,id=mx,chardev=n1",
        "hub,id=h1,chardevs.0=r1,chardevs.1=m1",
    };
    for (const auto &s : specs) {
        Error *err = nullptr;
        Chardev *chr = from_string(s, &err);
        EXPECT_TRUE(chr) << s << ": " << take_error(err);
    }
    // Records through the management command.
    ChardevBackend b = {};
    b.type = CHARDEV_BACKEND_KIND_RINGBUF;
    ChardevRingbuf rb = {};
    rb.has_size = true;
    // In a protocol record an explicit size of 0 is refused. In an option string size=0 means the
    // default, as SyncReadAndRingbufDefaultSize shows.
    rb.size = 0;
    b.u.ringbuf.data = &rb;
    Error *err = nullptr;
    EXPECT_FALSE(ymp_chardev_add("r2", &b, &err));
    EXPECT_EQ(take_error(err), "Failed to add chardev 'r2': size of ringbuf chardev must be power of two");
    // The same record is used again with a valid size. This also shows that the refused attempt
    // left no "r2" behind, since a leftover would bring the duplicate error expected from the
    // third call.
    rb.size = 64;
    ChardevReturn *ret = ymp_chardev_add("r2", &b, &error_abort);
    ASSERT_TRUE(ret);
    EXPECT_FALSE(ret->pty);
    yapi_free_ChardevReturn(ret);
    EXPECT_FALSE(ymp_chardev_add("r2", &b, &err));
    EXPECT_EQ(take_error(err), "Failed to add chardev 'r2': Chardev with id 'r2' already exists");

    b.type = CHARDEV_BACKEND_KIND_PARALLEL;
    EXPECT_FALSE(ymp_chardev_add("pp", &b, &err));
    EXPECT_EQ(take_error(err), "Failed to add chardev 'pp': 'parallel' is not a valid char driver name");

    ChardevFile file = {};
    std::string out = path("rec");
    // The record borrows the string's storage, with the cast only removing const. It lives on the
    // stack and must not go to a yapi_free function, which would try to free its members.
    file.out = (char *)out.c_str();
    b.type = CHARDEV_BACKEND_KIND_FILE;
    b.u.file.data = &file;
    ret = ymp_chardev_add("f2", &b, &error_abort);
    yapi_free_ChardevReturn(ret);
    file.in = (char *)"/dev/null";
    EXPECT_FALSE(ymp_chardev_add("f3", &b, &err));
    EXPECT_EQ(take_error(err), "Failed to add chardev 'f3': input file not supported");

    // query-chardev-backends lists the concrete, public ones.
    ChardevBackendInfoList *bl = ymp_query_chardev_backends(&error_abort);
    std::vector<std::string> names;
    for (auto *e = bl; e; e = e->next) {
        names.push_back(e->value->name);
    }
    yapi_free_ChardevBackendInfoList(bl);
    for (const char *n : {"socket", "udp", "ringbuf", "memory", "null", "mux", "hub", "file", "pipe", "serial",
                          "console", "stdio"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
    // OptionErrors shows that "win" cannot be created because its type is abstract; such names
    // must not be offered in the list either.
    for (const char *n : {"win", "win-stdio"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
    }

    ChardevInfoList *il = ymp_query_chardev(&error_abort);
    int count = 0;
    for (auto *e = il; e; e = e->next) {
        count++;
        if (std::string(e->value->label) == "s2") {
            EXPECT_EQ(std::string(e->value->filename), "disconnected:unix:" + path("sock") + ",server=on");
        }
        if (std::string(e->value->label) == "f1") {
            EXPECT_STREQ(e->value->filename, "file");
        }
    }
    yapi_free_ChardevInfoList(il);
    // Eleven devices from the option strings plus r2 and f2. The refused pp and f3 must not be
    // counted, nor a second r2.
    EXPECT_EQ(count, 13);
}

TEST_F(CharTest, FileWritesAppendsAndLogs)
{
    std::string p = path("out");
    ASSERT_TRUE(g_file_set_contents(p.c_str(), "old\n", -1, nullptr));
    Chardev *chr = from_string("file,id=f,append=on,path=" + p, &error_abort);
    Fe fe;
    fe.attach(chr);
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"new\n", 4), 4);
    fe.detach();
    // Closing writes what waits.
    object_unparent(OBJECT(chr));
    // Opening with append=on kept the old line, and the text was read only after the device was
    // gone, when its waiting bytes had been written.
    EXPECT_EQ(read_file(p), "old\nnew\n");

    // Without append the file starts empty.
    chr = from_string("file,id=f,path=" + p, &error_abort);
    // The file is already empty before anything is written, so the truncation happens when the
    // device is created and not at the first write.
    EXPECT_EQ(read_file(p), "");
    fe.attach(chr);
    yavo_chr_fe_printf(&fe.fe, "%s-%d", "x", 5);
    // Two users: the second is refused.
    Fe other;
    Error *err = nullptr;
    EXPECT_FALSE(other.attach(chr, &err));
    EXPECT_EQ(take_error(err), "chardev 'f' is already in use");
    // Busy device cannot be removed.
    ymp_chardev_remove("f", &err);
    EXPECT_EQ(take_error(err), "Chardev 'f' is busy");
    fe.detach();
    ymp_chardev_remove("f", &error_abort);
    // The file is read after the removal because writes may still be waiting in the device until
    // it closes.
    EXPECT_EQ(read_file(p), "x-5");
    ymp_chardev_remove("f", &err);
    EXPECT_EQ(take_error(err), "Chardev 'f' not found");

    // The log file with time stamps: one per line start.
    std::string log = path("log");
    chr = from_string("null,id=n,logfile=" + log + ",logtimestamp=on", &error_abort);
    // The write "a\nb" starts two lines, so it gets two stamps, before "a" and before "b". The
    // next write, "c\n", continues the line of "b" and gets none, which gives two stamps over the
    // two calls.
    yavo_chr_write(chr, (const uint8_t *)"a\nb", 3, true);
    yavo_chr_write(chr, (const uint8_t *)"c\n", 2, true);
    // The log is read while the device is still open, so log text must be on the file by the time
    // yavo_chr_write returns.
    std::string text = read_file(log);
    // "<stamp> a\n<stamp> bc\n"
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(text.substr(nl - 2, 3), " a\n");
    EXPECT_EQ(text.substr(text.size() - 4), " bc\n");
    // The written text holds no 'Z', so the count is that of the stamps, each of which contains
    // one.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'Z'), 2);
}

// A file's bytes are written from a thread of its own: byte by byte from
// several threads, past the amount the writer holds before a sender waits,
// each sender's bytes stay in order and none is lost by the close; and an
// engine that exits at once (a guest's exit device) has them all on the file.
// The scheduling policy of the calling process's thread named NAME, or -1.
int thread_policy(const char *name)
{
    // Linux lists each thread of the process as a directory here, and its "comm" file holds the
    // thread name followed by a newline. The kernel keeps at most 15 characters of a name, so a
    // longer argument would never match. A thread id is accepted by sched_getscheduler in place of
    // a process id.
    GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
    int policy = -1;
    while (const char *tid = dir ? g_dir_read_name(dir) : nullptr) {
        std::string comm = read_file(std::string("/proc/self/task/") + tid + "/comm");
        if (comm == std::string(name) + "\n") {
            policy = sched_getscheduler(atoi(tid));
            break;
        }
    }
    if (dir) {
        g_dir_close(dir);
    }
    return policy;
}

// A file's writer thread runs as a batch thread, so that its wake-ups do
// not preempt the vCPU that hands it the bytes; ORVIK_HELPER_BATCH=0
// leaves it an ordinary thread. The switch is read once: each case runs
// in a child started with it set.
TEST_F(CharTest, FileWriterThreadRunsAsABatchThreadUnlessSwitchedOff)
{
    // In this style each EXPECT_EXIT starts the test binary anew and runs it up to that statement,
    // so the switch is read afresh. A plain fork would inherit a value that an earlier file device
    // in this process had already caused to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;  // null: unset
        int policy;
    };
    std::string p = path("policy");
    for (const Case &c : {Case{nullptr, SCHED_BATCH}, Case{"1", SCHED_BATCH}, Case{"0", SCHED_OTHER}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The variable is set in the parent because the child inherits its environment when it is
        // started.
        if (c.value) {
            setenv("ORVIK_HELPER_BATCH", c.value, 1);
        } else {
            unsetenv("ORVIK_HELPER_BATCH");
        }
        // The child answers through its exit status, 0 when the writer thread has the expected
        // policy. The flush before the lookup matters, because without it the thread might not
        // have started or set its policy yet. The number on standard error tells what the policy
        // was when the status is 1.
        EXPECT_EXIT(
            {
                Chardev *chr = from_string("file,id=f,path=" + p, &error_abort);
                yavo_chr_write(chr, (const uint8_t *)"x", 1, true);
                yavo_chr_files_flush();  // the writer has run its loop
                int policy = thread_policy("chardev-file");
                fprintf(stderr, "policy %d\n", policy);
                _exit(policy == c.policy ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    // Later tests in this process must see the default again.
    unsetenv("ORVIK_HELPER_BATCH");
}

TEST_F(CharTest, FileKeepsEveryByteInOrderThroughCloseAndExit)
{
    std::string p = path("bytes");
    Chardev *chr = from_string("file,id=f,path=" + p, &error_abort);
    // Together the senders write 3 * 200000 * 2 = 1200000 bytes, beside the 3145728 bytes of the
    // block sent from this thread.
    constexpr int kThreads = 3, kPerThread = 200000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([chr, t] {
            // The counter wraps at 251, out of step with power-of-two sizes. If a block of 512
            // bytes of one sender were lost, that is 256 pairs, its counter would jump by 5 and be
            // noticed, where a counter wrapping at 256 would hide it.
            for (int i = 0; i < kPerThread; i++) {
                // A tag byte and a counter byte: the order shows per sender.
                uint8_t b[2] = {(uint8_t)('a' + t), (uint8_t)(i % 251)};
                // Both bytes go in one call, since the check below relies on a pair not being
                // split by another sender's bytes.
                yavo_chr_write(chr, b, 2, true);
            }
        });
    }
    // Past the writer's limit in one go: the sender waits, nothing is cut.
    std::string big(3u << 20, 'z');
    yavo_chr_write(chr, (const uint8_t *)big.data(), (int)big.size(), true);
    for (auto &s : senders) {
        s.join();
    }
    object_unparent(OBJECT(chr));
    std::string text = read_file(p);
    ASSERT_EQ(text.size(), big.size() + 2u * kThreads * kPerThread);
    // Finding the block in one piece shows that a write larger than the writer's limit is not
    // interleaved with the other senders.
    EXPECT_NE(text.find(big), std::string::npos);
    int next[kThreads] = {};
    // Walks the file pair by pair. A counter byte can itself equal 'z' (122), so it is consumed
    // together with its tag and never tested as the start of an item. Bytes equal to 'z' in tag
    // position belong to the big block.
    for (size_t i = 0; i < text.size();) {
        if (text[i] == 'z') {
            i++;
            continue;
        }
        int t = text[i] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads && i + 1 < text.size()) << "at " << i;
        ASSERT_EQ((uint8_t)text[i + 1], (uint8_t)(next[t] % 251)) << "sender " << t << " at " << i;
        next[t]++;
        i += 2;
    }
    for (int n : next) {
        EXPECT_EQ(n, kPerThread);
    }

    // A process that writes and exits at once, without closing the device.
    // Its file is a FIFO read only after the process is done sending, so
    // its writer is still held on a full pipe when exit() comes.
    std::string q = path("exit");
    ASSERT_EQ(mkfifo(q.c_str(), 0600), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    constexpr int kBytes = 300000;
    // Output still buffered would be copied into the child and printed a second time when it calls
    // exit().
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[0]);
        // The device is made after the fork because threads are not copied: a writer thread
        // started by the parent would not exist in the child.
        Chardev *c = from_string("file,id=g,path=" + q, nullptr);
        if (!c) {
            _exit(3);
        }
        for (int i = 0; i < kBytes; i++) {
            uint8_t b = (uint8_t)('0' + i % 10);
            yavo_chr_write(c, &b, 1, true);
        }
        // Sent after the last write call returned. The parent starts reading only on this mark, so
        // nothing has drained the FIFO while the bytes were handed over.
        if (write(done[1], "x", 1) != 1) {
            _exit(4);
        }
        // exit() and not _exit(): the latter would end the writer thread at once together with the
        // bytes it still holds. The codes 3 and 4 above tell a failed creation and a failed mark
        // apart.
        exit(0);
    }
    close(done[1]);
    // Opening a FIFO for reading blocks until another process has it open for writing, so this
    // also waits for the child to create its device.
    int in = open(q.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    char mark;
    ASSERT_EQ(read(done[0], &mark, 1), 1);
    close(done[0]);
    std::string got;
    char buf[65536];
    ssize_t n;
    // The loop ends at end of file, which comes when the child's write end is closed.
    while ((n = read(in, buf, sizeof(buf))) > 0) {
        got.append(buf, (size_t)n);
    }
    close(in);
    int status = 0;
    // The child is reaped after the FIFO has been drained. It cannot finish while its writer is
    // blocked on a full pipe, so waiting for it first would leave both processes stuck.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string want;
    for (int i = 0; i < kBytes; i++) {
        want += (char)('0' + i % 10);
    }
    EXPECT_EQ(got.size(), want.size());
    // Comparing inside EXPECT_TRUE keeps two texts of 300000 bytes out of the failure message; the
    // size check before it gives the useful number.
    EXPECT_TRUE(got == want);
}

TEST_F(CharTest, RingbufCommands)
{
    Chardev *chr = from_string("ringbuf,id=rb,size=4", &error_abort);
    // Six bytes go into a ring of four, so the two oldest are overwritten and "cdef" remains.
    // Reading also consumes: the second read finds nothing.
    yavo_chr_write(chr, (const uint8_t *)"abcdef", 6, true);
    char *s = ymp_ringbuf_read("rb", 10, false, DATA_FORMAT_UTF8, &error_abort);
    EXPECT_STREQ(s, "cdef");
    g_free(s);
    s = ymp_ringbuf_read("rb", 10, false, DATA_FORMAT_UTF8, &error_abort);
    EXPECT_STREQ(s, "");
    g_free(s);
    // Base64 applies at the edge only: the text is decoded on the way into the ring and encoded
    // again on the way out, so the round trip returns the same string.
    ymp_ringbuf_write("rb", "aGk=", true, DATA_FORMAT_BASE64, &error_abort);
    s = ymp_ringbuf_read("rb", 10, true, DATA_FORMAT_BASE64, &error_abort);
    EXPECT_STREQ(s, "aGk=");
    g_free(s);
    Error *err = nullptr;
    EXPECT_FALSE(ymp_ringbuf_read("rb", 0, false, DATA_FORMAT_UTF8, &err));
    EXPECT_EQ(take_error(err), "size must be greater than zero");
    EXPECT_FALSE(ymp_ringbuf_read("none", 1, false, DATA_FORMAT_UTF8, &err));
    EXPECT_EQ(take_error(err), "Device 'none' not found");
    // A device that exists but has another type must give its own error, distinct from the unknown
    // name above.
    from_string("null,id=nn", &error_abort);
    ymp_ringbuf_write("nn", "x", false, DATA_FORMAT_UTF8, &err);
    EXPECT_EQ(take_error(err), "nn is not a ringbuf device");
    ymp_ringbuf_write("rb", "*bad*", true, DATA_FORMAT_BASE64, &err);
    EXPECT_TRUE(err);
    take_error(err);
    (void)chr;
}

TEST_F(CharTest, MultiplexerFocusAndEscapes)
{
    Chardev *base = from_string("ringbuf,id=base", &error_abort);
    Chardev *mux = from_string("mux,id=mx,chardev=base", &error_abort);
    Fe a, b, c;
    a.attach(mux);
    b.attach(mux);
    c.attach(mux);  // slot 2 has the focus: the last to install handlers
    ASSERT_EQ(c.count(CHARDEV_EVENT_FOCUS_IN), 1);
    Fe d, e;
    d.attach(mux);
    // d took slot 3, the last of the MAX_MUX = 4 slots, so e is refused when it is initialised and
    // never becomes attached. That is why it is not detached later.
    Error *err = nullptr;
    EXPECT_FALSE(e.attach(mux, &err));
    EXPECT_EQ(take_error(err), "too many uses of multiplexed chardev 'mx' (maximum is 4)");
    d.detach();
    b.detach();
    // Slots 0 and 2 in use; slot 2 takes the focus again.
    yavo_chr_fe_take_focus(&c.fe);
    Error *busy = nullptr;
    // The multiplexer is busy because front ends use it, and the base is busy because the
    // multiplexer itself is its front end.
    ymp_chardev_remove("mx", &busy);
    EXPECT_EQ(take_error(busy), "Chardev 'mx' is busy");
    ymp_chardev_remove("base", &busy);
    EXPECT_EQ(take_error(busy), "Chardev 'base' is busy");

    // Input from the base device reaches the focused front end.
    yavo_chr_be_write(base, (const uint8_t *)"hi", 2);
    EXPECT_EQ(c.got, "hi");
    EXPECT_EQ(a.got, "");
    // Ctrl-A c moves the focus from slot 2 to slot 0.
    int a_in = a.count(CHARDEV_EVENT_FOCUS_IN), c_out = c.count(CHARDEV_EVENT_FOCUS_OUT);
    // From slot 2 the search passes the free slot 3 and wraps round to slot 0. The literal is
    // split because "\x01c" would be read as one longer hexadecimal escape; "\x01h" further down
    // needs no split.
    yavo_chr_be_write(base, (const uint8_t *)"\x01" "c", 2);
    EXPECT_EQ(a.count(CHARDEV_EVENT_FOCUS_IN), a_in + 1);
    EXPECT_EQ(c.count(CHARDEV_EVENT_FOCUS_OUT), c_out + 1);
    yavo_chr_be_write(base, (const uint8_t *)"x", 1);
    EXPECT_EQ(a.got, "x");
    // Ctrl-A Ctrl-A sends one 0x01.
    yavo_chr_be_write(base, (const uint8_t *)"\x01\x01", 2);
    EXPECT_EQ(a.got, std::string("x\x01", 2));
    // Ctrl-A b is a break for the focused front end.
    yavo_chr_be_write(base, (const uint8_t *)"\x01" "b", 2);
    EXPECT_EQ(a.count(CHARDEV_EVENT_BREAK), 1);
    EXPECT_EQ(c.count(CHARDEV_EVENT_BREAK), 0);

    // Ctrl-A h prints the help through the base device.
    char *drop = ymp_ringbuf_read("base", 65536, false, DATA_FORMAT_UTF8, &error_abort);
    // The ring is emptied so that the help text stands at the very start of the next read, which
    // the test at position 0 requires.
    g_free(drop);
    yavo_chr_be_write(base, (const uint8_t *)"\x01h", 2);
    char *help = ymp_ringbuf_read("base", 65536, false, DATA_FORMAT_UTF8, &error_abort);
    std::string h = help;
    g_free(help);
    EXPECT_EQ(h.rfind("\n\rC-a h    print this help\n\r", 0), 0u);
    EXPECT_NE(h.find("C-a C-a  sends C-a\n\r"), std::string::npos);

    // A busy front end: bytes wait in the slot's buffer, in order.
    a.can = 0;
    yavo_chr_be_write(base, (const uint8_t *)"123", 3);
    EXPECT_EQ(a.got, std::string("x\x01", 2));
    a.can = 100;
    yavo_chr_fe_accept_input(&a.fe);
    EXPECT_EQ(a.got, std::string("x\x01" "123", 5));

    // Writes from any front end reach the base device.
    yavo_chr_fe_write_all(&c.fe, (const uint8_t *)"out", 3);
    char *o = ymp_ringbuf_read("base", 100, false, DATA_FORMAT_UTF8, &error_abort);
    EXPECT_STREQ(o, "out");
    g_free(o);
    a.detach();
    c.detach();
}

TEST_F(CharTest, MultiplexerFromLegacyMonitorSpec)
{
    YavoOpts *opts = yavo_chr_parse_compat("serial0", "mon:stdio", true);
    ASSERT_TRUE(opts);
    // The defaults passed here and on the next line are the opposite of what is expected, so an
    // option that is missing fails the check as surely as a wrong one.
    EXPECT_TRUE(yavo_opt_get_bool(opts, "mux", false));
    EXPECT_FALSE(yavo_opt_get_bool(opts, "signal", true));
    EXPECT_STREQ(yavo_opt_get(opts, "backend"), "stdio");
    yavo_opts_del(opts);

    // This string makes two devices: the backend under the label with "-base" added, and the
    // multiplexer on top of it under the label itself, which is the one returned.
    Chardev *chr = yavo_chr_new_mux_mon("serial1", "mon:null", nullptr);
    ASSERT_TRUE(chr);
    EXPECT_TRUE(CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_MUX));
    EXPECT_TRUE(yavo_chr_find("serial1-base"));
}

TEST_F(CharTest, LegacySpecifications)
{
    struct {
        const char *spec;
        std::vector<std::pair<const char *, const char *>> expect;
    } cases[] = {
        {"stdio", {{"backend", "stdio"}}},
        {"tcp::4444,server=on,wait=off", {{"backend", "socket"}, {"host", ""}, {"port", "4444"}, {"server", "on"}, {"wait", "off"}}},
        {"telnet:localhost:23", {{"backend", "socket"}, {"host", "localhost"}, {"port", "23"}, {"telnet", "on"}}},
        {"udp:1.2.3.4:5555@:6666",
         {{"backend", "udp"}, {"host", "1.2.3.4"}, {"port", "5555"}, {"localaddr", ""}, {"localport", "6666"}}},
        {"vc:800x600", {{"backend", "vc"}, {"width", "800"}, {"height", "600"}}},
        {"vc:80Cx24C", {{"backend", "vc"}, {"cols", "80"}, {"rows", "24"}}},
        {"COM3", {{"backend", "serial"}, {"path", "COM3"}}},
        {"/dev/ttyS0", {{"backend", "serial"}, {"path", "/dev/ttyS0"}}},
        {"/dev/parport0", {{"backend", "parallel"}, {"path", "/dev/parport0"}}},
        {"file:/tmp/x", {{"backend", "file"}, {"path", "/tmp/x"}}},
        {"unix:/tmp/s,server=on", {{"backend", "socket"}, {"path", "/tmp/s"}, {"server", "on"}}},
        {"con:", {{"backend", "console"}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string label = "lg" + std::to_string(n++);
        YavoOpts *opts = yavo_chr_parse_compat(label.c_str(), c.spec, false);
        ASSERT_TRUE(opts) << c.spec;
        for (const auto &kv : c.expect) {
            const char *v = yavo_opt_get(opts, kv.first);
            ASSERT_TRUE(v) << c.spec << " " << kv.first;
            EXPECT_STREQ(v, kv.second) << c.spec << " " << kv.first;
        }
        yavo_opts_del(opts);
    }
    // "mon:stdio" is refused here only because the last argument does not permit it;
    // MultiplexerFromLegacyMonitorSpec passes true for the same string. The counter n keeps
    // running, so no label is used twice.
    for (const char *bad : {"vc:abc", "mon:stdio", "bogus", "tcp:nohostport", "udp:1.2.3.4"}) {
        std::string label = "bad" + std::to_string(n++);
        EXPECT_FALSE(yavo_chr_parse_compat(label.c_str(), bad, false)) << bad;
    }
}

TEST_F(CharTest, HubWritesToEveryOpenDevice)
{
    from_string("ringbuf,id=h0", &error_abort);
    from_string("ringbuf,id=h1", &error_abort);
    from_string("null,id=h2", &error_abort);
    // The hub refuses hm because of its type, so a working multiplexer on h2 has to exist for the
    // check to get that far.
    from_string("mux,id=hm,chardev=h2", &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(from_string("hub,id=bad,chardevs.0=hm", &err));
    EXPECT_EQ(take_error(err), "hub: multiplexers and hub devices can't be stacked, check chardev 'hm', chardev "
                               "should not be a hub device or have 'mux=on' enabled");
    Chardev *hub = from_string("hub,id=hub,chardevs.0=h0,chardevs.1=h1", &error_abort);
    Fe fe;
    fe.attach(hub);
    // Opened events of the devices reach the front end once.
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 0);
    // The events are raised by hand because the hub passed on no opened event when the front end
    // attached. The first device to open makes the hub report OPENED; the second finds it open
    // already, so the count stays 1.
    yavo_chr_be_event(yavo_chr_find("h0"), CHARDEV_EVENT_OPENED);
    yavo_chr_be_event(yavo_chr_find("h1"), CHARDEV_EVENT_OPENED);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 1);
    // The result is the length of the message, 4, and not the 8 bytes written to the two devices
    // together.
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"both", 4), 4);
    for (const char *id : {"h0", "h1"}) {
        char *s = ymp_ringbuf_read(id, 10, false, DATA_FORMAT_UTF8, &error_abort);
        EXPECT_STREQ(s, "both");
        g_free(s);
    }
    // Input from either device reaches the front end.
    yavo_chr_be_write(yavo_chr_find("h1"), (const uint8_t *)"in", 2);
    EXPECT_EQ(fe.got, "in");
    // A break sent to the hub reaches nobody and does not fail.
    ymp_chardev_send_break("hub", &error_abort);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_BREAK), 0);
    fe.detach();
}

// A blocking client connected to a TCP socket device.
int connect_to(const std::string &filename)
{
    // filename: "disconnected:tcp:127.0.0.1:PORT,server=on"
    auto colon = filename.rfind(':');
    int port = atoi(filename.c_str() + colon + 1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_some(int fd, size_t n)
{
    std::string out;
    char buf[256];
    while (out.size() < n) {
        // Asks for no more than is still missing, so bytes beyond n stay in the socket for the
        // next call. End of file or an error gives a shorter string than requested. This blocks
        // without running the main loop, so what it waits for must not depend on the loop.
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (r <= 0) {
            break;
        }
        out.append(buf, r);
    }
    return out;
}

TEST_F(CharTest, SocketServerNowaitServesSecondClient)
{
    Chardev *chr = from_string("socket,id=srv,host=127.0.0.1,port=0,server=on,wait=off", &error_abort);
    Fe fe;
    fe.attach(chr);
    // With port=0 the kernel picks the port, and the device's name is where the test learns it.
    char *fn = yavo_chr_get_filename(chr);
    std::string filename = fn;
    g_free(fn);
    ASSERT_EQ(filename.rfind("disconnected:tcp:127.0.0.1:", 0), 0u);

    // The second round uses the same address, so it passes only if the device listens again after
    // its first client has gone.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Events pile up over both rounds, so the loop below waits for the count to change and not
        // for a fixed value.
        int opened = fe.count(CHARDEV_EVENT_OPENED);
        int fd = connect_to(filename.substr(0, filename.size() - strlen(",server=on")));
        ASSERT_GE(fd, 0);
        while (fe.count(CHARDEV_EVENT_OPENED) == opened) {
            g_main_context_iteration(nullptr, TRUE);
        }
        char *now = yavo_chr_get_filename(chr);
        EXPECT_EQ(std::string(now).rfind("tcp:127.0.0.1:", 0), 0u) << now;
        g_free(now);
        ASSERT_EQ(write(fd, "ping", 4), 4);
        fe.wait_for(4);
        EXPECT_EQ(fe.got, "ping");
        // wait_for counts everything recorded, so without this the second round would return
        // before its own bytes came.
        fe.got.clear();
        EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"pong", 4), 4);
        EXPECT_EQ(read_some(fd, 4), "pong");
        int closed = fe.count(CHARDEV_EVENT_CLOSED);
        close(fd);
        while (fe.count(CHARDEV_EVENT_CLOSED) == closed) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    // The device can be yanked while it exists.
    YankInstanceList *yl = ymp_query_yank(&error_abort);
    bool listed = false;
    for (auto *e = yl; e; e = e->next) {
        // The type is tested first because the union member `chardev` is meaningful only for that
        // kind of instance.
        listed |= e->value->type == YANK_INSTANCE_TYPE_CHARDEV && g_str_equal(e->value->u.chardev.id, "srv");
    }
    yapi_free_YankInstanceList(yl);
    EXPECT_TRUE(listed);
    // Disconnected: writes fail.
    EXPECT_LT(yavo_chr_fe_write(&fe.fe, (const uint8_t *)"x", 1), 0);
    EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
    // The property hands back a reference that the caller has to drop.
    YObject *addr = object_property_get_yobject(OBJECT(chr), "addr", &error_abort);
    EXPECT_TRUE(addr);
    yobject_unref(addr);
    fe.detach();
}

TEST_F(CharTest, SocketHeldInputWhileFrontEndRefuses)
{
    Chardev *chr = from_string("socket,id=srv,path=" + path("s") + ",server=on,wait=off", &error_abort);
    Fe fe;
    // Set before attaching, so there is no moment at which the device may read from the client.
    fe.can = 0;
    fe.attach(chr);
    int fd = unix_connect("s");
    ASSERT_GE(fd, 0);
    while (fe.count(CHARDEV_EVENT_OPENED) == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_EQ(write(fd, "kept", 4), 4);
    pump();
    EXPECT_EQ(fe.got, "");
    // No call announces the change here: the input watch asks can_read again while the loop runs.
    // As one byte is accepted at a time, the four bytes need several passes.
    fe.can = 1;
    fe.wait_for(4);
    EXPECT_EQ(fe.got, "kept");
    close(fd);
    fe.detach();
}

TEST_F(CharTest, TelnetNegotiation)
{
    Chardev *chr = from_string("socket,id=tn,host=127.0.0.1,port=0,server=on,wait=off,telnet=on", &error_abort);
    Fe fe;
    fe.attach(chr);
    char *fn = yavo_chr_get_filename(chr);
    std::string filename = fn;
    g_free(fn);
    ASSERT_EQ(filename.rfind("disconnected:telnet:", 0), 0u);
    int fd = connect_to(filename.substr(0, filename.size() - strlen(",server=on")));
    ASSERT_GE(fd, 0);
    while (fe.count(CHARDEV_EVENT_OPENED) == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // The device speaks first, with four commands of three bytes, 4 * 3 = 12. The length is given
    // explicitly because the text contains zero bytes.
    EXPECT_EQ(read_some(fd, 12), std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12));
    // Of the input, the doubled 0xff arrives as one 0xff, the three bytes from 0xff 0xfb are
    // dropped as a command, and 0xff 0xf3 becomes a break event. That leaves a, 0xff, b, c and d,
    // the five bytes waited for. As d comes after the break, the event has been recorded by then.
    const char in[] = "a\xff\xff" "b\xff\xfb\x18" "c\xff\xf3" "d";
    ASSERT_EQ(write(fd, in, sizeof(in) - 1), (ssize_t)sizeof(in) - 1);
    fe.wait_for(5);
    EXPECT_EQ(fe.got, "a\xff" "bcd");
    EXPECT_EQ(fe.count(CHARDEV_EVENT_BREAK), 1);
    close(fd);
    fe.detach();
}

TEST_F(CharTest, SocketClientAndReconnect)
{
    // A listening socket of ours; the device connects as a client.
    Error *err = nullptr;
    // Without reconnect-ms a client connects while it is being created, so a path with no listener
    // is an error at once and the id "cl" stays free for the next device.
    EXPECT_FALSE(from_string("socket,id=cl,path=" + path("none") + ",server=off", &err));
    EXPECT_TRUE(err);
    take_error(err);

    int lfd = unix_listen("l", 4);
    ASSERT_GE(lfd, 0);
    Chardev *chr = from_string("socket,id=cl,path=" + path("l") + ",server=off", &error_abort);
    Fe fe;
    fe.attach(chr);
    // The connection was made before the front end attached, so attaching reports the open state
    // as one event and the main loop need not run.
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 1);
    // The kernel completes a connection to a listening socket by itself, so the device could
    // connect earlier in this same thread although accept is called only now.
    int cfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"hey", 3), 3);
    EXPECT_EQ(read_some(cfd, 3), "hey");
    close(cfd);
    fe.detach();
    object_unparent(OBJECT(chr));

    // A reconnecting client: connects in the background, and again after
    // the peer goes away.
    Chardev *rc = from_string("socket,id=rc,path=" + path("l") + ",server=off,reconnect-ms=10", &error_abort);
    Fe rfe;
    rfe.attach(rc);
    for (int round = 0; round < 2; round++) {
        int opened = rfe.count(CHARDEV_EVENT_OPENED);
        while (rfe.count(CHARDEV_EVENT_OPENED) == opened) {
            g_main_context_iteration(nullptr, TRUE);
        }
        int fd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "r", 1), 1);
        // `got` is not cleared between rounds, so round 0 waits for one byte in total and round 1
        // for two.
        rfe.wait_for(round + 1);
        close(fd);
        // Sampling the count after close() misses nothing, because the device notices the hang-up
        // only when the main loop runs below.
        int closed = rfe.count(CHARDEV_EVENT_CLOSED);
        while (rfe.count(CHARDEV_EVENT_CLOSED) == closed) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    EXPECT_EQ(rfe.got, "rr");
    rfe.detach();
    close(lfd);
}

TEST_F(CharTest, UdpDatagrams)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, (struct sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    // The bind left the port at 0 for the kernel to choose; this reads back the number that the
    // device has to send to.
    getsockname(peer, (struct sockaddr *)&sa, &len);
    int port = ntohs(sa.sin_port);
    Chardev *chr = from_string("udp,id=u,host=127.0.0.1,port=" + std::to_string(port) +
                                   ",localaddr=127.0.0.1,localport=0",
                               &error_abort);
    Fe fe;
    fe.can = 1;  // one byte at a time still gets whole datagrams in order
    fe.attach(chr);
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"dgram", 5), 5);
    char buf[16];
    struct sockaddr_in from = {};
    socklen_t flen = sizeof(from);
    // The device's own port was also left to the kernel. The sender address of its first datagram
    // is how the peer learns where to answer, so the device has to write first.
    ASSERT_EQ(recvfrom(peer, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen), 5);
    EXPECT_EQ(std::string(buf, 5), "dgram");
    // A datagram read only in part loses its rest in the kernel. With one byte accepted at a time,
    // the device therefore has to take in "abc" whole and hand it on piece by piece before "de".
    ASSERT_EQ(sendto(peer, "abc", 3, 0, (struct sockaddr *)&from, flen), 3);
    ASSERT_EQ(sendto(peer, "de", 2, 0, (struct sockaddr *)&from, flen), 2);
    fe.wait_for(5);
    EXPECT_EQ(fe.got, "abcde");
    fe.detach();
    close(peer);
}

TEST_F(CharTest, FrontEndOpenedEventAndClosedState)
{
    Chardev *chr = from_string("ringbuf,id=o", &error_abort);
    Fe fe;
    ASSERT_TRUE(yavo_chr_fe_init(&fe.fe, chr, &error_abort));
    // The last argument, sync_state, is false, so the device's open state is not reported to the
    // new handlers. The plain call below does report it, although nothing has changed in the
    // device in between.
    yavo_chr_fe_set_handlers_full(&fe.fe, Fe::can_read, Fe::read, Fe::event, nullptr, &fe, nullptr, true, false);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 0);
    yavo_chr_fe_set_handlers(&fe.fe, Fe::can_read, Fe::read, Fe::event, nullptr, &fe, nullptr, true);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 1);
    EXPECT_TRUE(fe.fe.fe_is_open);
    // Handlers that are all null close the front end, even though the last argument asks for it to
    // be open.
    yavo_chr_fe_set_handlers(&fe.fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_FALSE(fe.fe.fe_is_open);
    EXPECT_EQ(yavo_chr_fe_ioctl(&fe.fe, 0, nullptr), -ENOTSUP);
    fe.detach();
    // A record with no device behind it accepts writes and reports 0 bytes, while waiting for a
    // connection on it is an error.
    CharFrontend none = {};
    EXPECT_EQ(yavo_chr_fe_write_all(&none, (const uint8_t *)"x", 1), 0);
    Error *err = nullptr;
    EXPECT_EQ(yavo_chr_fe_wait_connected(&none, &err), -1);
    EXPECT_EQ(take_error(err), "missing associated backend");
    std::string longtext(5000, 'y');
    Fe pf;
    pf.attach(chr);
    yavo_chr_fe_printf(&pf.fe, "%s", longtext.c_str());
    char *got = ymp_ringbuf_read("o", 10000, false, DATA_FORMAT_UTF8, &error_abort);
    // 5000 characters come out as 4095: a formatted message is cut at that length and not sent in
    // parts.
    EXPECT_EQ(strlen(got), 4095u);
    g_free(got);
    pf.detach();
}

// stdio on a pseudo-terminal put in place of descriptor 0.
TEST_F(CharTest, StdioTerminalModeRestored)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved_stdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
    struct termios before;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    // A precondition: if echo were off from the start, seeing it off later would prove nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);

    Chardev *chr = from_string("stdio,id=io,signal=off", &error_abort);
    Fe fe;
    fe.attach(chr);
    struct termios during;
    tcgetattr(STDIN_FILENO, &during);
    // The device turns off echo and line editing, so keys arrive at once and are not shown twice.
    // ISIG is off as well with signal=off, which makes Ctrl-C an ordinary byte.
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ISIG);
    yavo_chr_fe_set_echo(&fe.fe, true);
    tcgetattr(STDIN_FILENO, &during);
    EXPECT_TRUE(during.c_lflag & ECHO);
    yavo_chr_fe_set_echo(&fe.fe, false);

    // Input without a newline arrives at once; nothing blocks the loop.
    ASSERT_EQ(write(master, "{\"x\":1}\r\n", 9), 9);
    // Nine bytes are typed and eight arrive, because the CR LF at the end reaches the front end as
    // a single line feed.
    fe.wait_for(8);
    EXPECT_EQ(fe.got, "{\"x\":1}\n");
    pump();

    char *fn = yavo_chr_get_filename(chr);
    EXPECT_STREQ(fn, "stdio");
    g_free(fn);
    fe.detach();
    object_unparent(OBJECT(chr));
    struct termios after;
    // The mode is compared after the device is destroyed, since that is when it must be back as it
    // was.
    tcgetattr(STDIN_FILENO, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);

    // Descriptor 0 is put back last: until the device is gone and the mode has been read, it must
    // still refer to the pseudo-terminal.
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(slave);
    close(master);
}

TEST_F(CharTest, StdioPipeEndOfInputKeepsDeviceWritable)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    // Descriptor 0 is now the only read end of the pipe in this process.
    close(p[0]);
    Chardev *chr = from_string("stdio,id=io2", &error_abort);
    Fe fe;
    fe.attach(chr);
    ASSERT_EQ(write(p[1], "ab\r\n", 4), 4);
    close(p[1]);
    fe.wait_for(3);
    // Gives the device the chance to see the end of file that follows the bytes. It must stop
    // reading but stay open, which be_open shows: output is still possible.
    pump();
    EXPECT_EQ(fe.got, "ab\n");
    EXPECT_TRUE(chr->be_open);
    fe.detach();
    object_unparent(OBJECT(chr));
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
}


TEST_F(CharTest, WebsocketServerMode)
{
    Chardev *chr = from_string("socket,id=ws,host=127.0.0.1,port=0,server=on,wait=off,websocket=on", &error_abort);
    Fe fe;
    fe.attach(chr);
    char *fn = yavo_chr_get_filename(chr);
    std::string filename = fn;
    g_free(fn);
    ASSERT_EQ(filename.rfind("disconnected:websocket:127.0.0.1:", 0), 0u);
    int fd = connect_to(filename.substr(0, filename.size() - strlen(",server=on")));
    ASSERT_GE(fd, 0);
    const char req[] = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(write(fd, req, sizeof(req) - 1), (ssize_t)sizeof(req) - 1);
    // The device counts as open only when the handshake is done, not when the TCP connection is
    // made, so the request has to be sent before this loop.
    while (fe.count(CHARDEV_EVENT_OPENED) == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    std::string resp;
    char c;
    // Reading single bytes stops exactly at the blank line, so none of a frame that might follow
    // is swallowed with the headers.
    while (resp.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) {
        resp += c;
    }
    // The server derives this value from the key in the request, so a fixed key has one fixed
    // right answer.
    EXPECT_NE(resp.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // A masked binary frame in, an unmasked one out.
    const uint8_t frame[] = {0x82, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
    // The four bytes 1, 2, 3, 4 are the mask. Each payload byte was XORed with its mask byte, and
    // the device must undo that before the front end sees "abc".
    ASSERT_EQ(write(fd, frame, sizeof(frame)), (ssize_t)sizeof(frame));
    fe.wait_for(3);
    EXPECT_EQ(fe.got, "abc");
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"xy", 2), 2);
    // read_some does not run the main loop, so output that the device sends from there must leave
    // before the read. The answer is two header bytes and two of payload.
    pump();
    EXPECT_EQ(read_some(fd, 4), std::string("\x82\x02xy", 4));
    close(fd);
    fe.detach();
}

TEST_F(CharTest, ChangeAndBreak)
{
    Chardev *old = from_string("ringbuf,id=chg", &error_abort);
    Fe fe;
    fe.attach(old);
    Error *err = nullptr;
    ChardevBackend b = {};
    b.type = CHARDEV_BACKEND_KIND_NULL;
    ChardevCommon common = {};
    b.u.null.data = &common;
    // The user cannot follow a change: refused, still on the old device.
    EXPECT_FALSE(ymp_chardev_change("chg", &b, &err));
    EXPECT_EQ(take_error(err), "Chardev user does not support chardev hotswap");
    EXPECT_FALSE(ymp_chardev_change("none", &b, &err));
    EXPECT_EQ(take_error(err), "Chardev 'none' does not exist");

    // The variable is static because a lambda used as a plain function pointer cannot capture;
    // this is how the test steers what the handler returns.
    static int change_result;
    auto be_change = [](void *) { return change_result; };
    yavo_chr_fe_set_handlers(&fe.fe, Fe::can_read, Fe::read, Fe::event, be_change, &fe, nullptr, true);
    // A negative result is the user's refusal. The swap must then be undone: the front end points
    // at the old device again, and the id still belongs to it.
    change_result = -1;
    EXPECT_FALSE(ymp_chardev_change("chg", &b, &err));
    EXPECT_EQ(take_error(err), "Chardev 'chg' change failed");
    EXPECT_EQ(fe.fe.chr, old);
    // Reopened after the failed switch.
    EXPECT_EQ(fe.events.back(), CHARDEV_EVENT_OPENED);
    // On success the id names a new object and the front end has moved to it, so `old` must not be
    // used from here on.
    change_result = 0;
    ChardevReturn *ret = ymp_chardev_change("chg", &b, &error_abort);
    yapi_free_ChardevReturn(ret);
    Chardev *now = yavo_chr_find("chg");
    EXPECT_EQ(fe.fe.chr, now);
    EXPECT_TRUE(CHARDEV_IS_TYPE(now, "chardev-null"));

    // The break arrives through the new device, which shows that the event handler came along with
    // the swap.
    ymp_chardev_send_break("chg", &error_abort);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_BREAK), 1);
    ymp_chardev_send_break("none", &err);
    EXPECT_EQ(take_error(err), "Chardev 'none' not found");
    from_string("null,id=mb", &error_abort);
    from_string("mux,id=mm,chardev=mb", &error_abort);
    EXPECT_FALSE(ymp_chardev_change("mm", &b, &err));
    EXPECT_EQ(take_error(err), "For mux or hub device hotswap is not supported yet");
    fe.detach();
}

TEST_F(CharTest, MultiplexerTimestamps)
{
    from_string("ringbuf,id=tb", &error_abort);
    Chardev *mux = from_string("mux,id=tm,chardev=tb", &error_abort);
    Fe fe;
    fe.attach(mux);
    // Ctrl-A t switches time stamps on. "a" continues a line already begun and stays bare, while
    // "b" starts one and is stamped. The stamp reads zero because time counts from the first
    // stamped output.
    yavo_chr_be_write(yavo_chr_find("tb"), (const uint8_t *)"\x01t", 2);
    // The first stamped line comes after the next line feed.
    yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"a\nb", 3);
    char *s = ymp_ringbuf_read("tb", 100, false, DATA_FORMAT_UTF8, &error_abort);
    EXPECT_STREQ(s, "a\n[00:00:00.000] b");
    g_free(s);
    fe.detach();
}

TEST_F(CharTest, WaitConnectedClient)
{
    int lfd = unix_listen("w", 4);
    ASSERT_GE(lfd, 0);
    Chardev *chr = from_string("socket,id=wc,path=" + path("w") + ",server=off,reconnect-ms=1000", &error_abort);
    // The background connect is under way or done; waiting settles it.
    EXPECT_EQ(yavo_chr_wait_connected(chr, &error_abort), 0);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    Fe fe;
    fe.attach(chr);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 1);
    close(fd);
    close(lfd);
    fe.detach();

    Chardev *tn = from_string("socket,id=wt,host=127.0.0.1,port=0,server=on,wait=off,telnet=on", &error_abort);
    Error *err = nullptr;
    // The refusal comes at once, although no client is there; otherwise the call would have
    // nothing to wait for in this thread.
    EXPECT_EQ(yavo_chr_wait_connected(tn, &err), -1);
    EXPECT_EQ(take_error(err), "'telnet' option is incompatible with waiting for connection completion");
}

// Hostile option strings: parsing never crashes and always says why.
TEST_F(CharTest, HostileOptionStrings)
{
    // A fixed seed gives the same 3000 strings on each run, so a failure can be repeated.
    GRand *rng = g_rand_new_with_seed(17);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789:,=@/.-_ \\x\x01\xff";
    const char *seeds[] = {"tcp:", "udp:", "unix:", "vc:", "mon:", "file:", "socket,", "mux,", "hub,chardevs.0=",
                           "ringbuf,size=", "udp,port=", "serial,path="};
    for (int i = 0; i < 3000; i++) {
        std::string spec = seeds[g_rand_int_range(rng, 0, G_N_ELEMENTS(seeds))];
        int len = g_rand_int_range(rng, 0, 40);
        for (int k = 0; k < len; k++) {
            // The upper bound is exclusive and leaves out the terminating zero, so a generated
            // string is not cut short by it.
            spec += alphabet[g_rand_int_range(rng, 0, sizeof(alphabet) - 1)];
        }
        std::string label = "fz" + std::to_string(i);
        // The legacy translation prints its errors; keep them off the log.
        YavoOpts *opts = yavo_chr_parse_compat(label.c_str(), spec.c_str(), true);
        if (opts) {
            yavo_opts_del(opts);
        }
        Error *err = nullptr;
        std::string full = spec + ",id=" + label;
        opts = yavo_opts_parse(&yavo_chardev_opts, full.c_str(), true, &err);
        if (!opts) {
            EXPECT_TRUE(err);
            error_free(err);
            continue;
        }
        // Stops at the backend record and opens no device, so random paths and host names are
        // parsed but not touched.
        ChardevBackend *backend = yavo_chr_parse_opts(opts, &err);
        if (backend) {
            yapi_free_ChardevBackend(backend);
        } else {
            // The contract under test: a null result must come with an error set, and the caller
            // frees it.
            EXPECT_TRUE(err) << full;
            error_free(err);
        }
        yavo_opts_del(opts);
    }
    g_rand_free(rng);
}

// Every backend from its protocol record, as chardev-add receives it.
TEST_F(CharTest, EveryBackendFromRecords)
{
    std::string fifo = path("rf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied.
    std::string tty = ptsname(master);

    ChardevCommon common = {};
    ChardevRingbuf ring = {};
    ChardevFile file = {};
    std::string fpath = path("rfile");
    file.out = (char *)fpath.c_str();
    ChardevHostdev pipe = {}, serial = {};
    pipe.device = (char *)fifo.c_str();
    serial.device = (char *)tty.c_str();
    ChardevStdio stdio = {};
    UnixSocketAddress ua = {(char *)""};
    std::string spath = path("rsock");
    ua.path = (char *)spath.c_str();
    SocketAddressLegacy sl = {};
    sl.type = SOCKET_ADDRESS_TYPE_UNIX;
    sl.u.q_unix.data = &ua;
    ChardevSocket sock = {};
    sock.addr = &sl;
    sock.has_server = true;
    sock.server = true;
    sock.has_wait = true;
    sock.wait = false;
    InetSocketAddress remote = {(char *)"127.0.0.1", (char *)"9"};
    SocketAddressLegacy rl = {};
    rl.type = SOCKET_ADDRESS_TYPE_INET;
    rl.u.inet.data = &remote;
    ChardevUdp udp = {};
    udp.remote = &rl;
    ChardevMux mux = {};
    mux.chardev = (char *)"rec-null";
    // The list is built back to front, so that `first` can point at `second`: the hub gets
    // rec-ringbuf, then rec-memory.
    strList second = {nullptr, (char *)"rec-memory"};
    strList first = {&second, (char *)"rec-ringbuf"};
    ChardevHub hub = {};
    hub.chardevs = &first;

    // The order of the rows matters: rec-mux refers to rec-null and rec-hub to the ring buffer and
    // memory devices, so those must come earlier.
    struct {
        const char *id;
        ChardevBackendKind kind;
        void *data;
    } cases[] = {
        {"rec-null", CHARDEV_BACKEND_KIND_NULL, &common},
        {"rec-ringbuf", CHARDEV_BACKEND_KIND_RINGBUF, &ring},
        {"rec-memory", CHARDEV_BACKEND_KIND_MEMORY, &ring},
        {"rec-file", CHARDEV_BACKEND_KIND_FILE, &file},
        {"rec-pipe", CHARDEV_BACKEND_KIND_PIPE, &pipe},
        {"rec-serial", CHARDEV_BACKEND_KIND_SERIAL, &serial},
        {"rec-console", CHARDEV_BACKEND_KIND_CONSOLE, &common},
        {"rec-stdio", CHARDEV_BACKEND_KIND_STDIO, &stdio},
        {"rec-socket", CHARDEV_BACKEND_KIND_SOCKET, &sock},
        {"rec-udp", CHARDEV_BACKEND_KIND_UDP, &udp},
        {"rec-mux", CHARDEV_BACKEND_KIND_MUX, &mux},
        {"rec-hub", CHARDEV_BACKEND_KIND_HUB, &hub},
    };
    for (const auto &c : cases) {
        ChardevBackend b = {};
        b.type = c.kind;
        // Every branch is one pointer to its record.
        b.u.null.data = (ChardevCommon *)c.data;
        Error *err = nullptr;
        ChardevReturn *ret = ymp_chardev_add(c.id, &b, &err);
        EXPECT_TRUE(ret) << c.id << ": " << take_error(err);
        yapi_free_ChardevReturn(ret);
        Chardev *chr = yavo_chr_find(c.id);
        ASSERT_TRUE(chr) << c.id;
        // The type name is the kind's protocol name behind "chardev-", for instance "chardev-null"
        // for the first row.
        std::string expect = ChardevBackendKind_lookup.array[c.kind];
        EXPECT_TRUE(CHARDEV_IS_TYPE(chr, ("chardev-" + expect).c_str())) << c.id;
    }
    // The serial device talks to the terminal.
    Fe fe;
    fe.attach(yavo_chr_find("rec-serial"));
    EXPECT_EQ(yavo_chr_fe_write_all(&fe.fe, (const uint8_t *)"tty", 3), 3);
    EXPECT_EQ(read_some(master, 3), "tty");
    ASSERT_EQ(write(master, "in", 2), 2);
    fe.wait_for(2);
    EXPECT_EQ(fe.got, "in");
    fe.detach();
    // The pipe loops back through its FIFO.
    Fe pfe;
    pfe.attach(yavo_chr_find("rec-pipe"));
    EXPECT_EQ(yavo_chr_fe_write_all(&pfe.fe, (const uint8_t *)"loop", 4), 4);
    pfe.wait_for(4);
    EXPECT_EQ(pfe.got, "loop");
    pfe.detach();
    close(master);
}

TEST_F(CharTest, SecondClientWaitsForTheFirst)
{
    Chardev *chr = from_string("socket,id=one,host=127.0.0.1,port=0,server=on,wait=off", &error_abort);
    Fe fe;
    fe.attach(chr);
    char *fn = yavo_chr_get_filename(chr);
    std::string addr = fn;
    g_free(fn);
    addr = addr.substr(0, addr.size() - strlen(",server=on"));
    int first = connect_to(addr);
    ASSERT_GE(first, 0);
    while (fe.count(CHARDEV_EVENT_OPENED) == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // The second connection is queued by the kernel, not accepted.
    int second = connect_to(addr);
    ASSERT_GE(second, 0);
    // The second client writes before the first. Its byte must still not be seen, since it waits
    // in a connection that the device has not accepted.
    ASSERT_EQ(write(second, "2", 1), 1);
    ASSERT_EQ(write(first, "1", 1), 1);
    fe.wait_for(1);
    pump();
    EXPECT_EQ(fe.got, "1");
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 1);
    // The first goes away; the second is accepted and its byte arrives.
    close(first);
    // This one wait covers the whole change-over: noticing the hang-up, accepting the queued
    // client and reading the byte it sent long before.
    fe.wait_for(2);
    EXPECT_EQ(fe.got, "12");
    EXPECT_EQ(fe.count(CHARDEV_EVENT_OPENED), 2);
    EXPECT_EQ(fe.count(CHARDEV_EVENT_CLOSED), 1);
    close(second);
    fe.detach();
}

TEST_F(CharTest, SyncReadAndRingbufDefaultSize)
{
    int lfd = unix_listen("sr", 1);
    ASSERT_GE(lfd, 0);
    Chardev *chr = from_string("socket,id=sr,path=" + path("sr") + ",server=off", &error_abort);
    // A bare record with no handlers: an input watch would compete with yavo_chr_fe_read_all for
    // the same bytes.
    CharFrontend fe = {};
    ASSERT_TRUE(yavo_chr_fe_init(&fe, chr, &error_abort));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "12345", 5), 5);
    uint8_t buf[5];
    EXPECT_EQ(yavo_chr_fe_read_all(&fe, buf, 5), 5);
    EXPECT_EQ(std::string((char *)buf, 5), "12345");
    // End of stream: a short count, and the device disconnects.
    ASSERT_EQ(write(peer, "6", 1), 1);
    close(peer);
    // One byte and then end of stream: five were asked for, so the call returns the 1 it got.
    EXPECT_EQ(yavo_chr_fe_read_all(&fe, buf, 5), 1);
    EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
    yavo_chr_fe_deinit(&fe, false);
    close(lfd);

    // size=0 in an option group means the default 65536.
    from_string("ringbuf,id=rz,size=0", &error_abort);
    std::string big(70000, 'q');
    yavo_chr_write(yavo_chr_find("rz"), (const uint8_t *)big.data(), (int)big.size(), true);
    char *s = ymp_ringbuf_read("rz", 100000, false, DATA_FORMAT_UTF8, &error_abort);
    // Of the 70000 bytes written the ring keeps the last 65536.
    EXPECT_EQ(strlen(s), 65536u);
    g_free(s);
}

// The machine-protocol path: JSON arguments through the generated
// marshallers to the handlers.
TEST_F(CharTest, ChardevAddThroughTheMarshaller)
{
    // A null error marks a row that must succeed. The failing rows expect the same wording the
    // handler gives when called directly, so the marshaller has to pass errors through unchanged.
    struct {
        std::string json;
        const char *error;
    } cases[] = {
        {R"({"id": "j-ring", "backend": {"type": "ringbuf", "data": {"size": 1024}}})", nullptr},
        {R"({"id": "j-sock", "backend": {"type": "socket", "data": {"addr": {"type": "unix", "data": {"path": ")" +
             path("js") + R"("}}, "server": true, "wait": false}}})",
         nullptr},
        {R"({"id": "j-udp", "backend": {"type": "udp", "data": {"remote": {"type": "inet", "data": {"host": "127.0.0.1", "port": "9"}}}}})",
         nullptr},
        {R"({"id": "j-bad", "backend": {"type": "ringbuf", "data": {"size": 3}}})",
         "Failed to add chardev 'j-bad': size of ringbuf chardev must be power of two"},
        {R"({"id": "j-cl", "backend": {"type": "socket", "data": {"addr": {"type": "unix", "data": {"path": "/x"}}, "server": false, "wait": true}}})",
         "Failed to add chardev 'j-cl': 'wait' option is incompatible with socket in client connect mode"},
    };
    for (const auto &c : cases) {
        YObject *args = yobject_from_json(c.json.c_str(), &error_abort);
        YObject *ret = nullptr;
        Error *err = nullptr;
        // yobject_to_ydict gives another view of `args`, whose one reference is dropped after the
        // call. `ret` starts as null and is released only if the handler produced an answer.
        ymp_marshal_chardev_add(yobject_to_ydict(args), &ret, &err);
        if (c.error) {
            EXPECT_EQ(take_error(err), c.error);
        } else {
            EXPECT_FALSE(err) << c.json << ": " << take_error(err);
        }
        if (ret) {
            yobject_unref(ret);
        }
        yobject_unref(args);
    }
    EXPECT_TRUE(yavo_chr_find("j-ring"));
    EXPECT_TRUE(yavo_chr_find("j-sock"));
    YObject *ret = nullptr;
    YObject *none = yobject_from_json("{}", &error_abort);
    ymp_marshal_query_chardev(yobject_to_ydict(none), &ret, &error_abort);
    ASSERT_TRUE(ret);
    yobject_unref(ret);
    yobject_unref(none);
}

TEST_F(CharTest, Tn3270KeepsCommandsAcrossReads)
{
    Chardev *chr = from_string("socket,id=t3,host=127.0.0.1,port=0,server=on,wait=off,tn3270=on", &error_abort);
    Fe fe;
    fe.attach(chr);
    char *fn = yavo_chr_get_filename(chr);
    std::string filename = fn;
    g_free(fn);
    int fd = connect_to(filename.substr(0, filename.size() - strlen(",server=on")));
    ASSERT_GE(fd, 0);
    while (fe.count(CHARDEV_EVENT_OPENED) == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // The negotiation has to be taken off the socket first; its 21 bytes are counted here, not
    // compared.
    EXPECT_EQ(read_some(fd, 21).size(), 21u);
    // 0xFF ends one read, the EOR command byte starts the next.
    ASSERT_EQ(write(fd, "a\xff", 2), 2);
    // Waiting for "a" makes sure the device has taken the first piece before the second is
    // written, so the two bytes of the command really fall into separate reads.
    fe.wait_for(1);
    ASSERT_EQ(write(fd, "\xef" "b\xff\xf1" "c", 5), 5);
    fe.wait_for(5);
    // The command split over two reads is passed on complete, while 0xff 0xf1 is dropped: 1 + 2 +
    // 1 + 1 = 5 bytes.
    EXPECT_EQ(fe.got, "a\xff\xef" "bc");
    close(fd);
    fe.detach();
}
}  // namespace

namespace {

// The record/replay mode for one test, put back afterwards.
struct ReplayModeGuard {
    // Member initialisers run before the constructor body, so this saves the mode that was in
    // force before the guard changes it.
    int saved = replay_mode;
    explicit ReplayModeGuard(int mode) { replay_mode = mode; }
    ~ReplayModeGuard() { replay_mode = saved; }
};

TEST_F(CharTest, ReplayMarksOnlyInRecordOrPlayMode)
{
    // Normal mode: the device passes straight through, unmarked.
    Chardev *plain = yavo_chr_new("plain", ("file:" + path("plain")).c_str(), nullptr);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(yavo_chr_has_feature(plain, YAVO_CHAR_FEATURE_REPLAY));

    // In force until the end of the test body. The fixture's TearDown runs after that, so the
    // devices are removed in the earlier mode again.
    ReplayModeGuard record(REPLAY_MODE_RECORD);
    Chardev *rec = yavo_chr_new("rec", ("file:" + path("rec")).c_str(), nullptr);
    // The mark is set when the device is created, so the mode must be changed before this call;
    // the device made above stays unmarked.
    ASSERT_TRUE(rec);
    EXPECT_TRUE(yavo_chr_has_feature(rec, YAVO_CHAR_FEATURE_REPLAY));
    // The GDB stub's devices never take part.
    Chardev *gdb = yavo_chr_new_noreplay("gdb", "null", false, nullptr);
    ASSERT_TRUE(gdb);
    EXPECT_FALSE(yavo_chr_has_feature(gdb, YAVO_CHAR_FEATURE_REPLAY));

    // Control requests cannot be replayed. (Writes and input of a marked
    // device go through the replay engine, tested with it in replay/.)
    Fe fe;
    fe.attach(rec);
    EXPECT_EQ(yavo_chr_fe_ioctl(&fe.fe, 0, nullptr), -ENOTSUP);
    fe.detach();

    Error *err = nullptr;
    // The front end is detached by now, so the refusal comes from the replay mark and not from the
    // device being busy.
    ymp_chardev_remove("rec", &err);
    EXPECT_EQ(take_error(err), "Chardev 'rec' cannot be unplugged in record/replay mode");
    ChardevBackend b = {};
    b.type = CHARDEV_BACKEND_KIND_NULL;
    ChardevCommon common = {};
    b.u.null.data = &common;
    EXPECT_EQ(ymp_chardev_change("rec", &b, &err), nullptr);
    EXPECT_EQ(take_error(err), "Chardev 'rec' cannot be changed in record/replay mode");
}

}  // namespace

namespace {

// A channel that takes at most 10 bytes per write and notes how many
// descriptors came with each call.
std::vector<size_t> trickle_nfds;

ssize_t trickle_writev(IoChannel *, const struct iovec *iov, size_t niov, int *, size_t nfds, int, Error **)
{
    trickle_nfds.push_back(nfds);
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    // Takes a total of at most 10 bytes without looking at them. A caller with more to send gets a
    // short count and has to come back with the rest.
    return (ssize_t)(total < 10 ? total : 10);
}

void trickle_class_init(ObjectClass *oc, void *) { ((IoChannelClass *)oc)->io_writev = trickle_writev; }

// The type adds no fields of its own, so it uses the sizes of the plain channel, and its class
// replaces nothing but the write method.
const TypeDescriptor trickle_info = {
    .name = "t-trickle-channel",
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(IoChannel),
    .class_size = sizeof(IoChannelClass),
    .class_init = trickle_class_init,
};
void register_trickle(void) { type_register_static(&trickle_info); }
type_init(register_trickle)

TEST_F(CharTest, DescriptorsGoWithTheFirstBytesOnly)
{
    IoChannel *ioc = YIO_CHANNEL(object_new("t-trickle-channel"));
    // Marks the channel as able to carry descriptors, which passing them with the data calls for.
    yio_channel_set_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS);
    trickle_nfds.clear();
    // Just two numbers to count: the write method ignores them, so nothing is passed on or closed.
    int fds[2] = {0, 1};
    char buf[35] = {};
    EXPECT_EQ(io_channel_send_full(ioc, buf, sizeof(buf), fds, 2), 35);
    // 35 bytes at 10 per call take four calls, 10 + 10 + 10 + 5. Both descriptors go with the
    // first; repeating them with the later calls would hand the receiver further copies.
    EXPECT_EQ(trickle_nfds, (std::vector<size_t>{2, 0, 0, 0}));
    object_unref(OBJECT(ioc));
}

}  // namespace
