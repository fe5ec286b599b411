// The machine index of a data root: a private file ("machine-index" in the
// root) that remembers, for each machine directory, the stamp of its
// config.json and the few members a listing or a lookup compares (vm_id,
// name, config_revision, execution). A listing that finds a configuration
// still under the stamp it was indexed with takes those members from the
// index instead of reading and decoding the file, so naming one machine
// costs one look at each directory, not one read of each configuration.
//
// The index never decides an answer on its own: every entry is checked
// against the file now under its name, and an entry that differs, a missing
// or damaged index, a directory added behind its back, all fall back to
// reading the configuration. It is written whole (temporary file and
// rename) while the root's root.lock is held, and only when that lock is
// free at once: a reader never waits for it.
#pragma once

#include <json/value.h>

#include <cstdint>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frontend/platform/json.h"

namespace orvik::store {

// The members an index entry holds.
const std::vector<const char*>& indexed_members();

// True when every name of `members` is an indexed member.
bool index_covers(const std::vector<const char*>& members);

// One machine directory's entry: the stamp of its config.json and the JSON
// text of each indexed member (empty when the configuration lacks it).
struct IndexEntry {
  FileStamp stamp;
  const char* base = nullptr;  // the index file's text, for a loaded entry
  std::string owned;           // the member texts of an entry made here
  std::uint32_t offset[4] = {};
  std::uint32_t length[4] = {};

  std::string_view text(std::size_t member) const {
    return std::string_view((base ? base : owned.data()) + offset[member], length[member]);
  }
  // The text of a member held as a JSON string without escapes (what most
  // ids and names are), without its quotes; nothing for any other member.
  std::optional<std::string_view> plain_text(std::size_t member) const;
  // The configuration cut down to those of `members` (indexed ones) it has.
  Json::Value record(const std::vector<const char*>& members) const;
};

class MachineIndex {
 public:
  // Reads the index of the data root `root`; a missing, foreign or damaged
  // file gives an empty index.
  explicit MachineIndex(const std::filesystem::path& root);

  // The entry of the machine directory `name`, or null. `next` is where the
  // search begins, the entry after the one found last: a directory listed
  // in the order the index was written finds each entry there at once.
  // Not for several threads at once.
  const IndexEntry* find(std::string_view name, std::size_t& next) const;

  // The entry of a configuration just read, or false when the record cannot
  // stand in the index (members whose text does not read back as the same
  // value). `record` is the full configuration.
  static bool entry_of(const Json::Value& record, const FileStamp& stamp, IndexEntry& entry);

  // Publishes `entries` (directory name, entry) as the root's index when
  // root.lock is free at once; entries whose file changed at or after
  // `listing_started_ns` (coarse real time) are left out, since a change in
  // the same clock tick would keep their stamp. Failures leave the old index.
  static void publish(const std::filesystem::path& root, const std::vector<std::pair<std::string, const IndexEntry*>>& entries,
                      long long listing_started_ns);

  // The coarse real time the file system stamps files with, in nanoseconds.
  static long long coarse_now_ns();

  bool loaded() const { return loaded_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::string text_;
  // In the order written; the map is made at the first entry not found in
  // that order.
  std::vector<std::pair<std::string_view, IndexEntry>> entries_;
  mutable std::unordered_map<std::string_view, std::size_t> by_name_;
  bool loaded_ = false;
};

// The index file's path in the data root `root`.
std::filesystem::path index_path(const std::filesystem::path& root);

}  // namespace orvik::store
