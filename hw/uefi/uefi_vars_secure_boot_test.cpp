// Secure-boot modes, authenticated writes, signature-list merging and
// variable policies of uefi-vars-x64 under the test protocol.
#include "hw/uefi/uefi_vars_test_util.h"

using namespace uefi_test;

namespace {

// Adds to the fixture the messages that the policy tests need: entry() builds one policy record,
// policy() sends it with a command code and returns the service's status, and remaining() measures
// the storage that variables and policies take. The tests call boot() first, because each helper
// needs a running engine.
class UefiVarsSecureBoot : public UefiVarsFixture {
protected:
    // The 20-byte header goes ahead of the payload: signature, version and command take 12 bytes,
    // then 8 zero bytes where the reply carries its status. The reply still has its 24-byte outer
    // header, so the status is read at 24 + 12. A transport failure is recorded separately from
    // the returned status.
    uint64_t policy(uint32_t cmd_code, const Bytes &payload, Bytes *reply = nullptr)
    {
        Bytes m;
        put(m, 0x504F4C56, 4);
        put(m, 0x10000, 4);
        put(m, cmd_code, 4);
        put(m, 0, 8);
        put(m, payload);
        Bytes r;
        EXPECT_EQ(request(mm(POLICY_PROTO, m), &r), 0);
        if (reply) *reply = r;
        return get(r, 24 + 12, 8);
    }
    // The fixed part is 44 bytes with the name right behind it, so the total size at offset 4 is
    // 44 plus the name's bytes and the name offset at 6 is 44. The size limit sits at 28 and the
    // lock type at 40, padded to 44.
    static Bytes entry(const char *ns, const std::string &name, uint32_t max_size, uint8_t lock)
    {
        Bytes n = ucs2(name), e;
        put(e, 0x10000, 4);
        put(e, 44 + n.size(), 2);
        put(e, 44, 2);
        put(e, guid(ns));
        put(e, 0, 4);
        put(e, max_size, 4);
        put(e, 0, 4);
        put(e, 0, 4);
        put(e, lock, 1);
        put(e, 0, 3);
        put(e, n);
        return e;
    }
    uint64_t remaining()
    {
        Bytes rep;
        EXPECT_EQ(vars(fn_msg(4, 28), &rep), SUCCESS);
        // The reply starts with 16 bytes of function and status; the remaining space is the second
        // 8-byte field after them, hence 24.
        return get(rep, 24, 8);
    }
};

// 0x27 is non-volatile, boot, runtime and time-based authentication; 0x67 adds the append bit
// 0x40.
constexpr uint32_t AUTH = 0x27, AUTH_APPEND = 0x67;

TEST_F(UefiVarsSecureBoot, ModesAndKeys)
{
    ASSERT_TRUE(boot()) << errors_;
    EXPECT_EQ(byte_of(GLOBAL, "SetupMode"), 1);
    EXPECT_EQ(byte_of(GLOBAL, "SecureBoot"), 0);
    EXPECT_EQ(byte_of(CUSTOM_MODE, "CustomMode"), 0);
    Bytes d;
    EXPECT_EQ(get_var(GLOBAL, "SignatureSupport", &d), SUCCESS);
    EXPECT_EQ(d.size(), 80u);

    Bytes db1 = sha_list({0xA1, 0xA2});
    // The rows run in order against one engine. An authenticated write without signature data
    // gives SECURITY_VIOLATION, one with it WRITE_PROTECTED. The 39-byte row is one byte short of
    // the 40-byte minimum: 16 of timestamp and 24 of certificate header.
    struct Case {
        const char *name;
        const char *ns, *var;
        uint32_t attr;
        Bytes data;
        uint64_t status;
    } setup_mode[] = {
        {"db in setup mode", IMAGE_DB, "db", AUTH, auth2(2024, 0, db1), SUCCESS},
        {"db with attributes 0x07", IMAGE_DB, "db", 0x07, db1, INVALID_PARAMETER},
        {"PK without signature data", GLOBAL, "PK", AUTH, auth2(2024, 0, db1), SECURITY_VIOLATION},
        {"PK with signature data", GLOBAL, "PK", AUTH, auth2(2024, 16, db1), WRITE_PROTECTED},
        {"short authentication header", IMAGE_DB, "dbx", AUTH, Bytes(39), SECURITY_VIOLATION},
        {"other variable, authenticated", VENDOR, "Signed", AUTH, auth2(2024, 16, {1}), WRITE_PROTECTED},
        {"SetupMode", GLOBAL, "SetupMode", 0x06, {0}, WRITE_PROTECTED},
        {"append to a plain variable", VENDOR, "Plain", 0x07, {1}, SUCCESS},
        {"append write to it", VENDOR, "Plain", 0x47, {2}, UNSUPPORTED},
    };
    for (const Case &c : setup_mode) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_var(c.ns, c.var, c.attr, c.data), c.status);
    }
    EXPECT_EQ(get_var(IMAGE_DB, "db", &d), SUCCESS);
    // The refused 0x07 write in the table must have left the first value in place.
    EXPECT_EQ(d, db1);

    // Wrong revision of the authentication header.
    Bytes bad_rev = auth2(2024, 0, db1);
    bad_rev[20] = 0x01;
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH, bad_rev), UNSUPPORTED);

    // Append: one copy of a repeated hash; an unknown list type is dropped.
    Bytes unknown = guid(VENDOR);
    // A list of 48 bytes: a 28-byte header and one 20-byte entry. Its sizes agree, so only the
    // type GUID sets it apart from a list that is kept.
    put(unknown, 28 + 20, 4);
    put(unknown, 0, 4);
    put(unknown, 20, 4);
    unknown.resize(unknown.size() + 20, 0x55);
    Bytes more = sha_list({0xA2, 0xA3});
    put(more, unknown);
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH_APPEND, auth2(2024, 0, more)), SUCCESS);
    EXPECT_EQ(get_var(IMAGE_DB, "db", &d), SUCCESS);
    EXPECT_EQ(d, sha_list({0xA1, 0xA2, 0xA3}));
    // An older timestamp without append is refused.
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH, auth2(2020, 0, db1)), SECURITY_VIOLATION);

    // Custom mode lets PK in; the modes follow at once and CustomMode ends.
    EXPECT_EQ(set_var(CUSTOM_MODE, "CustomMode", 0x03, {1}), SUCCESS);
    // The same bytes were refused in the table above; only CustomMode differs now.
    EXPECT_EQ(set_var(GLOBAL, "PK", AUTH, auth2(2024, 0, db1)), SUCCESS);
    EXPECT_EQ(byte_of(GLOBAL, "SetupMode"), 0);
    EXPECT_EQ(byte_of(CUSTOM_MODE, "CustomMode"), 0);
    EXPECT_EQ(byte_of(SB_ENABLE, "SecureBootEnable"), 1);
    EXPECT_EQ(byte_of(GLOBAL, "SecureBoot"), 1);

    // User mode: every write that needs a signature is refused.
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH, auth2(2025, 16, db1)), WRITE_PROTECTED);
    // 2025 is newer than the stored 2024, so the timestamp cannot be the cause of this refusal.
    EXPECT_EQ(set_var(IMAGE_DB, "db", AUTH, auth2(2025, 0, db1)), SECURITY_VIOLATION);
    EXPECT_EQ(get_var(IMAGE_DB, "db", &d), SUCCESS);
    EXPECT_EQ(d, sha_list({0xA1, 0xA2, 0xA3}));

    // The keys are non-volatile: a restart keeps user mode.
    stop();
    ASSERT_TRUE(boot()) << errors_;
    EXPECT_EQ(byte_of(GLOBAL, "SetupMode"), 0);
    EXPECT_EQ(byte_of(GLOBAL, "SecureBoot"), 1);
}

TEST_F(UefiVarsSecureBoot, ForceSecureBootAndDisabledCustomMode)
{
    ASSERT_TRUE(boot(",force-secure-boot=on,disable-custom-mode=on")) << errors_;
    EXPECT_EQ(byte_of(SB_ENABLE, "SecureBootEnable"), 1);
    EXPECT_EQ(set_var(SB_ENABLE, "SecureBootEnable", 0x03, {0}), WRITE_PROTECTED);
    EXPECT_EQ(set_var(CUSTOM_MODE, "CustomMode", 0x03, {1}), WRITE_PROTECTED);
    // Read again to show that the refused write changed nothing.
    EXPECT_EQ(byte_of(SB_ENABLE, "SecureBootEnable"), 1);
}

TEST_F(UefiVarsSecureBoot, Policies)
{
    ASSERT_TRUE(boot()) << errors_;
    Bytes r;
    // is-enabled: needs one payload byte.
    EXPECT_EQ(policy(2, {}), BAD_BUFFER_SIZE);
    EXPECT_EQ(policy(2, {0}, &r), SUCCESS);
    // The answer is the first payload byte, behind the 24-byte outer and 20-byte policy headers.
    EXPECT_EQ(r.at(24 + 20), 1);

    uint64_t free_before = remaining();
    Bytes boot_pol = entry(GLOBAL, "Boot####", 4, 0);
    Bytes bad_off = boot_pol;
    // Copying the low byte is enough because the entry is shorter than 256 bytes.
    bad_off[6] = bad_off[4];  // name offset equal to the size
    Bytes bad_name = entry(VENDOR, "X", 10, 0);
    bad_name[44] = 0x00;
    // Together with the byte before, this turns the name's first character into 0xDC00, a
    // surrogate without its partner.
    bad_name[45] = 0xDC;
    struct Case {
        const char *name;
        uint32_t cmd;
        Bytes payload;
        uint64_t status;
    } cases[] = {
        {"register Boot####", 3, boot_pol, SUCCESS},
        {"register it again", 3, boot_pol, ALREADY_STARTED},
        {"name offset equal to the size", 3, bad_off, BAD_BUFFER_SIZE},
        {"short register", 3, Bytes(20), BAD_BUFFER_SIZE},
        {"surrogate in the name", 3, bad_name, INVALID_PARAMETER},
        {"lock on create", 3, entry(VENDOR, "Once", 100, 2), SUCCESS},
        {"dump", 4, {}, UNSUPPORTED},
        {"disable", 1, {}, UNSUPPORTED},
    };
    // Order matters: the second registration fails only because the first row succeeded.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(policy(c.cmd, c.payload), c.status);
    }
    // Policies use up variable storage. Exactly the two accepted entries are charged, the refused
    // ones nothing.
    EXPECT_EQ(free_before - remaining(), boot_pol.size() + entry(VENDOR, "Once", 100, 2).size());

    // Before end-of-DXE no policy applies.
    EXPECT_EQ(set_var(GLOBAL, "Boot0001", 0x07, Bytes(5, 1)), SUCCESS);
    EXPECT_EQ(request(mm(END_OF_DXE, {})), 0);
    // "0002" matches the four # signs, and 5 bytes exceed the limit of 4 that the next write just
    // meets.
    EXPECT_EQ(set_var(GLOBAL, "Boot0002", 0x07, Bytes(5, 1)), INVALID_PARAMETER);
    EXPECT_EQ(set_var(GLOBAL, "Boot0002", 0x07, Bytes(4, 1)), SUCCESS);
    EXPECT_EQ(set_var(GLOBAL, "BootOrder", 0x07, Bytes(8, 1)), SUCCESS);  // no match: not hex
    EXPECT_EQ(set_var(VENDOR, "Once", 0x03, {1}), SUCCESS);
    EXPECT_EQ(set_var(VENDOR, "Once", 0x03, {2}), WRITE_PROTECTED);
    // Empty data would delete the variable, so the lock has to stop that too.
    EXPECT_EQ(set_var(VENDOR, "Once", 0x03, {}), WRITE_PROTECTED);

    // After lock no registration; a reset clears policies and the lock.
    EXPECT_EQ(policy(5, {}), SUCCESS);
    EXPECT_EQ(policy(3, entry(VENDOR, "Late", 1, 0)), WRITE_PROTECTED);
    // What is left after subtracting both policy entries is the space of the variables alone; the
    // reset must give back only the policies' share.
    uint64_t used_vars = free_before - remaining() - boot_pol.size() - entry(VENDOR, "Once", 100, 2).size();
    machine_reset();
    EXPECT_EQ(free_before - remaining(), used_vars);
    // The variable survived the reset, so this overwrite would still be refused if its lock policy
    // had survived too.
    EXPECT_EQ(set_var(VENDOR, "Once", 0x03, {3}), SUCCESS);
    EXPECT_EQ(policy(3, entry(VENDOR, "Late", 1, 0)), SUCCESS);
}

}  // namespace
