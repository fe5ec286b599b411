// Protocol prefixes, host paths and backing names relative to their image.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block.h"
#include "block/filename.h"
#include "util/error.h"

namespace {

// The three answers hang together: a leading letter and colon makes a name absolute and rules out
// a protocol, yet only a bare "c:" or a device path counts as a drive. In "dir/a:b" the scan for a
// colon or slash stops at index 3, on the slash, so the later colon starts no protocol.
TEST(Filename, ProtocolsAndAbsolutePaths)
{
    struct {
        const char *path;
        bool drive, protocol, absolute;
    } cases[] = {
        {"c:", true, false, true},
        {"C:", true, false, true},
        {"c:\\dir\\x.img", false, false, true},
        {"c:x.img", false, false, true},
        {"\\\\.\\PhysicalDrive0", true, false, true},
        {"//./PhysicalDrive1", true, false, true},
        {"nbd:host:1234", false, true, false},
        {"json:{\"driver\": \"raw\"}", false, true, false},
        {"dir/a:b", false, false, false},
        {"dir\\a:b", false, false, false},
        {"/abs/a:b", false, false, true},
        {"\\abs\\x", false, false, true},
        {"x.img", false, false, false},
        {"", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_windows_drive(c.path), c.drive) << c.path;
        EXPECT_EQ(path_has_protocol(c.path), c.protocol) << c.path;
        EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
    }
}

// The part of the base that is kept ends after its last separator of either kind, but never before
// the protocol colon. "nbd:exp" has no separator and keeps 4 characters; in "nbd:host/exp" the
// slash at index 8 raises that to 9. An empty name yields the bare directory, a result
// bdrv_dirname relies on.
TEST(Filename, CombineKeepsTheDirectoryOrProtocol)
{
    struct {
        const char *base, *name, *want;
    } cases[] = {
        {"dir/sub/base.img", "x.img", "dir/sub/x.img"},
        {"dir\\sub\\base.img", "x.img", "dir\\sub\\x.img"},
        {"dir/sub\\base.img", "x.img", "dir/sub\\x.img"},
        {"base.img", "x.img", "x.img"},
        {"nbd:exp", "x", "nbd:x"},
        {"nbd:host/exp", "x", "nbd:host/x"},
        {"dir/base.img", "/abs/x.img", "/abs/x.img"},
        {"dir/base.img", "c:\\x.img", "c:\\x.img"},
        {"/images/top.qcow2", "", "/images/"},
    };
    for (const auto &c : cases) {
        g_autofree char *got = path_combine(c.base, c.name);
        EXPECT_STREQ(got, c.want) << c.base << " + " << c.name;
    }
}

// A null result has two meanings here: with no error the image names no backing file, with an
// error the name could not be resolved. Names are joined as text, so ".." stays in the result.
TEST(Filename, BackingNamesRelativeToTheirImage)
{
    struct {
        const char *backed, *backing, *want, *error;
    } cases[] = {
        {"/images/top.qcow2", "base.qcow2", "/images/base.qcow2", nullptr},
        {"/images/top.qcow2", "../b/base.qcow2", "/images/../b/base.qcow2", nullptr},
        {"/images/top.qcow2", "/other/base.qcow2", "/other/base.qcow2", nullptr},
        {"/images/top.qcow2", "nbd:host:10809", "nbd:host:10809", nullptr},
        {"top.qcow2", "base.qcow2", "base.qcow2", nullptr},
        {"/images/top.qcow2", "", nullptr, nullptr},
        {"", "base.qcow2", nullptr, "Cannot use relative backing file names for ''"},
        {"json:{\"driver\": \"qcow2\"}", "base.qcow2", nullptr,
         "Cannot use relative backing file names for 'json:{\"driver\": \"qcow2\"}'"},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that an error from one row cannot show up in the next.
        Error *err = nullptr;
        g_autofree char *got =
            bdrv_get_full_backing_filename_from_filename(c.backed, c.backing, &err);
        // EXPECT_STREQ takes null pointers and matches null only with null, so an empty string
        // would not pass for a missing name.
        EXPECT_STREQ(got, c.want) << c.backed << " + " << c.backing;
        EXPECT_STREQ(err ? error_get_pretty(err) : nullptr, c.error) << c.backed;
        error_free(err);
    }
}

// Device names are probed first, then names without a prefix go to "file", and only then is the
// prefix looked up. For "file:foo:bar" the rest starts at index 5 and would itself read as a
// protocol, hence the "./".
TEST(Filename, ProtocolPrefixesChooseTheDriver)
{
    bdrv_init();
    struct {
        const char *name, *driver, *path, *error;
    } cases[] = {
        {"/images/a.img", "file", "/images/a.img", nullptr},
        {"a.img", "file", "a.img", nullptr},
        {"dir/a:b.img", "file", "dir/a:b.img", nullptr},
        {"file:/images/a.img", "file", "/images/a.img", nullptr},
        {"file:foo:bar", "file", "./foo:bar", nullptr},
        {"host_device:/dev/null", "host_device", "/dev/null", nullptr},
        // Device names need no prefix.
        {"/dev/cdrom", "host_device", "/dev/cdrom", nullptr},
        {"/dev/cdrom1", "host_device", "/dev/cdrom1", nullptr},
        {"/dev/sda", "file", "/dev/sda", nullptr},
        {"nbd:host:10809", nullptr, nullptr, "Unknown protocol 'nbd'"},
        {"qcow2:a.img", nullptr, nullptr, "Unknown protocol 'qcow2'"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        char *path = nullptr;
        const char *drv = bdrv_find_protocol(c.name, &path, &err);
        EXPECT_STREQ(drv, c.driver) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
        EXPECT_STREQ(err ? error_get_pretty(err) : nullptr, c.error) << c.name;
        error_free(err);
        // On an unknown protocol path is null, which g_free ignores.
        g_free(path);
    }
    // Only the first 127 characters of a prefix count.
    std::string longp = std::string(200, 'p') + ":x";
    Error *err = nullptr;
    char *path = nullptr;
    // The prefix of 200 characters is cut to 127 before the lookup, so the error quotes the
    // shortened name.
    EXPECT_EQ(bdrv_find_protocol(longp.c_str(), &path, &err), nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "Unknown protocol '" + std::string(127, 'p') + "'");
    error_free(err);
}

}  // namespace
