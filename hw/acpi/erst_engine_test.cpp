// "acpi-erst" on the Q35 board under the test protocol: a fresh 64 KiB
// store of 8 KiB slots (seven for records), written, walked, read and
// cleared through the action and value registers and the exchange buffer,
// with the guest's mistakes (short records, unknown identifiers, a full
// store, a wrong execute value) answered by status codes; and the
// backends a store cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"

namespace {

enum : uint64_t {
    BAR0 = 0xFE000000,
    BAR1 = 0xFE002000,
    NO_RECORD = ~0ull,
};

enum {
    BEGIN_WRITE = 0,
    BEGIN_READ = 1,
    BEGIN_CLEAR = 2,
    END = 3,
    SET_RECORD_OFFSET = 4,
    EXECUTE = 5,
    GET_COMMAND_STATUS = 7,
    GET_RECORD_IDENTIFIER = 8,
    SET_RECORD_IDENTIFIER = 9,
    GET_RECORD_COUNT = 10,
    GET_ERROR_LOG_ADDRESS_RANGE = 13,
    GET_ERROR_LOG_ADDRESS_LENGTH = 14,
};

class ErstEngine : public YtestEngineFixture {
protected:
    void ok(const std::string &line) { EXPECT_EQ(cmd(line), "OK") << line; }

    uint64_t num(const std::string &line) { return YtestEngineFixture::value(cmd(line)); }

    void set_value(uint64_t v)
    {
        mmio_write(BAR0 + 8, (uint32_t)v, 4);
        mmio_write(BAR0 + 12, v >> 32, 4);
    }

    uint64_t value() { return mmio_read(BAR0 + 8, 4) | mmio_read(BAR0 + 12, 4) << 32; }

    void action(int a) { mmio_write(BAR0, (uint32_t)a, 4); }

    uint64_t query(int a)
    {
        action(a);
        return value();
    }

    // Runs OPERATION and returns its status.
    uint64_t execute(int operation)
    {
        action(operation);
        set_value(0x9C);
        action(EXECUTE);
        return query(GET_COMMAND_STATUS);
    }

    // A CPER record of LEN bytes with identifier ID in the exchange buffer.
    void put_record(uint64_t id, uint32_t len)
    {
        ok("memset " + hex(BAR1) + " 8192 0");
        ok("writel " + hex(BAR1 + 20) + " " + hex(len));
        ok("writeq " + hex(BAR1 + 96) + " " + hex(id));
    }

    uint64_t write_record(uint64_t id, uint32_t len = 128)
    {
        put_record(id, len);
        set_value(0);
        action(SET_RECORD_OFFSET);
        return execute(BEGIN_WRITE);
    }
};

TEST_F(ErstEngine, RecordStore)
{
    ASSERT_TRUE(start({"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-vga", "none",
                       "-nodefaults", "-accel", "ytest", "-m", "256", "-object",
                       "memory-backend-ram,id=erst,size=64K", "-device", "acpi-erst,memdev=erst,addr=5", "-ymp",
                       "stdio"},
                      "{\"execute\": \"ymp_capabilities\"}\n"))
        << errors_;
    // BARs and memory decoding of 00:05.0.
    ok("outl 0xcf8 0x80002810");
    ok("outl 0xcfc " + hex(BAR0));
    ok("outl 0xcf8 0x80002814");
    ok("outl 0xcfc " + hex(BAR1));
    ok("outl 0xcf8 0x80002804");
    ok("outw 0xcfc 0x2");
    ok("outl 0xcf8 0x80002800");
    EXPECT_EQ(num("inl 0xcfc"), 0x00121b36u);

    EXPECT_EQ(query(GET_ERROR_LOG_ADDRESS_RANGE), BAR1);
    EXPECT_EQ(query(GET_ERROR_LOG_ADDRESS_LENGTH), 8192u);
    EXPECT_EQ(query(GET_RECORD_COUNT), 0u);
    EXPECT_EQ(query(GET_RECORD_IDENTIFIER), NO_RECORD);
    EXPECT_EQ(execute(BEGIN_READ), 4u);  // store empty

    // Bad records: too short, unspecified or end identifier, offset past
    // the last record's room.
    EXPECT_EQ(write_record(0x100, 127), 3u);
    EXPECT_EQ(write_record(0, 128), 3u);
    EXPECT_EQ(write_record(NO_RECORD, 128), 3u);
    EXPECT_EQ(write_record(0x100, 8193), 3u);
    put_record(0x100, 128);
    set_value(8192 - 127);
    action(SET_RECORD_OFFSET);
    EXPECT_EQ(execute(BEGIN_WRITE), 3u);

    // Seven slots; the eighth record finds no room, a rewrite does.
    for (uint64_t id = 1; id <= 7; id++) {
        EXPECT_EQ(write_record(0x100 + id), 0u) << id;
    }
    EXPECT_EQ(query(GET_RECORD_COUNT), 7u);
    EXPECT_EQ(write_record(0x200), 1u);
    EXPECT_EQ(write_record(0x103, 200), 0u);
    EXPECT_EQ(query(GET_RECORD_COUNT), 7u);

    // The walk: every identifier, the end once, then again from the start.
    for (uint64_t id = 1; id <= 7; id++) {
        EXPECT_EQ(query(GET_RECORD_IDENTIFIER), 0x100 + id);
    }
    EXPECT_EQ(query(GET_RECORD_IDENTIFIER), NO_RECORD);
    EXPECT_EQ(query(GET_RECORD_IDENTIFIER), 0x101u);

    // Read back the rewritten record.
    ok("memset " + hex(BAR1) + " 8192 0");
    set_value(0x103);
    action(SET_RECORD_IDENTIFIER);
    set_value(0);
    action(SET_RECORD_OFFSET);
    EXPECT_EQ(execute(BEGIN_READ), 0u);
    EXPECT_EQ(num("readl " + hex(BAR1 + 20)), 200u);
    EXPECT_EQ(num("readq " + hex(BAR1 + 96)), 0x103u);
    // An unknown identifier: not found.
    set_value(0x999);
    action(SET_RECORD_IDENTIFIER);
    EXPECT_EQ(execute(BEGIN_READ), 5u);

    // An execute without its magic value changes nothing.
    action(BEGIN_CLEAR);
    set_value(0x103);
    action(SET_RECORD_IDENTIFIER);
    set_value(0x9D);
    action(EXECUTE);
    EXPECT_EQ(query(GET_COMMAND_STATUS), 5u);
    EXPECT_EQ(query(GET_RECORD_COUNT), 7u);
    // Clear: once found, then not.
    EXPECT_EQ(execute(BEGIN_CLEAR), 0u);
    EXPECT_EQ(query(GET_RECORD_COUNT), 6u);
    EXPECT_EQ(execute(BEGIN_CLEAR), 5u);
    EXPECT_EQ(execute(END), 0u);
    // Registers past the value read 0.
    EXPECT_EQ(num("readl " + hex(BAR0 + 4)), 0u);
}

TEST(ErstStartup, BackendsAStoreCannotUse)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-device", "acpi-erst"}, "'memdev' property is not set"},
        {{"-object", "memory-backend-ram,id=erst,size=68K", "-device", "acpi-erst,memdev=erst"},
         "ACPI ERST requires storage size be multiple of record size (8KiB)"},
        {{"-object", "memory-backend-ram,id=erst,size=64K", "-device", "acpi-erst,memdev=erst,record_size=1000"},
         "ERST record_size 1000 is invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"-machine", "q35", "-display", "none", "-nodefaults", "-S", "-ymp", "stdio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = 0;
        std::string err;
        engine_run_batch(args, "{\"execute\": \"quit\"}\n", &status, &err);
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
