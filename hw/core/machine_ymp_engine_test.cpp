// Machine commands answered by the running engine over YMP on its standard
// streams: accelerators, UUID, wake-up, memory devices, storage keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the engine with the whole input already in its standard input (it
// ends with quit) and returns its standard output; err gets the rest.
std::string run_engine(const std::vector<std::string> &args, const std::string &input, int *status)
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    char tmpl[] = "/tmp/machine-ymp-XXXXXX";
    EXPECT_TRUE(mkdtemp(tmpl));
    std::vector<std::string> words = {exe, "__engine", "--resource-dir", tmpl, "--"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
    close(in[1]);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(exe, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::filesystem::remove_all(tmpl);
    return text;
}

// The response lines after the greeting, without events.
std::vector<std::string> responses(const std::string &out)
{
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = out.find("\r\n", pos)) != std::string::npos) {
        std::string l = out.substr(pos, nl - pos);
        pos = nl + 2;
        if (l.find("\"event\"") == std::string::npos && l.find("\"YMP\"") == std::string::npos) {
            lines.push_back(l);
        }
    }
    return lines;
}

TEST(MachineYmpEngine, AcceleratorUuidWakeupMemoryDevicesAndStorageKeys)
{
    struct Case {
        const char *request, *response;
    } cases[] = {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        {R"({"execute": "query-kvm"})", R"({"return": {"enabled": false, "present": false}})"},
        {R"({"execute": "query-accelerators"})",
         R"({"return": {"enabled": "tcg", "present": ["ytest", "tcg", "whpx"]}})"},
        {R"({"execute": "query-uuid"})", R"({"return": {"UUID": "00000000-0000-0000-0000-000000000000"}})"},
        {R"({"execute": "system_wakeup"})",
         R"({"error": {"class": "GenericError", "desc": "wake-up from suspend is not supported by this guest"}})"},
        {R"({"execute": "query-memory-devices"})", R"({"return": []})"},
        {R"({"execute": "dump-skeys", "arguments": {"filename": "/nonexistent/keys"}})",
         R"({"error": {"class": "GenericError", "desc": "Storage keys information not available for this architecture"}})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
    };
    std::string input;
    for (const Case &c : cases) {
        input += std::string(c.request) + "\n";
    }
    int status = -1;
    std::string out =
        run_engine({"-machine", "none", "-accel", "tcg", "-nodefaults", "-S", "-ymp", "stdio"}, input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = responses(out);
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0])) << out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], cases[i].response) << cases[i].request;
    }
}

std::string hmp(const char *line)
{
    return std::string(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")") + line + "\"}}";
}

TEST(MachineYmpEngine, HumanMonitorInfoCommands)
{
    struct Case {
        std::string request;
        const char *response;
    } cases[] = {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        {hmp("info kvm"), R"({"return": "kvm support: not compiled\r\n"})"},
        {hmp("info accelerators"), R"({"return": "ytest [tcg] whpx\r\n"})"},
        {hmp("info uuid"), R"({"return": "00000000-0000-0000-0000-000000000000\r\n"})"},
        {hmp("info memdev"),
         R"({"return": "memory backend: mem0\r\n  size:  16777216\r\n  merge: false\r\n  dump: true\r\n)"
         R"(  prealloc: false\r\n  share: false\r\n  policy: default\r\n  host nodes: \r\n\r\n"})"},
        {hmp("info memory_size_summary"), R"({"return": "base memory: 16777216\r\n"})"},
        {hmp("info numa"), R"({"return": "0 nodes\r\n"})"},
        {hmp("info vm-generation-id"), R"({"return": "Error: VM Generation ID device not found\r\n"})"},
        {hmp("info cryptodev"), R"({"return": "c0: service=[mac|hash|cipher]\r\n    queue 0: type=builtin\r\n"})"},
        {hmp("info hotpluggable-cpus"), R"({"return": "Error: machine does not support hot-plugging CPUs\r\n"})"},
        {hmp("info memory-devices"), R"({"return": ""})"},
        {hmp("info cpus"), R"({"return": ""})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
    };
    std::string input;
    for (const Case &c : cases) {
        input += c.request + "\n";
    }
    int status = -1;
    std::string out = run_engine({"-machine", "none,memory-backend=mem0", "-m", "16M", "-nodefaults", "-S", "-ymp",
                                  "stdio", "-object", "memory-backend-ram,id=mem0,size=16M",
                                  "-object", "cryptodev-backend-builtin,id=c0"},
                                 input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = responses(out);
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0])) << out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], cases[i].response) << cases[i].request;
    }
}

}  // namespace
