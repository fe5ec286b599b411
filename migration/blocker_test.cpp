// Migration blockers and state-change notifiers.
#include <gtest/gtest.h>

#include <errno.h>
#include <glib.h>

#include <string>
#include <vector>

#include "migration/blocker.h"
#include "util/error.h"

namespace {

// Exercises the blocker and notifier lists through their public calls, comparing list order,
// refusal codes and error texts. The lists and the only-migratable flag are global to the process,
// so each test takes out what it added and later tests start with empty lists. The tests count on
// mode 0 being the current one, which is why entries for modes 1 and 2 are expected to have no
// effect.
std::vector<std::string> texts()
{
    std::vector<std::string> out;
    char **v = migration_blocker_texts();
    for (char **p = v; *p; p++) {
        out.push_back(*p);
    }
    g_strfreev(v);
    return out;
}

TEST(MigrationBlocker, AddCheckAndDelete)
{
    Error *first = NULL, *second = NULL;
    error_setg(&first, "device one cannot move");
    error_setg(&second, "device two cannot move");
    EXPECT_FALSE(migration_is_blocked(NULL));
    EXPECT_EQ(migrate_add_blocker(&first, &error_abort), 0);
    EXPECT_EQ(migrate_add_blocker_normal(&second, &error_abort), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"device one cannot move", "device two cannot move"}));
    Error *err = NULL;
    EXPECT_TRUE(migration_is_blocked(&err));
    // The newest reason is the one given.
    EXPECT_STREQ(error_get_pretty(err), "device two cannot move");
    error_free(err);
    migrate_del_blocker(&second);
    EXPECT_EQ(second, nullptr);
    // The first deletion cleared the pointer, so this call returns before it touches a list.
    migrate_del_blocker(&second);  // twice: nothing
    EXPECT_EQ(texts(), (std::vector<std::string>{"device one cannot move"}));
    migrate_del_blocker(&first);
    EXPECT_FALSE(migration_is_blocked(NULL));
    EXPECT_TRUE(texts().empty());
}

TEST(MigrationBlocker, OnlyMigratableRefusesTheNormalMode)
{
    migration_set_only_migratable(true);
    Error *all = NULL, *cpr = NULL, *dump = NULL, *err = NULL;
    error_setg(&all, "no way");
    error_setg(&cpr, "not across exec");
    error_setg(&dump, "dump running");
    EXPECT_EQ(migrate_add_blocker(&all, &err), -EACCES);
    EXPECT_EQ(all, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "disallowing migration blocker (--only-migratable) for: no way");
    error_free(err);
    // Mask 4 lacks the normal mode's bit, so the flag does not refuse it.
    EXPECT_EQ(migrate_add_blocker_modes(&cpr, MIG_MODE_BIT(2), &error_abort), 0);
    EXPECT_FALSE(migration_is_blocked(NULL));  // the normal mode is free
    // The internal variant skips the flag and covers all modes, so the current mode becomes
    // blocked even under --only-migratable.
    EXPECT_EQ(migrate_add_blocker_internal(&dump, &error_abort), 0);
    EXPECT_TRUE(migration_is_blocked(NULL));
    migrate_del_blocker(&dump);
    migrate_del_blocker(&cpr);
    migration_set_only_migratable(false);
}

// The notifier must stay the first member, because record casts its address back to the whole
// struct.
struct Seen {
    MigrationNotifier n;
    std::vector<int> events;
    int refuse = 0;
};

int record(MigrationNotifier *n, MigrationEvent *e, Error **errp)
{
    Seen *s = reinterpret_cast<Seen *>(n);
    s->events.push_back(e->type);
    if (s->refuse) {
        error_setg(errp, "not now");
    }
    // Zero lets the walk go on; a nonzero value is allowed only for the setup event.
    return s->refuse;
}

TEST(MigrationNotifier, CalledForTheirModesNewestFirst)
{
    Seen normal, cpr_only, refusing;
    migration_add_notifier(&normal.n, record);
    migration_add_notifier_mode(&cpr_only.n, record, 1);
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_DONE, NULL), 0);
    EXPECT_EQ(normal.events, std::vector<int>{MIG_EVENT_DONE});
    EXPECT_TRUE(cpr_only.events.empty());

    refusing.refuse = -EPERM;
    // Added last, it is at the head of the list and is called before normal.
    migration_add_notifier_modes(&refusing.n, record, MIG_MODES_ALL);
    Error *err = NULL;
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &err), -EPERM);
    EXPECT_STREQ(error_get_pretty(err), "not now");
    error_free(err);
    // The refusal ended the walk before the older notifier.
    EXPECT_EQ(normal.events.size(), 1u);

    migration_remove_notifier(&refusing.n);
    migration_remove_notifier(&refusing.n);  // already removed: nothing
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, NULL), 0);
    EXPECT_EQ(normal.events, (std::vector<int>{MIG_EVENT_DONE, MIG_EVENT_SETUP}));
    // The notifiers live on this stack frame, so they must leave the global lists before the test
    // returns.
    migration_remove_notifier(&normal.n);
    migration_remove_notifier(&cpr_only.n);
}

}  // namespace
