// LUKS headers written by cryptsetup (a real peer), read field for field as
// `cryptsetup luksDump` prints them; hostile headers; key-slot erasure
// checked back through cryptsetup; secret objects.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crypto/block-luks.h"
#include "crypto/block.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Takes the message out, frees the error and nulls the caller's pointer, so one err variable can
// serve a long row of failing calls. A null err gives "(no error)", which makes a failed
// comparison readable instead of crashing the test.
std::string take_error(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

// Runs a command with the given standard input; its exit status, or -1.
// Where the tool NAME is: on the PATH, else in the system directories
// that an ordinary user's PATH leaves out (cryptsetup is in /usr/sbin).
std::string tool_path(const std::string &name)
{
    // The g_autofree string is released on return, after it has been copied into the std::string
    // result.
    g_autofree char *found = g_find_program_in_path(name.c_str());
    if (found) {
        return found;
    }
    for (const char *dir : {"/usr/sbin/", "/sbin/"}) {
        std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    // Nothing was found: the bare name goes back, and the spawn in run() is left to report the
    // failure.
    return name;
}

// Writes input to the child, collects its standard output and then reaps it. The whole input is
// written before any output is read, so it is meant for short input such as a password. A result
// of -1 means the spawn failed or the child did not exit normally, for instance because a signal
// killed it.
int run(const std::vector<std::string> &argv, const std::string &input, std::string *out = nullptr)
{
    std::string tool = tool_path(argv[0]);
    std::vector<char *> args;
    for (const auto &a : argv) {
        // args is empty for the first element alone, so just the command name is swapped for its
        // resolved path. The pointers borrow from tool and argv, which both outlive the spawn.
        args.push_back((char *)(args.empty() ? tool.c_str() : a.c_str()));
    }
    // The spawn call finds the end of the argument vector by this null.
    args.push_back(nullptr);
    gint in_fd, out_fd;
    GPid pid;
    GError *gerr = nullptr;
    // DO_NOT_REAP_CHILD leaves the child to the waitpid below; without it GLib would collect the
    // exit status and it would be lost here.
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, &in_fd, &out_fd, nullptr, &gerr)) {
        g_error_free(gerr);
        return -1;
    }
    if (!input.empty() && write(in_fd, input.data(), input.size()) != (ssize_t)input.size()) {
        close(in_fd);
    }
    // Closing the pipe gives the child end of file. With --key-file=- cryptsetup reads the
    // password up to that point and would otherwise keep waiting.
    close(in_fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Output is drained to end of file before waitpid. Waiting first could hang, as a child with
    // more output than the pipe holds blocks until someone reads.
    while ((n = read(out_fd, buf, sizeof(buf))) > 0) {
        text.append(buf, n);
    }
    close(out_fd);
    int status;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An image file and the descriptor through which the callbacks reach it; -1 means not open, and
// TearDown then skips the close.
struct Image {
    std::string path;
    int fd = -1;
};

// Read callback over a file. It is all or nothing: a short read leaves errno unset, so 100 bytes
// out of 512 are reported as EIO, while a negative result reports the real errno. Success is 0,
// not a byte count.
int read_image(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque, Error **errp)
{
    Image *img = (Image *)opaque;
    ssize_t n = pread(img->fd, buf, len, (off_t)offset);
    if (n != (ssize_t)len) {
        error_setg_errno(errp, n < 0 ? errno : EIO, "Unable to read LUKS header");
        return -1;
    }
    return 0;
}

// Counterpart of read_image with the same return values. A partial write counts as failure, but
// the bytes that did get written stay in the file.
int write_image(YCryptoBlock *, size_t offset, const uint8_t *buf, size_t len, void *opaque, Error **errp)
{
    Image *img = (Image *)opaque;
    ssize_t n = pwrite(img->fd, buf, len, (off_t)offset);
    if (n != (ssize_t)len) {
        error_setg_errno(errp, n < 0 ? errno : EIO, "Unable to write LUKS header");
        return -1;
    }
    return 0;
}

// `cryptsetup luksDump` output as a map: "Field" -> value, hex byte lists
// joined without spaces, and "Key Slot N" -> ENABLED/DISABLED with the
// slot's own fields as "Key Slot N/Field".
std::map<std::string, std::string> parse_dump(const std::string &text)
{
    // last is the key that a continuation line belongs to; slot is the current "Key Slot N" prefix
    // and stays empty until the first such line.
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line, last, slot;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        if (line.rfind("Key Slot ", 0) == 0) {
            size_t colon = line.find(':');
            // "Key Slot 0: ENABLED" is split at the colon into the key "Key Slot 0" and, once
            // stripped, the value "ENABLED".
            slot = line.substr(0, colon);
            char *state = g_strstrip(g_strdup(line.substr(colon + 1).c_str()));
            m[slot] = state;
            g_free(state);
            continue;
        }
        size_t colon = line.find(':');
        std::string key, value;
        // A field needs some text before its colon. A line with no colon, or one starting with it,
        // continues the previous field and is filed under last.
        if (colon != std::string::npos && line.find_first_not_of(" \t") < colon) {
            char *k = g_strstrip(g_strdup(line.substr(0, colon).c_str()));
            key = k;
            g_free(k);
            value = line.substr(colon + 1);
            // Tab-indented fields below a slot line belong to that slot, so "Iterations" under
            // slot 0 is stored as "Key Slot 0/Iterations". Without the prefix the slots would
            // overwrite each other's values.
            if (line[0] == '\t' && !slot.empty()) {
                key = slot + "/" + key;
            }
            last = key;
        } else {
            key = last;
            value = line;
        }
        // Text before the first field has no key to go to and is dropped.
        if (key.empty()) {
            continue;
        }
        char *v = g_strstrip(g_strdup(value.c_str()));
        std::string vs = v;
        g_free(v);
        // Digests and salts run over several lines, so their pieces are appended: "12 34" followed
        // by "56 78" becomes "12345678", the form hexs() produces. Other fields are assigned, so a
        // later line with the same key replaces the earlier value.
        if (key.find("digest") != std::string::npos || key.find("salt") != std::string::npos ||
            key.find("Salt") != std::string::npos) {
            vs.erase(std::remove(vs.begin(), vs.end(), ' '), vs.end());
            vs.erase(std::remove(vs.begin(), vs.end(), '\t'), vs.end());
            m[key] += vs;
        } else {
            m[key] = vs;
        }
    }
    return m;
}

// Two lowercase digits per byte with a leading zero, so 0x0a becomes "0a" and the result compares
// directly with the joined hex from parse_dump.
std::string hexs(const uint8_t *p, size_t n)
{
    // Two digits and the terminating NUL.
    char buf[3];
    std::string s;
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%02x", p[i]);
        s += buf;
    }
    return s;
}

// Gives each test its own temporary directory and records the images made in it, so that TearDown
// can close and delete them.
class LuksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        dir_ = g_dir_make_tmp("luks-test-XXXXXX", nullptr);
        ASSERT_TRUE(dir_);
    }
    void TearDown() override
    {
        // Images are deleted before the directory, because rmdir removes only an empty one. A test
        // that puts other files there has to unlink them itself.
        for (auto &img : images_) {
            if (img.fd >= 0) {
                close(img.fd);
            }
            unlink(img.path.c_str());
        }
        rmdir(dir_);
        g_free(dir_);
    }

    // A 4 MiB image formatted by cryptsetup; null when cryptsetup is absent.
    Image *format(const std::vector<std::string> &extra, const std::string &password)
    {
        Image img;
        // Numbered by the count of images recorded so far: img0, then img1.
        img.path = std::string(dir_) + "/img" + std::to_string(images_.size());
        int fd = open(img.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // The file gets its full size of 4194304 bytes first, since cryptsetup formats it in place
        // and does not enlarge it.
        if (fd < 0 || ftruncate(fd, 4 << 20) < 0) {
            return nullptr;
        }
        close(fd);
        // The type is fixed to luks1 because version 2 headers are refused by the code under test.
        // Forcing 1000 iterations skips the benchmark and keeps formatting quick. The password
        // arrives on standard input.
        std::vector<std::string> argv = {"cryptsetup", "luksFormat", "--type", "luks1", "--batch-mode",
                                         "--pbkdf-force-iterations", "1000", "--key-file=-"};
        // Extra options go in ahead of the image path, which stays the last, positional argument.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(img.path);
        if (run(argv, password) != 0) {
            return nullptr;
        }
        // Opened once cryptsetup has finished; the callbacks and the tests' own pread calls share
        // this descriptor.
        img.fd = open(img.path.c_str(), O_RDWR);
        images_.push_back(img);
        // The pointer leads into images_, so a further format() call may move the vector's storage
        // and invalidate it.
        return &images_.back();
    }

    // A failing cryptsetup is recorded but does not stop the test; the map is then likely to lack
    // fields, and the caller's d.at() throws.
    std::map<std::string, std::string> dump(const Image *img)
    {
        std::string out;
        EXPECT_EQ(run({"cryptsetup", "luksDump", img->path}, "", &out), 0);
        return parse_dump(out);
    }

    char *dir_ = nullptr;
    std::vector<Image> images_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body, and img has to be declared in that body's scope.
#define FORMAT_OR_SKIP(img, extra, pw)                                  \
    Image *img = format(extra, pw);                                     \
    if (!img) {                                                         \
        GTEST_SKIP() << "cryptsetup cannot format an image here";       \
    }

const char *enum_name(const EnumLookupTable &t, int v) { return ycrypto_enum_str(&t, v); }

// Compares three views of one header: what cryptsetup printed, what the opened block reports, and
// the raw bytes decoded by luks_header_from_disk. A field missing from the dump makes d.at()
// throw, which fails the test. It returns void because ASSERT macros return without a value.
void check_against_dump(Image *img, const std::map<std::string, std::string> &d, bool detached_open)
{
    YCryptoBlockOpenOptions opts = {};
    opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    // Opening for the header alone needs no secret, so opts carries just the format.
    unsigned flags = YCRYPTO_BLOCK_OPEN_HEADER_ONLY | (detached_open ? YCRYPTO_BLOCK_OPEN_SEPARATE_HEADER : 0);
    Error *err = nullptr;
    YCryptoBlock *block = ycrypto_block_open(&opts, nullptr, read_image, img, flags, &err);
    ASSERT_TRUE(block) << take_error(err);
    YCryptoBlockInfo *info = ycrypto_block_get_info(block, &error_abort);
    const YCryptoBlockInfoLUKS &l = info->u.luks;

    // Cipher strings, digest, salts and key length are compared from the header itself, read here
    // without going through the block's callback.
    uint8_t raw[LUKS_HEADER_SIZE];
    ASSERT_EQ(pread(img->fd, raw, sizeof(raw), 0), (ssize_t)sizeof(raw));
    LuksHeader hdr;
    luks_header_from_disk(&hdr, raw);

    EXPECT_EQ(d.at("Version"), "1");
    EXPECT_EQ(d.at("Cipher name"), hdr.cipher_name);
    EXPECT_EQ(d.at("Cipher mode"), hdr.cipher_mode);
    // Puts the mode string together again from the parsed enums, such as "xts" and "plain64" to
    // "xts-plain64", or with a hash "cbc-essiv:sha256". A match shows that parsing lost no part of
    // it.
    std::string mode = std::string(enum_name(YCryptoCipherMode_lookup, l.cipher_mode)) + "-" +
                       enum_name(YCryptoIVGenAlgo_lookup, l.ivgen_alg);
    if (l.has_ivgen_hash_alg) {
        mode += std::string(":") + enum_name(YCryptoHashAlgo_lookup, l.ivgen_hash_alg);
    }
    EXPECT_EQ(d.at("Cipher mode"), mode);
    EXPECT_EQ(d.at("Hash spec"), enum_name(YCryptoHashAlgo_lookup, l.hash_alg));
    // cryptsetup prints sectors and the block reports bytes: 4096 sectors are 2097152 bytes.
    EXPECT_EQ(std::stoll(d.at("Payload offset")) * 512, l.payload_offset);
    EXPECT_EQ(std::stoll(d.at("Payload offset")) * 512, (long long)ycrypto_block_get_payload_offset(block));
    // The header stores the key length in bytes, so 64 there is 512 in the dump.
    EXPECT_EQ(std::stoll(d.at("MK bits")), hdr.master_key_len * 8);
    EXPECT_EQ(d.at("MK digest"), hexs(hdr.mk_digest, LUKS_DIGEST_LEN));
    EXPECT_EQ(d.at("MK salt"), hexs(hdr.mk_digest_salt, LUKS_SALT_LEN));
    EXPECT_EQ(std::stoll(d.at("MK iterations")), l.master_key_iters);
    EXPECT_EQ(d.at("UUID"), l.uuid);
    // Expected to be false for both values of detached_open: opening with the separate-header flag
    // does not alter what is reported for this image.
    EXPECT_FALSE(l.detached_header);
    int i = 0;
    // The list carries no slot number, so the position in it serves as one and also indexes
    // hdr.key_slots.
    for (YCryptoBlockInfoLUKSSlotList *e = l.slots; e; e = e->next, i++) {
        const YCryptoBlockInfoLUKSSlot &slot = *e->value;
        std::string s = "Key Slot " + std::to_string(i);
        SCOPED_TRACE(s);
        EXPECT_EQ(d.at(s), slot.active ? "ENABLED" : "DISABLED");
        // cryptsetup prints no further fields for a disabled slot, so looking them up would throw.
        if (slot.active) {
            EXPECT_EQ(std::stoll(d.at(s + "/Iterations")), slot.iters);
            EXPECT_EQ(d.at(s + "/Salt"), hexs(hdr.key_slots[i].salt, LUKS_SALT_LEN));
            EXPECT_EQ(std::stoll(d.at(s + "/Key material offset")) * 512, slot.key_offset);
            EXPECT_EQ(std::stoll(d.at(s + "/AF stripes")), slot.stripes);
        }
    }
    // Inactive slots are listed too, so the list has the format's full eight entries whatever is
    // in use.
    EXPECT_EQ(i, 8);
    yapi_free_YCryptoBlockInfo(info);
    ycrypto_block_free(block);
}

// Creates the secret under the objects root with the given id, which is the name later lookups
// use. The tests remove it again with object_unparent, so that the id does not stay taken for a
// later test in the same process. The final nullptr ends the property list.
Object *make_secret(const char *id, const char *data, Error **errp)
{
    return object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), id, errp, "data", data,
                                 nullptr);
}

TEST_F(LuksTest, CryptsetupHeaderParsesFieldForField)
{
    FORMAT_OR_SKIP(img, {}, "password");
    auto d = dump(img);
    // Pins cryptsetup's default cipher, as the test passes no cipher options. Stopping here tells
    // a changed default apart from a parsing error.
    ASSERT_EQ(d.at("Cipher mode"), "xts-plain64");
    check_against_dump(img, d, false);
    // The same image again with the separate-header flag; every field must read the same.
    check_against_dump(img, d, true);
}

TEST_F(LuksTest, EssivHeaderWithTwoSlots)
{
    // The parentheses keep the commas of the brace list within a single macro argument.
    FORMAT_OR_SKIP(img, std::vector<std::string>({"--cipher", "aes-cbc-essiv:sha256", "--key-size", "256",
                                                   "--hash", "sha1"}),
                   "first");
    std::string oldkey = std::string(dir_) + "/old", newkey = std::string(dir_) + "/new";
    // The length is given and no newline is written: cryptsetup takes a key file byte for byte, so
    // "first" and a newline would not match the password used for formatting.
    ASSERT_TRUE(g_file_set_contents(oldkey.c_str(), "first", 5, nullptr));
    ASSERT_TRUE(g_file_set_contents(newkey.c_str(), "second", 6, nullptr));
    // Slot 5 is chosen over the next free one to leave 1 to 4 disabled in between, which would
    // show up an index that counts active slots only.
    int rc = run({"cryptsetup", "luksAddKey", "--batch-mode", "--pbkdf-force-iterations", "1000", "--key-slot",
                  "5", "--key-file", oldkey, img->path, newkey},
                 "");
    // The key files go before the assertion, so they are removed even when luksAddKey failed and
    // TearDown finds the directory empty.
    unlink(oldkey.c_str());
    unlink(newkey.c_str());
    ASSERT_EQ(rc, 0) << "luksAddKey";
    auto d = dump(img);
    check_against_dump(img, d, false);
}

TEST_F(LuksTest, OpeningWithPasswordEndsWithRefusal)
{
    FORMAT_OR_SKIP(img, {}, "password");
    Error *err = nullptr;
    Object *sec = make_secret("luks-pw", "password", &error_abort);
    YCryptoBlockOpenOptions opts = {};
    opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    // Without the header-only flag a secret is required. The "encrypt." prefix is put in front of
    // the parameter name in the message.
    EXPECT_FALSE(ycrypto_block_open(&opts, "encrypt.", read_image, img, 0, &err));
    EXPECT_EQ(take_error(err), "Parameter 'encrypt.key-secret' is required for cipher");

    // The option borrows the literal through a cast. opts lives on the stack and is not handed to
    // a freeing function, which would try to release the literal.
    opts.u.luks.key_secret = (char *)"luks-pw";
    EXPECT_FALSE(ycrypto_block_open(&opts, nullptr, read_image, img, 0, &err));
    // This is the text set by ycrypto_pbkdf2, so the secret was found and opening got as far as
    // deriving a key for the slot.
    EXPECT_EQ(take_error(err),
              std::string("No crypto library supporting PBKDF in this build: ") + g_strerror(ENOSYS));

    opts.u.luks.key_secret = (char *)"missing";
    EXPECT_FALSE(ycrypto_block_open(&opts, nullptr, read_image, img, 0, &err));
    EXPECT_EQ(take_error(err), "No secret with id 'missing'");

    // No active slot at all: nothing to try.
    uint8_t raw[LUKS_HEADER_SIZE];
    ASSERT_EQ(pread(img->fd, raw, sizeof(raw), 0), (ssize_t)sizeof(raw));
    LuksHeader hdr;
    luks_header_from_disk(&hdr, raw);
    // luksFormat put the password in slot 0, so turning that one off leaves no active slot. The
    // edited header is written to the file because each open reads it afresh.
    hdr.key_slots[0].active = LUKS_KEY_SLOT_INACTIVE;
    luks_header_to_disk(&hdr, raw);
    ASSERT_EQ(pwrite(img->fd, raw, sizeof(raw), 0), (ssize_t)sizeof(raw));
    opts.u.luks.key_secret = (char *)"luks-pw";
    EXPECT_FALSE(ycrypto_block_open(&opts, nullptr, read_image, img, 0, &err));
    // With no slot to try, key derivation is not reached, and the result is a wrong password
    // instead of ENOSYS.
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
    object_unparent(sec);
}

TEST_F(LuksTest, EraseByIndexIsSeenByCryptsetup)
{
    FORMAT_OR_SKIP(img, {}, "password");
    YCryptoBlockOpenOptions opts = {};
    opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    // Opened without a password: erasing by index needs the header alone, not the master key.
    YCryptoBlock *block = ycrypto_block_open(&opts, nullptr, read_image, img, YCRYPTO_BLOCK_OPEN_HEADER_ONLY,
                                             &error_abort);
    ASSERT_TRUE(block);
    YCryptoBlockAmendOptions amend = {};
    amend.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    amend.u.luks.state = Y_CRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE;
    amend.u.luks.has_keyslot = true;
    Error *err = nullptr;

    // Requests refused without force: an index past the last slot, a slot that is already empty,
    // and the one slot still holding a key.
    struct {
        int64_t slot;
        bool force;
        const char *msg;
    } refused[] = {
        {8, false, "Invalid keyslot 8 specified, must be between 0 and 7"},
        {3, false, "Given keyslot 3 is already erased (inactive) "},
        {0, false,
         "Attempt to erase the only active keyslot 0 which will erase all the data in the image irreversibly - "
         "refusing operation"},
    };
    // The same block serves all rows, so a refused amendment must leave it usable and its slots
    // unchanged.
    for (const auto &c : refused) {
        amend.u.luks.keyslot = c.slot;
        EXPECT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, c.force, &err), -1);
        EXPECT_EQ(take_error(err), c.msg);
    }
    // With neither an index nor an old password nothing says which slot is meant, so the request
    // is refused instead of touching them all.
    amend.u.luks.has_keyslot = false;
    EXPECT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, false, &err), -1);
    EXPECT_EQ(take_error(err), "To erase keyslot(s), either explicit keyslot index or the password currently "
                               "contained in them must be given");

    // Slot 0's key material before the wipe.
    std::vector<uint8_t> before(64 * 4000), after(64 * 4000);
    // Slot 0's material starts at sector 8, byte 4096, and is the 64-byte key times 4000 stripes,
    // 256000 bytes in all.
    ASSERT_EQ(pread(img->fd, before.data(), before.size(), 8 * 512), (ssize_t)before.size());

    amend.u.luks.has_keyslot = true;
    amend.u.luks.keyslot = 0;
    // Force lifts the refusal seen in the loop above for the last active slot.
    ASSERT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, true, &error_abort), 0);
    ASSERT_EQ(pread(img->fd, after.data(), after.size(), 8 * 512), (ssize_t)after.size());
    // Checks just that the area changed; the new contents are not prescribed.
    EXPECT_NE(before, after);
    auto d = dump(img);
    // cryptsetup reads the file on its own, so this shows that the new slot state reached the disk
    // and not merely the block's memory.
    EXPECT_EQ(d.at("Key Slot 0"), "DISABLED");
    // Still a valid LUKS volume for the peer.
    EXPECT_EQ(run({"cryptsetup", "isLuks", img->path}, ""), 0);

    // Adding a key needs the master key, which needs key derivation.
    amend.u.luks.state = Y_CRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE;
    // Clears the index left from the erase, so that the missing new secret is what gets reported.
    amend.u.luks.has_keyslot = false;
    EXPECT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, false, &err), -1);
    EXPECT_EQ(take_error(err), "'new-secret' is required to activate a keyslot");
    amend.u.luks.has_keyslot = true;
    amend.u.luks.keyslot = 8;
    // No secret called "x" exists in this test, yet the error expected is about the index, so the
    // range check must come before the lookup.
    amend.u.luks.new_secret = (char *)"x";
    EXPECT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, false, &err), -1);
    EXPECT_EQ(take_error(err), "Invalid keyslot 8 specified, must be between 0 and 7");

    // The block was opened as LUKS; options tagged with another format are refused before their
    // contents count.
    amend.format = Y_CRYPTO_BLOCK_FORMAT_QCOW;
    EXPECT_EQ(ycrypto_block_amend_options(block, read_image, write_image, img, &amend, false, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot amend encryption format");
    ycrypto_block_free(block);
}

// A valid header built in memory, then broken one field at a time.
struct HeaderImage {
    std::vector<uint8_t> bytes;
};

// Read callback over a byte vector. The offset is compared first so that the subtraction cannot
// wrap: with 100 bytes held, offset 60 allows a length up to 40, and offset 101 fails at once.
int read_mem(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *opaque, Error **errp)
{
    auto *h = (HeaderImage *)opaque;
    if (offset > h->bytes.size() || len > h->bytes.size() - offset) {
        error_setg(errp, "Read past the end of the header area");
        return -1;
    }
    memcpy(buf, h->bytes.data() + offset, len);
    return 0;
}

// A header that passes the checks, so a test changing one field knows which message to expect.
// Slot iterations and salts stay zero, which is accepted while the slots are inactive.
LuksHeader good_header()
{
    LuksHeader h = {};
    // Copied by length, since the six magic bytes carry no terminator.
    memcpy(h.magic, "LUKS\xba\xbe", 6);
    h.version = 1;
    strcpy(h.cipher_name, "aes");
    strcpy(h.cipher_mode, "xts-plain64");
    strcpy(h.hash_spec, "sha256");
    // XTS splits the key in two, so 64 bytes stand for two AES keys of 32.
    h.master_key_len = 64;
    h.payload_offset_sector = 4096;
    h.mk_digest_iterations = 1000;
    strcpy(h.uuid, "01234567-89ab-cdef-0123-456789abcdef");
    for (int i = 0; i < 8; i++) {
        h.key_slots[i].active = LUKS_KEY_SLOT_INACTIVE;
        h.key_slots[i].stripes = 4000;
        // 64 bytes times 4000 stripes fill 500 sectors, and slots are spaced 504 apart. Slot 7
        // starts at 3536 and ends by 4040, ahead of the payload at 4096.
        h.key_slots[i].key_offset_sector = 8 + 504 * i;
    }
    return h;
}

// Converts the header to its on-disk form and opens it from memory, so the edits pass through the
// same parsing as a real image. The outcome is a string, "ok" or the error text, which lets a
// table compare both kinds of case alike.
std::string open_header(const LuksHeader &h, unsigned flags)
{
    HeaderImage img;
    img.bytes.resize(LUKS_HEADER_SIZE);
    luks_header_to_disk(&h, img.bytes.data());
    YCryptoBlockOpenOptions opts = {};
    opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    Error *err = nullptr;
    YCryptoBlock *b = ycrypto_block_open(&opts, nullptr, read_mem, &img, flags | YCRYPTO_BLOCK_OPEN_HEADER_ONLY, &err);
    ycrypto_block_free(b);
    return b ? "ok" : take_error(err);
}

TEST(LuksHeader, HostileFieldsGiveTheirMessages)
{
    // edit is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char *name;
        void (*edit)(LuksHeader &);
        const char *msg;
    };
    // Each message belongs to the first check that fails. In "slots overlap", slot 2 starts at
    // sector 1016 and its 504 sectors end with 1519, exactly where slot 5 is moved, so one shared
    // sector is enough. In "slot in payload", 4000 plus 504 passes the payload at 4096. In "key
    // size", XTS halves 40 bytes to the 20 in the message.
    const Case cases[] = {
        {"good", [](LuksHeader &) {}, "ok"},
        {"magic", [](LuksHeader &h) { h.magic[5] = 0; }, "Volume is not in LUKS format"},
        {"version", [](LuksHeader &h) { h.version = 2; }, "LUKS version 2 is not supported"},
        {"cipher name", [](LuksHeader &h) { memset(h.cipher_name, 'a', 32); },
         "LUKS header cipher name is not NUL terminated"},
        {"cipher mode", [](LuksHeader &h) { memset(h.cipher_mode, 'a', 32); },
         "LUKS header cipher mode is not NUL terminated"},
        {"hash", [](LuksHeader &h) { memset(h.hash_spec, 'a', 32); }, "LUKS header hash spec is not NUL terminated"},
        {"payload", [](LuksHeader &h) { h.payload_offset_sector = 7; }, "LUKS payload is overlapping with the header"},
        {"digest iters", [](LuksHeader &h) { h.mk_digest_iterations = 0; }, "LUKS key iteration count is zero"},
        {"stripes", [](LuksHeader &h) { h.key_slots[2].stripes = 3999; }, "Keyslot 2 is corrupted (stripes 3999 != 4000)"},
        {"state", [](LuksHeader &h) { h.key_slots[1].active = 0; }, "Keyslot 1 state (active/disable) is corrupted"},
        {"slot iters",
         [](LuksHeader &h) {
             // The slot has to be activated as well: zero iterations are accepted in an inactive
             // slot, as the "good" row shows.
             h.key_slots[4].active = LUKS_KEY_SLOT_ACTIVE;
             h.key_slots[4].iterations = 0;
         },
         "Keyslot 4 iteration count is zero"},
        {"slot in header", [](LuksHeader &h) { h.key_slots[0].key_offset_sector = 7; },
         "Keyslot 0 is overlapping with the LUKS header"},
        {"slot in payload", [](LuksHeader &h) { h.key_slots[7].key_offset_sector = 4000; },
         "Keyslot 7 is overlapping with the encrypted payload"},
        {"slots overlap", [](LuksHeader &h) { h.key_slots[5].key_offset_sector = 8 + 504 * 2 + 503; },
         "Keyslots 2 and 5 are overlapping in the header"},
        {"huge key", [](LuksHeader &h) { h.master_key_len = 0xffffffff; },
         "Keyslot 0 is overlapping with the encrypted payload"},
        {"no dash", [](LuksHeader &h) { strcpy(h.cipher_mode, "xts"); }, "Unexpected cipher mode string format 'xts'"},
        {"mode", [](LuksHeader &h) { strcpy(h.cipher_mode, "ofb-plain64"); }, "Cipher mode 'ofb' not supported"},
        {"ivgen", [](LuksHeader &h) { strcpy(h.cipher_mode, "xts-benbi"); }, "IV generator 'benbi' not supported"},
        {"ivhash", [](LuksHeader &h) { strcpy(h.cipher_mode, "cbc-essiv:whirlpool"); },
         "Hash algorithm 'whirlpool' not supported"},
        {"hash spec", [](LuksHeader &h) { strcpy(h.hash_spec, "sha3"); }, "Hash algorithm 'sha3' not supported"},
        {"key size", [](LuksHeader &h) { h.master_key_len = 40; },
         "Algorithm 'aes' with key size 20 bytes not supported"},
        {"cipher", [](LuksHeader &h) { strcpy(h.cipher_name, "blowfish"); },
         "Algorithm 'blowfish' with key size 32 bytes not supported"},
        {"essiv no hash",
         [](LuksHeader &h) {
             strcpy(h.cipher_mode, "cbc-essiv");
             // CBC uses the whole key, so 32 bytes select a valid AES size and the missing hash
             // name is left as the one fault.
             h.master_key_len = 32;
         },
         "Missing IV generator hash name"},
        {"essiv sha1",
         [](LuksHeader &h) {
             // ESSIV keys its own cipher with the hash of the master key. SHA-1 yields 20 bytes,
             // and AES takes 16, 24 or 32.
             strcpy(h.cipher_mode, "cbc-essiv:sha1");
             h.master_key_len = 32;
         },
         "No AES cipher with key size 20 available"},
        {"essiv cast5",
         [](LuksHeader &h) {
             strcpy(h.cipher_name, "cast5");
             strcpy(h.cipher_mode, "cbc-essiv:sha256");
             // 16 bytes make this cast5-128, a valid cipher in itself, so the refusal comes from
             // combining it with essiv.
             h.master_key_len = 16;
         },
         "Cipher cast5-128 not supported with essiv"},
    };
    for (const auto &c : cases) {
        // Every row starts from a new header, so edits do not add up.
        LuksHeader h = good_header();
        c.edit(h);
        EXPECT_EQ(open_header(h, 0), c.msg) << c.name;
    }
    // A detached header may have its payload anywhere.
    LuksHeader h = good_header();
    // Sector 7 lies before the first key slot; the "payload" row above refuses the same value when
    // the flag is not set.
    h.payload_offset_sector = 7;
    EXPECT_EQ(open_header(h, YCRYPTO_BLOCK_OPEN_SEPARATE_HEADER), "ok");
}

TEST(LuksHeader, HasFormatAndShortOrGarbledInput)
{
    uint8_t raw[LUKS_HEADER_SIZE];
    LuksHeader h = good_header();
    luks_header_to_disk(&h, raw);
    // Detection needs eight bytes, six of magic and two of version; with seven the version is
    // incomplete.
    EXPECT_TRUE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, raw, 8));
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, raw, 7));
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_QCOW, raw, sizeof(raw)));
    // The version is stored big-endian, so byte 7 is its low half and the header now claims
    // version 2.
    raw[7] = 2;
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, raw, 8));

    // A header area shorter than the header: the reader's error.
    HeaderImage img;
    // The version byte is still wrong here, but the read fails before any field is looked at.
    img.bytes.assign(raw, raw + 100);
    YCryptoBlockOpenOptions opts = {};
    opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    Error *err = nullptr;
    EXPECT_FALSE(ycrypto_block_open(&opts, nullptr, read_mem, &img, YCRYPTO_BLOCK_OPEN_HEADER_ONLY, &err));
    EXPECT_EQ(take_error(err), "Read past the end of the header area");

    // Random byte flips never crash; each open either works or says why.
    luks_header_to_disk(&h, raw);
    // The fixed seed makes a failing round repeatable.
    GRand *rng = g_rand_new_with_seed(42);
    for (int n = 0; n < 2000; n++) {
        // Starts again from the intact header, so at most four bytes differ in a round; fewer when
        // an offset is drawn twice or the new byte equals the old.
        img.bytes.assign(raw, raw + sizeof(raw));
        for (int k = 0; k < 4; k++) {
            img.bytes[g_rand_int_range(rng, 0, LUKS_HEADER_SIZE)] = (uint8_t)g_rand_int(rng);
        }
        YCryptoBlock *b = ycrypto_block_open(&opts, nullptr, read_mem, &img, YCRYPTO_BLOCK_OPEN_HEADER_ONLY, &err);
        if (b) {
            YCryptoBlockInfo *info = ycrypto_block_get_info(b, &error_abort);
            // The field holds 40 bytes, and a flip may hit its terminator; the reported string
            // must still not run on into what follows.
            EXPECT_LE(strlen(info->u.luks.uuid), 40u);
            yapi_free_YCryptoBlockInfo(info);
            ycrypto_block_free(b);
        } else {
            // A null block has to come with an error set, otherwise the caller could not say what
            // went wrong.
            EXPECT_TRUE(err);
            error_free(err);
            err = nullptr;
        }
    }
    g_rand_free(rng);

    // 7 is not a known format. The name in the message must come out as "(invalid)" and not from
    // reading past the name table.
    opts.format = (YCryptoBlockFormat)7;
    EXPECT_FALSE(ycrypto_block_open(&opts, nullptr, read_mem, &img, 0, &err));
    EXPECT_EQ(take_error(err), "Unsupported block driver (invalid)");
}

TEST_F(LuksTest, CreationAndQcowRefuse)
{
    Object *sec = make_secret("create-pw", "pw", &error_abort);
    YCryptoBlockCreateOptions c = {};
    c.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    size_t len = 12345;
    Error *err = nullptr;
    // The missing secret is reported ahead of the unavailable cipher, which appears once
    // key_secret is set.
    EXPECT_FALSE(ycrypto_block_calculate_payload_offset(&c, "p.", &len, &err));
    EXPECT_EQ(take_error(err), "Parameter 'p.key-secret' is required for cipher");
    c.u.luks.key_secret = (char *)"create-pw";
    EXPECT_FALSE(ycrypto_block_calculate_payload_offset(&c, nullptr, &len, &err));
    // has_cipher_alg is still false, so aes-256 here is the default choice.
    EXPECT_EQ(take_error(err), "Unsupported cipher algorithm aes-256, no crypto library enabled in build");
    c.u.luks.has_cipher_alg = true;
    c.u.luks.cipher_alg = Y_CRYPTO_CIPHER_ALGO_DES;
    EXPECT_FALSE(ycrypto_block_calculate_payload_offset(&c, nullptr, &len, &err));
    EXPECT_EQ(take_error(err), "Algorithm 'des' not supported");

    YCryptoBlockOpenOptions o = {};
    o.format = Y_CRYPTO_BLOCK_FORMAT_QCOW;
    // The callback is null because a header-only qcow open reads nothing through it.
    YCryptoBlock *b = ycrypto_block_open(&o, nullptr, nullptr, nullptr, YCRYPTO_BLOCK_OPEN_HEADER_ONLY, &error_abort);
    ASSERT_TRUE(b);
    EXPECT_EQ(ycrypto_block_get_sector_size(b), 512u);
    YCryptoBlockAmendOptions amend = {};
    amend.format = Y_CRYPTO_BLOCK_FORMAT_QCOW;
    // Null callbacks again: the format as a whole refuses amendment before it would read or write.
    EXPECT_EQ(ycrypto_block_amend_options(b, nullptr, nullptr, nullptr, &amend, false, &err), -1);
    EXPECT_EQ(take_error(err), "Crypto format qcow doesn't support format options amendment");
    ycrypto_block_free(b);
    o.u.qcow.key_secret = (char *)"create-pw";
    // Without the header-only flag a cipher is needed, and qcow asks for aes-128.
    EXPECT_FALSE(ycrypto_block_open(&o, nullptr, nullptr, nullptr, 0, &err));
    EXPECT_EQ(take_error(err), "Unsupported cipher algorithm aes-128, no crypto library enabled in build");
    object_unparent(sec);
}

// ---------------------------------------------------------------------------
// Secrets

class SecretTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

TEST_F(SecretTest, ValuesAndLookups)
{
    Error *err = nullptr;
    Object *empty = make_secret("s-empty", "", &error_abort);
    uint8_t *data;
    size_t len;
    // On success the caller owns data and frees it with g_free.
    ASSERT_EQ(ycrypto_secret_lookup("s-empty", &data, &len, &error_abort), 0);
    EXPECT_EQ(len, 0u);
    // Even an empty secret yields a real buffer with a zero byte after its contents, so reading
    // data[0] at length 0 is within bounds.
    EXPECT_EQ(data[0], 0);
    g_free(data);

    Object *b64 = object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-b64", &error_abort,
                                        "data", "YWJj", "format", "base64", nullptr);
    // The value is stored decoded, so "YWJj" reads back as "abc"; the base64 lookup below encodes
    // it again.
    char *s = ycrypto_secret_lookup_as_utf8("s-b64", &error_abort);
    EXPECT_STREQ(s, "abc");
    g_free(s);
    s = ycrypto_secret_lookup_as_base64("s-b64", &error_abort);
    EXPECT_STREQ(s, "YWJj");
    g_free(s);

    EXPECT_FALSE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-bad", &err, "data",
                                       "YW*j", "format", "base64", nullptr));
    EXPECT_EQ(take_error(err), "Base64 data contains invalid characters");
    // A failed creation must leave no child behind, or the id would stay taken.
    EXPECT_FALSE(object_resolve_path_component(object_get_objects_root(), "s-bad"));

    EXPECT_FALSE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-none", &err, nullptr));
    EXPECT_EQ(take_error(err), "Either 'file' or 'data' must be provided");
    // The file does not exist, yet the error is about the two properties together, so that check
    // comes before the file is opened.
    EXPECT_FALSE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-both", &err, "data",
                                       "x", "file", "/nonexistent", nullptr));
    EXPECT_EQ(take_error(err), "'file' and 'data' are mutually exclusive");

    // A file value keeps every byte.
    char *path = nullptr;
    int fd = g_file_open_tmp("secret-XXXXXX", &path, nullptr);
    ASSERT_GE(fd, 0);
    // The length is passed because the zero byte inside would end a C string after the "a".
    ASSERT_EQ(write(fd, "a\0b\n", 4), 4);
    close(fd);
    Object *file = object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-file", &error_abort,
                                         "file", path, nullptr);
    ASSERT_EQ(ycrypto_secret_lookup("s-file", &data, &len, &error_abort), 0);
    EXPECT_EQ(len, 4u);
    // Five bytes are compared, one more than len, to cover the zero byte added after the data.
    EXPECT_EQ(memcmp(data, "a\0b\n", 5), 0);
    g_free(data);
    // The other bytes are plain ASCII, so the zero byte in the middle is what makes this invalid
    // as text.
    EXPECT_FALSE(ycrypto_secret_lookup_as_utf8("s-file", &err));
    EXPECT_EQ(take_error(err), "Data from secret s-file is not valid UTF-8");
    unlink(path);
    // Reuses the path just unlinked, which is certain to name a missing file.
    EXPECT_FALSE(object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "s-gone", &err, "file",
                                       path, nullptr));
    // rfind with position 0 tests for a prefix, leaving the system's own error text after the path
    // open.
    EXPECT_EQ(take_error(err).rfind(std::string("Unable to read ") + path + ": ", 0), 0u);
    g_free(path);

    EXPECT_EQ(ycrypto_secret_lookup("nope", &data, &len, &err), -1);
    EXPECT_EQ(take_error(err), "No secret with id 'nope'");
    // An object that does exist under the root but has another type, to tell this error from that
    // of an unknown id.
    Object *notsecret = object_new_with_props("container", object_get_objects_root(), "s-container", &error_abort,
                                              nullptr);
    EXPECT_EQ(ycrypto_secret_lookup("s-container", &data, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Object with id 's-container' is not a secret");
    object_unparent(notsecret);
    object_unparent(empty);
    object_unparent(b64);
    object_unparent(file);
}

TEST_F(SecretTest, EncryptedSecretsCheckKeyAndIvThenRefuse)
{
    Error *err = nullptr;
    Object *k31 = make_secret("k31", "0123456789012345678901234567890", &error_abort);
    Object *k32 = make_secret("k32", "01234567890123456789012345678901", &error_abort);
    // The rows need keys of 31 and 32 characters and base64 IVs: 24 characters ending in "=="
    // carry 16 bytes, 16 characters carry 12. The valid pair gets as far as the cipher, which is
    // not available.
    struct {
        const char *keyid, *iv, *msg;
    } cases[] = {
        {"k31", "AAAAAAAAAAAAAAAAAAAAAA==", "Key should be 32 bytes in length"},
        {"k32", nullptr, "IV is required to decrypt secret"},
        {"k32", "AAAAAAAAAAAAAAAA", "IV should be 16 bytes in length not 12"},
        {"k32", "AAAAAAAAAAAAAAAAAAAAAA==", "Unsupported cipher algorithm aes-256, no crypto library enabled in build"},
        {"s-container2", "AAAAAAAAAAAAAAAAAAAAAA==", "Object with id 's-container2' is not a secret"},
    };
    Object *notsecret = object_new_with_props("container", object_get_objects_root(), "s-container2",
                                              &error_abort, nullptr);
    for (const auto &c : cases) {
        // A null iv means leaving the property out. Passing the null along would not do, since the
        // argument list ends at a null. The id "enc" can be used in every round because each
        // creation fails.
        Object *o = c.iv ? object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "enc", &err, "data",
                                                 "xyz", "keyid", c.keyid, "iv", c.iv, nullptr)
                         : object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), "enc", &err, "data",
                                                 "xyz", "keyid", c.keyid, nullptr);
        EXPECT_FALSE(o);
        EXPECT_EQ(take_error(err), c.msg);
    }
    object_unparent(notsecret);
    object_unparent(k31);
    object_unparent(k32);
}

}  // namespace
