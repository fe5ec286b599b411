#include "frontend/platform/json.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/switches.h"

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

namespace {

Json::Value decode_whole(const std::string& text);

// A string literal of at least this many bytes that needs no escapes is
// kept out of the reader's way (it reads strings a byte at a time).
constexpr std::size_t kLongLiteral = 4096;

// True when every byte of [begin, end) stands for itself in a JSON string
// and is written back as itself: printable ASCII other than the quote and
// the backslash.
bool plain_text(const char* begin, const char* end) {
  const char* p = begin;
  // Sixteen bytes at a time: a byte is plain when its distance above the
  // space is at most 0x5e and it is neither quote nor backslash.
  const __m128i space = _mm_set1_epi8(0x20), top = _mm_set1_epi8(0x5e), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  __m128i bad16 = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i above = _mm_sub_epi8(v, space);
    const __m128i outside = _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(above, top), above), _mm_set1_epi8(-1));
    bad16 = _mm_or_si128(bad16, _mm_or_si128(outside, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
  }
  if (_mm_movemask_epi8(bad16) != 0) return false;
  unsigned bad = 0;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7e) | static_cast<unsigned>(c == '\\') |
           static_cast<unsigned>(c == '"');
  }
  return bad == 0;
}

// ORVIK_JSON_LONG_STRINGS=0 has the reader and the writer handle long
// strings themselves, as before (read at each use).
bool long_strings() {
  return switch_on("ORVIK_JSON_LONG_STRINGS");
}

// The string that stands in for long literal number `index` (control
// bytes, which the literals it replaces cannot hold), and its JSON text.
std::string marker(std::size_t index) { return "\x01\x02" + std::to_string(index) + "\x03"; }
std::string marker_text(std::size_t index) { return "\\u0001\\u0002" + std::to_string(index) + "\\u0003"; }

// Puts the literals back where their markers came out; false when a marker
// is found twice or not at all (the text held one of its own).
bool put_back(Json::Value& value, std::vector<std::string>& literals, std::size_t& restored) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    if (end - begin < 4 || begin[0] != '\x01' || begin[1] != '\x02') return true;
    std::size_t index = 0;
    for (const char* p = begin + 2; p < end - 1; ++p) {
      if (*p < '0' || *p > '9' || index > literals.size()) return false;
      index = index * 10 + static_cast<std::size_t>(*p - '0');
    }
    if (end[-1] != '\x03' || index >= literals.size() || std::string(begin, end) != marker(index) ||
        literals[index].empty()) {
      return false;
    }
    value = Json::Value(std::move(literals[index]));
    literals[index].clear();
    ++restored;
    return true;
  }
  if (value.isArray() || value.isObject()) {
    for (Json::Value& item : value) {
      if (!put_back(item, literals, restored)) return false;
    }
  }
  return true;
}

// decode() of a text with long plain string values: the reader sees each
// replaced by a short marker, which then takes the literal's bytes again
// (a plain literal decodes to exactly its bytes). Member names stay, so
// duplicates are still found. Nothing when there was nothing to replace
// or anything went differently; decode() then reads the text as it is.
std::optional<Json::Value> decode_long_literals(const std::string& text) {
  std::vector<std::string> literals;
  std::string skeleton;
  const char* const first = text.data();
  const char* const last = first + text.size();
  const char* copied = first;
  for (const char* p = first; p < last;) {
    const char* open = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(last - p)));
    if (!open) break;
    const char* close = open + 1;
    for (;;) {
      close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(last - close)));
      if (!close) return std::nullopt;
      // A quote after an odd run of backslashes is escaped.
      std::size_t backslashes = 0;
      while (close - backslashes > open + 1 && close[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 0) break;
      ++close;
    }
    p = close + 1;
    if (static_cast<std::size_t>(close - open - 1) < kLongLiteral || !plain_text(open + 1, close)) continue;
    const char* after = p;
    while (after < last && (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r')) ++after;
    if (after < last && *after == ':') continue;  // a member name
    if (skeleton.empty()) skeleton.reserve(4096);
    skeleton.append(copied, open + 1);
    skeleton += marker_text(literals.size());
    literals.emplace_back(open + 1, close);
    copied = close;
  }
  if (literals.empty()) return std::nullopt;
  skeleton.append(copied, last);
  Json::Value value;
  try {
    value = decode_whole(skeleton);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::size_t restored = 0;
  if (!put_back(value, literals, restored) || restored != literals.size()) return std::nullopt;
  return value;
}

}  // namespace

Json::Value decode(const std::string& text) {
  if (text.size() > kLongLiteral && long_strings()) {
    if (std::optional<Json::Value> value = decode_long_literals(text)) return std::move(*value);
  }
  return decode_whole(text);
}

namespace {

std::size_t size_of(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      if (plain_text(begin, end)) return static_cast<std::size_t>(end - begin) + 2;
      return encode(value).size();
    }
    case Json::arrayValue:
    case Json::objectValue: {
      if (value.empty()) return 2;
      std::size_t size = 1 + value.size();  // the brackets and the commas between
      const bool object = value.isObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (object) size += size_of(Json::Value(it.name())) + 1;
        size += size_of(*it);
      }
      return size;
    }
    default:
      return encode(value).size();
  }
}

}  // namespace

std::size_t encoded_size(const Json::Value& value) {
  return long_strings() ? size_of(value) : encode(value).size();
}

namespace {

Json::Value decode_whole(const std::string& text) {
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

}  // namespace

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
