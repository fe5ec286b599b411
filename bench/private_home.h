// A private home for the benchmark programs that run the product: a new
// directory under /var/tmp (named from `prefix`) whose folders become HOME,
// LOCALAPPDATA and XDG_* of the process and its children, removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvik_bench {

inline std::filesystem::path private_home(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string tmpl = "/var/tmp/" + prefix + "-XXXXXX";
  fs::path p = ::mkdtemp(tmpl.data());
  for (const char* d : {"home", "local", "data", "config", "runtime"}) fs::create_directories(p / d);
  fs::permissions(p / "runtime", fs::perms::owner_all);
  ::setenv("HOME", (p / "home").c_str(), 1);
  ::setenv("LOCALAPPDATA", (p / "local").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (p / "runtime").c_str(), 1);
  // Removed at exit through a plain copy: the path object itself is gone by then.
  static char removed_at_exit[4096];
  std::snprintf(removed_at_exit, sizeof removed_at_exit, "%s", p.c_str());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(removed_at_exit, ec);
  });
  return p;
}

}  // namespace orvik_bench
