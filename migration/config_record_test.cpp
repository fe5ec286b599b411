// Configuration records written by hand that a loader must refuse before
// it trusts them: names of capabilities it does not know, counts larger
// than the capabilities there are, and capabilities it does not have on.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

std::string be32(uint32_t v)
{
    return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

std::string counted(const std::string &s) { return std::string(1, (char)s.size()) + s; }

// A stream of the header, a configuration record for MACHINE with the
// subsection NAME holding BODY, and the end of the stream.
std::string stream_with(const std::string &name, const std::string &body)
{
    const std::string machine = "pc-test-1.0";
    return "YAVM" + be32(3) + "\x07" + be32((uint32_t)machine.size()) + machine + "\x05" + counted(name) + be32(1) +
           body + std::string(1, '\0');
}

std::string load(const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    int ret = yavo_loadvm_state(f, &err);
    std::string message = err ? error_get_pretty(err) : "";
    EXPECT_EQ(ret < 0, err != nullptr) << message;
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return message;
}

struct RecordCase {
    const char *name;
    std::string subsection;
    std::string body;
    const char *error;  // part of the loader's message; "" when it loads
};

TEST(ConfigRecord, CapabilitiesAndUuidAreCheckedBeforeUse)
{
    module_call_init(MODULE_INIT_YOM);
    savevm_set_machine_type("pc-test-1.0");
    savevm_set_machine_uuid(nullptr);
    const std::string uuid(16, '\x5a');
    const RecordCase cases[] = {
        {"unknown capability", "configuration/capabilities", be32(1) + counted("no-such-capability"),
         "Received unknown capability no-such-capability"},
        {"more capabilities than there are", "configuration/capabilities", be32(0x7fffffff),
         "Invalid value 2147483647 expecting positive value <= 21"},
        {"capability that is off here", "configuration/capabilities", be32(1) + counted("x-ignore-shared"),
         "Failed to validate capabilities"},
        {"capability not validated", "configuration/capabilities", be32(1) + counted("xbzrle"), ""},
        {"UUID without a local one", "configuration/uuid", uuid, ""},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = load(stream_with(c.subsection, c.body));
        if (!*c.error) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
    }
}

}  // namespace
