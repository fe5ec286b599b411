// Helpers shared by the block tests.
#pragma once

#include <filesystem>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-job.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

// Removes a scratch directory made with g_dir_make_tmp() with everything
// the test (or an engine it ran) left in it, and frees its name.
inline void remove_scratch_dir(char *dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

// The whole contents of PATH ("" when it cannot be read).
inline std::string read_file_bytes(const std::string &path)
{
    g_autofree char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return "";
    }
    return std::string(data, len);
}

// Creates the qcow2 image FILE of SIZE bytes with the creation options
// given in EXTRA (may be null: defaults); the main loop and the block
// layer must be initialised.
inline void create_qcow2_image(const std::string &file, int64_t size, YDict *extra = nullptr)
{
    ASSERT_EQ(bdrv_create_file(file.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "filename", file.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = extra ? extra : ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", fbs->node_name);
    ydict_put_int(co, "size", size);
    ASSERT_EQ(bdrv_create(co, &error_abort), 0);
    ydict_unref(co);
    bdrv_unref(fbs);
}

// A test over one image file IMG_ in a scratch directory of its own, opened
// through the backend BLK_ (released at the end when the test left it open).
// A backend on a FORMAT node over a file node of FILE. OPTS (taken over;
// null for none) holds the format node's own options.
inline BlockBackend *open_image_over_file(const std::string &file, bool rw, Error **errp,
                                          const char *format = "qcow2", YDict *opts = nullptr)
{
    YDict *o = opts ? opts : ydict_new();
    ydict_put_str(o, "driver", format);
    YDict *f = ydict_new();
    ydict_put_str(f, "driver", "file");
    ydict_put_str(f, "filename", file.c_str());
    ydict_put(o, "file", f);
    return blk_new_open(nullptr, o, rw ? BDRV_O_RDWR : 0, errp);
}

class ScratchImageTest : public ::testing::Test {
protected:
    // TEMPLATE names the scratch directory, as g_dir_make_tmp() takes it.
    explicit ScratchImageTest(const char *dir_template) : template_(dir_template) {}
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp(template_, nullptr);
        img_ = std::string(dir_) + "/img.qcow2";
    }
    void TearDown() override
    {
        if (blk_) {
            blk_unref(blk_);
        }
        remove_scratch_dir(dir_);
    }

    char *dir_ = nullptr;
    std::string img_;
    BlockBackend *blk_ = nullptr;

private:
    const char *template_;
};

// "blockdev-add" of the JSON options, as the machine protocol runs it;
// any error fails the test.
inline void blockdev_add_json(const std::string &json)
{
    YObject *obj = yobject_from_json(json.c_str(), &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    BlockdevOptions *o = nullptr;
    visit_type_BlockdevOptions(v, nullptr, &o, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
}

// The status of the job named id (null status: no such job), and its error
// when it has one.
inline JobStatus job_status(const char *id, std::string *error)
{
    JobInfoList *list = ymp_query_jobs(&error_abort);
    JobStatus st = JOB_STATUS_NULL;
    for (JobInfoList *l = list; l; l = l->next) {
        if (!strcmp(l->value->id, id)) {
            st = l->value->status;
            if (l->value->error && error) {
                *error = l->value->error;
            }
        }
    }
    yapi_free_JobInfoList(list);
    return st;
}

// The error's text ("" for none); the error is freed.
inline std::string take_error(Error **err)
{
    std::string s = *err ? error_get_pretty(*err) : "";
    error_free(*err);
    *err = nullptr;
    return s;
}

// What the completion of an asynchronous request reported.
struct AioDone {
    int calls = 0;
    int ret = 1;
};

inline void aio_done_cb(void *opaque, int ret)
{
    AioDone *d = (AioDone *)opaque;
    d->calls++;
    d->ret = ret;
}

// A coroutine call run to its end from the main loop, inside a graph read
// section when asked.
inline int64_t run_co(std::function<int64_t()> fn, bool read_locked = false)
{
    struct R {
        std::function<int64_t()> fn;
        bool read_locked;
        int64_t ret;
    } r = {std::move(fn), read_locked, 0};
    bool done = false;
    bdrv_run_co(
        [](void *o) {
            R *r = (R *)o;
            if (r->read_locked) {
                bdrv_graph_co_rdlock();
            }
            r->ret = r->fn();
            if (r->read_locked) {
                bdrv_graph_co_rdunlock();
            }
        },
        &r, &done);
    return r.ret;
}

// One write of a batch that runs at once, each in a coroutine of its own.
struct ConcurrentWrite {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    int ret = 1;
    bool done = false;
};

// Starts every write of W and polls the main loop until all have ended;
// false when they did not end in time.
inline bool run_concurrent_writes(std::vector<ConcurrentWrite> &w)
{
    for (ConcurrentWrite &x : w) {
        Coroutine *co = yavo_coroutine_create(
            [](void *o) {
                ConcurrentWrite *x = (ConcurrentWrite *)o;
                x->ret = blk_co_pwrite(x->blk, x->offset, x->data.size(), x->data.data());
                x->done = true;
            },
            &x);
        yavo_coroutine_enter(co);
    }
    return test_poll_until(yavo_get_aio_context(), [&] {
        for (const ConcurrentWrite &x : w) {
            if (!x.done) {
                return false;
            }
        }
        return true;
    });
}
