// The private machine index of a data root.
#include "frontend/store/machine_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/lock.h"

namespace fs = std::filesystem;

namespace orvik::store {

namespace {

// Keeps four members of each machine's configuration in one text file of the data root, beside the
// file stamp they were read under, so that a caller can compare stamps instead of opening
// configurations. Loading goes through the constructor, then find() for an entry and record() for
// its JSON. Writing goes through entry_of(), which builds an entry from a decoded record, and
// publish(), which writes a new file under the root's lock and renames it into place. Loaded
// entries point into the text the index object holds, while those from entry_of() carry their own.
constexpr std::string_view kMagic = "orvik-machine-index/1";
// 64 MiB, which also keeps every offset into the text within the 32 bits an entry stores.
constexpr std::size_t kMaxIndexBytes = 64 << 20;
constexpr std::size_t kFields = 10;  // name, five stamp numbers, four members

std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The text inside the quotes of a JSON string without escapes.
std::optional<std::string_view> plain_string(std::string_view text) {
  // The size test comes first, so a lone quote is not taken for both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.substr(1, text.size() - 2).find_first_of("\\\"") == std::string_view::npos) {
    return text.substr(1, text.size() - 2);
  }
  return std::nullopt;
}

// A member's JSON text as a value: plain strings and integers directly, the
// rest through the strict decoder. Empty text is an absent member.
std::optional<Json::Value> value_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (const std::optional<std::string_view> plain = plain_string(text)) return Json::Value(std::string(*plain));
  // Eighteen digits always fit a signed 64-bit integer, so from_chars cannot overflow here.
  // Anything else, such as 0, a negative number or a longer one, goes to the decoder.
  if (text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos && text[0] != '0') {
    Json::Int64 number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return Json::Value(number);
  }
  return decode(std::string(text));
}

// The whole text must be the number: "12x", an empty text and a value too large for Number all
// fail.
template <typename Number>
bool number_of(std::string_view text, Number& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool read_whole(const fs::path& path, std::string& bytes) {
  // O_NOFOLLOW refuses a symbolic link at the index path, and O_NONBLOCK keeps the open from
  // waiting if a FIFO stands there; the fstat below then lets only regular files through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxIndexBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the size fstat gave means the file shrank meanwhile, so the text is
      // refused as incomplete.
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// A write may take only part of the bytes, so the view is advanced and the rest tried again. A
// result of zero counts as failure, which keeps the loop from spinning.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The order is part of the file format: member i is field 6 + i of a line and slot i of an entry's
// offsets and lengths. A change here also needs kFields adjusted and a new magic, or files already
// written would be read with the wrong meaning.
const std::vector<const char*>& indexed_members() {
  static const std::vector<const char*> members = {"vm_id", "name", "config_revision", "execution"};
  return members;
}

// To be asked before record(), which silently skips names that are not indexed. An empty list is
// covered.
bool index_covers(const std::vector<const char*>& members) {
  for (const char* name : members) {
    bool found = false;
    for (const char* indexed : indexed_members()) found = found || std::string_view(name) == indexed;
    if (!found) return false;
  }
  return true;
}

fs::path index_path(const fs::path& root) { return root / "machine-index"; }

// Each mismatch returns early with loaded_ not set and entries_ empty, since both are assigned
// only after the last check. Names and members are not copied but point into text_, which must
// therefore stay unchanged while entries are in use.
MachineIndex::MachineIndex(const fs::path& root) {
  if (!read_whole(index_path(root), text_)) return;
  const std::size_t header_end = text_.find('\n');
  if (header_end == std::string::npos) return;
  const std::string_view all(text_);
  const std::string_view header = all.substr(0, header_end);
  const std::string_view body = all.substr(header_end + 1);
  // Header: magic, entry count, checksum of the body (16 hexadecimal digits).
  if (header.size() < kMagic.size() + 1 || header.substr(0, kMagic.size()) != kMagic || header[kMagic.size()] != ' ') {
    return;
  }
  const std::string_view rest = header.substr(kMagic.size() + 1);
  const std::size_t space = rest.find(' ');
  std::size_t count = 0;
  std::uint64_t sum = 0;
  if (space == std::string_view::npos || !number_of(rest.substr(0, space), count)) return;
  const std::string_view sum_text = rest.substr(space + 1);
  if (sum_text.size() != 16 ||
      std::from_chars(sum_text.data(), sum_text.data() + 16, sum, 16).ptr != sum_text.data() + 16 ||
      sum != checksum(body)) {
    return;
  }
  std::vector<std::pair<std::string_view, IndexEntry>> entries;
  entries.reserve(count);
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return;
    std::string_view line = body.substr(at, end - at);
    at = end + 1;
    std::string_view field[kFields];
    for (std::size_t i = 0; i < kFields; ++i) {
      const std::size_t tab = line.find('\t');
      // A tab must follow each of the first nine fields and none the tenth, so lines with nine or
      // eleven fields are both refused.
      if ((tab == std::string_view::npos) != (i == kFields - 1)) return;
      field[i] = line.substr(0, tab);
      if (tab != std::string_view::npos) line.remove_prefix(tab + 1);
    }
    IndexEntry entry;
    if (field[0].empty() || !number_of(field[1], entry.stamp.device) || !number_of(field[2], entry.stamp.inode) ||
        !number_of(field[3], entry.stamp.size) || !number_of(field[4], entry.stamp.modified_ns) ||
        !number_of(field[5], entry.stamp.changed_ns)) {
      return;
    }
    entry.base = text_.data();
    for (std::size_t i = 0; i < indexed_members().size(); ++i) {
      entry.offset[i] = static_cast<std::uint32_t>(field[6 + i].data() - text_.data());
      entry.length[i] = static_cast<std::uint32_t>(field[6 + i].size());
    }
    entries.emplace_back(field[0], std::move(entry));
  }
  if (entries.size() != count) return;
  entries_ = std::move(entries);
  loaded_ = true;
}

// Callers asking in the order of the file are served by comparing one entry. With a, b, c stored
// and a, c asked, a matches at 0 and sets next to 1; c misses at 1, is found through the map at 2,
// and next becomes 3. The map is built only at the first miss. An unknown name leaves next alone,
// so the name after it can still match directly.
const IndexEntry* MachineIndex::find(std::string_view name, std::size_t& next) const {
  std::size_t at = next;
  if (at >= entries_.size() || entries_[at].first != name) {
    if (by_name_.empty()) {
      by_name_.reserve(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].first, i);
    }
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return nullptr;
    at = found->second;
  }
  next = at + 1;
  return &entries_[at].second;
}

// Empty for an absent member as well as for one that is not a plain string, so the caller cannot
// tell the two apart.
std::optional<std::string_view> IndexEntry::plain_text(std::size_t member) const { return plain_string(text(member)); }

Json::Value IndexEntry::record(const std::vector<const char*>& members) const {
  Json::Value result(Json::objectValue);
  for (const char* name : members) {
    for (std::size_t i = 0; i < indexed_members().size(); ++i) {
      if (std::string_view(name) != indexed_members()[i]) continue;
      // The checksum vouches for the text; a member that still fails to
      // decode fails the listing as a damaged configuration would.
      // The indexed names are static texts: the record keeps no copy of them.
      if (std::optional<Json::Value> value = value_of(text(i))) {
        result[Json::StaticString(indexed_members()[i])] = std::move(*value);
      }
    }
  }
  return result;
}

// Appends the members' texts to owned one after another: "vm-1" with its quotes gets offset 0 and
// length 6, then "web" offset 6 and length 5. An absent member keeps length 0. On false the entry
// may be half filled and must not be used.
bool MachineIndex::entry_of(const Json::Value& record, const FileStamp& stamp, IndexEntry& entry) {
  if (!record.isObject()) return false;
  entry.stamp = stamp;
  entry.base = nullptr;
  entry.owned.clear();
  for (std::size_t i = 0; i < indexed_members().size(); ++i) {
    const char* name = indexed_members()[i];
    entry.offset[i] = static_cast<std::uint32_t>(entry.owned.size());
    entry.length[i] = 0;
    const Json::Value* value = record.find(name, name + std::char_traits<char>::length(name));
    if (!value) continue;
    // Kept only when its text reads back as this very value (a text that is
    // not UTF-8, for one, would not).
    std::string text = encode(*value);
    std::optional<Json::Value> again;
    try {
      again = value_of(text);
    } catch (const std::exception&) {
      return false;
    }
    if (!again || *again != *value) return false;
    entry.owned += text;
    entry.length[i] = static_cast<std::uint32_t>(text.size());
  }
  return true;
}

// File stamps commonly come from this same tick-wise clock. A finer clock could read 10.003 s
// while a file changed just afterwards is still stamped 10.000 s, and that change would pass for
// one older than the listing.
long long MachineIndex::coarse_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The start time must be taken with coarse_now_ns() before the first configuration is read.
// Machines left out here are merely missing from the index, and the count covers only the lines
// written.
void MachineIndex::publish(const fs::path& root, const std::vector<std::pair<std::string, const IndexEntry*>>& entries,
                           long long listing_started_ns) {
  std::string body;
  std::size_t count = 0;
  for (const auto& [name, entry] : entries) {
    // Tab and newline separate fields and lines, so a name holding either could not be read back.
    if (name.empty() || name.find_first_of("\t\n") != std::string::npos) continue;
    // A change in the tick the listing began in may be followed by another
    // in the same tick that leaves the stamp as it is.
    if (entry->stamp.changed_ns >= listing_started_ns || entry->stamp.modified_ns >= listing_started_ns) continue;
    body += name;
    for (long long number : {static_cast<long long>(entry->stamp.device), static_cast<long long>(entry->stamp.inode),
                             entry->stamp.size, entry->stamp.modified_ns, entry->stamp.changed_ns}) {
      body += '\t';
      body += std::to_string(static_cast<unsigned long long>(number));
    }
    for (std::size_t i = 0; i < indexed_members().size(); ++i) {
      body += '\t';
      body += entry->text(i);
    }
    body += '\n';
    ++count;
  }
  char sum[17];
  // Padded with zeros because the constructor accepts exactly 16 digits.
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(checksum(body)));
  const std::string header = std::string(kMagic) + " " + std::to_string(count) + " " + sum + "\n";
  try {
    // A root whose lock file is gone is left as it is: the index creates
    // nothing else in it.
    const fs::path lock_path = root / "root.lock";
    if (!entry_exists(lock_path)) return;
    // Held until the rename is done, since all writers share the one temporary name.
    FileLock lock(lock_path, false);
    const fs::path target = index_path(root);
    // Readers take no lock; the rename lets them open either the old index or the new one, not a
    // half-written file.
    const fs::path temporary = root / "machine-index.new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
    if (fd < 0) return;
    const bool written = write_whole(fd, header) && write_whole(fd, body);
    ::close(fd);
    // No flush: a lost or torn index is only read again from the machines.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
  } catch (const std::exception&) {
    // Busy or not writable: the next listing tries again.
  }
}

}  // namespace orvik::store
