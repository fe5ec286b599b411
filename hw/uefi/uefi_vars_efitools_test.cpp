// Secure-boot modes of uefi-vars-x64 fed with the files a user makes with
// OpenSSL and efitools: self-signed PK, KEK and db certificates turned into
// signature lists by cert-to-efi-sig-list and wrapped in time-based
// authentication headers by sign-efi-sig-list.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "hw/uefi/uefi_vars_test_util.h"

using namespace uefi_test;

namespace {

constexpr uint32_t AUTH = 0x27, AUTH_APPEND = 0x67;

bool have_tool(const char *name)
{
    std::string c = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(c.c_str()) == 0;
}

class UefiVarsEfitools : public UefiVarsFixture {
protected:
    void SetUp() override
    {
        UefiVarsFixture::SetUp();
        for (const char *t : {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list"}) {
            if (!have_tool(t)) {
                GTEST_SKIP() << t << " is not installed (packages openssl and efitools; see scripts/install-deps)";
            }
        }
        keys_ = dir_ + "/keys";
        ASSERT_EQ(mkdir(keys_.c_str(), 0700), 0);
    }
    // Runs a shell command in the key directory; its output goes to a log
    // that a failure prints.
    void run(const std::string &c)
    {
        std::string line = "cd '" + keys_ + "' && " + c + " >>tools.log 2>&1";
        int rc = system(line.c_str());
        Bytes log = rc ? slurp("tools.log") : Bytes();
        ASSERT_EQ(rc, 0) << c << "\n" << std::string(log.begin(), log.end());
    }
    Bytes slurp(const std::string &file)
    {
        std::ifstream f(keys_ + "/" + file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A self-signed certificate NAME.crt with its key, and its signature
    // list NAME.esl owned by the vendor GUID.
    void make_key(const std::string &name)
    {
        run("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=orvik test " + name +
            "/' -keyout " + name + ".key -out " + name + ".crt");
        run(std::string("cert-to-efi-sig-list -g ") + VENDOR + " " + name + ".crt " + name + ".esl");
    }
    // The authenticated write of signature list ESL to VAR, signed by the
    // key SIGNER at TIME ("YYYY-MM-DD hh:mm:ss").
    Bytes signed_write(const std::string &var, const std::string &esl, const std::string &signer, const char *time,
                       bool append = false)
    {
        std::string out = var + "-" + esl + "-" + signer + "-" + std::to_string(++files_) + ".auth";
        run(std::string("sign-efi-sig-list ") + (append ? "-a " : "") + "-t '" + time + "' -k " + signer +
            ".key -c " + signer + ".crt " + var + " " + esl + " " + out);
        return slurp(out);
    }
    // The same write with the signature taken out of its header.
    static Bytes unsigned_write(const Bytes &auth)
    {
        uint64_t cert_len = get(auth, 16, 4);
        Bytes b(auth.begin(), auth.begin() + 16);
        put(b, 24, 4);
        b.insert(b.end(), auth.begin() + 20, auth.begin() + 40);
        b.insert(b.end(), auth.begin() + 16 + cert_len, auth.end());
        return b;
    }
    Bytes value_of(const char *ns, const char *name)
    {
        Bytes d;
        EXPECT_EQ(get_var(ns, name, &d, 3000), SUCCESS) << name;
        return d;
    }
    static const char *ns_of(const std::string &var) { return var == "db" || var == "dbx" ? IMAGE_DB : GLOBAL; }

    struct Step {
        const char *what;
        const char *var;
        uint32_t attr;
        Bytes data;
        uint64_t status;
    };
    void run_steps(const std::vector<Step> &steps)
    {
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(set_var(ns_of(s.var), s.var, s.attr, s.data), s.status);
        }
    }
    void expect_mode(uint8_t setup, uint8_t secure_boot)
    {
        EXPECT_EQ(byte_of(GLOBAL, "SetupMode"), setup);
        EXPECT_EQ(byte_of(GLOBAL, "SecureBoot"), secure_boot);
    }

    std::string keys_;
    int files_ = 0;
};

const char *T2023 = "2023-01-01 00:00:00", *T2023_6 = "2023-06-01 12:00:00", *T2024 = "2024-01-02 03:04:05",
           *T2025 = "2025-01-01 00:00:00", *T2026 = "2026-01-01 00:00:00";

TEST_F(UefiVarsEfitools, ModesWithSignedLists)
{
    for (const char *k : {"PK", "KEK", "db", "db2", "db3"}) {
        ASSERT_NO_FATAL_FAILURE(make_key(k));
    }
    run(": >empty.esl");
    const Bytes pk = slurp("PK.esl"), kek = slurp("KEK.esl"), db = slurp("db.esl"), db2 = slurp("db2.esl"),
                db3 = slurp("db3.esl");
    Bytes db12 = db, db123;
    put(db12, db2);
    db123 = db12;
    put(db123, db3);

    ASSERT_TRUE(boot()) << errors_;
    expect_mode(1, 0);

    // Setup mode: KEK, db and dbx go in without a signature check, PK does
    // not; the timestamp of a replacement may not go back.
    run_steps({
        {"KEK in setup mode", "KEK", AUTH, signed_write("KEK", "KEK.esl", "PK", T2024), SUCCESS},
        {"db in setup mode", "db", AUTH, signed_write("db", "db.esl", "KEK", T2024), SUCCESS},
        {"db replayed with an older timestamp", "db", AUTH, signed_write("db", "db2.esl", "KEK", T2023),
         SECURITY_VIOLATION},
        {"db append with an older timestamp", "db", AUTH_APPEND,
         signed_write("db", "db2.esl", "KEK", T2023, true), SUCCESS},
        {"db replaced between the append's and the stored timestamp", "db", AUTH,
         signed_write("db", "db3.esl", "KEK", T2023_6), SECURITY_VIOLATION},
        {"empty append", "db", AUTH_APPEND, signed_write("db", "empty.esl", "KEK", T2024, true), SUCCESS},
        {"PK signed by itself outside custom mode", "PK", AUTH, signed_write("PK", "PK.esl", "PK", T2024),
         WRITE_PROTECTED},
        {"PK without its signature", "PK", AUTH, unsigned_write(signed_write("PK", "PK.esl", "PK", T2024)),
         SECURITY_VIOLATION},
    });
    EXPECT_EQ(value_of(GLOBAL, "KEK"), kek);
    EXPECT_EQ(value_of(IMAGE_DB, "db"), db12);
    EXPECT_EQ(get_var(GLOBAL, "PK"), NOT_FOUND);
    expect_mode(1, 0);

    // Custom mode lets PK in; that ends custom mode and setup mode.
    EXPECT_EQ(set_var(CUSTOM_MODE, "CustomMode", 0x03, {1}), SUCCESS);
    EXPECT_EQ(set_var(GLOBAL, "PK", AUTH, signed_write("PK", "PK.esl", "PK", T2024)), SUCCESS);
    expect_mode(0, 1);
    EXPECT_EQ(byte_of(CUSTOM_MODE, "CustomMode"), 0);
    EXPECT_EQ(value_of(GLOBAL, "PK"), pk);

    // User mode: every write that needs a signature is refused, also one
    // made by the right signer (the service checks no signatures).
    run_steps({
        {"db without a signature", "db", AUTH, unsigned_write(signed_write("db", "db3.esl", "KEK", T2025)),
         SECURITY_VIOLATION},
        {"db signed by a db key", "db", AUTH, signed_write("db", "db3.esl", "db", T2025), WRITE_PROTECTED},
        {"db append signed by KEK", "db", AUTH_APPEND, signed_write("db", "db3.esl", "KEK", T2025, true),
         WRITE_PROTECTED},
        {"KEK signed by PK", "KEK", AUTH, signed_write("KEK", "db3.esl", "PK", T2025), WRITE_PROTECTED},
        {"PK signed by PK", "PK", AUTH, signed_write("PK", "db3.esl", "PK", T2025), WRITE_PROTECTED},
        {"PK deleted with a PK signature", "PK", AUTH, signed_write("PK", "empty.esl", "PK", T2025),
         WRITE_PROTECTED},
    });
    EXPECT_EQ(value_of(IMAGE_DB, "db"), db12);

    // The keys, the modes and the timestamps come back from the JSON store.
    stop();
    ASSERT_TRUE(boot()) << errors_;
    expect_mode(0, 1);
    EXPECT_EQ(value_of(GLOBAL, "PK"), pk);
    EXPECT_EQ(value_of(GLOBAL, "KEK"), kek);
    EXPECT_EQ(value_of(IMAGE_DB, "db"), db12);
    EXPECT_EQ(set_var(CUSTOM_MODE, "CustomMode", 0x03, {1}), SUCCESS);
    run_steps({
        {"db replayed after the restart", "db", AUTH, signed_write("db", "db3.esl", "KEK", T2023_6),
         SECURITY_VIOLATION},
        {"db append in custom mode", "db", AUTH_APPEND, signed_write("db", "db3.esl", "KEK", T2025, true),
         SUCCESS},
        {"PK deleted in custom mode", "PK", AUTH, signed_write("PK", "empty.esl", "PK", T2026), SUCCESS},
    });
    EXPECT_EQ(value_of(IMAGE_DB, "db"), db123);
    EXPECT_EQ(get_var(GLOBAL, "PK"), NOT_FOUND);
    EXPECT_EQ(byte_of(GLOBAL, "SetupMode"), 0);  // until the next reset

    // Without PK the next reset is in setup mode again, and stays so
    // across a restart.
    machine_reset();
    expect_mode(1, 0);
    EXPECT_EQ(byte_of(CUSTOM_MODE, "CustomMode"), 0);
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH, signed_write("db", "db.esl", "db3", T2026)), SUCCESS);
    stop();
    ASSERT_TRUE(boot()) << errors_;
    expect_mode(1, 0);
    EXPECT_EQ(value_of(IMAGE_DB, "db"), db);
    EXPECT_EQ(value_of(GLOBAL, "KEK"), kek);
}

}  // namespace
