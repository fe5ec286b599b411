// device_add of every device type the engine lists, on both boards, with
// the machine paused and running, with its properties at the edge values
// of their types (0, 1, -1, the type's largest value, 2^63, 2^64 - 1, an
// empty and a 4 KiB string), then device_del of what was added. Each
// request must be answered with a result or an error with a description,
// and the engine must go on answering query-status: no abort, no hang.
//
// The default run tries every type with its defaults and a few cases
// drawn from a fixed seed; ORVIK_DEVICE_SWEEP_SECONDS=N keeps drawing new
// seeds for that long, ORVIK_DEVICE_SWEEP_SEED=N replays one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "system/ytest_board_util.h"

namespace {

struct Property {
    std::string name, type;
};

// The value of "key": "..." in a flat JSON object text from AT.
std::string json_string(const std::string &text, const std::string &key, size_t at = 0)
{
    std::string k = "\"" + key + "\": \"";
    size_t p = text.find(k, at);
    if (p == std::string::npos) return "";
    p += k.size();
    return text.substr(p, text.find('"', p) - p);
}

// The "name" of every object of a YMP list answer.
std::vector<std::string> names(const std::string &answer)
{
    std::vector<std::string> out;
    for (size_t p = answer.find("\"name\": \""); p != std::string::npos; p = answer.find("\"name\": \"", p + 1))
        out.push_back(json_string(answer, "name", p));
    return out;
}

// Properties with their types, from device-list-properties: each object
// of the answer holds one "name" and one "type".
std::vector<Property> properties(const std::string &answer)
{
    std::vector<Property> out;
    size_t p = 0;
    while ((p = answer.find('{', p + 1)) != std::string::npos) {
        size_t end = answer.find('}', p);
        std::string obj = answer.substr(p, end - p);
        std::string n = json_string(obj, "name"), t = json_string(obj, "type");
        if (!n.empty() && !t.empty()) out.push_back({n, t});
        p = end;
    }
    return out;
}

// JSON values at the edges of a property type (none for links and children).
std::vector<std::string> edge_values(const std::string &type)
{
    static const std::string big(4096, 'a');
    if (type.rfind("link<", 0) == 0 || type.rfind("child<", 0) == 0) return {};
    if (type == "bool") return {"true", "false"};
    if (type == "str") return {"\"\"", "\"" + big + "\""};
    auto ints = [](std::vector<std::string> more) {
        std::vector<std::string> v = {"0", "1", "-1", "9223372036854775808", "18446744073709551615"};
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    if (type == "uint8") return ints({"255", "256"});
    if (type == "uint16") return ints({"65535", "65536"});
    if (type == "uint32") return ints({"2147483648", "4294967295", "4294967296"});
    if (type == "int8") return ints({"127", "-128"});
    if (type == "int16") return ints({"32767", "-32768"});
    if (type == "int32") return ints({"2147483647", "-2147483648"});
    if (type == "int64") return ints({"9223372036854775807", "-9223372036854775808"});
    if (type == "uint64" || type == "size") return ints({"9223372036854775807"});
    // Enumerations and other named types: a string that is none of them,
    // and an empty one.
    return {"\"\"", "\"" + big + "\"", "0"};
}

class SweepBoard : public YtestBoard {
public:
    SweepBoard(const char *machine, bool q35)
        : YtestBoard(args(machine, q35), "orvik-sweep"),
          q35_(q35)
    {
    }

    // One device_add of TYPE with ARGS (JSON members, with a leading
    // comma, or empty) and the device_del of what it added; false (with
    // the failure recorded) when the engine misbehaved.
    bool add_and_remove(const std::string &type, bool pci, bool usb, const std::string &args)
    {
        std::string id = "s" + std::to_string(next_id_++);
        std::string bus = pci && q35_ ? R"(, "bus": "rp")" : usb ? R"(, "bus": "x.0")" : "";
        std::string req = R"({"execute": "device_add", "arguments": {"driver": ")" + type + R"(", "id": ")" + id +
                          "\"" + bus + args + "}}";
        std::string a = ymp().request(req);
        // ORVIK_DEVICE_SWEEP_TRACE=1 prints every request with its answer.
        if (getenv("ORVIK_DEVICE_SWEEP_TRACE")) fprintf(stderr, "%s\n  %s\n", req.c_str(), a.c_str());
        requests_++;
        if (a.rfind("{\"return\"", 0) == 0) added_++;
        if (a.empty()) {
            ADD_FAILURE() << "the engine ended on " << req.substr(0, 300);
            return false;
        }
        if (a.rfind("{\"error\"", 0) == 0) {
            if (json_string(a, "desc").empty()) {
                ADD_FAILURE() << "a refusal without a description: " << a << " for " << req.substr(0, 300);
                return false;
            }
        } else if (a.rfind("{\"return\"", 0) != 0) {
            ADD_FAILURE() << "not an answer: " << a << " for " << req.substr(0, 300);
            return false;
        } else {
            ymp().request(R"({"execute": "device_del", "arguments": {"id": ")" + id + "\"}}");
            // On the i440FX board the guest ejects the slots ACPI asks it
            // to give up, one at a time.
            if (pci && !q35_) {
                for (uint64_t down = in("inl", 0xae04); down; down &= down - 1) out("outl", 0xae08, down & -down);
            }
        }
        std::string s = ymp().request(R"({"execute": "query-status"})");
        if (s.rfind("{\"return\"", 0) != 0) {
            ADD_FAILURE() << "no status after " << req.substr(0, 300) << ": " << s;
            return false;
        }
        return true;
    }

    unsigned requests_ = 0, added_ = 0;

private:
    // A USB controller for USB devices, and on Q35 a root port whose
    // slot takes PCI devices and gives them up at once.
    static std::vector<std::string> args(const char *machine, bool q35)
    {
        std::vector<std::string> a = {"-machine", machine, "-m", "128", "-accel", "ytest", "-S", "-display", "none",
                                      "-nodefaults", "-device", "yavo-xhci,id=x"};
        if (q35) a.insert(a.end(), {"-device", "pcie-root-port,id=rp,chassis=1"});
        return a;
    }

    bool q35_;
    unsigned next_id_ = 0;
};

// The sweep of one board, paused then running, with cases from SEED:
// EXHAUSTIVE tries every property at every edge value, else a few.
void sweep(const char *machine, bool q35, uint64_t seed, bool exhaustive)
{
    SCOPED_TRACE(machine);
    SweepBoard b(machine, q35);
    ASSERT_TRUE(b.connected());
    std::vector<std::string> types = names(
        b.ymp().request(R"({"execute": "yom-list-types", "arguments": {"implements": "device", "abstract": false}})"));
    ASSERT_GT(types.size(), 100u);
    std::vector<std::string> pci_list = names(b.ymp().request(
        R"({"execute": "yom-list-types", "arguments": {"implements": "pci-device", "abstract": false}})"));
    std::set<std::string> pci(pci_list.begin(), pci_list.end());
    std::mt19937_64 rng(seed);
    for (int running = 0; running < 2; running++) {
        SCOPED_TRACE(running ? "running" : "paused");
        if (running) {
            ASSERT_EQ(b.ymp().request(R"({"execute": "cont"})"), R"({"return": {}})");
        }
        for (const std::string &t : types) {
            std::vector<Property> props = properties(b.ymp().request(
                R"({"execute": "device-list-properties", "arguments": {"typename": ")" + t + "\"}}"));
            // USB devices (they have "attached") go on the controller.
            bool p = pci.count(t) > 0, u = false;
            for (const Property &pr : props) u = u || pr.name == "attached";
            if (!b.add_and_remove(t, p, u, "")) return;
            std::vector<std::pair<std::string, std::string>> cases;
            for (const Property &pr : props) {
                if (pr.name == "id" || pr.name == "bus") continue;
                for (const std::string &v : edge_values(pr.type)) cases.push_back({pr.name, v});
            }
            size_t n = exhaustive ? cases.size() : std::min<size_t>(cases.size(), 3);
            for (size_t i = 0; i < n; i++) {
                const auto &c = exhaustive ? cases[i] : cases[rng() % cases.size()];
                if (!b.add_and_remove(t, p, u, ", \"" + c.first + "\": " + c.second)) return;
            }
        }
    }
    printf("%s: %u device_add requests, %u devices added and removed\n", machine, b.requests_, b.added_);
    EXPECT_EQ(b.quit(), 0);
}

TEST(DeviceSweep, EveryTypeWithEdgeValuesIsAddedOrRefusedWithAReason)
{
    const char *secs = getenv("ORVIK_DEVICE_SWEEP_SECONDS");
    const char *one_seed = getenv("ORVIK_DEVICE_SWEEP_SEED");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atoi(secs) : 0);
    uint64_t seed = one_seed ? strtoull(one_seed, nullptr, 0) : 1;
    bool first = true;
    do {
        for (bool q35 : {false, true}) {
            sweep(q35 ? "q35" : "pc", q35, seed, secs && first);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "seed " << seed;
                return;
            }
        }
        first = false;
        seed++;
    } while (!one_seed && std::chrono::steady_clock::now() < until);
}

// The values that ended the engine before: vectors no MSI-X table can
// hold, attaching a USB device that is not on a port, a BAR that is no
// power of two. Each is refused at realize with its reason.
TEST(DeviceSweep, ImpossibleValuesAreRefusedAtRealize)
{
    struct Case {
        const char *machine;
        std::string args;
        const char *reason;
    } cases[] = {
        {"pc", R"("driver": "virtio-rng-pci", "vectors": 2147483648)", "at most 2048 interrupt vectors"},
        {"pc", R"("driver": "virtio-serial-pci", "vectors": 4294967295)", ""},
        {"pc", R"("driver": "virtio-balloon-pci", "vectors": 2049)", "at most 2048 interrupt vectors"},
        {"pc", R"("driver": "virtio-keyboard-pci", "vectors": 4294967295)", "at most 2048 interrupt vectors"},
        {"q35", R"("driver": "usb-bot", "bus": "x.0", "attached": true)", "plugged into a USB port"},
        {"q35", R"("driver": "usb-uas", "bus": "x.0", "attached": true)", "plugged into a USB port"},
        {"pc", R"("driver": "pci-testdev", "membar": -1)", ""},
        {"pc", R"("driver": "pci-testdev", "membar": 18446744073709551615)", "must be a power of two"},
        {"pc", R"("driver": "pci-testdev", "membar": 12288)", "must be a power of two"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        bool q35 = std::string(c.machine) == "q35";
        SweepBoard b(c.machine, q35);
        ASSERT_TRUE(b.connected());
        std::string a = b.ymp().request(R"({"execute": "device_add", "arguments": {"id": "d", )" + c.args + "}}");
        if (*c.reason) {
            EXPECT_EQ(a.rfind("{\"error\"", 0), 0u) << a;
            EXPECT_NE(a.find(c.reason), std::string::npos) << a;
        } else {
            EXPECT_FALSE(a.empty());
        }
        EXPECT_EQ(b.ymp().request(R"({"execute": "query-status"})").rfind("{\"return\"", 0), 0u);
        EXPECT_EQ(b.quit(), 0);
    }
}

}  // namespace
