#include "frontend/platform/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"

namespace orvik {

namespace {

constexpr off_t kMaxJsonFile = 4 * 1024 * 1024;

const Json::StreamWriterBuilder& compact_writer() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b;
  }();
  return builder;
}

const Json::CharReaderBuilder& strict_reader() {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["allowComments"] = false;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = true;
    b["stackLimit"] = 128;
    return b;
  }();
  return builder;
}


}  // namespace

Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value result(Json::objectValue);
  for (const auto& [key, value] : members) result[key] = value;
  return result;
}

Json::Value array(std::initializer_list<Json::Value> items) {
  Json::Value result(Json::arrayValue);
  for (const auto& item : items) result.append(item);
  return result;
}

const Json::Value& member(const Json::Value& value, std::string_view key) {
  static const Json::Value null_value;
  if (!value.isObject()) return null_value;
  const Json::Value* found = value.find(key.data(), key.data() + key.size());
  return found ? *found : null_value;
}

std::string text_of(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

std::string encode(const Json::Value& value) { return Json::writeString(compact_writer(), value); }

Json::Value decode(const std::string& text) {
  // One reader serves every parse of its thread: a parse starts afresh.
  thread_local const std::unique_ptr<Json::CharReader> reader(strict_reader().newCharReader());
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception&) {
    // The reader gives up on input nested beyond its stack limit by throwing
    // instead of answering: that is malformed input like any other.
    throw Error("INVALID_ARGUMENT", "Invalid JSON: nested deeper than 128 levels");
  }
  if (!parsed) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    throw Error("INVALID_ARGUMENT", "Invalid JSON: " + errors);
  }
  return value;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

Json::Value read_json(const std::filesystem::path& path) {
  FileStamp ignored;
  return read_json(path, ignored);
}

bool file_stamp(const std::filesystem::path& path, FileStamp& stamp) { return file_stamp(path.c_str(), stamp); }

bool file_stamp(const char* path, FileStamp& stamp) { return file_stamp(AT_FDCWD, path, stamp); }

bool file_stamp(int dir, const char* path, FileStamp& stamp) {
  struct stat st {};
  if (::fstatat(dir, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp = stamp_of(st);
  return true;
}

Json::Value read_json(const std::filesystem::path& path, FileStamp& stamp) {
  Json::Value value;
  if (!read_json_if_present(path, value, stamp)) {
    throw Error("RESOURCE_MISSING", "Cannot read JSON file",
                object({{"path", utf8(path)}, {"windows_error", system_error_number(ENOENT)}}));
  }
  return value;
}

bool read_json_if_present(const std::filesystem::path& path, Json::Value& value, FileStamp& stamp) {
  return read_json_if_present(path.c_str(), value, stamp);
}

bool read_json_if_present(const char* native, Json::Value& value, FileStamp& stamp) {
  UniqueFd file;
  // O_NONBLOCK keeps a FIFO under the name from blocking the read.
  file.reset(::open(native, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    int err = errno;
    if (err == ENOENT) return false;
    throw Error("RESOURCE_MISSING", "Cannot read JSON file",
                object({{"path", utf8(std::filesystem::path(native))}, {"windows_error", system_error_number(err)}}));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Error("INVALID_ARGUMENT", "JSON file exceeds 4 MiB or cannot be sized");
  if (S_ISDIR(st.st_mode)) {
    throw Error("RESOURCE_MISSING", "Cannot read JSON file",
                object({{"path", utf8(std::filesystem::path(native))}, {"windows_error", system_error_number(EACCES)}}));
  }
  if (st.st_size > kMaxJsonFile) throw Error("INVALID_ARGUMENT", "JSON file exceeds 4 MiB or cannot be sized");
  stamp = stamp_of(st);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("IO_ERROR", "Cannot read complete JSON file");
    done += static_cast<size_t>(n);
  }
  try {
    value = decode(bytes);
  } catch (const Error& error) {
    // Which file is damaged is what the reader of the message needs first.
    const std::string path = utf8(std::filesystem::path(native));
    throw Error(error.code, std::string(error.what()) + " in " + path, object({{"path", path}}));
  }
  return true;
}

void save_json(const std::filesystem::path& path, const Json::Value& value) {
  atomic_write(path, encode(value) + "\n", /*replace=*/true, /*retry=*/true, /*inherit_security=*/false);
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int extra;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    if (end - p < extra) return false;
    for (int i = 0; i < extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += extra;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

std::string utf8(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!valid_utf8(text)) {
    throw std::filesystem::filesystem_error("Cannot convert path to UTF-8", path,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace orvik
