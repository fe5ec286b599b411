// The manager's cloud overview: the account snapshot read by its seven
// in-process commands, against the same seven `orvik cloud ...` commands
// run as processes, both timed by hyperfine against the loopback cloud
// test server in a private signed-in home (goal: the in-process snapshot
// within 1/3 of the processes' time).
//
//   cloud_overview_bench [RUNS]        sets up, runs hyperfine, prints both
//   cloud_overview_bench --snapshot R  one snapshot of root R (hyperfine's command)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/json.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--snapshot") {
    const Json::Value s = orvik::cloud_ui::snapshot(argv[2], orvik::cloud_ui::SnapshotSection::account);
    return s.isObject() && s.isMember("trash") ? 0 : 1;
  }
  if (::access("/usr/bin/hyperfine", X_OK) != 0) {
    std::fprintf(stderr, "needs hyperfine\n");
    return 77;
  }
  const std::string runs = argc > 1 ? argv[1] : "20";
  orvik_cloud_test::CloudPeer server;
  server.open_home();
  server.start_server();
  if (server.sign_in()["data"]["status"] != "signed_in") return 1;
  ::unsetenv("ORVIK_NATIVE_CLOUD_FIXTURE");
  const std::string root = (server.base / "appdata" / "orvik" / "data").string();
  const std::string exe = ORVIK_BENCH_EXE;
  std::string processes;
  for (const char* words : {"cloud account", "cloud quota", "cloud list", "cloud catalog", "cloud task list",
                            "cloud cache list", "cloud trash"}) {
    processes += (processes.empty() ? "" : " && ") + exe + " --root '" + root + "' " + words + " --json >/dev/null";
  }
  const std::string self = argv[0];
  const std::string json = (server.base / "hyperfine.json").string();
  const std::string line = "hyperfine -N --warmup 3 --runs " + runs + " --export-json '" + json + "' '" + self +
                           " --snapshot " + root + "' && hyperfine --warmup 3 --runs " + runs +
                           " --export-json '" + json + ".2' \"" + processes + "\"";
  const int status = std::system(line.c_str());
  if (status == 0) {
    const double in_process = orvik::read_json(json)["results"][0]["mean"].asDouble();
    const double seven = orvik::read_json(json + ".2")["results"][0]["mean"].asDouble();
    std::printf("snapshot in process %.1f ms, seven processes %.1f ms, ratio %.2f (goal 0.33 or less)\n",
                in_process * 1e3, seven * 1e3, in_process / seven);
  }
  server.close_home();
  return status == 0 ? 0 : 1;
}
