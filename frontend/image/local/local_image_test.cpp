// Local image directories made by `orvik image export`: validation, the
// guarded reads, and the ZIP stream checked by unzip, zipinfo and Python's
// zipfile.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "frontend/cli/commands/test_process.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik::Error;
using orvik_test::run_tool;

using orvik_test::error_of;

using orvik_test::read_file;

// Gives each test a freshly exported image at image_, which the test may damage, since SetUp
// builds a new one for the next.
class LocalImage : public orvik_test::CommandSession {
 protected:
  void SetUp() override {
    CommandSession::SetUp();
    const Json::Value config =
        data({"create", "vm1", "--preset", "dos", "--disk-mib", "32", "--request-id", "create-vm1"});
    // The fixed seed gives the same 10 MiB of hardly compressible bytes on each run, more than the
    // 8 MiB one object may hold.
    std::mt19937 random(3);
    std::string bytes(10 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Append mode keeps the disk's existing content. The temporary stream closes at the end of the
    // statement, so the bytes are in the file before the export below reads it.
    std::ofstream(vm_dir(config) / "disks" / "disk0.qcow2", std::ios::app | std::ios::binary) << bytes;
    image_ = home_ / "img";
    data({"image", "export", "vm1", "--output", image_.string(), "--request-id", "exp"});
  }
  // Maps an index in the descriptor's object list to its file, whose directory is named by the
  // first two digits of the digest.
  fs::path object(const Json::Value& descriptor, int index) const {
    const std::string d = descriptor["objects"][index]["digest"].asString();
    return image_ / "objects" / d.substr(0, 2) / d;
  }
  fs::path image_;
};

TEST_F(LocalImage, ZipStreamIsAStandardArchiveOfTheDirectory) {
  const Json::Value descriptor = orvik::local_image_validate(image_);
  // Validation records the canonical root, so the comparison holds even if the home path runs
  // through a link.
  EXPECT_EQ(descriptor["local_directory"].asString(), fs::canonical(image_).string());
  std::string archive;
  int calls = 0;
  orvik::image_zip_stream(descriptor, [&](const std::string& piece) {
    archive += piece;
    ++calls;
  });
  const std::size_t entries = descriptor["objects"].size() + 1;
  // An entry costs three writes: local header, data and, at the end, central header. Three closing
  // records follow, so four objects plus image.json make 3 * 5 + 3 = 18 calls.
  EXPECT_EQ(calls, static_cast<int>(3 * entries + 3));
  // The closing records take 56 bytes for the ZIP64 end record, 20 for its locator and 22 for the
  // classic end record.
  std::uint64_t expected = 98;
  Json::Value plain = descriptor;
  plain.removeMember("local_directory");
  // Fixed cost of an entry: 30 + 20 bytes for the local header with its ZIP64 field and 46 + 28
  // for the central one, 124 together. The name is stored in both, hence twice its 10 characters.
  expected += 124 + 2 * 10 + orvik::cloud_canonical_json(plain).size();
  // An object's name has 75 characters: "objects/" is 8, the two-digit directory 2, the slash 1
  // and the digest 64.
  for (const Json::Value& o : descriptor["objects"]) expected += 124 + 2 * 75 + o["size"].asUInt64();
  EXPECT_EQ(archive.size(), expected);

  const fs::path zip = home_ / "img.zip";
  std::ofstream(zip, std::ios::binary) << archive;
  const orvik_test::ToolResult test = run_tool({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_EQ(run_tool({"/usr/bin/python3", "-m", "zipfile", "-t", zip.string()}).status, 0);
  const orvik_test::ToolResult listing = run_tool({"/usr/bin/zipinfo", zip.string()});
  std::istringstream lines(listing.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // Entry lines are recognised by their storage method, which skips the listing's heading and
    // totals and also proves that nothing was compressed.
    if (line.find(" stor ") == std::string::npos) continue;
    // The time is a constant, not the clock's, so it cannot make two archives of one image differ.
    EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
    // The name is the last column and contains no space, so the text after the last space is the
    // whole name.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_EQ(names.size(), entries) << listing.out;
  EXPECT_EQ(names[0], "image.json");
  // Entries follow the descriptor's order, shifted by one because image.json comes first.
  for (std::size_t i = 1; i < entries; ++i) {
    const std::string d = descriptor["objects"][static_cast<int>(i - 1)]["digest"].asString();
    EXPECT_EQ(names[i], "objects/" + d.substr(0, 2) + "/" + d);
  }
  const fs::path unpacked = home_ / "unpacked";
  ASSERT_EQ(run_tool({"/usr/bin/unzip", "-q", zip.string(), "-d", unpacked.string()}).status, 0);
  // image.json holds the canonical text; the directory's own is encode()'s.
  std::ofstream(unpacked / "image.json", std::ios::binary | std::ios::trunc) << read_file(image_ / "image.json");
  // A recursive diff exits with 0 only if neither tree has a missing, extra or different file.
  EXPECT_EQ(run_tool({"/usr/bin/diff", "-r", image_.string(), unpacked.string()}).status, 0);

  // A writer failing on the third entry's data has the pieces before it.
  int pieces = 0;
  const Error e = error_of([&] {
    orvik::image_zip_stream(descriptor, [&](const std::string&) {
      // Header and data are separate pieces, so the first two entries use pieces 1 to 4, the third
      // header is 5 and its data 6. The count staying at 6 shows that nothing is written after the
      // throw.
      if (++pieces == 6) throw Error("OUTCOME_UNKNOWN", "Image download disconnected; original export remains available");
    });
  });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(pieces, 6);
}

TEST_F(LocalImage, GuardedReadsRefuseLinksAliasesAndOddFiles) {
  const Json::Value descriptor = orvik::local_image_validate(image_);
  const Json::Value& first = descriptor["objects"][0];
  const std::string d = first["digest"].asString();
  const std::uint64_t size = first["size"].asUInt64();
  const fs::path path = object(descriptor, 0);
  const fs::path aa = path.parent_path();
  // The two messages tell a refusal by the path walk from one by the checks on the opened file, so
  // each case below proves which guard acted.
  const char* links = "Package paths must stay inside the directory without links";
  const char* shape = "Package file type, link count or length is invalid";

  // The object's directory swapped for a link after validation.
  fs::rename(aa, home_ / "moved");
  fs::create_directory_symlink(home_ / "moved", aa);
  Error e = error_of([&] { orvik::local_image_read_object(descriptor, d, size); });
  EXPECT_EQ(std::string(e.what()), links);
  fs::remove(aa);
  fs::rename(home_ / "moved", aa);
  // The object itself a link, or a second hard link of it.
  fs::rename(path, home_ / "object");
  fs::create_symlink(home_ / "object", path);
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, d, size); }).what()), links);
  fs::remove(path);
  fs::rename(home_ / "object", path);
  // A second name raises the link count to 2 without touching path or content; removing it brings
  // the count back to 1.
  ASSERT_EQ(::link(path.c_str(), (home_ / "second").c_str()), 0);
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, d, size); }).what()), shape);
  fs::remove(home_ / "second");
  // Declared and stored sizes that differ by one; an undeclared size.
  std::ofstream(path, std::ios::app | std::ios::binary) << 'x';
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, d, size); }).what()), shape);
  // Cutting the file to its declared size removes just the appended byte and restores the original
  // content.
  fs::resize_file(path, size);
  // The file is intact again, so this refusal comes from the declaration: digest and size must
  // match it as a pair.
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, d, size + 1); }).what()),
            "Object is outside the declared package closure");
  // Upper-case digits fail the check of the digest's form, which gives a different message from a
  // well-formed but undeclared object.
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, "AB" + d.substr(2), size); }).what()),
            "Invalid package object digest");
  // Proves that the restorations worked and that the earlier refusals left nothing behind.
  EXPECT_EQ(orvik::digest(orvik::local_image_read_object(descriptor, d, size)), d);
  // Names are case-sensitive: another case is a missing file.
  fs::rename(image_ / "objects", image_ / "Objects");
  EXPECT_EQ(error_of([&] { orvik::local_image_read_object(descriptor, d, size); }).code, "IO_ERROR");
  fs::rename(image_ / "Objects", image_ / "objects");
  // The result is the file's own bytes, not a new encoding of the descriptor.
  EXPECT_EQ(orvik::local_image_read_descriptor(descriptor), read_file(image_ / "image.json"));

  // A path naming a file, a link to a valid image, or nothing.
  fs::create_directory_symlink(image_, home_ / "alias");
  for (const fs::path& p : {image_ / "image.json", home_ / "alias", home_ / "none"}) {
    EXPECT_EQ(std::string(error_of([&] { orvik::local_image_validate(p); }).what()),
              "Use a complete exported image directory");
  }
}

// Objects whose bytes changed on disk at their declared size: one byte
// flipped, or a block of another object copied over a block of this one.
// Each is refused by its digest, and the restored object reads again.
TEST_F(LocalImage, ObjectsChangedInPlaceAreRefused) {
  const Json::Value descriptor = orvik::local_image_validate(image_);
  const Json::Value& objects = descriptor["objects"];
  // The second object supplies the foreign block for the swapped case.
  ASSERT_GE(objects.size(), 2u);
  const std::string d = objects[0]["digest"].asString();
  const std::uint64_t size = objects[0]["size"].asUInt64();
  const std::string good = read_file(object(descriptor, 0));
  const std::string other = read_file(object(descriptor, 1));
  ASSERT_GE(good.size(), 2u);
  // The block is at most half of this object and no longer than the other one. With sizes 1000 and
  // 9000 it is 500 bytes.
  const std::size_t block = std::min<std::size_t>({4096, good.size() / 2, other.size()});
  std::string flipped = good;
  // The exclusive or inverts a single bit, so the byte is sure to differ; 0x41 would become 0x61.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x20);
  std::string swapped = good;
  // The tail is replaced by equally many bytes, so the length stays as declared and the size check
  // passes.
  swapped.replace(good.size() - block, block, other.substr(0, block));
  // If both blocks happened to be equal, the swapped case would test an undamaged object.
  ASSERT_NE(swapped, good);
  for (const std::string& changed : {flipped, swapped}) {
    orvik_test::write_file(object(descriptor, 0), changed);
    EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_object(descriptor, d, size); }).what()),
              "Package object SHA-256 does not match");
  }
  orvik_test::write_file(object(descriptor, 0), good);
  EXPECT_EQ(orvik::local_image_read_object(descriptor, d, size), good);
}

// A descriptor rewritten after validation with another well-formed one
// (objects in another order, or one object left out) is refused when read
// back; the original reads again once restored.
TEST_F(LocalImage, ADescriptorRewrittenAfterValidationIsRefused) {
  const Json::Value descriptor = orvik::local_image_validate(image_);
  const std::string original = read_file(image_ / "image.json");
  Json::Value plain = orvik::decode(original);
  ASSERT_GE(plain["objects"].size(), 2u);
  Json::Value reversed = plain, fewer = plain;
  reversed["objects"] = Json::Value(Json::arrayValue);
  // The index is signed so that the loop can end at -1; an unsigned one would wrap past 0.
  for (int i = static_cast<int>(plain["objects"].size()) - 1; i >= 0; --i) {
    reversed["objects"].append(plain["objects"][i]);
  }
  fewer["objects"] = Json::Value(Json::arrayValue);
  bool dropped = false;
  for (const Json::Value& entry : plain["objects"]) {
    // The first entry that is not the manifest is left out, so manifest_sha256 still names a
    // declared object.
    if (!dropped && entry["digest"] != plain["manifest_sha256"]) {
      dropped = true;
      continue;
    }
    fewer["objects"].append(entry);
  }
  for (const Json::Value& changed : {reversed, fewer}) {
    const std::string text = orvik::encode(changed);
    // The changed text must parse by itself; otherwise the refusal below could come from its form
    // and not from the comparison with the validated descriptor.
    ASSERT_NO_THROW(orvik::local_image_descriptor(text));
    orvik_test::write_file(image_ / "image.json", text);
    EXPECT_EQ(std::string(error_of([&] { orvik::local_image_read_descriptor(descriptor); }).what()),
              "Original image descriptor changed");
  }
  orvik_test::write_file(image_ / "image.json", original);
  EXPECT_EQ(orvik::local_image_read_descriptor(descriptor), original);
}

TEST_F(LocalImage, DescriptorsAndClosuresAreExact) {
  const Json::Value descriptor = orvik::local_image_validate(image_);
  Json::Value plain = descriptor;
  // Validation adds this member; the cases start from the descriptor as it is stored in the
  // directory.
  plain.removeMember("local_directory");
  // Each call changes a fresh copy of plain, so every case differs from a good descriptor by its
  // own change alone.
  auto with = [&](const std::function<void(Json::Value&)>& change) {
    Json::Value v = plain;
    change(v);
    return orvik::encode(v);
  };
  const std::string upper = [&] {
    std::string d = plain["objects"][0]["digest"].asString();
    for (char& c : d) c = static_cast<char>(std::toupper(c));
    return d;
  }();
  // Messages are compared exactly, because all cases share one error code. The limit is 8 MiB, 8 *
  // 1048576 = 8388608, so 8388609 is the smallest value beyond it, both for an object's size and
  // for the text's length.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {with([](Json::Value& v) { v["name"] = "x"; }), "Unsupported image descriptor field"},
      {with([](Json::Value& v) { v["objects"] = Json::Value(Json::arrayValue); }), "Unsupported or incomplete local image"},
      {with([](Json::Value& v) { v["state"] = "staging"; }), "Unsupported or incomplete local image"},
      {with([](Json::Value& v) { v["objects"][0]["size"] = 8388609; }), "Invalid or duplicate package object declaration"},
      {with([&](Json::Value& v) { v["objects"][0]["digest"] = upper; }), "Invalid or duplicate package object declaration"},
      {with([](Json::Value& v) { v["objects"].append(v["objects"][0]); }), "Invalid or duplicate package object declaration"},
      {with([](Json::Value& v) { v["provenance"]["extra"] = 1; }), "Unsupported local image provenance"},
      {with([](Json::Value& v) {
         v["provenance"]["official_source"] = orvik::object({{"reference", "official:/"}, {"manifest_sha256", ""}});
       }),
       "Invalid original official provenance"},
      {"[]", "Image descriptor must be an object"},
      {std::string(8388609, ' '), "Image descriptor exceeds its normal size bound"},
  };
  for (const auto& c : cases) {
    const Error e = error_of([&] { orvik::local_image_descriptor(c.text); });
    EXPECT_EQ(e.code, "PACKAGE_INVALID") << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  Json::Value official = plain;
  // Parsing checks the form alone: nothing has to follow the slashes, and the digest need not
  // belong to an existing object.
  official["provenance"]["official_source"] =
      orvik::object({{"reference", "official://"}, {"manifest_sha256", std::string(64, 'a')}});
  EXPECT_NO_THROW(orvik::local_image_descriptor(orvik::encode(official)));

  // Through an in-memory reader: one unreferenced extra object is refused.
  std::map<std::string, std::string> memory;
  for (int i = 0; i < static_cast<int>(plain["objects"].size()); ++i) {
    memory[plain["objects"][i]["digest"].asString()] = read_file(object(descriptor, i));
  }
  const std::string extra = "extra bytes";
  // The reader can serve the extra object, so its later refusal is due to nothing referring to it,
  // not to its absence.
  memory[orvik::digest(extra)] = extra;
  auto reader = [&](const std::string& digest, std::uint64_t size) {
    const auto it = memory.find(digest);
    if (it == memory.end() || it->second.size() != size) throw Error("PACKAGE_INVALID", "not held");
    return it->second;
  };
  // Holding more than is declared does no harm; the closure is judged by the descriptor's list.
  EXPECT_NO_THROW(orvik::local_image_validate_content(plain, reader));
  Json::Value more = plain;
  more["objects"].append(orvik::object({{"digest", orvik::digest(extra)}, {"size", Json::UInt64(extra.size())}}));
  EXPECT_EQ(std::string(error_of([&] { orvik::local_image_validate_content(more, reader); }).what()),
            "Package object closure is not exact");
  // An empty reader is reported as the caller's mistake, not as a damaged package.
  EXPECT_EQ(error_of([&] { orvik::local_image_validate_content(plain, {}); }).code, "INVALID_ARGUMENT");
}

}  // namespace
