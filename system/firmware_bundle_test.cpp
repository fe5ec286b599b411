// Tests of the embedded firmware bundle: the generated table and manifest,
// the bundle writer (directly and through `orvik __resources`), and the
// structure of our option ROMs.
#include "system/firmware.h"
#include "system/firmware_table.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks that the embedded table, manifest text and bundle identifier agree, that the writer
// builds and repairs a directory, that the executable's roles behave the same way from a shell,
// and that four ROM images have the right byte structure. Expected contents come from
// decompressing the table entries or from the manifest, and a written directory is compared with
// them through expect_complete_bundle. Tests that write do so in their own TempDir, so they share
// no files. The end-to-end tests need ORVIK_EXE in the environment. The order of the names matters
// here: it is the table's order, which is also the order of writing.
const char *const kNames[ORVIK_FIRMWARE_COUNT] = {
    "bios-256k.bin",     "bios.bin",          "vgabios-stdvga.bin",
    "vgabios-cirrus.bin", "vgabios.bin",      "vgabios-virtio.bin",
    "kvmvapic.bin",      "linuxboot_dma.bin", "multiboot_dma.bin",
    "pvh.bin",           "edk2-x86_64-code.fd", "edk2-i386-vars.fd",
};

// Gives two lowercase digits per byte, high half first, so 0xA5 becomes "a5". The results are
// compared as text with the manifest and the bundle identifier, so the letter case matters.
std::string hex_of(const unsigned char *bytes, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

// The output is a reference to an array of exactly 32 bytes, so a buffer of another length does
// not compile. That also lets a test fill the digest field of a table entry directly.
void sha256_of(const std::string &data, unsigned char (&md)[32])
{
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(),
                         nullptr), 1);
    EXPECT_EQ(len, 32u);
}

std::string sha256_hex(const std::string &data)
{
    unsigned char md[32];
    sha256_of(data, md);
    return hex_of(md, sizeof md);
}

// A file that is missing or cannot be opened reads as an empty string without a failure of its
// own; callers notice it when they compare the contents or the size.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rewrites in place: an existing file keeps its inode and a symbolic link is followed, unlike the
// bundle writer, which renames a new file over the name.
void write_file(const fs::path &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string manifest_text()
{
    return std::string(orvik_firmware_manifest, orvik_firmware_manifest_size);
}

// A syntax error is recorded as a failure but does not stop the caller, which goes on with
// whatever value was parsed.
Json::Value parse_manifest(const std::string &text)
{
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(
        Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root,
                              &errors))
        << errors;
    return root;
}

// The buffer has exactly the recorded size, so a stream that holds more makes uncompress fail, and
// one that holds less shows in the length check. After a failure the string still has the recorded
// size.
std::string decompress(const EmbeddedFirmware &fw)
{
    std::string out(fw.size, '\0');
    uLongf len = fw.size;
    EXPECT_EQ(uncompress((Bytef *)out.data(), &len, fw.data,
                         fw.compressed_size), Z_OK);
    EXPECT_EQ(len, fw.size);
    return out;
}

// Looks the name up in the embedded table and decompresses the image anew on each call. An unknown
// name fails the test and gives an empty string.
std::string image(const char *name)
{
    for (const EmbeddedFirmware &fw : orvik_firmware) {
        if (strcmp(fw.name, name) == 0) {
            return decompress(fw);
        }
    }
    ADD_FAILURE() << "no image " << name;
    return {};
}

// Owns a fresh directory and removes it with its contents at the end of the scope. An object that
// depends on the directory, such as Cwd, must be declared after it so that it is destroyed first.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the path can be taken from the string
        // only after the call.
        std::string templ = (fs::temp_directory_path() / "orvik-fw-XXXXXX");
        EXPECT_NE(mkdtemp(templ.data()), nullptr);
        path = templ;
    }
    ~TempDir()
    {
        // The overloads that take an error code are used so that a failed cleanup does not throw
        // out of the destructor.
        std::error_code ec;
        // Undo permission changes so that removal works.
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Links are skipped because chmod follows them and would change a directory outside
            // the tree. A directory gets its access back before the iterator advances and tries to
            // enter it.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                chmod(it->path().c_str(), 0700);
            }
        }
        fs::remove_all(path, ec);
    }
};

// Lists one level only and includes names that begin with a dot, so a temporary file left by the
// writer shows up in comparisons.
std::set<std::string> entries(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The complete listing of a finished bundle: twelve images and the manifest, thirteen names.
std::set<std::string> bundle_files()
{
    std::set<std::string> names(std::begin(kNames), std::end(kNames));
    names.insert("manifest.json");
    return names;
}

/* Checks a written bundle against the manifest: every image present with its
 * recorded size and digest, the manifest equal to the embedded text. */
void expect_complete_bundle(const fs::path &dir)
{
    // The listing must be exact, so a leftover temporary file fails here just as a lost image
    // does. A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(entries(dir), bundle_files());
    std::string manifest = read_file(dir / "manifest.json");
    EXPECT_EQ(manifest, manifest_text());
    EXPECT_EQ(sha256_hex(manifest), orvik_firmware_bundle());
    Json::Value list = parse_manifest(manifest);
    for (const Json::Value &entry : list) {
        std::string name = entry["name"].asString();
        std::string data = read_file(dir / name);
        EXPECT_EQ(data.size(), entry["bytes"].asUInt64()) << name;
        EXPECT_EQ(sha256_hex(data), entry["sha256"].asString()) << name;
        struct stat st;
        // lstat does not follow links, so a link to a correct image fails the regular file check
        // although its contents read back right.
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

struct timespec mtime_of(const fs::path &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// Stamps a file with a fixed time in 2001. A file that is written again gets the current time, so
// comparing the seconds with 1000000000 tells whether it was touched.
void set_old_mtime(const fs::path &path)
{
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ---------------------------------------------------------------------------
// The generated table and manifest

TEST(FirmwareTable, ManifestDescribesTheEmbeddedImagesInOrder)
{
    std::string manifest = manifest_text();
    // Equal lengths mean that the recorded size leaves out the terminating zero and that no zero
    // byte sits inside the text.
    EXPECT_EQ(strlen(orvik_firmware_manifest), orvik_firmware_manifest_size);
    Json::Value list = parse_manifest(manifest);
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.size(), (unsigned)ORVIK_FIRMWARE_COUNT);

    std::string rebuilt = "[";
    for (int i = 0; i < ORVIK_FIRMWARE_COUNT; i++) {
        const EmbeddedFirmware &fw = orvik_firmware[i];
        const Json::Value &entry = list[i];
        EXPECT_STREQ(fw.name, kNames[i]);
        // Exactly three members are allowed, so a field added to the manifest fails here until the
        // test is extended.
        EXPECT_EQ(entry.getMemberNames().size(), 3u);
        EXPECT_EQ(entry["name"].asString(), kNames[i]);
        EXPECT_EQ(entry["bytes"].asUInt64(), fw.size);
        std::string data = decompress(fw);
        EXPECT_EQ(entry["sha256"].asString(), sha256_hex(data));
        // The table's digest, by which the writer knows an intact file.
        EXPECT_EQ(hex_of(fw.sha256, sizeof fw.sha256), sha256_hex(data));
        EXPECT_LT(0u, fw.compressed_size);
        // Exact text form: members in order, ", " and ": " separators.
        rebuilt += (i ? ", " : "");
        rebuilt += "{\"bytes\": " + std::to_string(fw.size) + ", \"name\": \"" +
                   fw.name + "\", \"sha256\": \"" + sha256_hex(data) + "\"}";
    }
    rebuilt += "]";
    // Comparing parsed values would not be enough: the bundle identifier is a digest of this text,
    // so even one changed space gives another identifier.
    EXPECT_EQ(manifest, rebuilt);
}

TEST(FirmwareTable, BundleIdentifierIsTheManifestDigest)
{
    std::string id = orvik_firmware_bundle();
    EXPECT_EQ(id, sha256_hex(manifest_text()));
    EXPECT_EQ(id.size(), 64u);
    // The size check alone would accept uppercase or other characters; this one limits the
    // identifier to lowercase hex digits, the form hex_of produces.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_STREQ(orvik_guest_arch(), "x86_64");
}

// Needs the firmware files installed at these system paths; a missing one reads as empty and fails
// the comparison.
TEST(FirmwareTable, DebianImagesAreEmbeddedUnchanged)
{
    const struct { const char *name; const char *source; } cases[] = {
        {"bios-256k.bin", "/usr/share/seabios/bios-256k.bin"},
        {"vgabios.bin", "/usr/share/seabios/vgabios.bin"},
        {"edk2-x86_64-code.fd", "/usr/share/OVMF/OVMF_CODE_4M.fd"},
        {"edk2-i386-vars.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
    };
    for (const auto &c : cases) {
        // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the name and not the
        // whole binary contents.
        EXPECT_TRUE(image(c.name) == read_file(c.source)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The bundle writer

TEST(FirmwareWriter, WritesTwelveImagesAndManifestIntoNewDirectories)
{
    TempDir tmp;
    fs::path dir = tmp.path / "a" / "b" / orvik_firmware_bundle();
    // Under this mask mkdir's 0700 comes out as 0500 and a new temporary file's 0600 as 0400. The
    // modes checked below are therefore right only because the writer sets them explicitly after
    // creation.
    mode_t saved = umask(0277);   // would leave the owner without access
    bool ok = orvik_write_firmware(dir.c_str());
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    umask(saved);
    ASSERT_TRUE(ok);
    expect_complete_bundle(dir);
    // The intermediate directories count too: the writer creates each missing component itself and
    // gives each one mode 0700.
    for (const fs::path &made : {tmp.path / "a", tmp.path / "a" / "b", dir}) {
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

TEST(FirmwareWriter, PrepareResourcesReportsSuccessAndAcceptsTrailingSlash)
{
    TempDir tmp;
    // The writer strips trailing slashes before it splits the path, so the bundle must land in
    // "res" itself.
    std::string dir = (tmp.path / "res").string() + "/";
    EXPECT_EQ(orvik_prepare_resources(dir.c_str()), 0);
    expect_complete_bundle(tmp.path / "res");
}

TEST(FirmwareWriter, SecondRunLeavesIntactImagesUntouched)
{
    TempDir tmp;
    fs::path dir = tmp.path / "bundle";
    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    struct stat before[ORVIK_FIRMWARE_COUNT];
    for (int i = 0; i < ORVIK_FIRMWARE_COUNT; i++) {
        // The old time is set before the state is recorded, so the values in `before` already hold
        // the marker.
        set_old_mtime(dir / kNames[i]);
        ASSERT_EQ(lstat((dir / kNames[i]).c_str(), &before[i]), 0);
    }
    set_old_mtime(dir / "manifest.json");

    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    for (int i = 0; i < ORVIK_FIRMWARE_COUNT; i++) {
        struct stat after;
        ASSERT_EQ(lstat((dir / kNames[i]).c_str(), &after), 0);
        // A replacement arrives by rename and brings a new inode, while a rewrite in place would
        // keep the inode but move the time. Checking both rules out either kind of write.
        EXPECT_EQ(after.st_ino, before[i].st_ino) << kNames[i];
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << kNames[i];
    }
    // The manifest is always rewritten.
    EXPECT_NE(mtime_of(dir / "manifest.json").tv_sec, 1000000000);
    expect_complete_bundle(dir);
}

TEST(FirmwareWriter, DamagedImagesAreReplaced)
{
    // `apply` is a plain function pointer, so the lambdas below cannot capture; what they need
    // comes in as the file and a scratch directory. The scratch directory lies outside the bundle,
    // because an extra file inside would break the exact listing.
    struct Damage {
        const char *what;
        void (*apply)(const fs::path &file, const fs::path &scratch);
    };
    const Damage damages[] = {
        {"one byte changed",
         [](const fs::path &f, const fs::path &) {
             std::string d = read_file(f);
             // XOR with a nonzero value changes the byte whatever it was. The size stays the same,
             // so only the check of the contents can find this damage.
             d[d.size() / 2] ^= 0x5A;
             write_file(f, d);
         }},
        {"truncated",
         [](const fs::path &f, const fs::path &) {
             // One byte less is enough for the writer to reject the file by its size, before it
             // reads any of it.
             std::string d = read_file(f);
             write_file(f, d.substr(0, d.size() - 1));
         }},
        {"extended",
         [](const fs::path &f, const fs::path &) {
             write_file(f, read_file(f) + "x");
         }},
        {"empty", [](const fs::path &f, const fs::path &) { write_file(f, ""); }},
        {"missing", [](const fs::path &f, const fs::path &) { fs::remove(f); }},
        {"named pipe",
         [](const fs::path &f, const fs::path &) {
             fs::remove(f);
             // With no process at the other end, an ordinary open for reading would block forever.
             // The writer opens without blocking and then rejects the pipe because it is not a
             // regular file.
             ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
         }},
        {"symbolic link to a correct copy",
         [](const fs::path &f, const fs::path &scratch) {
             // The copy keeps the right bytes reachable through the link, so the file must be
             // replaced for being a link and not for its contents.
             fs::copy_file(f, scratch / "copy");
             fs::remove(f);
             fs::create_symlink(scratch / "copy", f);
         }},
    };
    for (const Damage &damage : damages) {
        for (const char *name : {"pvh.bin", "edk2-i386-vars.fd"}) {
            SCOPED_TRACE(std::string(damage.what) + ": " + name);
            TempDir tmp;
            fs::path dir = tmp.path / "bundle";
            fs::create_directory(tmp.path / "scratch");
            ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
            damage.apply(dir / name, tmp.path / "scratch");
            ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
            expect_complete_bundle(dir);
            // Compares with the embedded image directly, independently of the digests in the
            // manifest that expect_complete_bundle relies on.
            EXPECT_TRUE(read_file(dir / name) == image(name));
        }
    }
}

TEST(FirmwareWriter, SymbolicLinkTargetIsNotWrittenThrough)
{
    TempDir tmp;
    fs::path dir = tmp.path / "bundle";
    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    write_file(tmp.path / "outside", "keep me");
    fs::remove(dir / "bios.bin");
    fs::create_symlink(tmp.path / "outside", dir / "bios.bin");
    // The rename replaces the link itself and not the file it points to, so "outside" keeps its
    // text while bios.bin becomes a regular file.
    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    EXPECT_EQ(read_file(tmp.path / "outside"), "keep me");
    expect_complete_bundle(dir);
}

/* Runs `call` with standard error captured; returns what it wrote. */
template <typename F> std::string capture_stderr(F call)
{
    // The capture works on the descriptor, so it sees the writer's fprintf output. Only one
    // capture can be active at a time, so calls must not be nested.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// Changes the current directory of the whole process for one scope. The old directory is saved in
// the initializer list, before the body moves away from it.
struct Cwd {
    std::string saved;
    explicit Cwd(const fs::path &to) : saved(fs::current_path())
    {
        fs::current_path(to);
    }
    ~Cwd() { fs::current_path(saved); }
};

TEST(FirmwareWriter, RelativeDirectoryIsRefusedBeforeAnythingIsCreated)
{
    TempDir tmp;
    Cwd cwd(tmp.path);
    // No shell is involved, so "~/x" is an ordinary relative path, and the empty string fails
    // because its first character is not a slash.
    for (const char *dir : {"relative/bundle", "bundle", "./bundle", "", "~/x"}) {
        SCOPED_TRACE(dir);
        // Starts as the opposite of the expected result, so the check passes only if the call
        // really assigned it.
        bool written = true;
        EXPECT_EQ(capture_stderr([&] { written = orvik_write_firmware(dir); }),
                  "resource directory must be absolute\n");
        EXPECT_FALSE(written);
        int rc = 0;
        EXPECT_EQ(capture_stderr([&] { rc = orvik_prepare_resources(dir); }),
                  "resource directory must be absolute\n");
        EXPECT_EQ(rc, 1);
        // The current directory is the empty temporary one, so anything created from a relative
        // path would appear in this listing.
        EXPECT_TRUE(entries(tmp.path).empty());
    }
    // A null pointer is turned away by the same check, before a string is built from it.
    EXPECT_EQ(capture_stderr([] { EXPECT_FALSE(orvik_write_firmware(nullptr)); }),
              "resource directory must be absolute\n");
}

TEST(FirmwareWriter, DirectoryThatCannotBeCreatedFails)
{
    TempDir tmp;
    write_file(tmp.path / "file", "not a directory");
    // In the first case mkdir finds the name taken and the writer's stat shows a plain file. In
    // the second the walk stops at the same component, "file", and never tries "bundle". Both end
    // in ENOTDIR.
    const struct { fs::path dir; const char *error; } cases[] = {
        {tmp.path / "file", "Not a directory"},
        {tmp.path / "file" / "bundle", "Not a directory"},
    };
    for (const auto &c : cases) {
        int rc = 0;
        std::string err = capture_stderr(
            [&] { rc = orvik_prepare_resources(c.dir.c_str()); });
        EXPECT_EQ(rc, 1) << c.dir;
        EXPECT_EQ(err, std::string("cannot create firmware resource directory: ") +
                           c.error + "\n");
    }
}

TEST(FirmwareWriter, TemporariesOfDeadWritersAreRemoved)
{
    TempDir tmp;
    fs::path dir = tmp.path / "bundle";
    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    // Closes the file at once, so it carries no lock and looks like one whose writer has died.
    auto make = [&](const std::string &name) {
        std::ofstream(dir / name, std::ios::binary) << "partial";
    };
    // Left by writers that died before their rename.
    make(".bios.bin.a1B2c3");
    // The manifest is not in the table, so its temporaries are recognised by a separate comparison
    // in the writer.
    make(".manifest.json.zzzzzz");
    // Not temporaries of this writer.
    make(".unknown.bin.a1B2c3");
    // The first name has the right shape, but its base is not in the table. In the second the
    // seventh character from the end is a letter and not the dot that must precede a six-character
    // suffix.
    make(".bios.bin.toolongname");
    // A writer that is still at work holds a lock on its file.
    make(".vgabios.bin.Live00");
    // flock locks belong to the open file description, so this one conflicts with the writer's own
    // open of the file even though both happen in one process.
    int live = open((dir / ".vgabios.bin.Live00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX), 0);

    ASSERT_TRUE(orvik_write_firmware(dir.c_str()));
    close(live);
    std::set<std::string> left;
    for (const std::string &name : entries(dir)) {
        if (name[0] == '.') {
            left.insert(name);
        }
    }
    EXPECT_EQ(left, (std::set<std::string>{".unknown.bin.a1B2c3",
                                           ".bios.bin.toolongname",
                                           ".vgabios.bin.Live00"}));
    // The survivors are removed by hand because the listing check below accepts only the bundle's
    // own thirteen names.
    for (const std::string &name : left) {
        fs::remove(dir / name);
    }
    expect_complete_bundle(dir);
}

TEST(FirmwareWriter, ImageThatCannotBeReplacedStopsTheWriter)
{
    TempDir tmp;
    fs::path dir = tmp.path / "bundle";
    // Renaming a regular file over a directory fails with EISDIR, which gives a replacement error
    // that does not depend on permissions. The name is fifth in the table, so four images are
    // written before it.
    fs::create_directories(dir / "vgabios.bin" / "inside");
    bool ok = true;
    std::string err =
        capture_stderr([&] { ok = orvik_write_firmware(dir.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "cannot cache firmware vgabios.bin: Is a directory\n");
    // Earlier images stay, later ones and the manifest were not written;
    // no temporary file is left behind.
    std::set<std::string> expected = {"bios-256k.bin", "bios.bin",
                                      "vgabios-stdvga.bin", "vgabios-cirrus.bin",
                                      "vgabios.bin"};
    EXPECT_EQ(entries(dir), expected);
}

TEST(FirmwareWriter, ManifestThatCannotBeReplacedFails)
{
    TempDir tmp;
    fs::path dir = tmp.path / "bundle";
    fs::create_directories(dir / "manifest.json" / "inside");
    bool ok = true;
    std::string err =
        capture_stderr([&] { ok = orvik_write_firmware(dir.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "cannot persist firmware manifest\n");
    // The manifest is written last, so the images are already in place when it fails.
    EXPECT_TRUE(fs::is_regular_file(dir / "pvh.bin"));
}

TEST(FirmwareWriter, BrokenEmbeddedStreamStopsTheWriter)
{
    std::string good = "firmware image contents";
    // compressBound gives the worst-case size. compress then lowers stream_len to the bytes used,
    // and only those are copied below, so the flipped byte is part of the real stream.
    std::vector<unsigned char> stream(compressBound(good.size()));
    uLongf stream_len = stream.size();
    ASSERT_EQ(compress(stream.data(), &stream_len,
                       (const Bytef *)good.data(), good.size()), Z_OK);
    std::vector<unsigned char> corrupt(stream.begin(), stream.begin() + stream_len);
    corrupt[stream_len / 2] ^= 0xFF;

    // The text has 23 bytes. With 24 recorded the stream unpacks well but yields one byte too few;
    // with 22 the output buffer runs out. Cutting four bytes removes the checksum at the end of
    // the zlib stream, so it never completes.
    const struct {
        const char *what;
        const unsigned char *data;
        uint32_t compressed_size;
        uint64_t size;
    } cases[] = {
        {"corrupt stream", corrupt.data(), (uint32_t)corrupt.size(), good.size()},
        {"recorded size too large", stream.data(), (uint32_t)stream_len, good.size() + 1},
        {"recorded size too small", stream.data(), (uint32_t)stream_len, good.size() - 1},
        {"truncated stream", stream.data(), (uint32_t)stream_len - 4, good.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path dir = tmp.path / "bundle";
        // The digests are left out and so are zero, which the writer treats as unknown: neither
        // entry can be accepted without decompression.
        EmbeddedFirmware table[2] = {
            {"first.bin", stream.data(), good.size(), (uint32_t)stream_len},
            {"broken.bin", c.data, c.size, c.compressed_size},
        };
        bool ok = true;
        std::string err = capture_stderr([&] {
            ok = firmware_write_bundle(dir.c_str(), table, 2, "[]", 2);
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, "embedded firmware decompression failed: broken.bin\n");
        // The sound entry before the broken one stays; neither broken.bin, a temporary file nor
        // the manifest may exist.
        EXPECT_EQ(entries(dir), std::set<std::string>{"first.bin"});
        EXPECT_EQ(read_file(dir / "first.bin"), good);
    }
}

// An image whose digest the table carries is checked against the file by that
// digest: an intact file is kept without its stream being decompressed (the
// stream here is broken, so decompressing it would fail), and any other file
// is compared with the decompressed stream and replaced.
TEST(FirmwareWriter, FileWithTheImageDigestIsKeptWithoutDecompressing)
{
    const std::string good = "firmware image contents, kept by digest";
    std::vector<unsigned char> stream(compressBound(good.size()));
    uLongf stream_len = stream.size();
    ASSERT_EQ(compress(stream.data(), &stream_len,
                       (const Bytef *)good.data(), good.size()), Z_OK);
    // Trims the buffer to the bytes used, because size() is later passed on as the compressed
    // size.
    stream.resize(stream_len);
    std::vector<unsigned char> broken = stream;
    broken[broken.size() / 2] ^= 0xFF;

    // The text has 39 bytes. The changed-byte files keep that length, so the digest has to tell
    // them apart, while the longer file has 40 and is rejected by size. With the broken stream
    // only the intact file can succeed, since every other path has to decompress.
    const struct {
        const char *what;
        std::string on_disk;  // empty: no file
        const std::vector<unsigned char> *stream;
        bool ok;
    } cases[] = {
        {"intact file, broken stream", good, &broken, true},
        {"changed byte, broken stream", "F" + good.substr(1), &broken, false},
        {"missing file, broken stream", "", &broken, false},
        {"changed byte, sound stream", "F" + good.substr(1), &stream, true},
        {"longer file, sound stream", good + "x", &stream, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path dir = tmp.path / "bundle";
        fs::create_directories(dir);
        if (!c.on_disk.empty()) {
            write_file(dir / "image.bin", c.on_disk);
        }
        EmbeddedFirmware table[1] = {
            {"image.bin", c.stream->data(), good.size(),
             (uint32_t)c.stream->size(), {}},
        };
        // The digest is that of the good text even in the rows with a broken stream; this is what
        // separates the digest check from the decompression.
        sha256_of(good, table[0].sha256);
        bool ok = !c.ok;
        std::string err = capture_stderr([&] {
            ok = firmware_write_bundle(dir.c_str(), table, 1, "[]", 2);
        });
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(read_file(dir / "image.bin"), good);
            EXPECT_EQ(read_file(dir / "manifest.json"), "[]");
        } else {
            EXPECT_EQ(err, "embedded firmware decompression failed: image.bin\n");
        }
    }
}

// ---------------------------------------------------------------------------
// `orvik __resources`, end to end

struct RunResult {
    // Stays -1 unless the command ended by a normal exit, so it cannot be mistaken for an exit
    // code.
    int status = -1;
    std::string out, err;
};

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

/* `env -i` with a private HOME, LOCALAPPDATA and XDG_* under `home`, then
 * the quoted executable. */
std::string private_orvik(const fs::path &home)
{
    const char *exe = getenv("ORVIK_EXE");
    if (!exe) {
        ADD_FAILURE() << "ORVIK_EXE is not set (run the tests through ctest)";
        // The caller still builds and runs a command line; this makes it the shell's `false`,
        // which ignores its arguments and exits with 1.
        return "false";
    }
    return "env -i PATH=/usr/bin:/bin HOME=" + quoted(home.string()) +
           " LOCALAPPDATA=" + quoted((home / "local").string()) +
           " XDG_DATA_HOME=" + quoted((home / "data").string()) +
           " XDG_CONFIG_HOME=" + quoted((home / "config").string()) +
           " XDG_CACHE_HOME=" + quoted((home / "cache").string()) +
           " XDG_STATE_HOME=" + quoted((home / "state").string()) +
           " XDG_RUNTIME_DIR=" + quoted((home / "run").string()) + " " +
           quoted(exe);
}

// Runs the executable through the shell and waits for it. The output files go to `home` and not to
// `cwd`, so a test can still require that `cwd` stays empty.
RunResult run_orvik(const fs::path &home, const fs::path &cwd,
                    const std::vector<std::string> &args)
{
    RunResult r;
    std::string cmd = "cd " + quoted(cwd.string()) + " && " + private_orvik(home);
    for (const std::string &a : args) {
        cmd += " " + quoted(a);
    }
    cmd += " >" + quoted((home / "out").string()) + " 2>" +
           quoted((home / "err").string());
    int status = system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(home / "out");
    r.err = read_file(home / "err");
    // Removed so that a second run with the same home cannot read stale output.
    fs::remove(home / "out");
    fs::remove(home / "err");
    return r;
}

TEST(ResourcesRole, WritesTheBundleUnderItsIdentifier)
{
    TempDir home, tmp;
    fs::path root = tmp.path / "resources";
    RunResult r = run_orvik(home.path, tmp.path, {"__resources", "--directory", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("{\"bundle\":\"") + orvik_firmware_bundle() +
                         "\",\"assets\":12}\n");
    // The role does not write into the given directory itself but into a subdirectory named by the
    // bundle identifier.
    EXPECT_EQ(entries(root), std::set<std::string>{orvik_firmware_bundle()});
    fs::path dir = root / orvik_firmware_bundle();
    expect_complete_bundle(dir);

    for (const char *name : kNames) {
        set_old_mtime(dir / name);
    }
    write_file(dir / "multiboot_dma.bin", "damaged");
    r = run_orvik(home.path, tmp.path, {"__resources", "--directory", root});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_complete_bundle(dir);
    for (const char *name : kNames) {
        bool repaired = strcmp(name, "multiboot_dma.bin") == 0;
        // Both sides are truth values: the time must have moved for the damaged file and for no
        // other. That its contents were repaired is shown by expect_complete_bundle above.
        EXPECT_EQ(mtime_of(dir / name).tv_sec != 1000000000, repaired) << name;
    }
}

TEST(ResourcesRole, ConcurrentWritersLeaveOneCompleteBundle)
{
    // Two engines starting at once prepare the same bundle directory.
    TempDir home, tmp;
    fs::path root = tmp.path / "resources";
    // Errors are appended, because both processes write to the same file and a plain redirection
    // would truncate what the other has written.
    std::string one = private_orvik(home.path) + " __resources --directory " +
                      quoted(root.string()) + " >/dev/null 2>>" +
                      quoted((home.path / "err").string());
    // Each writer runs in a background subshell that stores its own exit code. A bare `wait`
    // returns 0 whatever the jobs did, so the results are read from rc1 and rc2 and not from
    // system().
    std::string cmd = "(" + one + "; echo $? >" +
                      quoted((home.path / "rc1").string()) + ") & (" + one + "; echo $? >" +
                      quoted((home.path / "rc2").string()) + ") & wait";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(home.path / "rc1"), "0\n");
    EXPECT_EQ(read_file(home.path / "rc2"), "0\n");
    EXPECT_EQ(read_file(home.path / "err"), "");
    expect_complete_bundle(root / orvik_firmware_bundle());
}

TEST(ResourcesRole, RelativeDirectoryFailsAndCreatesNothing)
{
    // The directory is the third word of each line, so line[2] labels the failures. The engine
    // role must refuse a relative directory with the same message and status as the resources
    // role.
    const std::vector<std::vector<std::string>> lines = {
        {"__resources", "--directory", "res"},
        {"__engine", "--resource-dir", "res", "--", "-machine", "none"},
        {"__engine", "--resource-dir", "res/engine", "--"},
    };
    for (const std::vector<std::string> &line : lines) {
        TempDir home, tmp;
        RunResult r = run_orvik(home.path, tmp.path, line);
        EXPECT_EQ(r.status, 1) << line[0] << " " << line[2];
        EXPECT_EQ(r.out, "") << line[0] << " " << line[2];
        EXPECT_EQ(r.err, "resource directory must be absolute\n") << line[0] << " " << line[2];
        EXPECT_TRUE(entries(tmp.path).empty()) << line[0] << " " << line[2];
    }
}

// ---------------------------------------------------------------------------
// Our option ROMs

uint16_t le16(const std::string &d, size_t at)
{
    // Low byte first: 34 12 reads as 0x1234. The casts keep a char of 0x80 or more from being
    // sign-extended. No bounds are checked, so callers assert the size first.
    return (uint8_t)d[at] | (uint8_t)d[at + 1] << 8;
}

uint32_t le32(const std::string &d, size_t at)
{
    // The upper half is widened to unsigned before the shift; as a promoted int, a value from
    // 0x8000 up would not fit after it.
    return le16(d, at) | (uint32_t)le16(d, at + 2) << 16;
}

// The sum modulo 256. A correct checksum byte in the range brings it to 0.
unsigned byte_sum(const std::string &d, size_t at, size_t len)
{
    unsigned sum = 0;
    for (size_t i = at; i < at + len; i++) {
        sum += (uint8_t)d[i];
    }
    return sum & 0xFF;
}

TEST(OptionRoms, EachIsAValidOptionRom)
{
    for (const char *name :
         {"kvmvapic.bin", "linuxboot_dma.bin", "multiboot_dma.bin", "pvh.bin"}) {
        SCOPED_TRACE(name);
        std::string rom = image(name);
        ASSERT_GE(rom.size(), 512u);
        EXPECT_EQ((uint8_t)rom[0], 0x55);
        EXPECT_EQ((uint8_t)rom[1], 0xAA);
        EXPECT_EQ(rom.size() % 512, 0u);
        // The third byte gives the length in units of 512 bytes, so 2 stands for a ROM of 1024.
        EXPECT_EQ((uint8_t)rom[2] * 512u, rom.size());
        EXPECT_EQ(byte_sum(rom, 0, rom.size()), 0u);
        EXPECT_EQ((uint8_t)rom[3], 0xEB);       // init entry: a short jump
        // The displacement is signed and counts from the instruction after the two-byte jump at
        // offset 3, hence 5 plus the byte. The target has to lie below offset 512.
        EXPECT_LT(5 + (int8_t)rom[4], 512);
    }
}

TEST(OptionRoms, BootRomsOfferABootstrapEntry)
{
    for (const char *name : {"linuxboot_dma.bin", "multiboot_dma.bin", "pvh.bin"}) {
        SCOPED_TRACE(name);
        std::string rom = image(name);
        size_t pnp = le16(rom, 0x1A);
        // The word at 0x1A holds the offset of the Plug and Play header, which cannot start before
        // the word itself ends at 0x1B.
        ASSERT_GT(pnp, 0x1Bu);
        ASSERT_LE(pnp + 32, rom.size());
        EXPECT_EQ(rom.substr(pnp, 4), "$PnP");
        // The header states its length in units of 16 bytes, so a value of 2 gives the required
        // 32. The checksum below covers just those bytes.
        size_t len = (uint8_t)rom[pnp + 5] * 16;
        ASSERT_EQ(len, 32u);
        EXPECT_EQ(byte_sum(rom, pnp, len), 0u);
        // The offset of the bootstrap entry; it must point past the last byte of the header and
        // still inside the ROM.
        uint16_t bev = le16(rom, pnp + 0x1A);
        EXPECT_GT(bev, pnp + len - 1);
        EXPECT_LT(bev, rom.size());
        uint16_t product = le16(rom, pnp + 0x10);
        ASSERT_LT(product, rom.size());
        // The product name must end with a zero byte before the end of the ROM, or a reader would
        // run past it.
        EXPECT_NE(rom.find('\0', product), std::string::npos);
    }
}

TEST(OptionRoms, VapicRomCarriesAConsistentStateBlock)
{
    std::string rom = image("kvmvapic.bin");
    ASSERT_GE(rom.size(), 1024u);
    size_t state = rom.find("kvm aPiC");
    ASSERT_NE(state, std::string::npos);
    // The device finds the ROM base by rounding the block down to 512.
    ASSERT_LE(state + 124, 512u);
    // The init code reports the block's offset: mov ax, offset; out 0x7E, ax.
    std::string report = {'\xB8', (char)(state & 0xFF), (char)(state >> 8),
                          '\xE7', '\x7E'};
    // The immediate is the block's offset, low byte first, so finding this exact sequence shows
    // that the code and the block's real position agree.
    size_t out = rom.find(report);
    ASSERT_NE(out, std::string::npos);
    EXPECT_LT(out, 512u);

    uint32_t vaddr = le32(rom, state + 8);
    uint32_t fixup_start = le32(rom, state + 12);
    uint32_t fixup_end = le32(rom, state + 16);
    uint32_t vapic_vaddr = le32(rom, state + 20);
    uint32_t vapic_size = le32(rom, state + 24);
    EXPECT_EQ(le32(rom, state + 28), 7u);     // vcpu_shift
    EXPECT_EQ(le32(rom, state + 32), 0u);     // real_tpr_addr
    // The block stores addresses, and vaddr is the address of the block itself, so the distance
    // from vaddr is added to the block's offset. With the block at offset 64, an address of vaddr
    // + 128 lies at 192.
    auto rom_offset = [&](uint32_t v) { return state + (v - vaddr); };

    // Relocation list inside the ROM, naming words of the block, which
    // include every address field (vaddr, list bounds, VAPIC area, handlers).
    ASSERT_LT(fixup_start, fixup_end);
    ASSERT_LE(rom_offset(fixup_end), rom.size());
    EXPECT_EQ((fixup_end - fixup_start) % 4, 0u);
    std::set<uint32_t> fixed;
    for (uint32_t pos = fixup_start; pos < fixup_end; pos += 4) {
        // Each list entry is an offset from the start of the block, not from the start of the ROM,
        // as the comparison with the field offsets below shows.
        fixed.insert(le32(rom, rom_offset(pos)));
    }
    std::set<uint32_t> address_fields = {8, 12, 16, 20};
    // The handler words fill offsets 36 to 120: 22 words, eleven each for the up and mp sets. The
    // words at 24, 28 and 32 hold no ROM address and must not be relocated.
    for (uint32_t f = 36; f < 124; f += 4) {
        address_fields.insert(f);
    }
    EXPECT_EQ(fixed, address_fields);

    // VAPIC area: whole 128-byte slots inside the ROM, initially zero.
    size_t area = rom_offset(vapic_vaddr);
    EXPECT_EQ(area % 128, 0u);
    EXPECT_EQ(vapic_size % 128, 0u);
    ASSERT_LE(area + vapic_size, rom.size());
    EXPECT_EQ(rom.substr(area, vapic_size), std::string(vapic_size, '\0'));

    // Handlers (up and mp: set_tpr, set_tpr_eax, get_tpr[8], get_tpr_stack)
    // point at code outside the block and the VAPIC area.
    for (uint32_t f = 36; f < 124; f += 4) {
        // Together the two bounds place the code between the end of the 124-byte block and the
        // start of the VAPIC area.
        size_t handler = rom_offset(le32(rom, state + f));
        EXPECT_GE(handler, state + 124) << f;
        EXPECT_LT(handler, area) << f;
    }

    // Exactly one hypercall for the device to turn into out 0x7E, eax.
    const std::string vmcall = "\xB8\x01\x00\x00\x00\x0F\x01\xC1"s;
    size_t at = rom.find(vmcall);
    ASSERT_NE(at, std::string::npos);
    // Searching again from one byte past the first match proves that it is the only one. The last
    // check rules out the vmmcall form of the same sequence.
    EXPECT_EQ(rom.find(vmcall, at + 1), std::string::npos);
    EXPECT_EQ(rom.find("\xB8\x01\x00\x00\x00\x0F\x01\xD9"s), std::string::npos);
}

} // namespace
