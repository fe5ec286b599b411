// The network commands and command-line forms as an operator drives them:
// netdev_add, netdev_del, set_link, query-rx-filter, the human monitor's
// info network, and -net/-nic requests.
#include <gtest/gtest.h>

#include "system/engine_test_util.h"

namespace {

std::string ymp(const std::string &command, const std::string &args = "")
{
    return "{\"execute\": \"" + command + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) + "}";
}

TEST(NetCommands, AddDeleteLinkAndRxFilterReplies)
{
    engine_expect_exchanges(
        {"-machine", "none", "-net", "user", "-netdev", "user,id=n1", "-ymp", "stdio"},
        {
            {ymp("ymp_capabilities"), R"({"return": {}})"},
            {ymp("netdev_add", R"({"type": "user", "id": "1bad"})"),
             R"({"error": {"class": "GenericError", "desc": "Parameter 'id' expects an identifier"}})"},
            {ymp("netdev_add", R"({"type": "user", "id": "n1"})"),
             R"({"error": {"class": "GenericError", "desc": "Duplicate ID 'n1'"}})"},
            {ymp("netdev_add", R"({"type": "vde", "id": "v"})"),
             R"({"error": {"class": "GenericError", "desc": "network backend 'vde' is not compiled into this binary"}})"},
            {ymp("netdev_add", R"({"type": "user", "id": "n2"})"), R"({"return": {}})"},
            {ymp("netdev_del", R"({"id": "nope"})"),
             R"({"error": {"class": "DeviceNotFound", "desc": "Device 'nope' not found"}})"},
            {ymp("netdev_del", R"({"id": "hub0port0"})"),
             R"({"error": {"class": "GenericError", "desc": "Device 'hub0port0' is not a netdev"}})"},
            {ymp("netdev_del", R"({"id": "n2"})"), R"({"return": {}})"},
            {ymp("netdev_add", R"({"type": "user", "id": "n2"})"), R"({"return": {}})"},
            {ymp("set_link", R"({"name": "n2", "up": false})"), R"({"return": {}})"},
            {ymp("set_link", R"({"name": "nope", "up": false})"),
             R"({"error": {"class": "DeviceNotFound", "desc": "Device 'nope' not found"}})"},
            {ymp("query-rx-filter"), R"({"return": []})"},
            {ymp("query-rx-filter", R"({"name": "n1"})"),
             R"({"error": {"class": "GenericError", "desc": "net client(n1) isn't a NIC"}})"},
            {ymp("query-rx-filter", R"({"name": "nope"})"),
             R"({"error": {"class": "GenericError", "desc": "invalid net client name: nope"}})"},
            {ymp("quit"), R"({"return": {}})"},
        });
}

TEST(NetCommands, InfoNetworkListsHubsAndClients)
{
    EngineProcess engine({"-machine", "none", "-net", "user", "-net", "user,id=u2", "-netdev", "user,id=n1",
                          "-ymp", "stdio"});
    engine.negotiate();
    std::string info = engine.hmp("info network");
    // Two -net clients meet on hub 0; the -netdev one stands alone.
    EXPECT_NE(info.find("hub 0\\r\\n"), std::string::npos) << info;
    EXPECT_NE(info.find(" \\\\ hub0port1: u2: index=0,type=user,net=10.0.2.0,restrict=off"), std::string::npos)
        << info;
    EXPECT_NE(info.find("n1: index=0,type=user,net=10.0.2.0,restrict=off"), std::string::npos) << info;
    EXPECT_EQ(engine.hmp("netdev_add user,id=h1"), "{\"return\": \"\"}");
    EXPECT_NE(engine.hmp("info network").find("h1: index=0,type=user"), std::string::npos);
    EXPECT_EQ(engine.hmp("netdev_del h1"), "{\"return\": \"\"}");
    EXPECT_EQ(engine.hmp("info network").find("h1: index=0,type=user"), std::string::npos);
    engine.quit();
}

TEST(NetCommands, NicRequestsAreCountedAndWarnedAbout)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
        int status;
    } cases[] = {
        {{"-nic", "user", "-nic", "user", "-nic", "user", "-nic", "user", "-nic", "user", "-nic", "user", "-nic",
          "user", "-nic", "user", "-nic", "user"},
         "no more on-board/default NIC slots available", 1},
        {{"-net", "nic,macaddr=01:00:00:00:00:01"}, "NIC cannot have multicast MAC address (odd 1st byte)", 1},
        {{"-net", "hubport,hubid=1"}, "network backend 'hubport' is only supported with -netdev/-nic", 1},
        {{"-nic", "user,model=e1000", "-S"}, "requested NIC (", 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-machine", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        std::string err;
        std::string input = c.status == 0 ? ymp("ymp_capabilities") + "\n" + ymp("quit") + "\n" : "";
        if (c.status == 0) {
            args.push_back("-ymp");
            args.push_back("stdio");
        }
        engine_run_batch(args, input, &status, &err);
        EXPECT_EQ(status, c.status) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << ": " << err;
    }
}

}  // namespace
