// The command registry, the event numbering and the stored introspection
// table, checked against the protocol's published order and counts.
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "schema/ymp-support.h"
#include "trace/control.h"
#include "yapi/yapi-emit-events.h"
#include "yapi/yapi-init-commands.h"
#include "yapi/yapi-introspect.h"
#include "yobject/yobject.h"

namespace {

// The expected names in registration order, shared by the order test, the trace point test and the
// introspection test. A new command must be entered at its exact position, and the counts 228, 229
// and 279 below move with it. Spellings mix '-' and '_' and are compared as they stand. device_add
// is left out on purpose: it is not in the registry, and the introspection test adds it by hand.
const char *const kRegistryOrder[] = {
    "query-status", "watchdog-set-action", "set-action", "job-pause", "job-resume", "job-cancel",
    "job-complete", "job-dismiss", "job-finalize", "query-jobs", "query-kvm", "x-accel-stats",
    "query-accelerators", "query-pr-managers", "eject", "blockdev-open-tray", "blockdev-close-tray",
    "blockdev-remove-medium", "blockdev-insert-medium", "blockdev-change-medium",
    "block_set_io_throttle", "block-latency-histogram-set", "query-block", "query-blockstats",
    "query-block-jobs", "block_resize", "blockdev-snapshot-sync", "blockdev-snapshot",
    "change-backing-file", "block-commit", "drive-backup", "blockdev-backup",
    "query-named-block-nodes", "x-debug-query-block-graph", "drive-mirror",
    "block-dirty-bitmap-add", "block-dirty-bitmap-remove", "block-dirty-bitmap-clear",
    "block-dirty-bitmap-enable", "block-dirty-bitmap-disable", "block-dirty-bitmap-merge",
    "x-debug-block-dirty-bitmap-sha256", "blockdev-mirror", "block-stream", "block-job-set-speed",
    "block-job-cancel", "block-job-pause", "block-job-resume", "block-job-complete",
    "block-job-dismiss", "block-job-finalize", "block-job-change", "blockdev-add",
    "blockdev-reopen", "blockdev-del", "blockdev-set-active", "blockdev-create", "x-blockdev-amend",
    "block-set-write-threshold", "x-blockdev-change", "x-blockdev-set-iothread",
    "blockdev-snapshot-internal-sync", "blockdev-snapshot-delete-internal-sync", "nbd-server-start",
    "nbd-server-add", "nbd-server-remove", "nbd-server-stop", "block-export-add",
    "block-export-del", "query-block-exports", "query-chardev", "query-chardev-backends",
    "ringbuf-write", "ringbuf-read", "chardev-add", "chardev-change", "chardev-remove",
    "chardev-send-break", "dump-guest-memory", "query-dump", "query-dump-guest-memory-capability",
    "set_link", "netdev_add", "netdev_del", "query-rx-filter", "announce-self", "query-rocker",
    "query-rocker-ports", "query-rocker-of-dpa-flows", "query-rocker-of-dpa-groups", "set_password",
    "expire_password", "screendump", "query-mice", "send-key", "input-send-event",
    "query-display-options", "display-reload", "display-update", "client_migrate_info",
    "query-migrate", "migrate-set-capabilities", "query-migrate-capabilities",
    "migrate-set-parameters", "query-migrate-parameters", "migrate-start-postcopy",
    "migrate_cancel", "migrate-continue", "migrate", "migrate-incoming", "xen-save-devices-state",
    "xen-set-global-dirty-log", "xen-load-devices-state", "migrate-recover", "migrate-pause",
    "calc-dirty-rate", "query-dirty-rate", "set-vcpu-dirty-limit", "cancel-vcpu-dirty-limit",
    "query-vcpu-dirty-limit", "snapshot-save", "snapshot-load", "snapshot-delete", "transaction",
    "trace-event-get-state", "trace-event-set-state", "ymp_capabilities", "query-version",
    "query-commands", "quit", "query-ymp-schema", "yom-list", "yom-get", "yom-list-get", "yom-set",
    "yom-list-types", "yom-list-properties", "object-add", "object-del", "device-list-properties",
    "device_del", "device-sync-config", "query-cpus-fast", "query-machines",
    "query-current-machine", "query-target", "query-uuid", "query-vm-generation-id", "system_reset",
    "system_powerdown", "system_wakeup", "inject-nmi", "memsave", "pmemsave", "query-memdev",
    "query-hotpluggable-cpus", "set-numa-node", "balloon", "query-balloon",
    "query-hv-balloon-status-report", "query-memory-size-summary", "query-memory-devices",
    "x-query-irq", "x-query-jit", "x-query-numa", "x-query-ramblock", "x-query-roms", "x-query-usb",
    "dumpdtb", "x-query-interrupt-controllers", "query-firmware-log", "dump-skeys",
    "query-cpu-model-comparison", "query-cpu-model-baseline", "query-cpu-model-expansion",
    "query-cpu-definitions", "set-cpu-topology", "query-s390x-cpu-polarization", "query-replay",
    "replay-break", "replay-delete-break", "replay-seek", "yank", "query-yank", "add_client",
    "query-name", "query-iothreads", "stop", "cont", "x-exit-preconfig", "human-monitor-command",
    "get-win32-socket", "closefd", "add-fd", "remove-fd", "query-fdsets",
    "query-command-line-options", "query-gic-capabilities", "rtc-reset-reinjection", "query-sev",
    "query-sev-launch-measure", "query-sev-capabilities", "sev-inject-launch-secret",
    "query-sev-attestation-report", "query-sgx", "query-sgx-capabilities", "xen-event-list",
    "xen-event-inject", "query-audiodevs", "query-acpi-ospm-status", "inject-ghes-v2-error",
    "query-pci", "query-stats", "query-stats-schemas", "x-query-virtio", "x-query-virtio-status",
    "x-query-virtio-queue-status", "x-query-virtio-vhost-queue-status",
    "x-query-virtio-queue-element", "query-cryptodev", "cxl-inject-general-media-event",
    "cxl-inject-dram-event", "cxl-inject-memory-module-event", "cxl-inject-poison",
    "cxl-inject-uncorrectable-errors", "cxl-inject-correctable-error", "cxl-add-dynamic-capacity",
    "cxl-release-dynamic-capacity",
};

// Flattens the linked list into a vector in list order. The entries still belong to cmds, so the
// pointers are good only until ymp_command_list_clear.
std::vector<const YmpCommandEntry *> registered(YmpCommandList *cmds)
{
    std::vector<const YmpCommandEntry *> out;
    for (const YmpCommandEntry *e = cmds->head; e; e = e->next) {
        out.push_back(e);
    }
    return out;
}

// Compares the registry with kRegistryOrder position by position, so a missing, extra or moved
// command shows up at the first index where the two part.
TEST(SchemaRegistryOrder, AllCommandsInOrder)
{
    // Starts as an empty list, which ymp_init_marshal then fills.
    YmpCommandList cmds = {};
    ymp_init_marshal(&cmds);
    auto regs = registered(&cmds);
    // Both lengths are fatal checks, because the loop below uses one index for the two arrays.
    ASSERT_EQ(regs.size(), 228u);
    ASSERT_EQ(sizeof(kRegistryOrder) / sizeof(kRegistryOrder[0]), 228u);
    for (size_t i = 0; i < regs.size(); i++) {
        EXPECT_STREQ(regs[i]->name, kRegistryOrder[i]) << "position " << i;
    }
    // Two distinct spellings, two distinct entries.
    EXPECT_NE(ymp_find_command(&cmds, "block_set_io_throttle"), nullptr);
    EXPECT_NE(ymp_find_command(&cmds, "block-set-write-threshold"), nullptr);
    // device_add is described in the introspection table but not registered by ymp_init_marshal.
    EXPECT_EQ(ymp_find_command(&cmds, "device_add"), nullptr);
    ymp_command_list_clear(&cmds);
}

// Checks a sample of commands exactly and all of them through totals. A changed flag on a command
// outside the sample still shifts one of the counts.
TEST(SchemaRegistryOrder, OptionBitsAndFeatureMasks)
{
    YmpCommandList cmds = {};
    ymp_init_marshal(&cmds);
    // Maps a name to its options and its feature mask. Options are bits that add up: block_resize
    // has 12, which is the 4 of query-status together with the 8 of screendump. In the mask, bit 1
    // is counted below as deprecated and bit 2 as unstable.
    std::map<std::string, std::pair<unsigned, uint64_t>> expect = {
        { "drive-backup", { 4, 1 } }, { "block-job-pause", { 4, 1 } }, { "nbd-server-add", { 4, 1 } },
        { "x-debug-query-block-graph", { 4, 2 } }, { "x-exit-preconfig", { 4, 2 } },
        { "blockdev-snapshot", { 4, 4 } }, { "block_resize", { 12, 0 } }, { "screendump", { 8, 0 } },
        { "migrate-recover", { 2, 0 } }, { "migrate-pause", { 2, 0 } }, { "yank", { 2, 0 } },
        { "query-yank", { 2, 0 } }, { "query-kvm", { 0, 1 } }, { "x-accel-stats", { 0, 2 } },
        { "device-sync-config", { 0, 2 } }, { "cxl-release-dynamic-capacity", { 0, 2 } },
        { "human-monitor-command", { 0, 512 } }, { "query-status", { 4, 0 } },
        { "query-command-line-options", { 4, 0 } }, { "eject", { 0, 0 } }, { "cont", { 0, 0 } },
    };
    int preconfig = 0, oob = 0, coroutine = 0, deprecated = 0, unstable = 0, plain = 0;
    for (const YmpCommandEntry *e : registered(&cmds)) {
        // The double negation turns the masked bit into 0 or 1; without it each match would add
        // the value of the bit.
        preconfig += !!(e->options & YCO_ALLOW_PRECONFIG);
        oob += !!(e->options & YCO_ALLOW_OOB);
        coroutine += !!(e->options & YCO_COROUTINE);
        deprecated += !!(e->special_features & 1);
        unstable += !!(e->special_features & 2);
        // Needs both fields to be zero. human-monitor-command, with mask 512, is therefore not
        // plain, although it counts as neither deprecated nor unstable.
        plain += e->options == 0 && e->special_features == 0;
        // Asked of every command, not just of those in the map.
        EXPECT_EQ(e->options & YCO_NO_SUCCESS_RESP, 0u) << e->name;
        auto it = expect.find(e->name);
        if (it != expect.end()) {
            EXPECT_EQ(e->options, it->second.first) << e->name;
            EXPECT_EQ(e->special_features, it->second.second) << e->name;
        }
    }
    // The groups overlap, so the totals do not add up to 228: block_resize counts under both
    // preconfig and coroutine, and drive-backup under preconfig and deprecated.
    EXPECT_EQ(preconfig, 76);
    EXPECT_EQ(oob, 4);
    EXPECT_EQ(coroutine, 2);
    EXPECT_EQ(deprecated, 9);
    EXPECT_EQ(unstable, 25);
    // The remaining commands register with no option and no feature.
    EXPECT_EQ(plain, 126);
    ymp_command_list_clear(&cmds);
}

// Derives the names of the enter and exit events from each command name and looks them up, so a
// command added without its trace events is caught here.
TEST(SchemaRegistryOrder, EveryCommandHasItsTracePoints)
{
    // Has to run before the lookups, which find events by their registered names.
    ymp_register_trace_events();
    for (const char *name : kRegistryOrder) {
        std::string id = name;
        // Event names use underscores throughout: "query-status" becomes "ymp_enter_query_status",
        // while "block_resize" needs no change.
        std::replace(id.begin(), id.end(), '-', '_');
        for (const char *prefix : { "ymp_enter_", "ymp_exit_" }) {
            TraceEvent *ev = trace_event_name((prefix + id).c_str());
            // Fatal, since the next check reads the event's state.
            ASSERT_NE(ev, nullptr) << prefix << id;
            // Events must start switched off, so nothing run earlier in the process may leave one
            // on.
            EXPECT_FALSE(trace_event_get_state_dynamic(ev));
        }
    }
    EXPECT_EQ(trace_event_name("ymp_enter_device_add"), nullptr);
}

// Pins the numeric value, the name and the rate limit of events. The numbers are written out
// rather than taken from the enum, so inserting an event in the middle, which shifts those after
// it, makes a row fail.
TEST(SchemaEventNumbers, NumbersAndRateLimits)
{
    struct {
        YapiEventId id;
        int number;
        const char *name;
    } table[] = {
        { YAPI_EVENT_SHUTDOWN, 0, "SHUTDOWN" }, { YAPI_EVENT_MEMORY_FAILURE, 12, "MEMORY_FAILURE" },
        { YAPI_EVENT_JOB_STATUS_CHANGE, 13, "JOB_STATUS_CHANGE" },
        { YAPI_EVENT_DEVICE_TRAY_MOVED, 14, "DEVICE_TRAY_MOVED" },
        { YAPI_EVENT_BLOCK_IO_ERROR, 17, "BLOCK_IO_ERROR" }, { YAPI_EVENT_BLOCK_JOB_READY, 21, "BLOCK_JOB_READY" },
        { YAPI_EVENT_BLOCK_EXPORT_DELETED, 26, "BLOCK_EXPORT_DELETED" },
        { YAPI_EVENT_VSERPORT_CHANGE, 27, "VSERPORT_CHANGE" }, { YAPI_EVENT_DUMP_COMPLETED, 28, "DUMP_COMPLETED" },
        { YAPI_EVENT_NETDEV_VHOST_USER_DISCONNECTED, 34, "NETDEV_VHOST_USER_DISCONNECTED" },
        { YAPI_EVENT_MIGRATION, 42, "MIGRATION" }, { YAPI_EVENT_UNPLUG_PRIMARY, 45, "UNPLUG_PRIMARY" },
        { YAPI_EVENT_DEVICE_DELETED, 46, "DEVICE_DELETED" },
        { YAPI_EVENT_MEMORY_DEVICE_SIZE_CHANGE, 50, "MEMORY_DEVICE_SIZE_CHANGE" },
        { YAPI_EVENT_CPU_POLARIZATION_CHANGE, 51, "CPU_POLARIZATION_CHANGE" },
        { YAPI_EVENT_SCLP_CPI_INFO_AVAILABLE, 52, "SCLP_CPI_INFO_AVAILABLE" },
        { YAPI_EVENT_RTC_CHANGE, 53, "RTC_CHANGE" }, { YAPI_EVENT_VFU_CLIENT_HANGUP, 54, "VFU_CLIENT_HANGUP" },
        { YAPI_EVENT_ACPI_DEVICE_OST, 55, "ACPI_DEVICE_OST" }, { YAPI_EVENT_VFIO_MIGRATION, 56, "VFIO_MIGRATION" },
    };
    // The id is checked as a number and also used as the index into the name table, which shows
    // that enum and table agree.
    for (const auto &row : table) {
        EXPECT_EQ((int)row.id, row.number) << row.name;
        EXPECT_STREQ(YapiEventId_lookup.array[row.id], row.name);
    }
    // One past the highest number, VFIO_MIGRATION at 56.
    EXPECT_EQ(YAPI_EVENT__MAX, 57);
    // These seven numbers lie between NETDEV_VHOST_USER_DISCONNECTED at 34 and MIGRATION at 42.
    // They keep their slots without a name, and closing the gap would renumber every later event.
    for (int n = 35; n <= 41; n++) {
        EXPECT_STREQ(YapiEventId_lookup.array[n], "") << n;
    }
    // Event numbers, not names: 17 is BLOCK_IO_ERROR, 27 VSERPORT_CHANGE, 50
    // MEMORY_DEVICE_SIZE_CHANGE and 53 RTC_CHANGE.
    std::set<int> limited = { 8, 17, 24, 25, 27, 48, 49, 50, 53 };
    // Covers every number including the unnamed ones, so a limit given to an event outside the set
    // fails as well.
    for (int n = 0; n < YAPI_EVENT__MAX; n++) {
        EXPECT_EQ(yapi_event_rate_limit_ms[n], limited.count(n) ? 1000 : 0) << n;
    }
}

// The stored table as values, with helpers to read entries.
class SchemaIntrospection : public ::testing::Test {
protected:
    // Builds live objects from the static literal anew for each test, then indexes them twice: in
    // table order and by name.
    void SetUp() override
    {
        table_ = yobject_to_ylist(yobject_from_ylit(&ymp_schema_ylit));
        ASSERT_NE(table_, nullptr);
        for (YListEntry *e = table_->head; e; e = e->next) {
            YDict *d = yobject_to_ydict(e->value);
            ASSERT_NE(d, nullptr);
            entries_.push_back(d);
            // Should a name occur twice, the map keeps the later entry while entries_ holds both.
            by_name_[ydict_get_str(d, "name")] = d;
        }
    }
    // Releases the whole table with one unref, after which the pointers in entries_ and by_name_
    // are no longer valid. It also runs when SetUp stops early, possibly with table_ still null.
    void TearDown() override { yobject_unref(table_); }

    // Reads a list of strings into a vector. A null list gives an empty vector, so callers can
    // pass the lookup of an optional key such as "features" directly.
    static std::vector<std::string> strs(YList *l)
    {
        std::vector<std::string> out;
        for (YListEntry *e = l ? l->head : nullptr; e; e = e->next) {
            out.push_back(ystring_get_str(yobject_to_ystring(e->value)));
        }
        return out;
    }

    YList *table_ = nullptr;
    // Borrowed from table_, in table order; the tests rely on that order for positions such as 0
    // and 279.
    std::vector<YDict *> entries_;
    // Also borrowed. Reading an unknown name with [] does not fail but adds a null pointer.
    std::map<std::string, YDict *> by_name_;
};

// Checks how many entries each kind has and how the table is laid out: commands and events first,
// then the types.
TEST_F(SchemaIntrospection, EntriesAndTheirKinds)
{
    std::map<std::string, int> kinds;
    for (YDict *d : entries_) {
        kinds[ydict_get_str(d, "meta-type")]++;
    }
    // The 228 registered commands plus device_add.
    EXPECT_EQ(kinds["command"], 229);
    // Agrees with the event numbering: 57 numbers less the seven without a name leave 50.
    EXPECT_EQ(kinds["event"], 50);
    EXPECT_EQ(kinds["alternate"], 7);
    EXPECT_EQ(kinds["builtin"], 6);
    // Commands and events first, the commands in registry order with
    // device_add between device-list-properties and device_del.
    std::vector<std::string> cmds;
    // Declared outside the loops because the second one, over the types, goes on from where the
    // first one stops.
    size_t i = 0;
    for (; i < entries_.size(); i++) {
        std::string mt = ydict_get_str(entries_[i], "meta-type");
        if (mt != "command" && mt != "event") {
            break;
        }
        if (mt == "command") {
            cmds.push_back(ydict_get_str(entries_[i], "name"));
        }
    }
    // 229 commands and 50 events, so the first type sits at index 279.
    EXPECT_EQ(i, 279u);
    ASSERT_EQ(cmds.size(), 229u);
    std::vector<std::string> want(std::begin(kRegistryOrder), std::end(kRegistryOrder));
    // insert puts the name before the position found, which places device_add directly ahead of
    // device_del.
    auto at = std::find(want.begin(), want.end(), "device_del");
    want.insert(at, "device_add");
    EXPECT_EQ(cmds, want);
    // Numbered type names rise strictly; "0" is the first type entry and empty.
    long last = -1;
    for (; i < entries_.size(); i++) {
        const char *name = ydict_get_str(entries_[i], "name");
        // Skips types whose names do not start with a digit, such as arrays, whose names begin
        // with '['.
        if (g_ascii_isdigit(name[0])) {
            long n = strtol(name, nullptr, 10);
            // Compared as numbers, since as text "10" would sort before "9". Starting last at -1
            // lets "0" pass, and the strict comparison also rules out repeats.
            EXPECT_GT(n, last);
            last = n;
        }
    }
    YDict *first_type = entries_[279];
    EXPECT_STREQ(ydict_get_str(first_type, "name"), "0");
    EXPECT_STREQ(ydict_get_str(first_type, "meta-type"), "object");
    EXPECT_EQ(ylist_size(ydict_get_ylist(first_type, "members")), 0u);
}

// Pins a few entries that show how the table is put together, where the counts alone would not
// notice a wrong link.
TEST_F(SchemaIntrospection, TellingEntries)
{
    YDict *qs = entries_[0];
    EXPECT_STREQ(ydict_get_str(qs, "name"), "query-status");
    EXPECT_STREQ(ydict_get_str(qs, "arg-type"), "0");
    EXPECT_STREQ(ydict_get_str(qs, "ret-type"), "1");
    // The two commands share result type 96 but have argument types of their own, 95 and 97,
    // although their handlers take the same parameters.
    EXPECT_STREQ(ydict_get_str(by_name_["chardev-add"], "arg-type"), "95");
    EXPECT_STREQ(ydict_get_str(by_name_["chardev-change"], "arg-type"), "97");
    EXPECT_STREQ(ydict_get_str(by_name_["chardev-add"], "ret-type"), "96");
    EXPECT_STREQ(ydict_get_str(by_name_["chardev-change"], "ret-type"), "96");
    // Type "0" is the object without members, here standing for a command that returns nothing;
    // query-status uses it above for having no arguments.
    EXPECT_STREQ(ydict_get_str(by_name_["ymp_capabilities"], "ret-type"), "0");
    // query-ymp-schema answers an array of the SchemaInfo union.
    std::string ret = ydict_get_str(by_name_["query-ymp-schema"], "ret-type");
    // The leading bracket marks an array type. The path from here is command, array entry, element
    // type, and each step is a lookup by name.
    ASSERT_EQ(ret.front(), '[');
    YDict *array = by_name_[ret];
    // The lookup yields null for an unknown name, so it is checked before use.
    ASSERT_NE(array, nullptr);
    YDict *info = by_name_[ydict_get_str(array, "element-type")];
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(ydict_get_str(info, "tag"), "meta-type");
    EXPECT_EQ(ylist_size(ydict_get_ylist(info, "variants")), 7u);

    std::vector<std::string> oob;
    for (YDict *d : entries_) {
        // The key is there only for commands that allow it, so its presence must go with the value
        // true. The names gathered must match, in order, the commands given option value 2 in the
        // registry test.
        if (ydict_haskey(d, "allow-oob")) {
            EXPECT_TRUE(ydict_get_bool(d, "allow-oob"));
            oob.push_back(ydict_get_str(d, "name"));
        }
    }
    EXPECT_EQ(oob, (std::vector<std::string>{ "migrate-recover", "migrate-pause", "yank", "query-yank" }));

    // The character back-end kinds: 18 members, the last deprecated.
    bool found = false;
    for (YDict *d : entries_) {
        // strcmp is nonzero when the kind is something other than "enum".
        if (strcmp(ydict_get_str(d, "meta-type"), "enum")) {
            continue;
        }
        auto values = strs(ydict_get_ylist(d, "values"));
        // An enum entry is numbered rather than named, so this one is recognised by its contents.
        // The size is tested first because front and back need a non-empty vector.
        if (values.size() == 18 && values.front() == "file" && values.back() == "memory") {
            found = true;
            YList *members = ydict_get_ylist(d, "members");
            // Ends up as the final member, because each step of the walk overwrites it.
            YDict *last = nullptr;
            for (YListEntry *e = members->head; e; e = e->next) {
                last = yobject_to_ydict(e->value);
            }
            ASSERT_NE(last, nullptr);
            EXPECT_STREQ(ydict_get_str(last, "name"), "memory");
            // Features hang on the entries of "members"; "values" holds bare names and cannot
            // carry them.
            EXPECT_EQ(strs(ydict_get_ylist(last, "features")), std::vector<std::string>{ "deprecated" });
        }
    }
    // Without this the test would pass silently if no enum matched.
    EXPECT_TRUE(found);
}

// Follows each type name used anywhere in the table to an entry of that name, and checks the key
// order of the literal the table was built from.
TEST_F(SchemaIntrospection, EveryReferenceResolvesAndKeysAreSorted)
{
    // In the stored literal every dictionary keeps its keys in byte order.
    std::function<void(const YLitObject *)> sorted = [&](const YLitObject *o) {
        // Recurses through the std::function it is stored in, captured by reference, because a
        // lambda cannot name itself.
        if (o->type == YTYPE_YDICT) {
            const char *prev = nullptr;
            // A null key ends the dictionary.
            for (const YLitDictEntry *e = o->value.ydict; e->key; e++) {
                if (prev) {
                    // Strictly smaller, so a key that occurs twice in one dictionary fails too.
                    EXPECT_LT(strcmp(prev, e->key), 0) << prev << " before " << e->key;
                }
                prev = e->key;
                sorted(&e->value);
            }
        } else if (o->type == YTYPE_YLIST) {
            // A list has no length either; an element of type YTYPE_NONE ends it.
            for (const YLitObject *e = o->value.ylist; e->type != YTYPE_NONE; e++) {
                sorted(e);
            }
        }
    };
    // Uses count rather than [], which would add the missing name to the map and make a second
    // lookup of it succeed.
    auto resolves = [&](const char *name) { EXPECT_TRUE(by_name_.count(name)) << name; };
    for (YDict *d : entries_) {
        // Which of these keys an entry has depends on its kind, so each is checked where present.
        for (const char *key : { "arg-type", "ret-type", "element-type" }) {
            if (ydict_haskey(d, key)) {
                resolves(ydict_get_str(d, key));
            }
        }
        YList *members = ydict_get_ylist(d, "members");
        // Entries without members, such as commands, give a null list here.
        for (YListEntry *e = members ? members->head : nullptr; e; e = e->next) {
            YDict *m = yobject_to_ydict(e->value);
            // Not every member refers to a type, hence the test for the key first.
            if (ydict_haskey(m, "type")) {
                resolves(ydict_get_str(m, "type"));
            }
            // Optional members carry "default": null, mandatory ones none.
            if (ydict_haskey(m, "default")) {
                // The null is an object of its own, so the key has to be tested by presence and
                // its value by type.
                EXPECT_EQ(yobject_type(ydict_get(m, "default")), YTYPE_YNULL);
            }
        }
        YList *variants = ydict_get_ylist(d, "variants");
        for (YListEntry *e = variants ? variants->head : nullptr; e; e = e->next) {
            resolves(ydict_get_str(yobject_to_ydict(e->value), "type"));
        }
        // A union has both keys and anything else has neither; one without the other is an error.
        EXPECT_EQ(ydict_haskey(d, "tag"), ydict_haskey(d, "variants"));
    }
    // Works on the literal itself, where the order of the keys as written can still be seen.
    sorted(&ymp_schema_ylit);
}

// Tallies every feature by where it is attached and compares the complete result.
TEST_F(SchemaIntrospection, FeatureCounts)
{
    std::map<std::string, int> count;
    for (YDict *d : entries_) {
        std::string mt = ydict_get_str(d, "meta-type");
        for (const std::string &f : strs(ydict_get_ylist(d, "features"))) {
            // The key joins kind and feature, as in "command:unstable"; a first use starts at
            // zero.
            count[mt + ":" + f]++;
        }
        if (mt == "object" || mt == "enum") {
            YList *members = ydict_get_ylist(d, "members");
            // Relies on every object and enum having a "members" list, even an empty one as type
            // "0" has.
            for (YListEntry *e = members->head; e; e = e->next) {
                for (const std::string &f : strs(ydict_get_ylist(yobject_to_ydict(e->value), "features"))) {
                    // The suffix keeps features of members apart from those of the type itself:
                    // "object:confidential-guest-reset" and "object-member:deprecated" are
                    // separate counts.
                    count[mt + "-member:" + f]++;
                }
            }
        }
    }
    // The 9 deprecated and 25 unstable commands equal the totals taken from the registry's feature
    // masks, so both descriptions of the commands must change together.
    std::map<std::string, int> want = {
        { "command:deprecated", 9 }, { "command:unstable", 25 }, { "command:allow-write-only-overlay", 1 },
        { "command:json-cli", 1 }, { "command:json-cli-hotplug", 1 }, { "command:savevm-monitor-nodes", 1 },
        { "event:unstable", 2 }, { "object:confidential-guest-reset", 1 }, { "object-member:deprecated", 10 },
        { "object-member:unstable", 33 }, { "enum-member:deprecated", 2 }, { "enum-member:unstable", 4 },
        { "enum-member:allowed-by-guest", 1 },
    };
    // Compares whole maps, so a feature that is not listed in want fails the test just as a wrong
    // count does.
    EXPECT_EQ(count, want);
}

}  // namespace
