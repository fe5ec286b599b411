// Test support: what a command wrote below a directory, as a listing of
// every entry with its mode, size and modification time, and the lines in
// which two listings differ.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace orvik_run_test {

inline std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.insert(std::filesystem::relative(e.path(), dir).string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

// What is in one listing and not in the other, one line each; entries
// under `except` do not count.
inline std::string changed(const std::set<std::string>& a, const std::set<std::string>& b,
                           const std::string& except = "") {
  std::string out;
  const auto counted = [&](const std::string& e) { return except.empty() || e.rfind(except, 0) != 0; };
  for (const std::string& e : a) {
    if (!b.count(e) && counted(e)) out += "- " + e + "\n";
  }
  for (const std::string& e : b) {
    if (!a.count(e) && counted(e)) out += "+ " + e + "\n";
  }
  return out;
}

}  // namespace orvik_run_test
