// Texts and argument conversions of the human-monitor migration commands.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "migration/hmp-migration.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-migration.h"

namespace {

// Checks both directions of the monitor's text conversion without a monitor: parameter texts are
// turned into records and compared field by field, and records are formatted into a GString and
// compared with the exact output. This helper copies a finished GString and frees it, so a test
// must create a new one for the next text. Some records are queried from the running engine,
// others are built on the stack to fix the numbers.
std::string take(GString *s)
{
    std::string out = s->str;
    g_string_free(s, true);
    return out;
}

TEST(HmpMigration, ParameterTextsBecomeRecords)
{
    // With error_abort an unexpected refusal ends the test program at once, so these calls need no
    // null check on p.
    MigrationParameters *p = hmp_migrate_parameter_record("max-bandwidth", "100", &error_abort);
    ASSERT_TRUE(p->has_max_bandwidth);
    EXPECT_EQ(p->max_bandwidth, 104857600u);  // MiB/s without a unit
    yapi_free_MigrationParameters(p);

    p = hmp_migrate_parameter_record("xbzrle-cache-size", "100", &error_abort);
    EXPECT_EQ(p->xbzrle_cache_size, 100u);  // bytes; the check refuses it later
    Error *err = NULL;
    // The conversion accepts 100, but it lies between the powers of two 64 and 128, so setting it
    // fails. The record stays with the test, which frees it below.
    ymp_migrate_set_parameters(p, &err);
    EXPECT_STREQ(error_get_pretty(err),
                 "Option xbzrle-cache-size expects a power of two no less than the target page size");
    error_free(err);
    yapi_free_MigrationParameters(p);

    // The suffix is binary, 1k = 1 * 1024, even though this value is a time that the parameter
    // listing prints in ms.
    p = hmp_migrate_parameter_record("downtime-limit", "1k", &error_abort);
    EXPECT_EQ(p->downtime_limit, 1024u);
    yapi_free_MigrationParameters(p);

    p = hmp_migrate_parameter_record("cpu-throttle-tailslow", "on", &error_abort);
    // The has_ flag is checked with the value, since it is what marks an optional field as given.
    EXPECT_TRUE(p->has_cpu_throttle_tailslow && p->cpu_throttle_tailslow);
    yapi_free_MigrationParameters(p);

    p = hmp_migrate_parameter_record("mode", "cpr-reboot", &error_abort);
    EXPECT_EQ(p->mode, MIG_MODE_CPR_REBOOT);
    yapi_free_MigrationParameters(p);

    p = hmp_migrate_parameter_record("tls-creds", "tls0", &error_abort);
    EXPECT_STREQ(p->tls_creds->u.s, "tls0");
    yapi_free_MigrationParameters(p);

    // The text is split as a shell would split it: the quotes group two words into one argument
    // and are dropped, which gives a list of three nodes in the order typed.
    p = hmp_migrate_parameter_record("cpr-exec-command", "/bin/true 'two words' x", &error_abort);
    ASSERT_TRUE(p->has_cpr_exec_command);
    ASSERT_NE(p->cpr_exec_command, nullptr);
    EXPECT_STREQ(p->cpr_exec_command->value, "/bin/true");
    EXPECT_STREQ(p->cpr_exec_command->next->value, "two words");
    EXPECT_STREQ(p->cpr_exec_command->next->next->value, "x");
    yapi_free_MigrationParameters(p);
}

struct BadParam {
    const char *param, *value, *error;
};

// The rows cover a text without a number, a negative size, a parameter that this route refuses by
// name, and an unknown name.
const BadParam kBadParams[] = {
    {"max-bandwidth", "lots", "Invalid size lots"},
    {"avail-switchover-bandwidth", "-1", "Invalid size -1"},
    {"block-bitmap-mapping", "x", "The block-bitmap-mapping parameter can only be set through YMP"},
    {"no-such-parameter", "1", "Parameter 'no-such-parameter' does not accept value 'no-such-parameter'"},
};

TEST(HmpMigration, BadParameterTextsAreRefused)
{
    for (const BadParam &b : kBadParams) {
        SCOPED_TRACE(b.param);
        // Starting from null for each row keeps an error of the previous row from satisfying the
        // check below.
        Error *err = NULL;
        EXPECT_EQ(hmp_migrate_parameter_record(b.param, b.value, &err), nullptr);
        ASSERT_NE(err, nullptr);
        // strcmp is nonzero for differing names, so the message is compared for every row but the
        // unknown name, which only has to be refused with some error.
        if (strcmp(b.param, "no-such-parameter")) {
            EXPECT_STREQ(error_get_pretty(err), b.error);
        }
        error_free(err);
    }
}

TEST(HmpMigration, InfoTexts)
{
    MigrationCapabilityStatusList *caps = ymp_query_migrate_capabilities(NULL);
    GString *s = g_string_new("");
    hmp_format_migrate_capabilities(s, caps);
    yapi_free_MigrationCapabilityStatusList(caps);
    std::string text = take(s);
    // The 36 characters are two whole lines, 12 and 18 long with their newlines, plus 6 of the
    // third, which fixes the order at the start of the list.
    EXPECT_EQ(text.substr(0, 36), "xbzrle: off\nrdma-pin-all: off\nauto-c");
    // The newlines on both sides make this match a whole line and not the tail of a longer name.
    EXPECT_NE(text.find("\nmapped-ram: off\n"), std::string::npos);

    MigrationParameters *p = ymp_query_migrate_parameters(NULL);
    s = g_string_new("");
    hmp_format_migrate_parameters(s, p);
    yapi_free_MigrationParameters(p);
    // This fixes the order, units and default values of the whole listing, so it relies on no
    // earlier test having changed a parameter in this process. The cache size refused in the first
    // test must not show up here.
    EXPECT_EQ(take(s),
              "announce-initial: 50 ms\nannounce-max: 550 ms\nannounce-rounds: 5\nannounce-step: 100 ms\n"
              "throttle-trigger-threshold: 50\ncpu-throttle-initial: 20\ncpu-throttle-increment: 10\n"
              "cpu-throttle-tailslow: off\nmax-cpu-throttle: 99\ntls-creds: ''\ntls-hostname: ''\ntls-authz: ''\n"
              "max-bandwidth: 134217728 bytes/second\navail-switchover-bandwidth: 0 bytes/second\n"
              "max-postcopy-bandwidth: 0 bytes/second\ndowntime-limit: 300 ms\nx-checkpoint-delay: 20000 ms\n"
              "multifd-channels: 2\nmultifd-compression: none\nzero-page-detection: multifd\n"
              "xbzrle-cache-size: 67108864 bytes\nx-vcpu-dirty-limit-period: 1000 ms\nvcpu-dirty-limit: 1 MB/s\n"
              "mode: normal\ndirect-io: off\nx-rdma-chunk-size: 1048576 bytes\ncpr-exec-command:\n");

    // A fresh engine prints nothing; -a adds the globals.
    MigrationInfo empty = {};
    s = g_string_new("");
    hmp_format_migrate_info(s, &empty, false);
    EXPECT_EQ(take(s), "");
    s = g_string_new("");
    hmp_format_migrate_info(s, &empty, true);
    // The 39 characters are the 9 of the heading line, the 25 of the first global and 5 of the
    // next.
    EXPECT_EQ(take(s).substr(0, 39), "Globals:\n  store-global-state: on\n  onl");

    MigrationInfo failed = {};
    failed.has_status = true;
    failed.status = MIGRATION_STATUS_FAILED;
    // The cast is harmless as long as this stack record is only formatted: freeing it with the
    // yapi function would try to free a string literal.
    failed.error_desc = (char *)"channel closed";
    s = g_string_new("");
    hmp_format_migrate_info(s, &failed, false);
    EXPECT_EQ(take(s), "Status: \t\tfailed (channel closed)\n");

    // Zeroing the struct gives the counters not set below their expected output, such as remain=0
    // B and transfer=0.
    MigrationRAMStats ram = {};
    // The sizes are chosen to come out even in the scaled output: 2048 prints as 2 KiB, 1 << 20 as
    // 1 MiB and 4096 as 4 KiB.
    ram.transferred = 2048;
    ram.total = 1 << 20;
    ram.page_size = 4096;
    ram.normal = 3;
    ram.duplicate = 250;
    ram.mbps = 1.5;
    ram.dirty_sync_count = 2;
    MigrationInfo done = {};
    done.has_status = true;
    done.status = MIGRATION_STATUS_COMPLETED;
    done.has_total_time = true;
    done.total_time = 12;
    done.has_setup_time = true;
    done.setup_time = 1;
    done.has_downtime = true;
    done.downtime = 3;
    // The record only points at the stack object, so ram has to stay alive until the formatting is
    // done.
    done.ram = &ram;
    s = g_string_new("");
    hmp_format_migrate_info(s, &done, false);
    // Two fields look different in the text: duplicate = 250 appears as zero=250, and 1.5 is
    // printed with two decimals as 1.50.
    EXPECT_EQ(take(s),
              "Status: \t\tcompleted\nTime (ms): \t\ttotal=12, setup=1, down=3\nRAM info:\n"
              "  Throughput (Mbps): \t1.50\n  Sizes: \t\tpagesize=4 KiB, total=1 MiB\n"
              "  Transfers: \t\ttransferred=2 KiB, remain=0 B\n"
              "    Channels: \t\tprecopy=0 B, multifd=0 B, postcopy=0 B\n"
              "    Page Types: \tnormal=3, zero=250\n  Page Rates (pps): \ttransfer=0\n"
              "  Others: \t\tdirty_syncs=2\n");
}

}  // namespace
