// The human monitor's generic commands (expression printing, memory and
// port inspection, CPU selection, logging and the rest) through the
// machine protocol's human-monitor-command, on a paused machine with one
// vCPU and a known pattern loaded into its RAM.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "system/engine_test_util.h"

namespace {

// Where the pattern lies in guest-physical memory.
constexpr unsigned kPatternAddr = 0x100000;

// 32 bytes: printable text with a newline, then values of every size.
const unsigned char kPattern[32] = {
    'O', 'r', 'v', 'i', 'k', '\n', 0x01, 0x02,       //
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  //
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,  //
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
};

class EngineHumanMonitorGeneric : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-hmpgen-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        pattern_ = path("pattern.bin");
        ASSERT_TRUE(g_file_set_contents(pattern_.c_str(), (const char *)kPattern, sizeof(kPattern), nullptr));
    }
    void TearDown() override
    {
        GDir *d = g_dir_open(dir_, 0, nullptr);
        if (d) {
            const char *name;
            while ((name = g_dir_read_name(d))) {
                remove(path(name).c_str());
            }
            g_dir_close(d);
        }
        rmdir(dir_);
        g_free(dir_);
    }

    std::string path(const std::string &name) const { return std::string(dir_) + "/" + name; }

    // Runs the engine with the human-monitor LINES (then quit); the
    // responses to them, in order. EXTRA replaces the default options
    // after the machine's.
    std::vector<std::string> run(const std::vector<std::string> &lines, const std::vector<std::string> &extra = {},
                                 bool paused = true)
    {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        for (const std::string &l : lines) {
            input += engine_hmp_request(l) + "\n";
        }
        input += "{\"execute\": \"quit\"}\n";
        int status = -1;
        char addr[32];
        snprintf(addr, sizeof(addr), "%#x", kPatternAddr);
        std::vector<std::string> args = {"-machine", "none", "-m", "64", "-cpu", "max,apic-id=0", "-nodefaults",
                                         "-device", "loader,file=" + pattern_ + ",addr=" + addr};
        if (paused) {
            args.push_back("-S");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-ymp", "stdio"});
        std::string out = engine_run_batch(args, input, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> got = engine_responses(out);
        EXPECT_EQ(got.size(), lines.size() + 2) << out;
        if (got.size() != lines.size() + 2) {
            return std::vector<std::string>(lines.size());
        }
        return std::vector<std::string>(got.begin() + 1, got.end() - 1);
    }

    // The JSON answer carrying TEXT (CR LF line ends written as "\n").
    static std::string ret(const std::string &text)
    {
        std::string esc;
        for (char c : text) {
            if (c == '\n') {
                esc += "\\r\\n";
            } else if (c == '"' || c == '\\') {
                esc += '\\';
                esc += c;
            } else {
                esc += c;
            }
        }
        return "{\"return\": \"" + esc + "\"}";
    }

    struct Case {
        std::string line;
        std::string output;
    };

    // Runs every case's line in one engine and compares each output.
    void expect_outputs(const std::vector<Case> &cases, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> lines;
        for (const Case &c : cases) {
            lines.push_back(c.line);
        }
        std::vector<std::string> got = run(lines, extra);
        for (size_t i = 0; i < cases.size(); i++) {
            EXPECT_EQ(got[i], ret(cases[i].output)) << cases[i].line;
        }
    }

    char *dir_ = nullptr;
    std::string pattern_;
};

TEST_F(EngineHumanMonitorGeneric, PrintTakesADisplayFormatAndRemembersIt)
{
    expect_outputs({
        // Before any format is given the remembered one is hexadecimal.
        {"print 10", "0xa\n"},
        {"print/x 255", "0xff\n"},
        {"print/c 10", "'\\n'\n"},
        {"print/c 65", "'A'\n"},
        {"print 66", "'B'\n"},
        {"p/d 1+2*3", "7\n"},
        {"print -1", "-1\n"},
        {"print/u -1", "18446744073709551615\n"},
        {"print/o 8", "010\n"},
        {"print/x (1+2)*3 - ~0", "0xa\n"},
        {"print 0x10 | 1 ^ 3 & 6", "0x2\n"},
        {"print 'a'", "0x61\n"},
        {"print 7 % 4 + 9 / 2", "0x7\n"},
        {"print 10/0", "division by zero\nTry \"help print\" for more information\n"},
        {"print (1", "')' expected\nTry \"help print\" for more information\n"},
        {"print", "unexpected end of expression\nTry \"help print\" for more information\n"},
        {"print 99999999999999999999", "number too large\nTry \"help print\" for more information\n"},
        {"print 1 2", "print|p: extraneous characters at the end of line\nTry \"help print\" for more information\n"},
        {"print/xq 1", "invalid char in format: 'q'\nTry \"help print\" for more information\n"},
        {"print $nosuchreg", "unknown register\nTry \"help print\" for more information\n"},
    });
}

}  // namespace
