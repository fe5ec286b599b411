// query-command-line-options as a management tool sends it to the engine:
// without arguments every option group comes back, "machine" first, and
// "drive" carries the keys of the drive, its backend and its node, each
// name once.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/engine_test_util.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// A single engine run answers a batch of queries, and query() turns the JSON replies into plain
// groups that the checks can search. In each group, names and helps run in parallel: helps[i]
// belongs to names[i]. The test compares the unfiltered answers with the one filtered to "drive",
// passing the drive group of each to expect_drive_group.
struct OptionGroup {
    std::string option;
    std::vector<std::string> names;
    std::vector<std::string> helps;
};

// The answers of the engine to each of the queries, as groups.
std::vector<std::vector<OptionGroup>> query(const std::vector<std::string> &arguments)
{
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
    // Each argument string is pasted in after the command name, so it must be empty or start with
    // a comma.
    for (const std::string &a : arguments) {
        input += "{\"execute\": \"query-command-line-options\"" + a + "}\n";
    }
    // Makes the engine exit by itself, so the batch ends and a status can be checked.
    input += "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, input, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines = engine_responses(out);
    std::vector<std::vector<OptionGroup>> answers;
    // The capabilities command and quit each add one reply, so three queries need five lines. On a
    // mismatch the empty result makes the caller's size check fail.
    if (lines.size() != arguments.size() + 2) {
        ADD_FAILURE() << out;
        return answers;
    }
    for (size_t i = 1; i <= arguments.size(); i++) {
        YDict *rsp = yobject_to_ydict(yobject_from_json(lines[i].c_str(), nullptr));
        YList *list = rsp ? ydict_get_ylist(rsp, "return") : nullptr;
        // A non-fatal check, because the fatal ones cannot be used in a function that returns a
        // value. The loop below treats a null list as empty.
        EXPECT_NE(list, nullptr) << lines[i];
        std::vector<OptionGroup> groups;
        for (const YListEntry *e = list ? ylist_first(list) : nullptr; e; e = ylist_next(e)) {
            YDict *g = yobject_to_ydict(ylist_entry_obj(e));
            OptionGroup og{ydict_get_str(g, "option"), {}, {}};
            YList *params = ydict_get_ylist(g, "parameters");
            for (const YListEntry *p = ylist_first(params); p; p = ylist_next(p)) {
                YDict *pd = yobject_to_ydict(ylist_entry_obj(p));
                og.names.push_back(ydict_get_str(pd, "name"));
                const char *help = ydict_get_try_str(pd, "help");
                // Missing help is stored as an empty string, so that both vectors stay the same
                // length.
                og.helps.push_back(help ? help : "");
            }
            groups.push_back(og);
        }
        answers.push_back(groups);
        // The strings were copied into the groups above, so the reply can be released here.
        yobject_unref(YOBJECT(rsp));
    }
    return answers;
}

// Returns a pointer into groups, valid while that vector lives and is not changed, or nullptr if
// no group has the name.
const OptionGroup *find_group(const std::vector<OptionGroup> &groups, const std::string &name)
{
    for (const OptionGroup &g : groups) {
        if (g.option == name) {
            return &g;
        }
    }
    return nullptr;
}

// Keys of the drive itself, of its backend and of every node, with the
// help of the first list that has them.
const struct {
    const char *name;
    const char *help;
} kDriveKeys[] = {
    {"bus", "bus number"},
    {"if", "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)"},
    {"read-only", "open drive file as read-only"},
    {"snapshot", "enable/disable snapshot mode"},
    {"throttling.group", "name of the block throttling group"},
    {"stats-account-failed", "whether to account for failed I/O operations in the statistics"},
    {"node-name", "Node name of the block device node"},
    {"cache.direct", "Bypass software writeback cache on the host"},
    {"discard", "discard operation (ignore/off, unmap/on)"},
};

void expect_drive_group(const OptionGroup &drive)
{
    // The set drops repeated names, so equal sizes prove that each key occurs once.
    std::set<std::string> unique(drive.names.begin(), drive.names.end());
    EXPECT_EQ(unique.size(), drive.names.size()) << "a key is listed twice";
    for (const auto &k : kDriveKeys) {
        SCOPED_TRACE(k.name);
        size_t i = 0;
        while (i < drive.names.size() && drive.names[i] != k.name) {
            i++;
        }
        // A missing key leaves i equal to the size, and stopping here prevents reading past the
        // end of helps. It ends only this function, so the remaining keys go unchecked while the
        // calling test runs on.
        ASSERT_LT(i, drive.names.size());
        EXPECT_EQ(drive.helps[i], k.help);
    }
}

TEST(EngineCommandLineOptions, EveryGroupWithMachineFirstAndTheMergedDriveKeys)
{
    // Answer 0 comes from a query without arguments, answer 1 is filtered to "drive", and answer 2
    // comes from an empty arguments object.
    std::vector<std::vector<OptionGroup>> answers =
        query({"", R"(, "arguments": {"option": "drive"})", R"(, "arguments": {})"});
    ASSERT_EQ(answers.size(), 3u);
    // An empty arguments object must act like none at all, so both answers face the same checks.
    for (size_t a : {0, 2}) {
        const std::vector<OptionGroup> &all = answers[a];
        // Fatal, because front() below needs a group to be present.
        ASSERT_GT(all.size(), 20u);
        EXPECT_EQ(all.front().option, "machine");
        EXPECT_EQ(all.front().names.front(), "type");
        std::set<std::string> names;
        for (const OptionGroup &g : all) {
            // insert() reports false in second when the name is already in the set.
            EXPECT_TRUE(names.insert(g.option).second) << g.option << " listed twice";
        }
        for (const char *want : {"drive", "device", "chardev", "netdev", "object", "smp-opts"}) {
            EXPECT_TRUE(names.count(want)) << want;
        }
        const OptionGroup *drive = find_group(all, "drive");
        ASSERT_NE(drive, nullptr);
        expect_drive_group(*drive);
    }
    // The filter must leave exactly one group, without the "machine" entry that heads the full
    // answers.
    ASSERT_EQ(answers[1].size(), 1u);
    EXPECT_EQ(answers[1][0].option, "drive");
    expect_drive_group(answers[1][0]);
}

}  // namespace
