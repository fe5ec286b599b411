// The JSON variable store comes from outside: mutated store files, made
// from a seeded generator, given to the engine's uefi-vars-x64. Each one
// is either refused at start-up with an error (the engine ends with a
// message, not a signal) or loaded; a loaded store is then walked by the
// guest (every name, every variable, an append to db, a new variable, which
// saves the store) and the file the engine saved must load again.
//
//     ORVIK_UEFI_STORE_FUZZ_SECONDS=600  keeps drawing new seeds that long
//     ORVIK_UEFI_STORE_FUZZ_SEED=N       replays one seed
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "hw/uefi/uefi_vars_test_util.h"

using namespace uefi_test;

namespace {

// Store texts as the engine writes them, with the kinds of entries a
// store holds: plain and authenticated variables, secure-boot keys, names
// with characters the engine writes as "?".
std::string valid_store(std::mt19937_64 &rng)
{
    static const char *const guids[] = {"8be4df61-93ca-11d2-aa0d-00e098032b8c",
                                        "d719b2cb-3d3a-4596-a3bc-dad00e67656f",
                                        "11111111-2222-3333-4444-555555555555"};
    static const char *const names[] = {"PK", "KEK", "db", "dbx", "Boot0000", "BootOrder", "Lang", "N?", ""};
    std::string s = "{\n    \"version\": 2,\n    \"variables\": [";
    unsigned n = (unsigned)(rng() % 6);
    for (unsigned i = 0; i < n; i++) {
        bool auth = rng() % 3 == 0;
        std::string data;
        unsigned len = (unsigned)(rng() % 4 ? rng() % 48 : rng() % 600);
        char h[3];
        for (unsigned k = 0; k < len; k++) {
            snprintf(h, sizeof h, "%02x", (unsigned)(rng() & 0xff));
            data += h;
        }
        s += i ? ",\n" : "\n";
        s += "        {\n            \"guid\": \"" + std::string(guids[rng() % 3]) + "\",\n            \"name\": \"" +
             names[rng() % 9] + "\",\n            \"attr\": " + std::to_string(auth ? 0x27 : 0x7) +
             ",\n            \"data\": \"" + data + "\"";
        if (auth) {
            s += ",\n            \"time\": \"e8070101000000000000000000000000\"";
            if (rng() % 2) s += ",\n            \"digest\": \"" + data.substr(0, 64) + "\"";
        }
        s += "\n        }";
    }
    s += "\n    ]\n}\n";
    return s;
}

// A few random edits of TEXT: bytes flipped, inserted, removed or
// repeated, numbers and strings replaced by edge values, the end cut off,
// deep nesting.
std::string mutate(std::string text, std::mt19937_64 &rng)
{
    static const char *const numbers[] = {"0", "-1", "4294967295", "4294967296", "9223372036854775807",
                                          "-9223372036854775808", "18446744073709551616", "1e308", "1.5", "true",
                                          "null", "\"7\"", "[]", "{}"};
    static const char *const strings[] = {"\"\"", "\"0\"", "\"zz\"", "\"0g\"", "\"\\u0000\"", "\"\\ud800\"",
                                          "\"\xff\xfe\"", "\"not-a-guid\"", "\"8be4df61-93ca-11d2-aa0d-00e098032b8\"",
                                          "\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"", "1", "null"};
    unsigned edits = 1 + (unsigned)(rng() % 4);
    for (unsigned e = 0; e < edits; e++) {
        size_t at = text.empty() ? 0 : rng() % text.size();
        // The edits that keep the text JSON come twice as often.
        static const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 5, 7, 9};
        switch (kinds[rng() % 14]) {
        case 0:
            if (!text.empty()) text[at] = (char)(text[at] ^ (1 << (rng() % 8)));
            break;
        case 1: text.insert(at, 1, "{}[],:\"\\0aZ \xc3"[rng() % 14]); break;
        case 2: text.erase(at, rng() % 16); break;
        case 3: text.insert(at, text.substr(at, rng() % 200)); break;
        case 4: {
            size_t p = text.find_first_of("0123456789", at);
            if (p != std::string::npos) {
                size_t q = text.find_first_not_of("0123456789", p);
                text.replace(p, q == std::string::npos ? std::string::npos : q - p, numbers[rng() % 14]);
            }
            break;
        }
        case 5: {
            size_t p = text.find(": \"", at);
            if (p != std::string::npos) {
                size_t q = text.find('"', p + 3);
                if (q != std::string::npos) text.replace(p + 2, q - p - 1, strings[rng() % 12]);
            }
            break;
        }
        case 6: text.resize(at); break;
        case 7: {
            // A member that the record does not have, or one removed.
            size_t p = text.find("\"attr\"", at);
            if (p != std::string::npos) {
                if (rng() % 2) {
                    text.insert(p, "\"extra\": [1, {\"a\": null}], ");
                } else {
                    size_t q = text.find_first_of(",}", p);
                    if (q != std::string::npos) text.erase(p, q - p + 1);
                }
            }
            break;
        }
        case 8: {
            unsigned depth = (unsigned)(rng() % 2 ? rng() % 64 : 100000);
            text.insert(at, std::string(depth, '['));
            break;
        }
        default: {
            // One entry's data made long, odd or not hex.
            size_t p = text.find("\"data\": \"", at);
            if (p != std::string::npos) {
                static const char *const datas[] = {"0", "abc", "xyz!", "00ff00ff00"};
                std::string d = rng() % 3 ? datas[rng() % 4] : std::string(2 * (rng() % 70000), 'a');
                text.insert(p + 9, d);
            }
            break;
        }
        }
    }
    return text;
}

class UefiVarsStoreFuzz : public UefiVarsFixture {
protected:
    // Sends LINE; false when the engine ended instead of answering (it
    // may have closed the connection before the line was sent).
    bool answers(const std::string &line, std::string *reply)
    {
        std::string out = line + "\n";
        if (send(conn_, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size()) return false;
        for (;;) {
            reply->clear();
            char c;
            ssize_t n = 0;
            while (wait_for_reply() && (n = read(conn_, &c, 1)) == 1 && c != '\n') *reply += c;
            if (n <= 0) return false;
            if (reply->rfind("IRQ", 0) != 0) return true;
        }
    }

    // How the engine ended: "exit N" or "signal N".
    std::string ending()
    {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
        read_output_to_end();
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    }

    // The guest's walk over a loaded store (failures recorded).
    void walk()
    {
        // Every name the store gives out, and each variable behind it.
        Bytes name = {0, 0};
        Bytes ns(16, 0);
        for (int i = 0; i < 64; i++) {
            Bytes m;
            put(m, 2, 8);
            put(m, 0, 8);
            put(m, ns);
            put(m, 512, 8);
            put(m, name);
            m.resize(16 + 16 + 8 + 512);
            Bytes reply;
            if (vars(m, &reply) != SUCCESS) break;
            uint64_t size = get(reply, 32, 8);
            if (size > 512) break;
            ns = Bytes(reply.begin() + 16, reply.begin() + 32);
            name = Bytes(reply.begin() + 40, reply.begin() + 40 + size);
            Bytes acc;
            put(acc, 1, 8);
            put(acc, 0, 8);
            put(acc, ns);
            put(acc, 1024, 8);
            put(acc, name.size(), 8);
            put(acc, 0, 4);
            put(acc, name);
            acc.resize(acc.size() + 1024);
            vars(acc);
            if (HasFailure()) return;
        }
        // An append to db (keys loaded from the file are merged with it),
        // then a new non-volatile variable: the store is saved.
        vars(access(3, IMAGE_DB, ucs2("db"), 0x67, 0, auth2(2030, 0, sha_list({7}))));
        vars(fn_msg(4, 28));
        EXPECT_EQ(set_var(VENDOR, "Fuzz", 0x07, {1, 2, 3}), SUCCESS);
    }
};

TEST_F(UefiVarsStoreFuzz, MutatedStoresLoadOrAreRefused)
{
    const char *secs = getenv("ORVIK_UEFI_STORE_FUZZ_SECONDS");
    const char *one = getenv("ORVIK_UEFI_STORE_FUZZ_SEED");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atoi(secs) : 0);
    uint64_t seed = one ? strtoull(one, nullptr, 0) : 1;
    // An engine that ends in the middle of a request fails the case, not
    // the whole program.
    signal(SIGPIPE, SIG_IGN);
    unsigned loaded = 0, refused = 0;
    const unsigned batch = 24;  // seeds of a run without a time given
    for (unsigned runs = 0;; runs++, seed++) {
        if (one ? runs == 1 : secs ? std::chrono::steady_clock::now() >= until : runs == batch) break;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::string text = valid_store(rng);
        if (rng() % 8) text = mutate(text, rng);
        std::ofstream(dir_ + "/vars.json", std::ios::trunc) << text;
        errors_.clear();
        // The engine may connect before the device is made: it answers
        // only once the store was taken.
        std::string r;
        if (boot() && answers("readw " + std::to_string(BASE), &r)) {
            EXPECT_EQ(strtoull(r.c_str() + 3, nullptr, 16), 0xef1u) << r;
            walk();
            stop();
            loaded++;
            // What the engine saved loads again and still holds the new
            // variable.
            errors_.clear();
            ASSERT_TRUE(boot()) << errors_;
            Bytes d;
            EXPECT_EQ(get_var(VENDOR, "Fuzz", &d), SUCCESS);
            EXPECT_EQ(d, (Bytes{1, 2, 3}));
            stop();
        } else {
            refused++;
            std::string how = ending();
            EXPECT_NE(how.rfind("exit ", 0), std::string::npos) << how << "\n" << errors_ << "\nfile:\n" << text;
            EXPECT_NE(how, "exit 0") << errors_;
            EXPECT_EQ(errors_.find("Sanitizer"), std::string::npos) << errors_;
            // The message names the device (unless it was so long, with
            // the file's text in it, that only its end was kept).
            EXPECT_TRUE(errors_.find("uefi-vars-x64") != std::string::npos || errors_.size() >= 65536) << errors_;
        }
        if (HasFailure()) {
            std::stringstream saved;
            saved << std::ifstream(dir_ + "/vars.json").rdbuf();
            ADD_FAILURE() << "replay with ORVIK_UEFI_STORE_FUZZ_SEED=" << seed << "\nthe file given:\n"
                          << text << "\nthe file now:\n"
                          << saved.str();
            return;
        }
    }
    printf("%u stores loaded, %u refused\n", loaded, refused);
}

}  // namespace
