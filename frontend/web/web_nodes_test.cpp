// The browser's node machines with two computers of one account: computer B
// serves its machines, computer A's web service (this process's home) lists
// and manages them. The checks of each case are Python scenarios run with
// A's environment: `testing/web_checks.py` through curl, `testing/web_page.py`
// in headless Chromium.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "frontend/node/testing/two_computers.h"
#include "frontend/web/testing/script_run.h"

namespace {

class WebNodes : public orvik_node_test::TwoComputers {
 protected:
  // Runs `script SCENARIO` with A's environment while B serves; what the
  // test server and B's root are is handed over in the environment.
  void scenario(const char* script, const char* name) {
    orvik_node_test::Serving serving(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving.ready());
    const char* exe = std::getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
    const std::string line = "ORVIK_TEST_CLOUD_ORIGIN='" + server_.origin + "' ORVIK_TEST_CLOUD_CA='" +
                             server_.ca_file + "' ORVIK_TEST_NODE_ROOT='" + root_id_ + "' ORVIK_TEST_NODE_HOME='" +
                             b_.base.string() + "' /usr/bin/python3 " + script + " '" + exe + "' " + name;
    orvik_web_test::script_passes(line);
  }
};

TEST_F(WebNodes, CloudPushOfANodeMachineThroughCurl) { scenario(ORVIK_WEB_CHECKS, "node_push"); }

TEST_F(WebNodes, NodeManagerPageInChromium) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  scenario(ORVIK_WEB_PAGE, "nodes");
}

}  // namespace
