/*
 * Checks the path from a visitor call to the log file: register the events, enable one, make the
 * call, then search the file for the exact line with the same pointer values.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/yobject-input-visitor.h"

namespace {

TEST(VisitorTrace, EnabledEventWritesOneLine)
{
    char path[] = "/tmp/orvik-visit-trace-XXXXXX";
    // mkstemp replaces the X characters in place, so path must be a writable array. Only the name
    // is needed afterwards, hence the immediate close.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    module_call_init(MODULE_INIT_TRACE);
    TraceEvent *ev = trace_event_name("visit_type_uint8");
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(yavo_set_log_filename(path, &error_abort));
    ASSERT_TRUE(yavo_set_log(LOG_TRACE, &error_abort));
    trace_event_set_state_dynamic(ev, true);

    YObject *obj = YOBJECT(ynum_from_int(7));
    Visitor *v = yobject_input_visitor_new(obj);
    uint8_t x = 0;
    EXPECT_TRUE(visit_type_uint8(v, "x", &x, &error_abort));

    // The event and the log are switched off before the file is read back.
    trace_event_set_state_dynamic(ev, false);
    yavo_set_log(0, &error_abort);
    yavo_set_log_filename(nullptr, nullptr);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    char want[128];
    snprintf(want, sizeof(want), "visit_type_uint8 v=%p name=x obj=%p\n", (void *)v, (void *)&x);
    EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("visit_free"), std::string::npos);

    visit_free(v);
    yobject_unref(obj);
    unlink(path);
}

} // namespace
