// Lazy refcounts: counts held in the refcount cache while the image is
// marked dirty, written back at flush and close, and repaired after a
// crash (a copy of the image file taken while it is open).
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

// Bytes one L2 table maps.
int64_t l2_span(int64_t cluster_size)
{
    return cluster_size / 8 * cluster_size;
}

// Room for the patterns (8 MiB) and three more L2 tables at the end.
int64_t disk_size(int64_t cluster_size)
{
    return MAX(INT64_C(16) << 20, 4 * l2_span(cluster_size));
}

class Qcow2LazyRefcountsTest : public ScratchImageTest {
protected:
    Qcow2LazyRefcountsTest() : ScratchImageTest("orvik-q2lazy-XXXXXX") {}

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    void create(const std::string &file, int64_t cluster_size, bool lazy_flag)
    {
        YDict *co = ydict_new();
        ydict_put_int(co, "cluster-size", cluster_size);
        if (lazy_flag) {
            ydict_put_bool(co, "lazy-refcounts", true);
        }
        create_qcow2_image(file, disk_size(cluster_size), co);
    }

    // lazy: -1 leaves the option to the image's flag.
    BlockBackend *open(const std::string &file, bool rw, int lazy, const char *refcount_cache,
                       Error **errp, const char *l2_cache = nullptr)
    {
        YDict *o = ydict_new();
        if (lazy >= 0) {
            ydict_put_bool(o, "lazy-refcounts", lazy != 0);
        }
        if (refcount_cache) {
            ydict_put_str(o, "refcount-cache-size", refcount_cache);
        }
        if (l2_cache) {
            ydict_put_str(o, "l2-cache-size", l2_cache);
        }
        ydict_put_str(o, "discard", "unmap");
        return open_image_over_file(file, rw, errp, "qcow2", o);
    }

    uint64_t incompatible_features(const std::string &file)
    {
        std::string b = read_file_bytes(file);
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | (uint8_t)b[72 + i];
        }
        return v;
    }

    // The "crash": the file as the open node left it, nothing flushed.
    void copy_file(const std::string &from, const std::string &to)
    {
        std::string b = read_file_bytes(from);
        ASSERT_TRUE(g_file_set_contents(to.c_str(), b.data(), (gssize)b.size(), nullptr));
    }

    BdrvCheckResult check(const std::string &file)
    {
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        Error *err = nullptr;
        // Read-only: a dirty image is checked as it is, not repaired.
        BlockBackend *b = open(file, false, -1, nullptr, &err);
        EXPECT_NE(b, nullptr) << (err ? error_get_pretty(err) : "");
        if (b) {
            EXPECT_EQ(bdrv_check(blk_bs(b), &r, (BdrvCheckMode)0), 0);
            blk_unref(b);
        }
        error_free(err);
        return r;
    }

    // Reads back every write the pattern recorded.
    void expect_data(BlockBackend *b, const std::vector<std::pair<int64_t, std::vector<uint8_t>>> &w,
                     const char *name)
    {
        std::vector<std::vector<uint8_t>> model;
        for (size_t i = 0; i < w.size(); i++) {
            std::vector<uint8_t> got(w[i].second.size());
            ASSERT_EQ(blk_pread(b, w[i].first, got.size(), got.data()), 0) << name;
            // A later write may cover part of an earlier one: compare only
            // the bytes no later write touched.
            for (size_t k = 0; k < got.size(); k++) {
                int64_t at = w[i].first + (int64_t)k;
                bool overwritten = false;
                for (size_t j = i + 1; j < w.size() && !overwritten; j++) {
                    overwritten = at >= w[j].first && at < w[j].first + (int64_t)w[j].second.size();
                }
                if (!overwritten && got[k] != w[i].second[k]) {
                    ADD_FAILURE() << name << ": byte " << at << " differs";
                    return;
                }
            }
        }
    }
};

typedef std::vector<std::pair<int64_t, std::vector<uint8_t>>> Writes;

struct Pattern {
    const char *name;
    int64_t cluster_size;
    const char *refcount_cache;  // null: default
    const char *l2_cache;        // null: default
    std::function<void(BlockBackend *, Writes *)> run;
};

void put(BlockBackend *b, Writes *w, int64_t off, int64_t len, uint8_t fill)
{
    std::vector<uint8_t> d(len, fill);
    ASSERT_EQ(blk_pwrite(b, off, len, d.data()), 0);
    w->push_back({off, d});
}

const Pattern kPatterns[] = {
    {"sequential clusters", 65536, nullptr, nullptr,
     [](BlockBackend *b, Writes *w) {
         for (int i = 0; i < 12; i++) {
             put(b, w, i * 65536, 65536, (uint8_t)(0x10 + i));
         }
     }},
    {"partial clusters with copy-on-write", 65536, nullptr, nullptr,
     [](BlockBackend *b, Writes *w) {
         put(b, w, 3 * 65536 + 512, 4096, 0x21);
         put(b, w, 7 * 65536 - 2048, 4096, 0x22);  // two clusters
         put(b, w, 3 * 65536 + 8192, 512, 0x23);   // in place
     }},
    {"rewrites and discards", 65536, nullptr, nullptr,
     [](BlockBackend *b, Writes *w) {
         put(b, w, 0, 4 * 65536, 0x31);
         ASSERT_EQ(blk_pdiscard(b, 65536, 2 * 65536), 0);
         w->push_back({65536, std::vector<uint8_t>(2 * 65536, 0)});
         put(b, w, 2 * 65536, 65536, 0x32);
         put(b, w, 6 * 65536, 65536, 0x33);
     }},
    {"many L2 tables evicted from a small cache", 4096, nullptr, "8192",
     [](BlockBackend *b, Writes *w) {
         // An L2 table of 4 KiB clusters covers 2 MiB.
         for (int64_t off = 0; off < 8 << 20; off += 1 << 20) {
             put(b, w, off + 4096, 8192, (uint8_t)(0x40 + (off >> 20)));
         }
     }},
    {"refcount blocks evicted from a small cache", 512, "2048", nullptr,
     [](BlockBackend *b, Writes *w) {
         // 256 clusters per refcount block, 4 blocks in the cache.
         for (int64_t off = 0; off < 4 << 20; off += 96 * 512) {
             put(b, w, off, 2048, (uint8_t)(0x50 + (off >> 16)));
         }
     }},
};

// After the pattern the guest flushes, then writes on (new L2 tables far
// away) and the process dies: what was flushed must survive.
void write_tail(BlockBackend *b, int64_t cluster_size)
{
    std::vector<uint8_t> d(4096, 0x7E);
    for (int k = 1; k <= 3; k++) {
        int64_t off = disk_size(cluster_size) - k * l2_span(cluster_size);
        ASSERT_EQ(blk_pwrite(b, off, d.size(), d.data()), 0);
    }
}

TEST_F(Qcow2LazyRefcountsTest, CrashedImagesAreRepairedWithNoDataLost)
{
    for (bool by_flag : {false, true}) {
        for (const Pattern &p : kPatterns) {
            std::string name = std::string(p.name) + (by_flag ? " (image flag)" : " (option)");
            std::string img = path("img.qcow2"), crash = path("crash.qcow2");
            create(img, p.cluster_size, by_flag);
            BlockBackend *b =
                open(img, true, by_flag ? -1 : 1, p.refcount_cache, &error_abort, p.l2_cache);
            EXPECT_EQ(incompatible_features(img) & 1, 0u) << name;
            Writes w;
            p.run(b, &w);
            ASSERT_EQ(blk_flush(b), 0);
            write_tail(b, p.cluster_size);
            if (HasFatalFailure()) {
                blk_unref(b);
                return;
            }
            copy_file(img, crash);

            // The crashed copy is dirty and its counts on disk are behind
            // the tables that reached it.
            EXPECT_EQ(incompatible_features(crash) & 1, 1u) << name;
            BdrvCheckResult r = check(crash);
            EXPECT_GT(r.corruptions, 0) << name;

            // A clean close writes the counts and clears the bit.
            blk_unref(b);
            EXPECT_EQ(incompatible_features(img) & 1, 0u) << name;
            r = check(img);
            EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << name;

            // A read-write open repairs the crashed copy; the data is there.
            b = open(crash, true, -1, nullptr, &error_abort);
            EXPECT_EQ(incompatible_features(crash) & 1, 0u) << name;
            expect_data(b, w, name.c_str());
            blk_unref(b);
            r = check(crash);
            EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << name;
            b = open(crash, false, -1, nullptr, &error_abort);
            expect_data(b, w, name.c_str());
            blk_unref(b);
        }
    }
}

// Without lazy refcounts a count reaches the file before the entry that
// uses it: a copy taken at any time is never dirty and never counts a
// cluster less often than tables name it (a crash may leak clusters).
TEST_F(Qcow2LazyRefcountsTest, WithoutLazyRefcountsCountsAreWrittenAtOnce)
{
    for (const Pattern &p : kPatterns) {
        std::string img = path("img.qcow2"), crash = path("crash.qcow2");
        create(img, p.cluster_size, true);
        BlockBackend *b = open(img, true, 0, p.refcount_cache, &error_abort, p.l2_cache);
        Writes w;
        p.run(b, &w);
        ASSERT_EQ(blk_flush(b), 0);
        write_tail(b, p.cluster_size);
        copy_file(img, crash);
        blk_unref(b);
        EXPECT_EQ(incompatible_features(crash) & 1, 0u) << p.name;
        BdrvCheckResult r = check(crash);
        EXPECT_EQ(r.corruptions + r.check_errors, 0) << p.name;
        b = open(crash, false, -1, nullptr, &error_abort);
        expect_data(b, w, p.name);
        blk_unref(b);
    }
}

// A flush writes every held count (the image stays marked dirty until it
// is closed); a read-only reopen, and turning lazy refcounts off by a
// reopen, make the image clean.
TEST_F(Qcow2LazyRefcountsTest, FlushAndReopenWriteTheCountsBack)
{
    std::string img = path("img.qcow2"), copy = path("copy.qcow2");
    create(img, 65536, true);
    struct Case {
        const char *name;
        std::function<void(BlockDriverState *)> act;
        bool clean_after;
    } cases[] = {
        {"flush", [](BlockDriverState *bs) { ASSERT_EQ(bdrv_flush(bs), 0); }, false},
        {"read-only reopen",
         [](BlockDriverState *bs) {
             ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &error_abort), 0);
         },
         true},
        {"lazy refcounts turned off",
         [](BlockDriverState *bs) {
             YDict *o = ydict_new();
             ydict_put_bool(o, "lazy-refcounts", false);
             ASSERT_EQ(bdrv_reopen(bs, o, true, &error_abort), 0);
         },
         true},
    };
    int round = 0;
    for (const Case &c : cases) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", img.c_str());
        ydict_put(o, "file", f);
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        std::vector<uint8_t> d(3 * 65536, (uint8_t)(0x60 + round));
        ASSERT_EQ(bdrv_pwrite(bs, (int64_t)round * 3 * 65536, d.size(), d.data()), 0);
        round++;
        EXPECT_EQ(incompatible_features(img) & 1, 1u) << c.name;
        c.act(bs);
        copy_file(img, copy);
        EXPECT_EQ(incompatible_features(copy) & 1, c.clean_after ? 0u : 1u) << c.name;
        BdrvCheckResult r = check(copy);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << c.name;
        bdrv_unref(bs);
        EXPECT_EQ(incompatible_features(img) & 1, 0u) << c.name;
    }
}

}  // namespace
