// The first-start account: the name, the OpenSSH key in its canonical form,
// and the NoCloud seed disc that carries both to the guest.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>

#include "frontend/image/run/run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"

namespace orvik {

// Hashed ahead of the user and key by fingerprint_of. Changing this text changes the fingerprints,
// so cloud_initialization_iso would refuse records made with the old one.
const char* const cloud_initialization_tag = "orvik-nocloud-initialization-v1\n";
const char* const cloud_local_service_id = "orvik-local-images";

namespace {

// Applies to the size reported for the file and again to the text handed to
// cloud_initialization_public_key.
constexpr std::size_t kKeyFileLimit = 32768;

// The key checks all refuse through this one message, so a caller learns that the key failed but
// not which rule it broke.
[[noreturn]] void invalid_key() {
  throw Error("INVALID_ARGUMENT",
              "Use one OpenSSH Ed25519, RSA (2048+ bits), or ECDSA public key without authorized_keys options");
}

// The next length-prefixed field of the decoded key.
std::string field(const std::string& key, std::size_t& at) {
  // The first comparison keeps the subtraction from wrapping; four bytes must remain for the
  // big-endian length.
  if (key.size() < at || key.size() - at < 4) invalid_key();
  const auto* p = reinterpret_cast<const unsigned char*>(key.data() + at);
  const std::uint64_t length = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
  at += 4;
  // Comparing the remaining bytes with the length, instead of adding the length to `at`, leaves
  // nothing to overflow. A length of zero is accepted and gives an empty field.
  if (key.size() - at < length) invalid_key();
  std::string bytes = key.substr(at, length);
  at += length;
  return bytes;
}

std::string text_field(const std::string& key, std::size_t& at) { return field(key, at); }

// Significant bits of a positive, minimally encoded two's-complement number.
std::uint64_t positive_mpint_bits(const std::string& bytes) {
  if (bytes.empty()) invalid_key();
  const auto first = static_cast<unsigned char>(bytes[0]);
  // A set top bit would make the number negative.
  if (first >= 0x80) invalid_key();
  // __builtin_clz counts in 32 bits, hence the 24 taken off. For 01 00 01 it gives 31 - 24 = 7
  // leading zeros, so 24 - 7 = 17 bits.
  if (first != 0) return 8 * bytes.size() - static_cast<std::uint64_t>(__builtin_clz(first) - 24);
  // A leading zero byte is allowed only where the next byte has its top bit set and would
  // otherwise read as negative. So 00 followed by 256 bytes starting with c5 counts as 2048 bits,
  // while a lone 00 or 00 40 is refused.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[1]) < 0x80) invalid_key();
  return 8 * (bytes.size() - 1);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The body's bytes; refuses other characters, loose bits and wrong padding.
std::string decode_body(const std::string& body) {
  const std::size_t eq = body.find('=');
  const std::size_t data = eq == std::string::npos ? body.size() : eq;
  if (eq != std::string::npos) {
    // Padded text must come in whole groups of four with one or two '=' at the end; text without
    // any '=' skips these checks.
    if (body.size() % 4 != 0 || body.size() - eq > 2) invalid_key();
    for (std::size_t i = eq; i < body.size(); ++i) {
      if (body[i] != '=') invalid_key();
    }
    // The padding completes exactly the last group of four.
    if ((data % 4) + (body.size() - eq) != 4) invalid_key();
  }
  // One character left over holds six bits, too few for a byte.
  if (data % 4 == 1) invalid_key();
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int v = base64_value(body[i]);
    if (v < 0) invalid_key();
    // Old bits are not cleared but drift off the top of the 32-bit value. Only the lowest `count`
    // bits matter, and `count` stays at 12 or below.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Leftover bits must be zero, so one key cannot be spelled in several ways. "QQ" decodes to 'A'
  // with 0000 left over, while "QR" leaves 0001 and is refused.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) invalid_key();
  return out;
}

// The fields are read in the order of the key format, with `at` moving past each one. The type
// named inside the key must equal the word in front of it.
void check_decoded(const std::string& type, const std::string& key) {
  std::size_t at = 0;
  if (text_field(key, at) != type) invalid_key();
  if (type == "ssh-ed25519") {
    const std::string point = field(key, at);
    if (point.size() != 32 || point == std::string(32, '\0')) invalid_key();
  } else if (type == "ssh-rsa") {
    const std::string e = field(key, at);
    const std::string n = field(key, at);
    const std::uint64_t e_bits = positive_mpint_bits(e);
    const std::uint64_t n_bits = positive_mpint_bits(n);
    // The numbers are big-endian, so the last byte tells odd from even. Odd with at least two bits
    // means an exponent of 3 or more.
    if (e_bits < 2 || e_bits > 32 || (e.back() & 1) == 0) invalid_key();
    if (n_bits < 2048 || n_bits > 16384 || (n.back() & 1) == 0) invalid_key();
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
    const std::string curve = type.substr(11);
    // An uncompressed point is one marker byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 =
    // 97, 1 + 2 * 66 = 133.
    const std::size_t size = curve == "nistp256" ? 65 : curve == "nistp384" ? 97 : 133;
    if (text_field(key, at) != curve) invalid_key();
    const std::string point = field(key, at);
    // The marker 4 stands for the uncompressed form. The size is tested first, so point[0] exists
    // when it is read.
    if (point.size() != size || point[0] != 4) invalid_key();
  } else {
    invalid_key();
  }
  // Bytes behind the last expected field are refused, since they would otherwise travel on in the
  // canonical key.
  if (at != key.size()) invalid_key();
}

// The line feed separates user from key. A valid user name cannot contain one, so two different
// pairs do not run together into the same text.
std::string fingerprint_of(const std::string& user, const std::string& public_key) {
  return digest(std::string(cloud_initialization_tag) + user + "\n" + public_key);
}

}  // namespace

// The name is written unquoted into the user-data, so the permitted characters also keep it from
// ending its line there.
bool cloud_initialization_valid_user(const std::string& user) {
  static const std::set<std::string> reserved = {
      "root", "daemon", "bin",  "sys",    "sync", "games", "man",    "lp",   "mail",            "news",          "uucp",
      "proxy", "www-data", "backup", "list", "irc", "nobody", "systemd-network", "systemd-resolve", "_apt", "sshd"};
  if (user.empty() || user.size() > 32) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(user[0]) && user[0] != '_') return false;
  for (char c : user.substr(1)) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return !reserved.count(user);
}

// Drops the comment and settles blanks and padding, so different spellings of one key give the
// same text. Feeding the result back in returns it unchanged, which cloud_initialization_iso
// relies on.
std::string cloud_initialization_public_key(const std::string& input) {
  if (input.empty() || input.size() > kKeyFileLimit || input.find('\0') != std::string::npos) invalid_key();
  std::string text = input;
  // Just one line ending is removed. A second line feed stays in the text and is refused as a
  // control byte below, which also rules out two key lines.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t') invalid_key();
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  std::string words[2];
  // Whatever follows the second word is the comment and is ignored. An options prefix pushes the
  // key type into the body's place, where its '-' is not a base64 character.
  for (std::string& word : words) {
    while (at < text.size() && blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    word = text.substr(start, at - start);
    if (word.empty()) invalid_key();
  }
  const std::string& type = words[0];
  const std::string& body = words[1];
  if (body.size() > 16384 || body.size() % 4 == 1) invalid_key();
  check_decoded(type, decode_body(body));
  // decode_body has already confirmed that '=' stands only at the end, so the text can be cut
  // there and padded afresh: 139 characters become 140 with one '='.
  std::string canonical = body.substr(0, body.find('='));
  while (canonical.size() % 4 != 0) canonical.push_back('=');
  return type + " " + canonical;
}

CloudInitialization cloud_initialization_request(const std::string& user, const std::string& public_key_file) {
  // Neither option given means that no account is wanted, which is an empty record and not an
  // error.
  if (user.empty() && public_key_file.empty()) return {};
  if (user.empty() || public_key_file.empty() || !cloud_initialization_valid_user(user)) {
    throw Error("INVALID_ARGUMENT",
                "Use --init-user and --ssh-public-key together with a non-system Linux account name");
  }
  const std::filesystem::path path = std::filesystem::u8path(public_key_file);
  struct stat st {};
  // Checking the file type before opening keeps a directory or a pipe from being read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kKeyFileLimit)) {
    throw Error("INVALID_ARGUMENT", "SSH public key must be a regular file of at most 32 KiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("IO_ERROR", "Cannot read the selected SSH public key file");
  // One byte more than the limit, so a file that grew after the stat call yields 32769 bytes and
  // fails the key's size check.
  std::string text(kKeyFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  CloudInitialization record;
  record.user = user;
  record.public_key = cloud_initialization_public_key(text);
  // Taken over the canonical key, so another comment or missing padding in the file does not
  // change the fingerprint.
  record.fingerprint = fingerprint_of(record.user, record.public_key);
  return record;
}

// ---- the seed disc

namespace {

constexpr std::size_t kSector = 2048;

// Writes spaces over the field and then the text, cut at `width`. Both replacements keep their
// length, so later offsets in the image do not move.
void padded(std::string& image, std::size_t offset, std::size_t width, const std::string& text) {
  image.replace(offset, width, width, ' ');
  image.replace(offset, std::min(width, text.size()), text, 0, std::min(width, text.size()));
}

void little(std::string& image, std::size_t offset, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void big(std::string& image, std::size_t offset, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) image[offset + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
}

// ISO 9660 stores many numbers twice, taking 2 * width bytes: 23 in width 4 becomes 17 00 00 00 00
// 00 00 17 in hex.
void both(std::string& image, std::size_t offset, std::uint32_t value, int width) {
  little(image, offset, value, width);
  big(image, offset + width, value, width);
}

std::string directory_record(std::uint32_t extent, std::uint32_t length, bool directory,
                             const std::string& identifier) {
  const std::size_t n = identifier.size();
  // A record has an even length: a one-byte identifier gives 34, and the twelve characters of
  // "USER-DATA.;1" give 33 + 12 + 1 = 46.
  std::string record(33 + n + (n % 2 == 0 ? 1 : 0), '\0');
  record[0] = static_cast<char>(record.size());
  both(record, 2, extent, 4);
  both(record, 10, length, 4);
  // A fixed date, with the year counted from 1900, so that equal input gives equal bytes.
  const unsigned char when[7] = {126, 1, 1, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) record[18 + i] = static_cast<char>(when[i]);
  record[25] = directory ? 2 : 0;
  both(record, 28, 1, 2);
  record[32] = static_cast<char>(n);
  record.replace(33, n, identifier);
  return record;
}

// Rounds up: 2048 bytes take one sector, 2049 take two.
std::uint32_t sectors(const std::string& text) { return static_cast<std::uint32_t>((text.size() + kSector - 1) / kSector); }

}  // namespace

std::string cloud_initialization_iso(const CloudInitialization& init, const std::string& vm_id) {
  bool valid = !init.fingerprint.empty() && cloud_initialization_valid_user(init.user) &&
               full_match(vm_id, "vm-[0-9a-f]{32}");
  if (valid) {
    try {
      // The record may have been filled in by hand, so both the canonical form and the fingerprint
      // are worked out again. An Error from the key check is turned into the message below.
      valid = cloud_initialization_public_key(init.public_key) == init.public_key &&
              init.fingerprint == fingerprint_of(init.user, init.public_key);
    } catch (const Error&) {
      valid = false;
    }
  }
  if (!valid) {
    throw Error("INVALID_ARGUMENT", "NoCloud generation requires validated initialization and a local VM identity");
  }
  const std::string hex = vm_id.substr(3);
  // The key stands between single quotes. The canonical form holds only the type, one blank and
  // base64 characters, so it cannot close them.
  const std::string user_data =
      "#cloud-config\nusers:\n  - name: " + init.user +
      "\n    groups: [adm, sudo]\n    shell: /bin/bash\n    sudo: 'ALL=(ALL) NOPASSWD:ALL'\n    lock_passwd: true\n"
      "    ssh_authorized_keys:\n      - '" +
      init.public_key +
      "'\nssh_pwauth: false\ndisable_root: true\nssh_deletekeys: true\nssh_genkeytypes: [rsa, ecdsa, ed25519]\n"
      "write_files:\n  - path: /etc/ssh/sshd_config.d/90-orvik.conf\n    owner: root:root\n"
      "    permissions: '0644'\n    content: |\n      PasswordAuthentication no\n      PermitRootLogin no\n";
  const std::string meta_data = "instance-id: orvik-" + hex + "\nlocal-hostname: orvik-" + hex.substr(0, 12) + "\n";
  const std::uint32_t u = sectors(user_data);
  const std::uint32_t m = sectors(meta_data);
  // Sectors 0 to 15 stay zero, 16 and 17 hold the descriptors, 18 and 19 the path tables, 20 the
  // root directory, then user-data and meta-data. With one sector for each text that is 23.
  const std::uint32_t total = 21 + u + m;
  std::string image(std::size_t(total) * kSector, '\0');

  const std::size_t pvd = 16 * kSector;
  image[pvd] = 1;
  image.replace(pvd + 1, 5, "CD001");
  image[pvd + 6] = 1;
  padded(image, pvd + 8, 32, "ORVIK");
  // NoCloud finds its seed disc by this volume label.
  padded(image, pvd + 40, 32, "CIDATA");
  both(image, pvd + 80, total, 4);
  both(image, pvd + 120, 1, 2);
  both(image, pvd + 124, 1, 2);
  both(image, pvd + 128, kSector, 2);
  // The path table has one entry of 10 bytes: 8 fixed, the root's one-byte name and a padding
  // byte. Its little-endian copy is in sector 18, the big-endian one in 19.
  both(image, pvd + 132, 10, 4);
  little(image, pvd + 140, 18, 4);
  big(image, pvd + 148, 19, 4);
  const std::string root = directory_record(20, kSector, true, std::string(1, '\0'));
  image.replace(pvd + 156, root.size(), root);
  padded(image, pvd + 190, 128, "");
  padded(image, pvd + 318, 128, "orvik");
  padded(image, pvd + 446, 128, "orvik");
  padded(image, pvd + 574, 128, "orvik NoCloud initialization");
  padded(image, pvd + 702, 111, "");
  // Each date is 16 digits and a zone byte, which stays zero, hence the steps of 17.
  for (std::size_t date : {813, 830, 847, 864}) image.replace(pvd + date, 16, "2026010100000000");
  image[pvd + 881] = 1;

  const std::size_t terminator = 17 * kSector;
  image[terminator] = static_cast<char>(255);
  image.replace(terminator + 1, 5, "CD001");
  image[terminator + 6] = 1;

  for (int table = 0; table < 2; ++table) {
    const std::size_t at = (18 + table) * kSector;
    image[at] = 1;
    if (table == 0) {
      little(image, at + 2, 20, 4);
      little(image, at + 6, 1, 2);
    } else {
      big(image, at + 2, 20, 4);
      big(image, at + 6, 1, 2);
    }
  }

  // The names 0 and 1 are the directory itself and its parent, here both the root. The records
  // must be sorted by name, so META-DATA comes first although its data lies behind USER-DATA.
  std::string records = directory_record(20, kSector, true, std::string(1, '\0')) +
                        directory_record(20, kSector, true, std::string(1, '\1')) +
                        directory_record(21 + u, static_cast<std::uint32_t>(meta_data.size()), false, "META-DATA.;1") +
                        directory_record(21, static_cast<std::uint32_t>(user_data.size()), false, "USER-DATA.;1");
  image.replace(20 * kSector, records.size(), records);
  image.replace(21 * kSector, user_data.size(), user_data);
  image.replace(std::size_t(21 + u) * kSector, meta_data.size(), meta_data);
  return image;
}

}  // namespace orvik
