// The first-start account and its seed disc, against ssh-keygen's keys and
// the readers of the disc: blkid, isoinfo and cloud-init's schema check.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>

#include "frontend/image/run/run.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/test_support.h"

namespace {

namespace fs = std::filesystem;
using orvik::CloudInitialization;
using orvik_test::run_tool;

// The messages are spelled out here again, so a change of wording in the code under test has to be
// made in both places.
const char* const kKeyMessage =
    "Use one OpenSSH Ed25519, RSA (2048+ bits), or ECDSA public key without authorized_keys options";
const char* const kUserMessage = "Use --init-user and --ssh-public-key together with a non-system Linux account name";
const char* const kIsoMessage = "NoCloud generation requires validated initialization and a local VM identity";
const char* const kVmId = "vm-0123456789abcdef0123456789abcdef";
// The number 65537. The length is given because the text contains a zero byte, at which a plain C
// string would end.
const std::string kExponent("\x01\x00\x01", 3);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// tool or the code under test opens the file.
void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The error of `action`, or "none".
template <typename F>
std::string failure(F action) {
  // Only orvik::Error is turned into text. Another kind of exception passes through and fails the
  // test.
  try {
    action();
  } catch (const orvik::Error& e) {
    return e.code + " " + e.what();
  }
  return "none";
}

// Builds the bodies of hand-made keys, including ones that ssh-keygen would not produce.
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes whole groups of three bytes, leaving none, one or two for the padded endings below.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string() + alphabet[(v >> 18) & 63] + alphabet[(v >> 12) & 63] + "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string() + alphabet[(v >> 18) & 63] + alphabet[(v >> 12) & 63] + alphabet[(v >> 6) & 63] + "=";
  }
  return out;
}

// One length-prefixed field of the key encoding.
std::string field(const std::string& bytes) {
  // The length goes in front as four big-endian bytes: "ssh-rsa" is preceded by 00 00 00 07.
  const auto n = static_cast<std::uint32_t>(bytes.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         bytes;
}

// An RSA key line with exponent `e` and a modulus of `bits` bits (odd
// unless `even`), with an optional needless leading zero byte.
std::string rsa_line(std::string e, int bits, bool even = false, bool padded_zero = false) {
  std::string n((bits + 7) / 8, '\x5a');
  // The top byte sets the exact bit count. For 2047 bits there are 256 bytes and the first is 1 <<
  // 6 = 0x40, so 255 * 8 + 7 = 2047. For 2048 the first is 0xc5, with its top bit set.
  n[0] = static_cast<char>(bits % 8 == 0 ? 0xc5 : (1 << ((bits - 1) % 8)));
  n.back() = even ? '\x5a' : '\x5b';
  // A top byte from 0x80 up needs a zero in front to stay positive. With `padded_zero` the zero is
  // also put before a smaller byte such as 0x40, which breaks the minimal encoding.
  if (static_cast<unsigned char>(n[0]) >= 0x80 || padded_zero) n.insert(0, 1, '\0');
  return "ssh-rsa " + base64(field("ssh-rsa") + field(e) + field(n));
}

// `size` includes the marker byte `first`. The filler need not be a point on the curve, because
// the check looks at the length and the marker only.
std::string ecdsa_line(const std::string& type, const std::string& curve, std::size_t size, char first) {
  std::string point(size, '\x11');
  point[0] = first;
  return type + " " + base64(field(type) + field(curve) + field(point));
}

// The SHA256 fingerprint ssh-keygen gives the key of a file.
std::string keygen_fingerprint(const fs::path& file) {
  // The listing starts with the bit count and a blank; the fingerprint is the second word.
  const std::string out = run_tool({"/usr/bin/ssh-keygen", "-l", "-f", file.string()}).out;
  const std::size_t at = out.find(' ') + 1;
  return out.substr(at, out.find(' ', at) - at);
}

// Gives each test its own directory and real keys from ssh-keygen, so the checks are measured
// against what users would paste.
class Keys : public ::testing::Test {
 protected:
  // A key made by ssh-keygen: the .pub file's text.
  fs::path keygen(const std::string& name, const std::vector<std::string>& options) {
    // The empty -N means no passphrase, so the tool does not stop to ask. The comment contains a
    // blank, which makes the .pub line four words long.
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "dev@example host", "-f",
                                     (dir_ / name).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto made = run_tool(argv);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(made.status, 0) << made.err;
    return dir_ / (name + ".pub");
  }
  orvik_test::TempDir dir_;
};

// Runs each supported kind through the file route and compares the result with ssh-keygen's own
// text and fingerprint.
TEST_F(Keys, KeygenKeysAreAcceptedInCanonicalForm) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"ed25519", {"-t", "ed25519"}},        {"rsa2048", {"-t", "rsa", "-b", "2048"}},
      {"rsa4096", {"-t", "rsa", "-b", "4096"}}, {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}}, {"ecdsa521", {"-t", "ecdsa", "-b", "521"}}};
  for (const auto& [name, options] : kinds) {
    const fs::path pub = keygen(name, options);
    const std::string text = slurp(pub);
    const std::string type = text.substr(0, text.find(' '));
    // The second word of the line, between the first and second blank.
    const std::string body = text.substr(type.size() + 1, text.find(' ', type.size() + 1) - type.size() - 1);
    const CloudInitialization record = orvik::cloud_initialization_request("dev", pub.string());
    EXPECT_EQ(record.user, "dev") << name;
    // ssh-keygen already writes padded base64, so its first two words must come back unchanged.
    EXPECT_EQ(record.public_key, type + " " + body) << name;
    EXPECT_EQ(record.fingerprint,
              orvik::digest(std::string(orvik::cloud_initialization_tag) + "dev\n" + record.public_key));
    // The same key with CR LF, another comment, or its padding dropped.
    std::string unpadded = body;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (const std::string& variant : {type + " " + body + " other comment\r\n", type + "\t" + unpadded,
                                       "  " + type + " " + body}) {
      EXPECT_EQ(orvik::cloud_initialization_public_key(variant), record.public_key) << name << ": " << variant;
    }
    // ssh-keygen reads the canonical line as the same key.
    spit(dir_ / "canonical.pub", record.public_key + "\n");
    // Compares what ssh-keygen makes of both files, which would expose a canonical form that
    // parses but means another key.
    EXPECT_EQ(keygen_fingerprint(dir_ / "canonical.pub"), keygen_fingerprint(pub)) << name;
  }
}

TEST_F(Keys, RefusedKeysAndAccounts) {
  const fs::path ed = keygen("ed", {"-t", "ed25519"});
  const std::string line = slurp(ed);
  // The type and body without comment or line feed, as a base for the broken variants.
  const std::string key = line.substr(0, line.find(' ', line.find(' ') + 1));
  const fs::path rsa1024 = keygen("rsa1024", {"-t", "rsa", "-b", "1024"});
  keygen("ca", {"-t", "ed25519"});
  // Signing with the second key writes ed-cert.pub beside the first, a certificate whose type is
  // not among those accepted.
  ASSERT_EQ(run_tool({"/usr/bin/ssh-keygen", "-q", "-s", (dir_ / "ca").string(), "-I", "id", ed.string()}).status, 0);
  const fs::path cert = dir_ / "ed-cert.pub";
  // Some versions of ssh-keygen no longer make DSA keys. The status is therefore not asserted, and
  // the table below falls back on a fixed line.
  const auto dsa = run_tool({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "dsa", "-f", (dir_ / "dsa").string()});
  const std::string type = "ecdsa-sha2-nistp256";
  const std::string p256 = ecdsa_line(type, "nistp256", 65, 4);
  // The fields take 4 + 19 + 4 + 8 + 4 + 65 = 104 bytes, two more than a multiple of three, so the
  // body ends in exactly one '='. The cases with dropped and extra padding depend on that.
  ASSERT_EQ(p256.back(), '=');
  ASSERT_NE(p256[p256.size() - 2], '=');
  std::string short_body = p256;
  short_body.pop_back();
  // Missing padding is filled in, unlike the extra '=' refused below.
  EXPECT_EQ(orvik::cloud_initialization_public_key(short_body), p256);

  // The label is printed when a case fails. In the 2047-bit modulus with a zero byte, the byte
  // after the zero is 0x40. The case with a line feed inside has two at the end, of which only one
  // is taken off as a line ending.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"an RSA key of 1024 bits", slurp(rsa1024)},
      {"a certificate", slurp(cert)},
      {"an options prefix", "command=\"/bin/true\" " + line},
      {"two key lines", line + line},
      {"an empty text", ""},
      {"a zero byte", key + std::string(1, '\0')},
      {"a line feed inside", key + "\n\n"},
      {"a control byte in the comment", key + " a\x01" "b"},
      {"only the type", "ssh-ed25519"},
      {"an extra padding character", p256 + "="},
      {"a bad body character", key.substr(0, key.size() - 2) + "*A"},
      {"a type word unlike the type inside", "ssh-rsa " + key.substr(key.find(' ') + 1)},
      {"an RSA modulus of 2047 bits", rsa_line(kExponent, 2047)},
      {"an even RSA modulus", rsa_line(kExponent, 2048, true)},
      {"an even RSA exponent", rsa_line(std::string("\x01\x00\x02", 3), 2048)},
      {"an RSA modulus with a needless zero byte", rsa_line(kExponent, 2047, false, true)},
      {"an RSA modulus of 16385 bits", rsa_line(kExponent, 16385)},
      {"another curve than the type's", ecdsa_line(type, "nistp384", 65, 4)},
      {"a compressed point", ecdsa_line(type, "nistp256", 65, 2)},
      {"bytes after the fields", "ssh-ed25519 " + base64(field("ssh-ed25519") + field(std::string(32, 'k')) + "x")},
      {"an all-zero Ed25519 key", "ssh-ed25519 " + base64(field("ssh-ed25519") + field(std::string(32, '\0')))},
      {"a DSA key", dsa.status == 0 ? slurp(dir_ / "dsa.pub") : "ssh-dss AAAAB3NzaC1kc3MAAACBAP8="},
  };
  for (const auto& [what, text] : refused) {
    EXPECT_EQ(failure([&] { orvik::cloud_initialization_public_key(text); }),
              std::string("INVALID_ARGUMENT ") + kKeyMessage)
        << what;
  }
  // Both limits are themselves allowed; 2047 and 16385 bits in the table above are the nearest
  // values outside them.
  for (int bits : {2048, 16384}) {
    EXPECT_EQ(failure([&] { orvik::cloud_initialization_public_key(rsa_line(kExponent, bits)); }), "none") << bits;
  }

  // Account names and the key file.
  for (const std::string& user : std::vector<std::string>{"a", "_", "user-1", std::string(32, 'u')}) {
    EXPECT_TRUE(orvik::cloud_initialization_valid_user(user)) << user;
  }
  // The key file is good in all these cases, so the refusal comes from the name. The empty name
  // also stands for giving a key file without a user.
  for (const std::string& user : std::vector<std::string>{"1user", "User", std::string(33, 'u'), "sshd", "root", "www-data", ""}) {
    EXPECT_EQ(failure([&] { orvik::cloud_initialization_request(user, ed.string()); }),
              std::string("INVALID_ARGUMENT ") + kUserMessage)
        << user;
  }
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_request("dev", ""); }), std::string("INVALID_ARGUMENT ") + kUserMessage);
  // Leaving out both options is the one combination without a user that is not an error.
  const CloudInitialization none = orvik::cloud_initialization_request("", "");
  EXPECT_TRUE(none.user.empty() && none.public_key.empty() && none.fingerprint.empty());
  // Exactly 32769 bytes, one over the limit, so the size test refuses it before the key is looked
  // at.
  spit(dir_ / "big.pub", line + std::string(32769 - line.size(), ' '));
  spit(dir_ / "empty.pub", "");
  const std::string file_message = "INVALID_ARGUMENT SSH public key must be a regular file of at most 32 KiB";
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_request("dev", (dir_ / "big.pub").string()); }), file_message);
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_request("dev", dir_.path().string()); }), file_message);
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_request("dev", (dir_ / "missing.pub").string()); }), file_message);
  // An empty file passes the type and size tests and is refused only by the key check, hence the
  // other message.
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_request("dev", (dir_ / "empty.pub").string()); }),
            std::string("INVALID_ARGUMENT ") + kKeyMessage);
}

// Builds on Keys for its temporary directory and ssh-keygen helper, and adds writing a disc to a
// file that the outside tools can open.
class SeedDisc : public Keys {
 protected:
  std::string iso_file(const CloudInitialization& record, const std::string& name) {
    spit(dir_ / name, orvik::cloud_initialization_iso(record, kVmId));
    return (dir_ / name).string();
  }
};

// Reads the disc with programs that share no code with the builder, so a mistake in the layout
// cannot cancel itself out.
TEST_F(SeedDisc, TheDiscReadsBackWithTheSystemsTools) {
  const fs::path pub = keygen("ed", {"-t", "ed25519"});
  const CloudInitialization record = orvik::cloud_initialization_request("dev", pub.string());
  const std::string iso = iso_file(record, "seed.iso");
  // 23 sectors of 2048 bytes: 21 before the texts and one for each text.
  EXPECT_EQ(fs::file_size(iso), 47104u);
  // A second build gives the same bytes, which would fail if a clock or a random value got into
  // the image.
  EXPECT_EQ(orvik::cloud_initialization_iso(record, kVmId), slurp(iso));

  // With -p blkid probes the file itself and does not answer from its cache.
  const auto blkid = run_tool({"/usr/sbin/blkid", "-p", "-o", "export", iso});
  EXPECT_NE(blkid.out.find("LABEL=CIDATA"), std::string::npos) << blkid.out << blkid.err;
  EXPECT_NE(blkid.out.find("TYPE=iso9660"), std::string::npos) << blkid.out;
  const auto info = run_tool({"/usr/bin/isoinfo", "-d", "-i", iso});
  EXPECT_NE(info.out.find("System id: ORVIK"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Volume id: CIDATA"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Volume size is: 23"), std::string::npos) << info.out;
  const auto listing = run_tool({"/usr/bin/isoinfo", "-l", "-i", iso});
  const std::size_t meta = listing.out.find("META-DATA.;1");
  ASSERT_NE(meta, std::string::npos) << listing.out;
  // The listing follows the order of the directory records. The sector numbers below run the other
  // way, with USER-DATA in 21 and META-DATA in 22.
  EXPECT_LT(meta, listing.out.find("USER-DATA.;1")) << listing.out;
  EXPECT_NE(listing.out.find("[     21 00]  USER-DATA.;1"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("[     22 00]  META-DATA.;1"), std::string::npos) << listing.out;

  // isoinfo cuts the file at the length in its directory record, so a wrong length would show as
  // missing text or trailing zero bytes.
  const std::string user_data = run_tool({"/usr/bin/isoinfo", "-i", iso, "-x", "/USER-DATA.;1"}).out;
  EXPECT_EQ(user_data,
            "#cloud-config\nusers:\n  - name: dev\n    groups: [adm, sudo]\n    shell: /bin/bash\n"
            "    sudo: 'ALL=(ALL) NOPASSWD:ALL'\n    lock_passwd: true\n    ssh_authorized_keys:\n      - '" +
                record.public_key +
                "'\nssh_pwauth: false\ndisable_root: true\nssh_deletekeys: true\nssh_genkeytypes: [rsa, ecdsa, "
                "ed25519]\nwrite_files:\n  - path: /etc/ssh/sshd_config.d/90-orvik.conf\n    owner: root:root\n"
                "    permissions: '0644'\n    content: |\n      PasswordAuthentication no\n      PermitRootLogin no\n");
  // The instance id carries all 32 digits of the machine id, the host name just the first 12.
  EXPECT_EQ(run_tool({"/usr/bin/isoinfo", "-i", iso, "-x", "/META-DATA.;1"}).out,
            "instance-id: orvik-0123456789abcdef0123456789abcdef\nlocal-hostname: orvik-0123456789ab\n");
  // The key line of user-data is the .pub file's key.
  const std::size_t at = user_data.find("- '") + 3;
  spit(dir_ / "from-disc.pub", user_data.substr(at, user_data.find('\'', at) - at) + "\n");
  EXPECT_EQ(keygen_fingerprint(dir_ / "from-disc.pub"), keygen_fingerprint(pub));
  // If ssh-keygen printed nothing, both fingerprints above would be empty and equal. This makes
  // sure that a real one was compared.
  EXPECT_EQ(keygen_fingerprint(dir_ / "from-disc.pub").rfind("SHA256:", 0), 0u);

  // Debian 12's cloud-init accepts the user-data: the package unpacked, never
  // installed.
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr);
  const fs::path cache = fs::path(exe).parent_path() / "cloud-init-cache";
  const fs::path modules = cache / "root" / "usr" / "lib" / "python3" / "dist-packages";
  if (!fs::exists(modules / "cloudinit")) {
    fs::create_directories(cache);
    // The steps are joined by &&, so a failed download or unpacking ends with a nonzero status.
    const auto fetched = run_tool({"/bin/sh", "-c",
                                   "cd '" + cache.string() + "' && apt-get download cloud-init && "
                                   "dpkg-deb -x cloud-init_*.deb root"});
    // Ends only the rest of this test. The checks before it have already run, and their failures
    // still count.
    if (fetched.status != 0) GTEST_SKIP() << "cloud-init cannot be downloaded here: " << fetched.err;
  }
  spit(dir_ / "user-data", user_data);
  // PYTHONPATH points Python at the unpacked modules, so the schema command runs without
  // cloud-init being installed.
  const auto schema = run_tool({"/usr/bin/env", "PYTHONPATH=" + modules.string(), "/usr/bin/python3", "-m",
                                "cloudinit.cmd.main", "schema", "--config-file", (dir_ / "user-data").string()});
  EXPECT_EQ(schema.status, 0) << schema.out << schema.err;
  EXPECT_NE(schema.out.find("Valid cloud-config"), std::string::npos) << schema.out;
}

// Longer user-data pushes meta-data to a later sector and makes the disc larger; this follows that
// across the edge between one sector and two.
TEST_F(SeedDisc, LayoutFollowsTheTextLengths) {
  // user-data is a fixed text around the user and the key.
  const fs::path pub = keygen("ed", {"-t", "ed25519"});
  const CloudInitialization small = orvik::cloud_initialization_request("dev", pub.string());
  const std::size_t base =
      run_tool({"/usr/bin/isoinfo", "-i", iso_file(small, "s.iso"), "-x", "/USER-DATA.;1"}).out.size();
  // Takes away the three letters of "dev" and the key, which leaves the length of the surrounding
  // text. Measuring it keeps the test valid when that text is edited.
  const std::size_t fixed = base - 3 - small.public_key.size();
  // A 16384-bit RSA key (made here: ssh-keygen takes minutes for one).
  spit(dir_ / "big.pub", rsa_line(kExponent, 16384) + " big\n");
  const CloudInitialization large = orvik::cloud_initialization_request("dev", (dir_ / "big.pub").string());
  const std::string iso = iso_file(large, "l.iso");
  // The key line is 2772 characters long, so user-data needs two sectors: 21 + 2 + 1 = 24, with
  // meta-data starting at 21 + 2 = 23.
  EXPECT_EQ(fs::file_size(iso), 24u * 2048u);
  const auto listing = run_tool({"/usr/bin/isoinfo", "-l", "-i", iso});
  EXPECT_NE(listing.out.find("[     23 00]  META-DATA.;1"), std::string::npos) << listing.out;
  EXPECT_NE(run_tool({"/usr/bin/isoinfo", "-d", "-i", iso}).out.find("Volume size is: 24"), std::string::npos);
  // RSA keys whose user-data text is exactly 2048 and 2049 bytes: the
  // modulus size moves the body by whole groups, the user name by bytes.
  int checked = 0;
  // Eight bits add one byte to the modulus, and three such bytes lengthen the base64 body by four
  // characters. The user name then supplies the missing 1 to 32 characters.
  for (int bits = 2048; bits <= 16384 && checked < 2; bits += 8) {
    const std::string key = orvik::cloud_initialization_public_key(rsa_line(kExponent, bits));
    for (std::size_t want : {std::size_t(2048), std::size_t(2049)}) {
      // The first test keeps the subtraction from wrapping below zero and leaves at least one
      // character for the name; the second holds the name to 32. If text and key came to 2020
      // bytes, 2048 would need 28 letters.
      if (fixed + key.size() >= want || want - fixed - key.size() > 32) continue;
      const std::string user(want - fixed - key.size(), 'u');
      // Made directly, without a key file, so the fingerprint has to be worked out here in the way
      // the builder expects.
      const CloudInitialization record{user, key,
                                       orvik::digest(std::string(orvik::cloud_initialization_tag) + user + "\n" + key)};
      const std::string iso = iso_file(record, "edge.iso");
      EXPECT_EQ(run_tool({"/usr/bin/isoinfo", "-i", iso, "-x", "/USER-DATA.;1"}).out.size(), want);
      // 2048 bytes just fill one sector, giving 23 in all; one byte more opens another, giving 24.
      EXPECT_EQ(fs::file_size(iso), (want == 2048 ? 23u : 24u) * 2048u) << want;
      ++checked;
    }
  }
  // Without this count the test would pass even if the loop had found no fitting size and built no
  // disc.
  EXPECT_EQ(checked, 2);
}

TEST_F(SeedDisc, RecordsNotMadeHereAreRefused) {
  const fs::path pub = keygen("ed", {"-t", "ed25519"});
  const CloudInitialization good = orvik::cloud_initialization_request("dev", pub.string());
  // Gives a changed record a matching fingerprint, so it is refused for the change itself and not
  // for a stale fingerprint. The copy leaves `good` untouched.
  const auto sign = [](CloudInitialization r) {
    r.fingerprint = orvik::digest(std::string(orvik::cloud_initialization_tag) + r.user + "\n" + r.public_key);
    return r;
  };
  // The fingerprint case takes a value that is correct for "ops" and puts it on "dev". The machine
  // id with capitals has the right length, so only the case of its letters is wrong.
  std::vector<std::pair<std::string, std::pair<CloudInitialization, std::string>>> cases = {
      {"an empty record", {CloudInitialization{}, kVmId}},
      {"the user root", {sign({"root", good.public_key, ""}), kVmId}},
      {"a key with a comment", {sign({"dev", good.public_key + " c", ""}), kVmId}},
      {"a fingerprint over another user", {{"dev", good.public_key, sign({"ops", good.public_key, ""}).fingerprint}, kVmId}},
      {"capital digits in the machine id", {good, "vm-0123456789ABCDEF0123456789abcdef"}},
      {"another machine id shape", {good, "vm1"}},
  };
  for (const auto& [what, input] : cases) {
    EXPECT_EQ(failure([&] { orvik::cloud_initialization_iso(input.first, input.second); }),
              std::string("INVALID_ARGUMENT ") + kIsoMessage)
        << what;
  }
  // The unchanged record passes, which shows that the refusals above come from the changes.
  EXPECT_EQ(failure([&] { orvik::cloud_initialization_iso(good, kVmId); }), "none");
}

}  // namespace

namespace {

// Pasted keys are hostile: random texts and mutated keys never crash the
// check, and every key it accepts is one line of two words without quotes,
// which the seed disc builder then takes unchanged.
TEST_F(Keys, RandomTextsAndMutatedKeysStayOutOfTheSeedDisc) {
  // One real key of each family, so that the edits start from texts that reach deep into the
  // checks.
  std::vector<std::string> seeds;
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ed", {"-t", "ed25519"}}, {"rsa", {"-t", "rsa", "-b", "2048"}}, {"ec", {"-t", "ecdsa", "-b", "256"}}}) {
    seeds.push_back(slurp(keygen(name, options)));
  }
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937_64 random(20261231);
  // Besides base64 characters it holds blanks, both quotes, line endings, a control byte and a
  // byte above 0x7f.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= '\"\t\r\n\x01\xff";
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    // None to three edits. A round without edits keeps a genuine key, which is how the test also
    // gets texts that are accepted.
    const int edits = static_cast<int>(random() % 4);
    // An erase can empty the text, and the remainder by text.size() would then divide by zero.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        // The count may reach past the end of the text; std::string erases only what is there.
        case 2: text.erase(at, 1 + random() % 8); break;
        default: text.insert(at, text.substr(random() % text.size(), random() % 16)); break;
      }
    }
    // Every tenth round throws the edited key away for 0 to 199 random bytes.
    if (round % 10 == 0) {
      text.resize(random() % 200);
      for (char& c : text) c = static_cast<char>(random());
    }
    std::string key;
    try {
      // Only orvik::Error with the expected code counts as a refusal; anything else that is thrown
      // fails the test.
      key = orvik::cloud_initialization_public_key(text);
    } catch (const orvik::Error& e) {
      ASSERT_EQ(e.code, "INVALID_ARGUMENT");
      continue;
    }
    ++accepted;
    // The builder puts the key between single quotes on one line of YAML, so a quote, a line
    // ending or a backslash must not get through.
    ASSERT_EQ(key.find_first_of("'\"\r\n\t\\"), std::string::npos) << key;
    ASSERT_EQ(std::count(key.begin(), key.end(), ' '), 1) << key;
    // The builder demands that a second pass changes nothing.
    ASSERT_EQ(orvik::cloud_initialization_public_key(key), key);
    const CloudInitialization record{"dev", key,
                                     orvik::digest(std::string(orvik::cloud_initialization_tag) + "dev\n" + key)};
    // The call would throw on a key it does not accept. 23 sectors is the smallest disc, as
    // neither text is empty.
    ASSERT_GE(orvik::cloud_initialization_iso(record, kVmId).size(), 23u * 2048u);
  }
  // Guards against a check that refuses everything, with which the assertions on accepted keys
  // would not run at all.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
