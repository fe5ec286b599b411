// The "luks" format over images that Debian's cryptsetup made: probing,
// the no-I/O open with its information against luksDump, and the
// refusals of unlocking and creating (this build has no cipher library).
#include <string.h>

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"
#include "block/yapi.h"

#include "system/engine_test_util.h"

namespace {

// Both tests work in a scratch directory that SetUp makes, where format() builds volumes by
// running the host's cryptsetup through run(); a test is skipped when that fails. One test then
// opens the images inside the test process and compares what the driver reports with the fields
// dump() reads from the same file. The other starts a separate engine on that directory and sends
// it JSON requests. The steps depend on order: path() needs the directory, and dump() needs a
// volume that format() has finished.
class LuksEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-luks-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    // Runs ARGV; its standard output in *out; true when it exited with 0.
    static bool run(const std::vector<std::string> &argv, std::string *out = nullptr)
    {
        // cryptsetup lives in /usr/sbin, which a user's PATH may lack.
        g_autofree char *exe = g_find_program_in_path(argv[0].c_str());
        for (const char *dir : {"/usr/sbin/", "/sbin/"}) {
            std::string p = dir + argv[0];
            // The fallback directories count only while nothing was found, so a program on PATH
            // wins, then /usr/sbin, then /sbin.
            if (!exe && g_file_test(p.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
                exe = g_strdup(p.c_str());
            }
        }
        if (!exe) {
            return false;
        }
        // The resolved path replaces argv[0], because g_spawn_sync does not search PATH under the
        // default flags. The other entries borrow their strings from argv, which must stay
        // unchanged until the spawn returns.
        std::vector<char *> a = {exe};
        for (size_t i = 1; i < argv.size(); i++) {
            a.push_back((char *)argv[i].c_str());
        }
        a.push_back(nullptr);
        g_autofree char *o = nullptr;
        gint status = -1;
        // False here means that the program could not be started; how it ended is judged from the
        // wait status below.
        if (!g_spawn_sync(nullptr, a.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o, nullptr,
                          &status, nullptr)) {
            return false;
        }
        if (out) {
            *out = o ? o : "";
        }
        // True only for a normal exit with code 0, so death by a signal counts as failure too. By
        // then *out already holds the output, even of a failed run.
        return g_spawn_check_wait_status(status, nullptr);
    }
    // A 4 MiB volume of the given type ("luks1", "luks2"); false when
    // cryptsetup is missing or cannot format a plain file here.
    bool format(const char *name, const char *type)
    {
        std::string img = path(name);
        std::string key = path("key");
        // The key is exactly 8 bytes with no newline. cryptsetup takes a key file byte for byte,
        // so a trailing newline would become part of the passphrase and it would no longer equal
        // the secret "password" given to the engine.
        if (!g_file_set_contents(key.c_str(), "password", 8, nullptr) ||
            !g_file_set_contents(img.c_str(), std::string(4 << 20, '\0').data(), 4 << 20, nullptr)) {
            return false;
        }
        // --iter-time is in milliseconds, so 1 keeps the key derivation short. No cipher or key
        // size is passed: the volume gets cryptsetup's defaults, and the cipher checks of the
        // header test depend on them.
        std::vector<std::string> argv = {"cryptsetup", "luksFormat", "--batch-mode", "--type", type,
                                         "--key-file", key, "--iter-time", "1"};
        // LUKS2 would otherwise default to Argon2, which needs far more memory; LUKS1 has only
        // PBKDF2 and needs no option.
        if (!strcmp(type, "luks2")) {
            argv.insert(argv.end(), {"--pbkdf", "pbkdf2"});
        }
        argv.push_back(img);
        return run(argv);
    }
    // Maps field names to values, so "Payload offset:", a tab and "4096" give {"Payload offset",
    // "4096"}. A name that occurs twice keeps its last value.
    std::map<std::string, std::string> dump(const char *name)
    {
        std::string out;
        EXPECT_TRUE(run({"cryptsetup", "luksDump", path(name)}, &out));
        std::map<std::string, std::string> m;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            size_t colon = line.find(':');
            // Indented lines belong to a key slot or continue a value; taking them in would mix
            // slot fields with those of the header.
            if (colon == std::string::npos || line.empty() || line[0] == '\t' || line[0] == ' ') {
                continue;
            }
            // With nothing but blanks after the colon the search gives npos, and the field is
            // stored as an empty string.
            size_t v = line.find_first_not_of(" \t", colon + 1);
            m[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
        }
        return m;
    }

    char *dir_ = nullptr;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would run on without its image.
#define FORMAT_OR_SKIP(name, type)                                               \
    if (!format(name, type)) {                                                   \
        GTEST_SKIP() << "cryptsetup is missing or cannot format a file here";    \
    }

// A LUKS1 volume probes as "luks" and a no-I/O open reports its header as
// luksDump does; LUKS2 is not a format of this build and probes as raw.
TEST_F(LuksEngine, NoIoOpenReportsTheHeader)
{
    FORMAT_OR_SKIP("v1.img", "luks1");
    FORMAT_OR_SKIP("v2.img", "luks2");
    test_main_ctx();
    bdrv_init();
    auto d = dump("v1.img");
    struct Case {
        const char *name;
        const char *probed;
    } cases[] = {{"v1.img", "luks"}, {"v2.img", "raw"}};
    for (const Case &c : cases) {
        YDict *o = ydict_new();
        // Neither a driver nor a key secret is given, so the format comes from probing and the
        // LUKS1 header has to be readable without unlocking.
        ydict_put_str(o, "filename", path(c.name).c_str());
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_NO_IO, &error_abort);
        ASSERT_NE(bs, nullptr);
        EXPECT_STREQ(bs->drv->format_name, c.probed) << c.name;
        if (!strcmp(c.probed, "luks")) {
            ImageInfoSpecific *spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
            ASSERT_NE(spec, nullptr);
            // Fatal, since the luks member of the union may be read only when the type says so.
            ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
            YCryptoBlockInfoLUKS *l = spec->u.luks.data;
            // luksDump counts in 512-byte sectors and the driver in bytes: 4096 becomes 2097152. A
            // field missing from the dump makes at() throw, which fails the test.
            int64_t payload = std::stoll(d.at("Payload offset")) * 512;
            EXPECT_EQ(l->payload_offset, payload);
            EXPECT_EQ(d.at("UUID"), l->uuid);
            EXPECT_EQ(d.at("Cipher name"), "aes");
            EXPECT_EQ(l->cipher_alg, Y_CRYPTO_CIPHER_ALGO_AES_256);
            EXPECT_EQ(l->cipher_mode, Y_CRYPTO_CIPHER_MODE_XTS);
            EXPECT_EQ(std::stoll(d.at("MK iterations")), l->master_key_iters);
            // The length leaves out the header and key area: with a payload at 2097152, the
            // 4194304-byte file gives 2097152 bytes.
            EXPECT_EQ(bdrv_getlength(bs), (4 << 20) - payload);
            // Frees what l points into as well, so it has to follow the last check on l.
            yapi_free_ImageInfoSpecific(spec);
        }
        bdrv_unref(bs);
    }
}

// Unlocking a key slot and creating a volume end in the crypto layer's
// refusal; a LUKS2 header is refused by name.
TEST_F(LuksEngine, UnlockAndCreateAreRefused)
{
    FORMAT_OR_SKIP("v1.img", "luks1");
    FORMAT_OR_SKIP("v2.img", "luks2");
    ASSERT_TRUE(g_file_set_contents(path("new.img").c_str(), "", 0, nullptr));
    EngineProcess e({"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, std::string(dir_));
    e.negotiate();
    // The secret must exist before a request names "pw". It matches the key the volumes were
    // formatted with, so a wrong password cannot be what the refusals are about.
    EXPECT_EQ(e.request(R"({"execute": "object-add", "arguments": {"yom-type": "secret", "id": "pw",
                           "data": "password"}})"),
              R"({"return": {}})");
    auto luks = [&](const char *node, const char *img) {
        return std::string(R"({"execute": "blockdev-add", "arguments": {"driver": "luks", "node-name": ")") + node +
               R"(", "key-secret": "pw", "file": {"driver": "file", "filename": ")" + path(img) + R"("}}})";
    };
    struct Case {
        std::string request;
        const char *want;
    } cases[] = {
        {luks("l1", "v1.img"), "No crypto library supporting PBKDF in this build"},
        {luks("l2", "v2.img"), "LUKS version 2 is not supported"},
    };
    for (const Case &c : cases) {
        std::string r = e.request(c.request);
        EXPECT_NE(r.find(c.want), std::string::npos) << r;
    }
    // The create job names its file by node, so the empty image is opened as "nf" first.
    EXPECT_EQ(e.request(R"({"execute": "blockdev-add", "arguments": {"driver": "file", "node-name": "nf",
                           "filename": ")" + path("new.img") + R"("}})"),
              R"({"return": {}})");
    // The empty return only says that the job was started; its failure shows up later in the job
    // itself.
    EXPECT_EQ(e.request(R"({"execute": "blockdev-create", "arguments": {"job-id": "mk", "options": {
                           "driver": "luks", "file": "nf", "size": 1048576, "key-secret": "pw"}}})"),
              R"({"return": {}})");
    std::string ev;
    // Waits for the job to conclude, as its error is not final before that. An empty event also
    // ends the loop, and the check on the job list then fails instead of the test waiting on.
    do {
        ev = e.event("JOB_STATUS_CHANGE");
    } while (!ev.empty() && ev.find("concluded") == std::string::npos);
    std::string jobs = e.request(R"({"execute": "query-jobs"})");
    EXPECT_NE(jobs.find("Unsupported cipher algorithm aes-256, no crypto library enabled in build"), std::string::npos)
        << jobs;
    // Exit code 0 shows that the engine outlived all the refusals.
    EXPECT_EQ(e.quit(), 0);
}

}  // namespace
