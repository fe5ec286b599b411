// The pull against the loopback cloud server, driven through the built
// executable as users drive it.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/testing/pull_fixture.h"

namespace fs = std::filesystem;
using orvik_pull_test::PullTest;
using orvik_pull_test::random_bytes;
using orvik_pull_test::slurp;
using orvik_test::run_tool;

namespace {

// Exercises pulls, offline answers and the trust checkpoint end to end. A test seeds versions on
// the server, sets faults through controls, runs the tool and then checks three things: the
// answer's envelope, the server's request log and the files under root/cloud. Calls to reset_log
// come right before the run whose requests are counted, and stop_server comes before an answer
// that must not use the network. Some tests also call the library in process on the same data root
// through *store. Each download range covers kMiB bytes at most, so sizes given in it tell how
// many ranges a pull asks for.
constexpr std::uint64_t kMiB = 1048576;

// Every object file under cloud/objects, by name.
std::vector<fs::path> object_files(const fs::path& root) {
  std::vector<fs::path> files;
  // Objects lie one level down, in a directory named by the first two digits of the digest, so the
  // walk must recurse. The iterator throws when cloud/objects does not exist, so call this after a
  // pull has stored something.
  for (const auto& entry : fs::recursive_directory_iterator(root / "cloud" / "objects")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

}  // namespace

// Checks one pull from four sides: the answer against the server's own totals, the object names
// against sha256sum, cache.json against the files on disk, and the rebuilt asset against its
// source. Then it pulls the same version through its alias.
TEST_F(PullTest, PullPublishesAVerifiedCacheThatRebuildsTheSource) {
  sign_in();
  // 9449529 bytes exceed the 8388608 byte object limit, so the asset has to be split and the
  // rebuild must join more than one data object.
  const std::string content = random_bytes(9 * kMiB + 12345, 1);
  const Json::Value facts = seed_version("lab", "v1", content, {"latest"});
  const auto run = pull("cloud://lab:v1", "pull-1");
  ASSERT_EQ(run.status, 0) << run.out;
  const Json::Value& data = run.envelope["data"];
  EXPECT_EQ(data["reference"], "cloud://lab:v1");
  EXPECT_EQ(data["resolved_reference"], "cloud://lab:v1");
  EXPECT_EQ(data["cache"]["object_count"], facts["object_count"]);
  EXPECT_EQ(data["cache"]["stored_bytes"], facts["stored_bytes"]);
  EXPECT_FALSE(data["cache"]["replayed"].asBool());

  // Every object is named by its sha256sum, and cache.json lists them all.
  const auto files = object_files(root);
  ASSERT_EQ(files.size(), facts["object_count"].asUInt64());
  std::vector<std::string> argv = {"sha256sum"};
  for (const auto& f : files) argv.push_back(f.string());
  // An outside tool does the hashing, so a mistake in the program's own digest code cannot hide
  // itself here.
  const auto sums = run_tool(argv);
  ASSERT_EQ(sums.status, 0);
  std::istringstream lines(sums.out);
  for (std::string line; std::getline(lines, line);) {
    // A sha256sum line is 64 hex digits, two separator characters and the path, so the path starts
    // at offset 66.
    EXPECT_EQ(fs::path(line.substr(66)).filename().string(), line.substr(0, 64)) << line;
  }
  const Json::Value record =
      orvik::decode(slurp(root / "cloud" / "cache" / data["cache"]["cache_id"].asString() / "cache.json"));
  // Equal counts here and an existing file for each listed digest below tie the record to the
  // directory in both directions: no stored object is unlisted and no listed one is absent.
  ASSERT_EQ(record["objects"].size(), files.size());
  for (const Json::Value& o : record["objects"]) {
    EXPECT_TRUE(fs::exists(root / "cloud" / "objects" / o["digest"].asString().substr(0, 2) / o["digest"].asString()));
  }

  // The package kit rebuilds the asset from the cache, equal to the source.
  const fs::path manifest = base / "manifest.json";
  orvik_cloud_test::spit(manifest, orvik::encode(facts["manifest"]));
  const auto rebuilt = orvik_test::run_kit({"reassemble", "--manifest", manifest.string(), "--objects",
                                            (root / "cloud" / "objects").string(), "--out", (base / "out").string()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(run_tool({"cmp", (base / "out" / "disk0").string(), facts["source"].asString()}).status, 0);

  // "latest" publishes the same cache under the label it stood for; a new
  // request id replays the cache and downloads nothing.
  reset_log();
  const auto latest = pull("cloud://lab:latest", "pull-2");
  ASSERT_EQ(latest.status, 0) << latest.out;
  EXPECT_EQ(latest.envelope["data"]["resolved_reference"], "cloud://lab:v1");
  // The selector kept in the cache is the label, not the alias that was asked for. That is why
  // both references lead to one cache_id.
  EXPECT_EQ(latest.envelope["data"]["cache"]["selector"], "v1");
  EXPECT_TRUE(latest.envelope["data"]["cache"]["replayed"].asBool());
  EXPECT_EQ(latest.envelope["data"]["cache"]["cache_id"], data["cache"]["cache_id"]);
  EXPECT_EQ(ranges().size(), 0u);
  EXPECT_EQ(log("/api/v1/versions/").size(), 0u);
}

// An interrupted object resumes from its checkpoint under the same request
// id; a corrupted byte costs one fresh download from byte 0.
TEST_F(PullTest, DownloadsResumeFromTheirCheckpointAndRetryOnceAfterCorruption) {
  sign_in();
  // Exactly 8 MiB, the object limit, so the content is a single data object and its digest names
  // both the checkpoint file and the target of the fault.
  const std::string content = random_bytes(8 * kMiB, 2);
  const std::string big = orvik::digest(content);
  seed_version("lab", "v1", content);
  // The server drops the connection after 3 MiB, which is after three whole ranges. The second run
  // passes this offset without the control being cleared, so the test counts on the drop happening
  // once.
  controls(orvik::object({{"drop_at", orvik_pull_test::member(big, Json::UInt64(3 * kMiB))}}));
  const auto first = pull("cloud://lab:v1", "resume-1");
  EXPECT_NE(first.status, 0) << first.out;
  const fs::path part = root / "cloud" / "partials" / (big + ".part");
  ASSERT_TRUE(fs::exists(part));
  // 3 * 1048576 = 3145728: the failed run keeps the bytes it received. The resumed run must
  // therefore ask first for 3145728 to 3145728 + 1048576 - 1 = 4194303.
  EXPECT_EQ(fs::file_size(part), 3145728u);
  reset_log();
  const auto second = pull("cloud://lab:v1", "resume-1");
  ASSERT_EQ(second.status, 0) << second.out;
  const Json::Value gets = ranges(big);
  ASSERT_GE(gets.size(), 1u);
  EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=3145728-4194303");
  EXPECT_FALSE(fs::exists(part));

  // One corrupted range: the complete object fails its SHA-256, the
  // checkpoint goes and the second attempt starts at byte 0.
  const std::string other = random_bytes(2 * kMiB + 7, 3);
  const std::string small = orvik::digest(other);
  seed_version("lab", "v2", other);
  controls(orvik::object({{"corrupt", orvik_pull_test::member(small, 1)}}));
  reset_log();
  const auto corrupted = pull("cloud://lab:v2", "corrupt-1");
  ASSERT_EQ(corrupted.status, 0) << corrupted.out;
  std::vector<std::string> asked;
  for (const Json::Value& entry : ranges(small)) asked.push_back(entry["headers"]["Range"].asString());
  const std::vector<std::string> expected = {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2097158",
                                             "bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2097158"};
  // The comparison includes order: the three ranges of the first attempt come one after another,
  // and the retry repeats all three, because a digest over the whole object cannot tell which
  // range was bad.
  EXPECT_EQ(asked, expected);
  EXPECT_FALSE(fs::exists(root / "cloud" / "partials" / (small + ".part")));

  // Corrupted twice: the pull fails with the integrity error and leaves no
  // checkpoint.
  const std::string third = random_bytes(kMiB + 3, 4);
  seed_version("lab", "v3", third);
  // This object takes two ranges per attempt, so four corrupted ranges spoil both the first
  // attempt and its retry. A smaller count could let the retry succeed.
  controls(orvik::object({{"corrupt", orvik_pull_test::member(orvik::digest(third), 4)}}));
  const auto twice = pull("cloud://lab:v3", "corrupt-2");
  EXPECT_EQ(code_of(twice), "OBJECT_INTEGRITY_FAILED Complete downloaded object failed SHA-256 verification");
  EXPECT_FALSE(fs::exists(root / "cloud" / "partials" / (orvik::digest(third) + ".part")));
}

// A checkpoint that cannot be a prefix of its object (longer than it, or
// complete with other bytes) is dropped before the download: the object is
// fetched from byte 0, and a server corrupting that attempt still leaves the
// pull its one retry.
TEST_F(PullTest, ACheckpointThatCannotBeAPrefixIsDropped) {
  sign_in();
  // The extra bytes make the checkpoint one byte longer than the object, or exactly as long. In
  // the second case the length alone looks like a finished download, and the content has to give
  // it away.
  const struct {
    const char* label;
    std::uint64_t extra;
  } cases[] = {{"longer", 1}, {"complete", 0}};
  // The contents use seeds 41 and 42 and the checkpoints 141 and 142, so a checkpoint never shares
  // its bytes with the object it stands for.
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = random_bytes(2 * kMiB + 5, ++seed);
    const std::string d = orvik::digest(content);
    seed_version("checkpoints", c.label, content);
    const fs::path part = root / "cloud" / "partials" / (d + ".part");
    // No pull has run yet in the first case, so the partials directory has to be made by hand.
    fs::create_directories(part.parent_path());
    orvik_cloud_test::spit(part, random_bytes(content.size() + c.extra, seed + 100));
    // This corruption uses up the first attempt. If dropping the bad checkpoint counted as an
    // attempt as well, no retry would remain and the pull would fail.
    controls(orvik::object({{"corrupt", orvik_pull_test::member(d, 1)}}));
    reset_log();
    const auto run = pull(std::string("cloud://checkpoints:") + c.label, std::string("checkpoint-") + c.label);
    ASSERT_EQ(run.status, 0) << run.out;
    const Json::Value gets = ranges(d);
    ASSERT_GE(gets.size(), 1u);
    EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=0-1048575");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(slurp(root / "cloud" / "objects" / d.substr(0, 2) / d), content);
  }
}

// Nine missing objects go in groups of four, four and one, and the server
// never has more than four object downloads open.
TEST_F(PullTest, MissingObjectsTransferInJoinedGroupsOfFour) {
  sign_in();
  // 64 MiB fill eight objects of 8 MiB and the last 1024 bytes need a ninth. With the index page
  // that makes ten downloads.
  const std::string content = random_bytes(64 * kMiB + 1024, 5);
  seed_version("lab", "v1", content);
  // Holding each range for 20 ms lets downloads overlap, so the peak count means something; with
  // instant answers the limit of four might never be put to the test.
  controls(orvik::object({{"range_hold_ms", 20}, {"reset_open", true}}));
  reset_log();
  const auto run = pull("cloud://lab:v1", "groups-1");
  ASSERT_EQ(run.status, 0) << run.out;
  // Empty controls set no new fault; the call is made for the state the server answers with, here
  // the peak number of open downloads.
  EXPECT_LE(controls(Json::Value(Json::objectValue))["most_open_gets"].asInt(), 4);
  // Download numbers: 1 is the index page, 2..10 the data objects.
  const Json::Value entries = log();
  std::map<std::string, int> number_of;  // digest -> download number
  // Positions in the log serve as time. The first ticket marks the start of a download and its
  // last storage request the latest sign of it still running.
  std::map<int, std::size_t> first_ticket, last_get;
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const std::string path = entries[i]["path"].asString();
    const std::string id = entries[i]["headers"]["X-Request-ID"].asString();
    if (path.find("/objects/") != std::string::npos && path.find("/download") != std::string::npos) {
      // The download number is what follows the last dash of the request id, so it reads correctly
      // even though the pull's own id, groups-1, contains a dash.
      const int n = std::stoi(id.substr(id.rfind('-') + 1));
      // "/objects/" is 9 characters long and a digest 64 digits, so this cuts the digest out of
      // the path.
      const std::string digest = path.substr(path.find("/objects/") + 9, 64);
      number_of[digest] = n;
      if (!first_ticket.count(n)) first_ticket[n] = i;
    } else if (path.rfind("/storage/", 0) == 0) {
      // Storage requests are matched to their download number by digest, through the ticket logged
      // earlier. at() throws if an object is fetched before a ticket for it was seen.
      last_get[number_of.at(path.substr(9, 64))] = i;
    }
  }
  ASSERT_EQ(first_ticket.size(), 10u);
  // Numbers 2..5 give group 0, 6..9 give group 1 and 10 gives group 2.
  auto group = [](int n) { return (n - 2) / 4; };
  for (const auto& [later, ticket] : first_ticket) {
    for (const auto& [earlier, get] : last_get) {
      // The index page, number 1, has to be left out by hand: (1 - 2) / 4 truncates to 0 and would
      // place it in the first data group.
      if (later >= 2 && earlier >= 2 && group(earlier) < group(later)) {
        EXPECT_LT(get, ticket) << "object " << earlier << " still downloading when " << later << " started";
      }
    }
  }
}

// The journal: one request id keeps its arguments and its version, and a
// completed private pull replays without the network or a sign-in.
TEST_F(PullTest, TheJournalFixesArgumentsVersionsAndReplays) {
  sign_in();
  const std::string content = random_bytes(8 * kMiB, 6);
  seed_version("lab", "v1", content, {"latest"});
  // The drop at 2 MiB stops the first pull after its version has been resolved but before it
  // completes. That is the state in which a moved alias could lead a repeated request astray.
  controls(orvik::object({{"drop_at", orvik_pull_test::member(orvik::digest(content), Json::UInt64(2 * kMiB))}}));
  EXPECT_NE(pull("cloud://lab:latest", "journal-1").status, 0);
  // "latest" moves on; the same request id still completes the first version.
  seed_version("lab", "v2", random_bytes(kMiB, 7), {"latest"});
  const auto moved = pull("cloud://lab:latest", "journal-1");
  ASSERT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(moved.envelope["data"]["resolved_reference"], "cloud://lab:v1");
  EXPECT_EQ(code_of(pull("cloud://lab:v2", "journal-1")),
            "REQUEST_CONFLICT Request ID already has different pull arguments");
  // The architecture is checked against the host before the journal is compared, so this is not
  // reported as REQUEST_CONFLICT although the arguments differ too. The expectation holds on an
  // x86_64 host.
  EXPECT_EQ(code_of(pull("cloud://lab:latest", "journal-1", {"--arch", "aarch64"})),
            "INCOMPATIBLE_HOST Pull architecture must match this host");
  // --arch x86_64 repeats the same request.
  const auto same = pull("cloud://lab:latest", "journal-1", {"--arch", "x86_64"});
  // The whole answers are compared as text, so a replay from the journal must return even
  // cache.replayed as the first completed run reported it.
  EXPECT_EQ(orvik::encode(same.envelope["data"]), orvik::encode(moved.envelope["data"]));
  // Signing out and stopping the server take away both things a fresh pull needs, so an answer
  // after this can come from local records alone.
  ASSERT_EQ(orvik({"logout"}).status, 0);
  stop_server();
  const auto replay = pull("cloud://lab:latest", "journal-1");
  ASSERT_EQ(replay.status, 0) << replay.out;
  EXPECT_EQ(orvik::encode(replay.envelope["data"]), orvik::encode(moved.envelope["data"]));
}

// References and options refused before anything is written.
// A version whose committed object count or byte total differs from the
// objects its manifest names publishes no cache.
TEST_F(PullTest, AVersionWhoseTotalsDifferFromItsObjectsIsRefused) {
  sign_in();
  const fs::path file = base / "sources" / "totals.img";
  orvik_cloud_test::spit(file, random_bytes(kMiB + 7, 5));
  const Json::Value recipe = orvik::object(
      {{"guest_arch", "x86_64"},
       {"assets", orvik::array({orvik::object(
                      {{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", file.string()}})})}});
  // Same size and seed as totals.img, so the totals the server reports here are the true ones for
  // that file, and each case can shift one of them by a single step.
  const Json::Value honest = seed_version("honest", "v1", random_bytes(kMiB + 7, 5));
  const struct {
    const char* label;
    const char* member;
    std::int64_t change;
  } cases[] = {{"more", "object_count", 1}, {"fewer", "object_count", -1}, {"bigger", "stored_bytes", 1},
               {"smaller", "stored_bytes", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The request is built by hand rather than with seed_version so that one total can be
    // overridden before the version is committed.
    Json::Value body = orvik::object({{"namespace", "private"},
                                      {"repository", "totals"},
                                      {"label", c.label},
                                      {"aliases", Json::Value(Json::arrayValue)},
                                      {"recipe", recipe},
                                      {"key", ORVIK_OFFICIAL_TEST_KEY}});
    body[c.member] = Json::Int64(honest[c.member].asInt64() + c.change);
    control("POST", "/test/version", body);
    const auto run = pull(std::string("cloud://totals:") + c.label, std::string("pull-") + c.label);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(code_of(run), "PACKAGE_INVALID Package object closure differs from the committed version") << run.out;
    // Either no cache directory or an empty one passes; what must not exist is an entry inside it.
    EXPECT_FALSE(fs::exists(root / "cloud" / "cache") && !fs::is_empty(root / "cloud" / "cache"));
  }
}

// The test never signs in. The last case reaches LOGIN_REQUIRED, so the refusals before it must
// come from the arguments alone, ahead of any look at the account.
TEST_F(PullTest, BadReferencesAndOptionsAreRefused) {
  // The two long references sit on either side of the length limit: 8 + 150 + 3 = 161 characters
  // are too long, while 8 + 149 + 3 = 160 get as far as the slug rule.
  const struct {
    std::vector<std::string> args;
    std::string outcome;
  } cases[] = {
      {{"cloud", "pull", "cloud://linux-lab"}, "INVALID_ARGUMENT Cloud reference must include a version selector"},
      {{"cloud", "pull", "cloud://linux-lab:"}, "INVALID_ARGUMENT Cloud repository or version selector is invalid"},
      {{"cloud", "pull", "cloud://Linux-lab:v1"}, "INVALID_ARGUMENT Cloud repository or version selector is invalid"},
      {{"cloud", "pull", "cloud://lab:ver_12"}, "INVALID_ARGUMENT Cloud repository or version selector is invalid"},
      {{"cloud", "pull", "ftp://lab:v1"},
       "INVALID_ARGUMENT Reference must be cloud://repository:version or official://system:version"},
      {{"cloud", "pull", "cloud://" + std::string(150, 'a') + ":v1"}, "INVALID_ARGUMENT Cloud reference is too long"},
      // 160 characters pass the length test and meet the slug rule.
      {{"cloud", "pull", "cloud://" + std::string(149, 'a') + ":v1"},
       "INVALID_ARGUMENT Cloud repository or version selector is invalid"},
      {{"cloud", "pull", "cloud://lab:v1", "--plan"}, "INVALID_ARGUMENT Cloud pull does not accept --plan"},
      {{"cloud", "pull", "cloud://lab:v1", "extra"},
       "INVALID_ARGUMENT Use cloud pull cloud://repository:version or official://system:version"},
      {{"cloud", "pull", "cloud://lab:v1", "--timeout", "0"},
       "INVALID_ARGUMENT Timeout must be 1..86400000 milliseconds for this command"},
      {{"cloud", "pull", "cloud://lab:v1"}, "LOGIN_REQUIRED"},
  };
  for (const auto& c : cases) {
    const auto run = cli(c.args);
    // Compared as a prefix, so an entry may give just the error code, as LOGIN_REQUIRED does, or
    // the code with its message.
    EXPECT_EQ(code_of(run).substr(0, c.outcome.size()), c.outcome) << run.out;
  }
  EXPECT_FALSE(fs::exists(root / "cloud" / "pulls" / "x.json"));
  // These show where the version id form begins: ver is an ordinary label and ver_ with 32 hex
  // digits is accepted, while ver_12 is refused above.
  for (const char* ok : {"cloud://linux-lab:baseline", "official://alpine-linux:latest", "cloud://linux-lab:ver",
                         "cloud://linux-lab:ver_0123456789abcdef0123456789abcdef"}) {
    EXPECT_NO_THROW(orvik::cloud_pull_validate_reference(ok)) << ok;
  }
}

// Official publications pass the signed trust checkpoint online and
// offline; revocations are kept, rollbacks and a clock set back refused.
TEST_F(PullTest, OfficialPullsPassTheTrustCheckpoint) {
  sign_in();
  trust(orvik::object({{"revision", 5}}));
  const Json::Value facts = seed_version("base", "1.0", random_bytes(kMiB, 8), {"latest"}, "official");
  const auto run = pull("official://base:latest", "official-1");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.envelope["data"]["resolved_reference"], "official://base:1.0");
  EXPECT_EQ(run.envelope["data"]["cache"]["repository_id"], facts["publication_id"]);
  const fs::path checkpoint = root / "cloud" / "official-trust.json";
  // Kept as raw text so that the refused rollback can be shown to leave the file unchanged byte
  // for byte.
  const std::string stored_text = slurp(checkpoint);
  const Json::Value stored = orvik::decode(stored_text);
  EXPECT_EQ(stored["snapshot"]["revision"], 5);
  EXPECT_NEAR(stored["last_observed_unix"].asDouble(), static_cast<double>(::time(nullptr)), 60);

  // An older revision is a rollback and leaves the checkpoint as it was.
  trust(orvik::object({{"revision", 4}}));
  // Each official pull here uses a new request id; under a repeated one the journal could answer
  // or object before the trust check under test is reached.
  EXPECT_EQ(code_of(pull("official://base:latest", "official-2")),
            "OFFICIAL_TRUST_ROLLBACK Official trust moved behind an accepted revision");
  EXPECT_EQ(slurp(checkpoint), stored_text);

  // The system clock, frozen 301 s (refused) and 300 s (tolerated) behind
  // the last observation.
  trust(orvik::object({{"revision", 5}}));
  // An absolute FAKETIME value freezes the wall clock. It is written with gmtime, so TZ must be
  // UTC for it to be read back as the same instant. The monotonic clock stays real because the
  // pull's deadlines run on steady_clock.
  const auto frozen_at = [&](std::int64_t seconds) {
    char text[32];
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    return std::vector<std::string>{"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                    std::string("FAKETIME=") + text, "TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  };
  const std::int64_t observed = stored["last_observed_unix"].asInt64();
  // 301 s behind is refused and 300 s passes, so the tolerance includes its limit.
  EXPECT_EQ(code_of(pull("official://base:latest", "official-3", {}, frozen_at(observed - 301))),
            "OFFICIAL_TRUST_REFRESH_REQUIRED System time moved behind an accepted trust observation");
  const auto tolerated = pull("official://base:latest", "official-5", {}, frozen_at(observed - 300));
  EXPECT_EQ(tolerated.status, 0) << tolerated.out;
  // The accepted pull ran with a clock 300 s behind, yet the stored observation stays at the later
  // time. If it followed the clock down, repeated small steps back could each stay within the
  // tolerance.
  EXPECT_EQ(orvik::decode(slurp(checkpoint))["last_observed_unix"], Json::Int64(observed));

  // A newer snapshot that revokes the publication is stored all the same.
  trust(orvik::object({{"revision", 6}, {"revoked_publication_ids", orvik::array({facts["publication_id"]})}}));
  EXPECT_EQ(code_of(pull("official://base:latest", "official-4")),
            "OFFICIAL_VERSION_UNAVAILABLE Official publication has been revoked");
  // The snapshot is stored even though the pull is refused. Otherwise revision 5 could be accepted
  // again later and the revocation would be forgotten.
  EXPECT_EQ(orvik::decode(slurp(checkpoint))["snapshot"]["revision"], 6);
}

// Separates two refusals, an unknown key id and a signature by the wrong key, and then checks that
// a stored snapshot stops serving offline answers once it has expired.
TEST_F(PullTest, OfficialPublicationsNeedTheBuildsKeyAndSignature) {
  sign_in();
  trust();
  seed_version("base", "1.0", random_bytes(1000, 9), {}, "official");
  // The test key is used under another key_id, so it is the id that this build does not recognise.
  Json::Value other_key = control("POST", "/test/version",
                                  orvik::object({{"namespace", "official"},
                                                 {"repository", "other"},
                                                 {"label", "1.0"},
                                                 {"recipe", Json::Value(Json::objectValue)},
                                                 {"key", ORVIK_OFFICIAL_TEST_KEY},
                                                 {"key_id", "orvik-official-2099-01"}}));
  ASSERT_TRUE(other_key.isMember("version_id"));
  EXPECT_EQ(code_of(pull("official://other:1.0", "key-1")),
            "OFFICIAL_TRUST_UNAVAILABLE This orvik build does not trust the official publication key");
  const fs::path stranger = base / "stranger.pem";
  ASSERT_EQ(run_tool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", stranger.string()}).status, 0);
  // No key_id is given, so the publication gets past the check of the key id and fails on the
  // signature made with the new key.
  control("POST", "/test/version",
          orvik::object({{"namespace", "official"},
                         {"repository", "forged"},
                         {"label", "1.0"},
                         {"recipe", Json::Value(Json::objectValue)},
                         {"key", stranger.string()}}));
  EXPECT_EQ(code_of(pull("official://forged:1.0", "key-2")),
            "OFFICIAL_SIGNATURE_INVALID Official publication signature is invalid");
  // An expired stored snapshot stops the offline answer.
  const auto good = pull("official://base:1.0", "key-3");
  ASSERT_EQ(good.status, 0) << good.out;
  // Shows that the offline answer works before the snapshot is swapped, so the later error can be
  // put down to the expiry.
  EXPECT_FALSE(orvik::cloud_pull_cached_result(*store, "official://base:1.0", "", "", "").isNull());
  const Json::Value expired =
      trust(orvik::object({{"issued_at", "2020-01-01T00:00:00Z"}, {"expires_at", "2020-01-02T00:00:00Z"}}));
  Json::Value checkpoint = orvik::decode(slurp(root / "cloud" / "official-trust.json"));
  // Just the snapshot member is replaced, with one issued by the test server. The rest of the
  // checkpoint, including last_observed_unix, stays as the pull wrote it.
  checkpoint["snapshot"] = expired;
  orvik_cloud_test::spit(root / "cloud" / "official-trust.json", orvik::encode(checkpoint));
  stop_server();
  const orvik::Error e = orvik_cloud_test::error_of(
      [&] { orvik::cloud_pull_cached_result(*store, "official://base:1.0", "", "", ""); });
  EXPECT_EQ(e.code, "OFFICIAL_TRUST_EXPIRED") << e.what();
}

// Signed out and in again by the same user, the account is the same one:
// a version pulled before is the same cache, answered from it.
TEST_F(PullTest, SigningInAgainKeepsTheAccountAndItsCaches) {
  sign_in();
  seed_version("lab", "v1", random_bytes(5000, 11));
  const auto first = pull("cloud://lab:v1", "again-1");
  ASSERT_EQ(first.status, 0) << first.out;
  // Naming the same user brings back the same account; in the offline test below the call without
  // a name gives a different one.
  sign_in_again("tester");
  const auto second = pull("cloud://lab:v1", "again-2");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.envelope["data"]["cache"]["account_subject"], first.envelope["data"]["cache"]["account_subject"]);
  EXPECT_EQ(second.envelope["data"]["cache"]["cache_id"], first.envelope["data"]["cache"]["cache_id"]);
  EXPECT_TRUE(second.envelope["data"]["cache"]["replayed"].asBool()) << second.out;
  const auto account = cli({"cloud", "account"});
  EXPECT_EQ(account.envelope["data"]["account"]["user_id"], first.envelope["data"]["cache"]["account_subject"]);
}

// Offline answers from completed pulls: one account and version, or none.
TEST_F(PullTest, CompletedPullsAnswerOffline) {
  // With no completed pull the answer is null, not an error, so a caller can go on to the network.
  EXPECT_TRUE(orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "", "", "").isNull());
  sign_in();
  seed_version("lab", "v1", random_bytes(5000, 10));
  const auto first = pull("cloud://lab:v1", "offline-1");
  ASSERT_EQ(first.status, 0) << first.out;
  sign_in_again();  // another account
  const auto second = pull("cloud://lab:v1", "offline-2");
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string a = first.envelope["data"]["cache"]["account_subject"].asString();
  const std::string b = second.envelope["data"]["cache"]["account_subject"].asString();
  // The ambiguity check below has meaning just when the two pulls belong to different accounts.
  ASSERT_NE(a, b);
  stop_server();
  // An empty account subject places no restriction, so both completed pulls match and neither is
  // chosen silently.
  const orvik::Error ambiguous =
      orvik_cloud_test::error_of([&] { orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "", "", ""); });
  EXPECT_EQ(ambiguous.code + " " + ambiguous.what(),
            "REFERENCE_UNRESOLVED More than one account or version matches this offline reference");
  const Json::Value answer = orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "", b, "");
  EXPECT_EQ(answer["cache"]["cache_id"], second.envelope["data"]["cache"]["cache_id"]);
  EXPECT_TRUE(answer["cache"]["replayed"].asBool());
  // A different architecture counts as no match and gives null, unlike the ambiguous case, which
  // throws.
  EXPECT_TRUE(orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "aarch64", b, "").isNull());

  // A removed cache is NOT_FOUND only when nothing else matches.
  const auto removed = cli({"cloud", "cache", "remove", first.envelope["data"]["cache"]["cache_id"].asString()});
  ASSERT_EQ(removed.status, 0) << removed.out;
  // With the first cache removed, the unrestricted question has one usable match left and is no
  // longer ambiguous.
  EXPECT_EQ(orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "", "", "")["cache"]["account_subject"], b);
  // The completed pull of this account is still on record but its cache is gone, so the result is
  // NOT_FOUND and not the null given when nothing was ever pulled.
  const orvik::Error gone =
      orvik_cloud_test::error_of([&] { orvik::cloud_pull_cached_result(*store, "cloud://lab:v1", "", a, ""); });
  EXPECT_EQ(gone.code + " " + gone.what(), "NOT_FOUND Cache was not found");

  // What the pulls and the removal made below cloud/ is the owner's alone.
  std::set<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(root / "cloud")) {
    if (!entry.is_directory()) continue;
    if (entry.path().parent_path() == root / "cloud") made.insert(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_all) << entry.path();
  }
  // The recursive walk visits what lies below cloud/ but not cloud/ itself, so its own mode needs
  // a separate check.
  EXPECT_EQ(fs::status(root / "cloud").permissions(), fs::perms::owner_all);
  for (const char* dir : {"cache", "objects", "partials", "pulls", "removals", "trash"}) {
    EXPECT_EQ(made.count(dir), 1u) << dir;
  }
}

// Compatibility is wider than equality: a question for x86_64 accepts an i386 cache, and the
// answer keeps the architecture of the package.
TEST_F(PullTest, AnI386CacheAnswersForX86) {
  sign_in();
  seed_version("old", "v1", random_bytes(3000, 11), {}, "private", "i386");
  ASSERT_EQ(pull("cloud://old:v1", "i386-1").status, 0);
  const Json::Value answer = orvik::cloud_pull_cached_result(*store, "cloud://old:v1", "x86_64", "", "");
  EXPECT_EQ(answer["cache"]["guest_arch"], "i386");
}

// The node entry: its guards are installed and called.
TEST_F(PullTest, TheGuardedNodePullRunsItsGuards) {
  const Json::Value account = sign_in();
  seed_version("lab", "v1", random_bytes(2 * kMiB, 12));
  const std::string subject = orvik::cloud_account_credentials(30000, false)["account"]["globalUserId"].asString();
  const auto refused = [&](const std::string& s, orvik::CloudPullNodeGuards g) {
    const orvik::Error e = orvik_cloud_test::error_of(
        [&] { orvik::cloud_pull_guarded_for_node(*store, "cloud://lab:v1", "", "node-1", 60000, s, g); });
    return e.code + " " + e.what();
  };
  const auto nothing = [] {};
  const std::string usage =
      "INVALID_ARGUMENT Use the normal node account, finite timeout and directory observation/commit guards";
  // The empty account, the absent commit guard and the absent observation guard are each tried
  // alone, so none of the three can be left out.
  EXPECT_EQ(refused("", {nothing, nothing}), usage);
  EXPECT_EQ(refused(subject, {nothing, {}}), usage);
  EXPECT_EQ(refused(subject, {{}, nothing}), usage);
  EXPECT_EQ(refused("user_other", {nothing, nothing}),
            "NODE_AUTHORITY_CHANGED Execution node must use its own normal login for the same Cloud account");
  // The refusals so far happened before a journal was written, so node-1 is still free to be used
  // with the right account.
  EXPECT_FALSE(fs::exists(root / "cloud" / "pulls"));
  // An error thrown by a guard reaches the caller with its own code and message, which lets the
  // guard decide how the pull is reported.
  EXPECT_EQ(refused(subject, {[] { throw orvik::Error("NODE_AUTHORITY_CHANGED", "Directory moved"); }, nothing}),
            "NODE_AUTHORITY_CHANGED Directory moved");
  // A commit guard that refuses keeps the request resumable.
  int commits = 0;
  // The first commit is let through and the second refused, which stops the pull partway, after
  // the version was recorded.
  EXPECT_EQ(refused(subject, {nothing, [&] { if (++commits == 2) throw orvik::Error("NODE_AUTHORITY_CHANGED", "Stop"); }}),
            "NODE_AUTHORITY_CHANGED Stop");
  // The journal still says resolved, neither failed nor completed, so repeating node-1 can carry
  // on with the version it had fixed.
  EXPECT_EQ(orvik::decode(slurp(root / "cloud" / "pulls" / "node-1.json"))["state"], "resolved");
  commits = 0;
  // This overload takes one guard in place of the pair. The node entry also accepts aarch64, which
  // the cloud pull command refuses on this host with INCOMPATIBLE_HOST.
  const Json::Value result = orvik::cloud_pull_guarded_for_node(*store, "cloud://lab:v1", "aarch64", "node-2", 60000,
                                                                subject, [&] { ++commits; });
  EXPECT_GT(commits, 2);
  EXPECT_EQ(result["resolved_reference"], "cloud://lab:v1");
  // A node transfer and an ordinary pull cannot share a request id.
  EXPECT_EQ(code_of(pull("cloud://lab:v1", "node-2", {"--arch", "x86_64"})),
            "REQUEST_CONFLICT Request ID already has different pull arguments");
}

// Checkpoints and trust records that are links or directories are refused
// and left where they are.
TEST_F(PullTest, UnsafeCheckpointsAreRefusedAndLeftInPlace) {
  sign_in();
  const std::string content = random_bytes(kMiB, 13);
  seed_version("lab", "v1", content);
  const fs::path partials = root / "cloud" / "partials";
  const fs::path part = partials / (orvik::digest(content) + ".part");
  fs::create_directories(partials);
  // The link's target holds the true first 1000 bytes of the object and would be a usable
  // checkpoint, so the refusal can rest on the file type alone.
  orvik_cloud_test::spit(base / "prefix", content.substr(0, 1000));
  for (const bool link : {true, false}) {
    if (link) {
      fs::create_symlink(base / "prefix", part);
    } else {
      fs::create_directory(part);
    }
    EXPECT_EQ(code_of(pull("cloud://lab:v1", link ? "unsafe-1" : "unsafe-2")),
              "CACHE_CORRUPT Cloud object checkpoint has an unsafe type");
    // symlink_status looks at the entry itself, so this proves that the link was left in place,
    // not merely that its target exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(part)));
    fs::remove(part);
  }
  // Repeating unsafe-1 also shows that the refusal did not use up the request id: once the entry
  // is gone, the same request completes.
  ASSERT_EQ(pull("cloud://lab:v1", "unsafe-1").status, 0);

  trust();
  seed_version("base", "1.0", random_bytes(1000, 14), {}, "official");
  ASSERT_EQ(pull("official://base:1.0", "trusted-1").status, 0);
  const fs::path checkpoint = root / "cloud" / "official-trust.json";
  // The record is moved, not altered, so its content is still valid behind the link and just the
  // file type is wrong.
  fs::rename(checkpoint, base / "trust.json");
  fs::create_symlink(base / "trust.json", checkpoint);
  EXPECT_EQ(code_of(pull("official://base:1.0", "trusted-2")),
            "CACHE_CORRUPT Official trust checkpoint has an unsafe file type");
  EXPECT_TRUE(fs::is_symlink(checkpoint));
}

// Bad arguments must be refused without contacting the server, a wrong digest must fail against
// the publication, and a correct one must pass and leave a trust checkpoint behind.
TEST_F(PullTest, ALocalOfficialSourceIsVerifiedOnline) {
  sign_in();
  trust();
  const Json::Value facts = seed_version("base", "1.0", random_bytes(1000, 15), {}, "official");
  const std::string digest = facts["manifest_sha256"].asString();
  auto verify = [&](const std::string& reference, const std::string& manifest, const std::string& arch) {
    const orvik::Error e = orvik_cloud_test::error_of(
        [&] { orvik::cloud_verify_local_official_source(*store, reference, manifest, arch, "verify-1", 30000); });
    // An empty string stands for success: error_of gives an error with an empty code when nothing
    // was thrown.
    return e.code.empty() ? std::string() : e.code + " " + e.what();
  };
  reset_log();
  EXPECT_EQ(verify("official://base:1.0", digest, "aarch64"),
            "INVALID_ARGUMENT Use the original official manifest and execution architecture");
  EXPECT_EQ(verify("cloud://base:1.0", digest, "x86_64"),
            "INVALID_ARGUMENT Official provenance requires an official reference");
  // Counted after both argument errors, so neither of them sent an API request.
  EXPECT_EQ(log("/api/").size(), 0u);
  // 64 hex digits are a well formed digest, so this gets past the argument check and fails in the
  // comparison with the official publication.
  EXPECT_EQ(verify("official://base:1.0", std::string(64, 'e'), "x86_64"),
            "OFFICIAL_SIGNATURE_INVALID Official provenance differs from this verified local package");
  EXPECT_EQ(verify("official://base:1.0", digest, "x86_64"), "");
  // No pull runs in this test, so the checkpoint can come from the verification alone, which
  // refreshes trust as a pull does.
  EXPECT_TRUE(fs::exists(root / "cloud" / "official-trust.json"));
}

// A pull that runs out of its time pauses; the same request id finishes.
TEST_F(PullTest, APullPausedAtItsTimeoutContinues) {
  sign_in();
  seed_version("lab", "v1", random_bytes(4 * kMiB, 16));
  // 4 MiB are four ranges held for 400 ms each, about 1600 ms in sequence, so the 700 ms timeout
  // falls in the middle of the transfer.
  controls(orvik::object({{"range_hold_ms", 400}}));
  const auto paused = pull("cloud://lab:v1", "slow-1", {"--timeout", "700"});
  EXPECT_EQ(code_of(paused), "OUTCOME_UNKNOWN Cloud pull paused at the timeout; repeat the same request ID") << paused.out;
  // A pause is reported as unknown rather than failed, which tells the caller to repeat the same
  // request id instead of starting over with a new one.
  EXPECT_EQ(paused.envelope["operation_state"], "unknown");
  controls(orvik::object({{"range_hold_ms", 0}}));
  const auto resumed = pull("cloud://lab:v1", "slow-1");
  EXPECT_EQ(resumed.status, 0) << resumed.out;
}
