// The staging directory and the object receipt over directories the test
// writes: chunk geometry, the order of writes, refusals that write nothing,
// and every row of what an interrupted write leaves behind, laid out by a
// Python script that knows only the on-disk layout.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "frontend/node/image/testing/image_fixture.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"

namespace {

using namespace orvik_image_test;

constexpr std::uint64_t kChunk = orvik::kNodeImageChunkBytes;

class NodeImageObjects : public NodeImageHome {
 protected:
  void accept(const std::string& id, const Package& package) {
    orvik::node_image_task_accept(access, body(id, package.source()));
  }
  fs::path staging(const std::string& id) { return orvik::node_image_staging_path(access, id); }
};

TEST_F(NodeImageObjects, AWholePackageIsVerifiedAndPublished) {
  const Package package({300000, 1, 262144});
  accept("run-1", package);
  EXPECT_EQ(failure([&] { orvik::node_image_received_directory(access, "run-1"); }),
            "NODE_IMAGE_DESCRIPTOR_REQUIRED: Original descriptor is not verified");
  EXPECT_EQ(failure([&] { chunk("run-1", "object", package.objects[1], 0); }),
            "NODE_IMAGE_DESCRIPTOR_REQUIRED: Receive and verify the original descriptor first");
  const Json::Value before = orvik::node_image_object_query(access, "run-1", "descriptor",
                                                            orvik::digest(package.descriptor), package.descriptor.size());
  EXPECT_EQ(before["received_bytes"], 0);
  EXPECT_EQ(before["missing_chunks"], orvik::array({0}));
  EXPECT_FALSE(fs::exists(root / "node-image-staging"));
  send_all("run-1", package);
  const fs::path dir = staging("run-1");
  EXPECT_EQ(orvik::node_image_received_directory(access, "run-1"), dir);
  EXPECT_EQ(slurp(dir / "image.json"), package.descriptor);
  for (const std::string& o : package.objects) {
    const std::string sha = orvik::digest(o);
    EXPECT_EQ(slurp(dir / "objects" / sha.substr(0, 2) / sha), o);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_EQ(st.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
    if (!entry.is_directory()) {
      EXPECT_EQ(st.st_nlink, 1u) << entry.path();
    }
  }
  const Json::Value progress = orvik::node_image_object_query(access, "run-1", "object",
                                                              orvik::digest(package.objects[0]), 300000);
  EXPECT_EQ(progress["state"], "verified");
  EXPECT_EQ(failure([&] {
              orvik::validate_node_image_progress(progress, body("run-1", package.source()),
                                                  object({{"kind", "object"},
                                                          {"sha256", orvik::digest(package.objects[0])},
                                                          {"size", 300000}}));
            }),
            "");
  // The same chunk again changes nothing.
  const auto files = snapshot(dir);
  EXPECT_EQ(orvik::encode(chunk("run-1", "object", package.objects[0], 1)), orvik::encode(progress));
  EXPECT_EQ(snapshot(dir), files);
  EXPECT_EQ(failure([&] { chunk("run-1", "object", package.objects[0], 1, orvik::digest("other")); }),
            "NODE_IMAGE_OBJECT_UNDECLARED: Object is not declared by the original descriptor");
  EXPECT_EQ(failure([&] { orvik::node_image_object_query(access, "run-1", "Object", std::string(64, 'a'), 5); }),
            "INVALID_ARGUMENT: Use a declared bounded image object");
}

TEST_F(NodeImageObjects, ChunksKeepTheirGeometry) {
  const Package package({300000});
  accept("run-1", package);
  const std::string& d = package.descriptor;
  chunk("run-1", "descriptor", d, 0);
  const std::string& o = package.objects[0];
  const std::string sha = orvik::digest(o);
  const Json::Value first = chunk("run-1", "object", o, 0);
  EXPECT_EQ(first["state"], "receiving");
  EXPECT_EQ(first["received_bytes"], 262144);
  EXPECT_EQ(first["missing_chunks"], orvik::array({1}));
  EXPECT_TRUE(first["pending_chunk"].isNull());
  const fs::path part = staging("run-1") / ".transfer" / sha.substr(0, 2) / ("object-" + sha + ".part");
  EXPECT_EQ(fs::file_size(part), 300000u);
  const std::string refused = "INVALID_ARGUMENT: Use one exact fixed-geometry image chunk and SHA-256";
  const std::string tail = o.substr(kChunk);
  const std::string full = o.substr(0, kChunk);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::string bytes;
    std::string sha;
  } cases[] = {
      {"a whole chunk at the tail", kChunk, full, orvik::digest(full)},
      {"offset 100", 100, tail, orvik::digest(tail)},
      {"offset at the size", 300000, tail, orvik::digest(tail)},
      {"empty chunk", kChunk, "", orvik::digest("")},
      {"bytes of another digest", kChunk, tail, orvik::digest(full)},
  };
  const auto files = snapshot(root);
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { orvik::node_image_object_write(access, "run-1", "object", sha, 300000, c.offset, c.sha, c.bytes); }),
              refused)
        << c.name;
  }
  EXPECT_EQ(snapshot(root), files);
  EXPECT_EQ(failure([&] { chunk("run-1", "object", std::string(kChunk, 'x') + o.substr(kChunk), 0, sha); }),
            "REQUEST_CONFLICT: Confirmed original chunk has different bytes");
  const Json::Value last = chunk("run-1", "object", o, 1);
  EXPECT_EQ(last["state"], "verified");
  EXPECT_EQ(last["missing_chunks"], Json::Value(Json::arrayValue));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(NodeImageObjects, RefusedObjectsWriteNothing) {
  Package package({5000});
  // The descriptor declares an object whose bytes will not match it.
  const std::string bytes(5000, 'z');
  accept("run-1", package);
  chunk("run-1", "descriptor", package.descriptor, 0);
  const auto files = snapshot(root);
  EXPECT_EQ(failure([&] {
              orvik::node_image_object_write(access, "run-1", "object", orvik::digest(bytes), 5000, 0,
                                             orvik::digest(bytes), bytes);
            }),
            "NODE_IMAGE_OBJECT_UNDECLARED: Object is not declared by the original descriptor");
  EXPECT_EQ(snapshot(root), files);
  // Bytes of the declared size whose whole digest differs: the object fails for good.
  const std::string sha = orvik::digest(package.objects[0]);
  EXPECT_EQ(failure([&] {
              orvik::node_image_object_write(access, "run-1", "object", sha, 5000, 0, orvik::digest(bytes), bytes);
            }),
            "PACKAGE_INVALID: Received object SHA-256 differs from its declaration");
  EXPECT_EQ(failure([&] {
              orvik::node_image_object_write(access, "run-1", "object", sha, 5000, 0, orvik::digest(bytes), bytes);
            }),
            "PACKAGE_INVALID: Original received object failed validation; preserve its history");
  EXPECT_EQ(orvik::node_image_object_query(access, "run-1", "object", sha, 5000)["state"], "failed");
  EXPECT_EQ(failure([&] { orvik::node_image_object_write(access, "run-1", "descriptor", sha, 5000, 0, sha, package.objects[0]); }),
            "REQUEST_CONFLICT: Descriptor differs from the original captured source");
  // A part replaced by a copy of itself is another file.
  const Package second({300000});
  accept("run-2", second);
  chunk("run-2", "descriptor", second.descriptor, 0);
  chunk("run-2", "object", second.objects[0], 0);
  const std::string sha2 = orvik::digest(second.objects[0]);
  const fs::path part = staging("run-2") / ".transfer" / sha2.substr(0, 2) / ("object-" + sha2 + ".part");
  const std::string copy = slurp(part);
  fs::remove(part);
  spill(part, copy);
  ::chmod(part.c_str(), 0600);
  const auto copied = snapshot(root);
  EXPECT_EQ(failure([&] { chunk("run-2", "object", second.objects[0], 1); }),
            "NODE_IMAGE_HISTORY_INVALID: Preserve the original image transfer files and journal");
  EXPECT_EQ(failure([&] { orvik::node_image_object_query(access, "run-2", "object", sha2, 300000); }),
            "NODE_IMAGE_HISTORY_INVALID: Preserve the original image transfer files and journal");
  EXPECT_EQ(snapshot(root), copied);
}

TEST_F(NodeImageObjects, TheStagingDirectoryIsNamedByScopeAndRequest) {
  const Package package({10});
  accept("run-1", package);
  accept("run-2", package);
  const auto other = access_for("app_other");
  orvik::node_image_task_accept(other, body("run-1", package.source()));
  EXPECT_NE(staging("run-1"), staging("run-2"));
  EXPECT_NE(staging("run-1"), orvik::node_image_staging_path(other, "run-1"));
  EXPECT_EQ(staging("run-1"), staging("run-1"));
  EXPECT_EQ(staging("run-1").parent_path(), root / "node-image-staging");
  // A link on the way makes every operation of the task refuse.
  fs::create_directories(root / "aside");
  fs::create_directory_symlink(root / "aside", root / "node-image-staging");
  EXPECT_EQ(failure([&] { chunk("run-1", "descriptor", package.descriptor, 0); }),
            "NODE_IMAGE_HISTORY_INVALID: Preserve the original image transfer files and journal");
  EXPECT_TRUE(fs::is_empty(root / "aside"));
}

// Each row of what an interrupted write leaves on disk, then one chunk.
TEST_F(NodeImageObjects, EveryInterruptionRowResumesOrIsPreserved) {
  const Package package({300000});
  const std::string& d = package.descriptor;
  const std::string& o = package.objects[0];
  const std::string dsha = orvik::digest(d);
  const std::string osha = orvik::digest(o);
  spill(root / ".." / "descriptor.bin", d);
  spill(root / ".." / "object.bin", o);
  const std::string invalid = "NODE_IMAGE_HISTORY_INVALID: Preserve the original image transfer files and journal";
  struct Row {
    const char* name;
    std::string kind;  // the object the next chunk belongs to
    std::uint64_t index;
    std::string expected;  // "" for a progress answer
    Json::Value missing;
    const char* state;
  } rows[] = {
      {"directory", "descriptor", 0, "", Json::Value(Json::arrayValue), "verified"},
      {"transfer", "descriptor", 0, "", Json::Value(Json::arrayValue), "verified"},
      {"marked", "descriptor", 0, "", Json::Value(Json::arrayValue), "verified"},
      {"journal", "object", 1, "", orvik::array({0}), "receiving"},
      {"pending", "object", 1, "REQUEST_CONFLICT: Continue the original pending chunk before another range",
       Json::Value(), ""},
      {"pending", "object", 0, "", orvik::array({1}), "receiving"},
      {"part", "object", 0, "", orvik::array({1}), "receiving"},
      {"flushed", "object", 0, "", orvik::array({1}), "receiving"},
      {"confirmed", "object", 1, "", Json::Value(Json::arrayValue), "verified"},
      {"published", "object", 0, "", Json::Value(Json::arrayValue), "verified"},
      {"verified", "object", 1, "", Json::Value(Json::arrayValue), "verified"},
      {"journal-without-files", "object", 0, invalid, Json::Value(), ""},
      {"part-without-journal", "object", 0, invalid, Json::Value(), ""},
      {"lock-without-journal", "object", 0, invalid, Json::Value(), ""},
      {"part-of-another-size", "object", 0, invalid, Json::Value(), ""},
      {"part-of-another-identity", "object", 0, invalid, Json::Value(), ""},
      {"final-with-other-bytes", "object", 0, invalid, Json::Value(), ""},
      {"directory-not-empty", "descriptor", 0, invalid, Json::Value(), ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "row-" + std::to_string(n++);
    accept(id, package);
    const Json::Value b = body(id, package.source());
    const Json::Value plan = object({{"root", orvik::utf8(root)},
                                     {"scope", access.scope},
                                     {"request_id", id},
                                     {"record_path", orvik::utf8(record_file(access, id))},
                                     {"request_sha256", orvik::digest(orvik::cloud_canonical_json(b))},
                                     {"descriptor", object({{"sha256", dsha}, {"size", Json::UInt64(d.size())},
                                                            {"file", orvik::utf8(root / ".." / "descriptor.bin")}})},
                                     {"object", object({{"sha256", osha}, {"size", 300000},
                                                        {"file", orvik::utf8(root / ".." / "object.bin")}})}});
    const fs::path plan_file = root / ".." / "plan.json";
    spill(plan_file, orvik::encode(plan));
    const std::string command = std::string("/usr/bin/python3 ") + ORVIK_IMAGE_TABLE_SCRIPT + " " + plan_file.string() + " " +
                                std::string(row.name) + " > " + (root / ".." / "staging.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << row.name;
    std::string dir = slurp(root / ".." / "staging.txt");
    dir.pop_back();
    EXPECT_EQ(fs::path(dir), staging(id)) << row.name;
    const fs::path books = fs::path(dir) / ".transfer" / osha.substr(0, 2);
    const fs::path journal = books / ("object-" + osha + ".json");
    if (fs::exists(journal) && slurp(journal).find("@IDENTITY@") != std::string::npos) {
      std::string text = slurp(journal);
      const fs::path part = books / ("object-" + osha + ".part");
      text.replace(text.find("@IDENTITY@"), 10, fs::exists(part) ? orvik::writable_file_identity(part) : "1-2-3");
      spill(journal, text);
    }
    const auto before = snapshot(fs::path(dir));
    const std::string& bytes = row.kind == "descriptor" ? d : o;
    Json::Value answer;
    const std::string outcome = failure([&] { answer = chunk(id, row.kind, bytes, row.index); });
    EXPECT_EQ(outcome, row.expected) << row.name;
    if (!row.expected.empty()) {
      if (row.expected == invalid) {
        EXPECT_EQ(snapshot(fs::path(dir)), before) << row.name;
      }
      continue;
    }
    EXPECT_EQ(answer["missing_chunks"], row.missing) << row.name;
    EXPECT_EQ(answer["state"], row.state) << row.name;
    if (std::string(row.state) == "verified") {
      EXPECT_FALSE(fs::exists(books / ("object-" + osha + ".part"))) << row.name;
    }
  }
}

}  // namespace

// A data root on a small private volume: the accept and the chunk keep
// their safety margin to the byte, and a refused chunk stays pending until
// space is freed.
class NodeImageCapacity : public NodeImageHome {
 protected:
  void SetUp() override {
    NodeImageHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs volume needs root for its mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    volume = user_folder() / "volume";
    fs::create_directories(volume);
    ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=160m,mode=0700"), 0);
    const orvik::Store store(volume / "data", true);
    access.root = store.root;
    access.scope["root_id"] = store.record["root_id"];
    root = store.root;
    root_id = store.record["root_id"].asString();
    fill = volume / "fill";
  }
  // Leaves exactly `left` bytes available (a multiple of the page size).
  void leave(std::uint64_t left) { leave_available(root, fill, left); }
  fs::path volume;
  fs::path fill;
};

TEST_F(NodeImageCapacity, AcceptAndChunksKeepTheirMargin) {
  const Package package({4096});
  Json::Value source = package.source();
  const std::uint64_t transfer = source["transfer_bytes"].asUInt64();
  const std::uint64_t needed = 16384 + transfer + 8388608 + 67108864;
  const std::uint64_t page = 4096;
  const std::uint64_t rounded = (needed + page - 1) / page * page;
  leave(rounded - page);
  const auto journal = snapshot(user_folder() / "node-control" / "image-tasks");
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("run-1", source)); }),
            "NODE_IMAGE_CAPACITY: Original image admission lacks reserved transfer space and safety margin");
  EXPECT_EQ(snapshot(user_folder() / "node-control" / "image-tasks").size(), journal.size() + 1);  // its lock
  EXPECT_FALSE(fs::exists(record_file(access, "run-1")));
  leave(rounded);
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("run-1", source)); }), "");

  // A chunk needs its object's size and 64 MiB free when it is written.
  std::error_code error;
  fs::remove(fill, error);
  chunk("run-1", "descriptor", package.descriptor, 0);
  const std::string& o = package.objects[0];
  leave((o.size() + 67108864 + page - 1) / page * page - 16 * page);
  EXPECT_EQ(failure([&] { chunk("run-1", "object", o, 0); }),
            "NODE_IMAGE_CAPACITY: Image range lacks physical free space and its safety margin");
  const Json::Value pending = orvik::node_image_object_query(access, "run-1", "object", orvik::digest(o), o.size());
  EXPECT_EQ(pending["state"], "receiving");
  EXPECT_EQ(pending["pending_chunk"]["index"], 0);
  fs::remove(fill);
  EXPECT_EQ(chunk("run-1", "object", o, 0)["state"], "verified");
}
