// The configuration record of a saved-state stream checked by the engine
// that loads it: a source saves to a file with some validated
// capabilities and a machine UUID, a destination with its own settings
// loads the file and either completes or refuses it with the messages
// users see.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

constexpr const char *kUuid1 = "3f2a7c1e-5b4d-4e8f-9a01-23456789abcd";
constexpr const char *kUuid2 = "0c9d8e7f-6a5b-4c3d-8e1f-fedcba987654";

// One side's settings: capabilities turned on and the machine UUID.
struct Side {
    std::vector<const char *> caps;
    const char *uuid;  // null: none given
};

struct ConfigCase {
    const char *name;
    Side source;
    Side destination;
    const char *status;                  // "completed" or "failed"
    std::vector<const char *> reported;  // texts on the destination's standard error
    const char *error;                   // part of the failure's description, or null
};

const ConfigCase kCases[] = {
    {"capability on only at the source", {{"x-ignore-shared"}, nullptr}, {{}, nullptr}, "failed",
     {"Capability x-ignore-shared is off, but received capability is on"}, "Failed to validate capabilities"},
    {"capability on only at the destination", {{}, nullptr}, {{"x-ignore-shared"}, nullptr}, "failed",
     {"Capability x-ignore-shared is on, but received capability is off"}, "Failed to validate capabilities"},
    {"capability on at both sides", {{"x-ignore-shared"}, nullptr}, {{"x-ignore-shared"}, nullptr}, "completed",
     {}, nullptr},
    {"another UUID", {{"validate-uuid"}, kUuid1}, {{}, kUuid2}, "failed",
     {}, "UUID received is 3f2a7c1e-5b4d-4e8f-9a01-23456789abcd and local is 0c9d8e7f-6a5b-4c3d-8e1f-fedcba987654"},
    {"no local UUID", {{"validate-uuid"}, kUuid1}, {{}, nullptr}, "completed",
     {"UUID is received 3f2a7c1e-5b4d-4e8f-9a01-23456789abcd, but local uuid isn't set"}, nullptr},
    {"the same UUID", {{"validate-uuid"}, kUuid1}, {{}, kUuid1}, "completed", {}, nullptr},
    {"UUID not validated", {{}, kUuid1}, {{}, kUuid2}, "completed", {}, nullptr},
};

class EngineConfigCheckTest : public ::testing::Test {
protected:
    std::string dir_;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // an engine that ended early must not end the test
        char tmpl[] = "/tmp/orvik-mig-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/res");
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::vector<std::string> args(const Side &side, std::vector<std::string> a)
    {
        if (side.uuid) {
            a.insert(a.end(), {"-uuid", side.uuid});
        }
        return a;
    }

    static void set_caps(Engine &e, const Side &side)
    {
        Json::Value caps(Json::arrayValue);
        for (const char *c : side.caps) {
            Json::Value one;
            one["capability"] = c;
            one["state"] = true;
            caps.append(one);
        }
        Json::Value a;
        a["capabilities"] = caps;
        e.execute("migrate-set-capabilities", a);
    }
};

TEST_F(EngineConfigCheckTest, DestinationChecksCapabilitiesAndUuid)
{
    // One saved file per source setting, shared by the cases that use it.
    std::map<std::string, std::string> files;
    int n = 0;
    for (const ConfigCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string key = c.source.uuid ? c.source.uuid : "";
        for (const char *cap : c.source.caps) {
            key += std::string(",") + cap;
        }
        std::string &file = files[key];
        if (file.empty()) {
            file = dir_ + "/state" + std::to_string(n) + ".mig";
            Engine a(dir_, "src" + std::to_string(n), args(c.source, {"-S"}));
            set_caps(a, c.source);
            Json::Value uri;
            uri["uri"] = "file:" + file;
            a.execute("migrate", uri);
            ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
        }
        Engine b(dir_, "dst" + std::to_string(n), args(c.destination, {"-incoming", "defer"}));
        set_caps(b, c.destination);
        Json::Value in;
        in["uri"] = "file:" + file;
        in["exit-on-error"] = false;
        b.execute("migrate-incoming", in);
        Json::Value info = b.wait_status({"completed", "failed"});
        EXPECT_EQ(info["status"].asString(), c.status) << compact(info);
        if (c.error) {
            EXPECT_NE(info["error-desc"].asString().find(c.error), std::string::npos) << compact(info);
        }
        std::string err = b.stderr_text();
        for (const char *r : c.reported) {
            EXPECT_NE(err.find(r), std::string::npos) << err;
        }
        n++;
    }
}

}  // namespace
