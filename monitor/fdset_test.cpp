// Fd sets with real descriptors: numbering, listing order and removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-misc.h"

namespace {

// Checks the monitor's descriptor sets against real open descriptors, so that closing is observed
// in the process itself. The test builds up three sets, reads them back through the query command,
// then empties them, each phase relying on the state the one before left in the monitor. It ends
// with no set left.
int null_fd()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool fd_open(int fd)
{
    // F_GETFD changes nothing and fails on a number that is not open, which makes it a harmless
    // probe.
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(FdSets, NumberingListingAndRemoval)
{
    int a = null_fd(), b = null_fd(), c = null_fd(), d = null_fd();
    AddfdInfo *i1 = monitor_fdset_add_fd(a, false, 0, "first", &error_abort);
    EXPECT_EQ(i1->fdset_id, 0);
    EXPECT_EQ(i1->fd, a);
    AddfdInfo *i2 = monitor_fdset_add_fd(b, true, 5, nullptr, &error_abort);
    EXPECT_EQ(i2->fdset_id, 5);
    // Without an id: the first free number.
    AddfdInfo *i3 = monitor_fdset_add_fd(c, false, 0, nullptr, &error_abort);
    // Sets 0 and 5 exist by now, so the lowest free id is 1, not 6.
    EXPECT_EQ(i3->fdset_id, 1);
    // Naming an existing id extends that set.
    AddfdInfo *i4 = monitor_fdset_add_fd(d, true, 5, "second", &error_abort);
    EXPECT_EQ(i4->fdset_id, 5);
    Error *err = nullptr;
    EXPECT_FALSE(monitor_fdset_add_fd(d, true, -1, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'fdset-id' expects a non-negative value");
    error_free(err);
    err = nullptr;
    for (AddfdInfo *i : {i1, i2, i3, i4}) {
        // These records are separate from the sets, which the query below still finds complete.
        yapi_free_AddfdInfo(i);
    }

    // Sets in descending id order, each set's descriptors in the order added.
    FdsetInfoList *list = ymp_query_fdsets(&error_abort);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->value->fdset_id, 5);
    ASSERT_TRUE(list->value->fds && list->value->fds->next);
    EXPECT_EQ(list->value->fds->value->fd, b);
    EXPECT_EQ(list->value->fds->next->value->fd, d);
    EXPECT_STREQ(list->value->fds->next->value->opaque, "second");
    ASSERT_TRUE(list->next);
    EXPECT_EQ(list->next->value->fdset_id, 1);
    ASSERT_TRUE(list->next->next);
    EXPECT_EQ(list->next->next->value->fdset_id, 0);
    EXPECT_STREQ(list->next->next->value->fds->value->opaque, "first");
    yapi_free_FdsetInfoList(list);

    // One descriptor, then whole sets; removed descriptors are closed.
    ymp_remove_fd(5, true, b, &error_abort);
    EXPECT_FALSE(fd_open(b));
    EXPECT_TRUE(fd_open(d));
    ymp_remove_fd(5, false, 0, &error_abort);
    EXPECT_FALSE(fd_open(d));
    ymp_remove_fd(0, false, 0, &error_abort);
    ymp_remove_fd(1, false, 0, &error_abort);
    EXPECT_FALSE(fd_open(a));
    EXPECT_FALSE(fd_open(c));
    EXPECT_EQ(ymp_query_fdsets(&error_abort), nullptr);
    // Set 5 went with its last descriptor, so its id is unknown again.
    ymp_remove_fd(5, false, 0, &err);
    EXPECT_STREQ(error_get_pretty(err), "File descriptor named 'fdset-id:5' not found");
    error_free(err);
    err = nullptr;
}

}  // namespace
