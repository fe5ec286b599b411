// Asset declarations and index pages: the kit's pages of real files validate
// and list the same objects; every refusal of the asset and page rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "frontend/image/canonical_json.h"
#include "frontend/image/package_index.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik::package::validate_assets;

// Checks the asset and index-page rules from two sides: real files cut by the kit must validate
// and list the same objects, and small hand-built declarations must be accepted or refused as
// tabled. message_of turns an outcome into text, with the empty string meaning that nothing was
// refused, so one table can hold both kinds of case. The builders below make valid JSON, and a
// case then spoils one part of it. message_of also checks the error's code and empty details for
// each refusal, while an exception of another type passes through and fails the test.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "PACKAGE_INVALID");
    EXPECT_TRUE(e.details.isObject() && e.details.empty());
    return e.what();
  }
  return "";
}

// A file of `size` bytes: random content in the first `data` bytes and in
// the last byte, a hole elsewhere.
void make_file(const std::string& path, std::uint64_t size, std::uint64_t data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the full length without writing data, so the 34359738369-byte file needs little disk
  // space where the file system supports holes.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // Seeded with the size, so a given file has the same content on each run.
  std::mt19937_64 rng(size);
  std::string bytes(data, '\0');
  // Setting the lowest bit keeps each byte non-zero, so no stretch of the data can pass for a
  // hole.
  for (char& c : bytes) c = static_cast<char>(rng() | 1);
  // With `data` 0 this writes nothing and returns 0, which still equals the expected size.
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // Makes the last range of the file hold content. For a 1-byte file this is the whole file; where
  // data equals size it replaces the last random byte.
  ASSERT_EQ(::pwrite(fd, "\x01", 1, static_cast<off_t>(size - 1)), 1);
  ::close(fd);
}

// Takes each file through the full path: the kit cuts it, its index_pages go into an asset,
// validate_assets yields references, and each page is checked against its own.
TEST(PackageIndex, KitPagesOfRealFilesValidate) {
  orvik_test::TempDir dir;
  struct File {
    std::uint64_t size;
    std::uint64_t data;
  };
  // The sizes sit around the range length: one byte, exactly one range, one byte more, and a short
  // second range. The last is 4096 x 8388608 + 1, one byte more than a page of 4096 full ranges
  // covers.
  const File files[] = {{1, 0}, {8388608, 8388608}, {8388609, 4096}, {10000000, 10000000}, {34359738369ULL, 4096}};
  for (const File& f : files) {
    const std::string path = (dir / ("asset-" + std::to_string(f.size))).string();
    make_file(path, f.size, f.data);
    const orvik_test::ToolResult cut = orvik_test::run_kit({"cut", path, "--asset-id", "disk0"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const Json::Value kit = orvik::decode(cut.out);
    // The format is raw, so logical_bytes and file_bytes have to be the same number.
    Json::Value asset = orvik::object({{"id", "disk0"},
                                       {"kind", "disk"},
                                       {"format", "raw"},
                                       {"logical_bytes", Json::UInt64(f.size)},
                                       {"file_bytes", Json::UInt64(f.size)},
                                       {"readonly", false},
                                       {"encoding", "identity"},
                                       {"index_pages", kit["index_pages"]}});
    Json::Value assets(Json::arrayValue);
    assets.append(asset);
    std::vector<orvik::CloudIndexReference> references;
    const auto table = validate_assets(assets, references);
    ASSERT_EQ(table.at("disk0").file_bytes, f.size);
    ASSERT_EQ(references.size(), kit["pages"].size());
    for (std::size_t i = 0; i < references.size(); ++i) {
      // The kit's `pages` and `objects` are parallel arrays: entry i of each belongs to reference
      // i.
      const Json::Value& page = kit["pages"][static_cast<Json::ArrayIndex>(i)];
      const orvik::CloudIndexPage checked = orvik::cloud_validate_index(page, references[i]);
      // Compares the text made here with the kit's own canonical form, byte for byte, since a
      // difference would change the digest.
      EXPECT_EQ(checked.canonical_text, orvik_test::run_kit({"canonical"}, orvik::encode(page)).out);
      const Json::Value& listed = kit["objects"][static_cast<Json::ArrayIndex>(i)];
      // Lengths are compared first with ASSERT, so the inner loop never indexes past the kit's
      // list.
      ASSERT_EQ(checked.objects.size(), listed.size()) << f.size;
      for (std::size_t j = 0; j < checked.objects.size(); ++j) {
        EXPECT_EQ(checked.objects[j].sha256, listed[static_cast<Json::ArrayIndex>(j)]["sha256"].asString());
        EXPECT_EQ(checked.objects[j].length, listed[static_cast<Json::ArrayIndex>(j)]["length"].asUInt64());
      }
    }
    // Pins the split to fixed numbers rather than to the kit's answer: 10000000 - 8388608 =
    // 1611392.
    if (f.size == 10000000) {
      ASSERT_EQ(references.size(), 1u);
      const orvik::CloudIndexPage page = orvik::cloud_validate_index(kit["pages"][0], references[0]);
      ASSERT_EQ(page.objects.size(), 2u);
      EXPECT_EQ(page.objects[0].length, 8388608u);
      EXPECT_EQ(page.objects[1].length, 1611392u);
    }
    if (f.size == 34359738369ULL) {
      EXPECT_EQ(references.size(), 2u);
    }
  }
}

// The digest is that of a label, not of a page, which is enough because validate_assets never sees
// the pages. Two calls with the same label make a duplicate digest, and 100 is just an accepted
// object size.
Json::Value reference_json(const std::string& label, std::uint64_t offset, std::uint64_t bytes) {
  return orvik::object({{"sha256", orvik::digest(label)},
                        {"object_bytes", 100},
                        {"file_offset", Json::UInt64(offset)},
                        {"file_bytes", Json::UInt64(bytes)}});
}

// A valid raw disk with one page over the whole file. The id doubles as the digest label, so disks
// with different ids can share a package.
Json::Value disk(const std::string& id, std::uint64_t bytes) {
  Json::Value pages(Json::arrayValue);
  pages.append(reference_json(id, 0, bytes));
  return orvik::object({{"id", id},
                        {"kind", "disk"},
                        {"format", "raw"},
                        {"logical_bytes", Json::UInt64(bytes)},
                        {"file_bytes", Json::UInt64(bytes)},
                        {"readonly", false},
                        {"encoding", "identity"},
                        {"index_pages", pages}});
}

// Each case starts from something valid and breaks one rule, so the expected message shows which
// check answered. The cases are functions, so their JSON is built when the loop calls them.
TEST(PackageIndex, AssetDeclarationRules) {
  struct Case {
    std::function<Json::Value()> assets;
    const char* message;
  };
  auto list = [](std::initializer_list<Json::Value> items) { return orvik::array(items); };
  // Takes the asset by value and returns the changed copy, so calls can be nested to set several
  // fields.
  auto with = [](Json::Value asset, const char* key, Json::Value value) {
    asset[key] = value;
    return asset;
  };
  const std::uint64_t two44 = 17592186044416ULL;
  const Case cases[] = {
      {[] { return Json::Value(Json::objectValue); }, "assets must contain at most 64 entries"},
      {[] {
         Json::Value a(Json::arrayValue);
         // 65 distinct ids, one more than kAssetLimit; the count is refused before any entry is
         // read.
         for (int i = 0; i < 65; ++i) a.append(disk("d" + std::to_string(i), 1));
         return a;
       },
       "assets must contain at most 64 entries"},
      {[] { return Json::Value(Json::arrayValue); }, ""},
      {[&] { return list({with(disk("a", 10), "logical_bytes", 11)}); }, "Asset declaration is invalid"},
      {[&] { return list({with(with(disk("a", 10), "kind", "cdrom"), "format", "qcow2")}); }, "Asset declaration is invalid"},
      {[&] { return list({with(disk("a", 10), "logical_bytes", 0)}); }, "Asset declaration is invalid"},
      {[&] { return list({with(with(disk("a", 10), "format", "qcow2"), "logical_bytes", 5)}); }, ""},
      {[&] { return list({with(with(disk("a", 10), "format", "qcow2"), "logical_bytes", 50)}); }, ""},
      {[&] { return list({with(disk("a", 10), "encoding", "gzip")}); }, "Asset declaration is invalid"},
      {[&] { return list({with(disk("a", 10), "readonly", 0)}); }, "Asset declaration is invalid"},
      {[&] { return list({with(disk("0a", 10), "id", "0a")}); }, "Asset declaration is invalid"},
      {[&] { return list({with(disk("a", 10), "logical_bytes", -1)}); }, "logical_bytes must be an unsigned integer"},
      {[&] { return list({with(disk("a", 10), "id", 5)}); }, "asset id must be a string"},
      {[&] { return list({with(disk("a", 10), "extra", 5)}); }, "asset contains unknown field extra"},
      {[&] { return list({with(with(disk("a", 10), "kind", "cdrom"), "readonly", false)}); },
       "Asset identity or mutability is invalid"},
      {[&] { return list({with(with(disk("a", 10), "kind", "firmware-state"), "readonly", true)}); },
       "Asset identity or mutability is invalid"},
      {[&] { return list({disk("a", 10), with(disk("a", 10), "index_pages", list({reference_json("x", 0, 10)}))}); },
       "Asset identity or mutability is invalid"},
      // Sizes at and past their limits, and sums that would wrap.
      {[&] { return list({with(with(disk("a", 1), "format", "qcow2"), "logical_bytes", Json::UInt64(two44))}); }, ""},
      {[&] { return list({with(with(disk("a", 1), "format", "qcow2"), "logical_bytes", Json::UInt64(two44 + 1))}); },
       "Asset declaration is invalid"},
      {[&] {
         // 2^63 - 1 is the largest file size allowed, and one page may cover all of it. qcow2 lets
         // logical_bytes stay at 1.
         Json::Value a = with(with(disk("a", 1), "format", "qcow2"), "file_bytes", Json::UInt64(9223372036854775807ULL));
         a["index_pages"] = list({reference_json("a", 0, 9223372036854775807ULL)});
         return list({a});
       },
       ""},
      {[&] {
         // One byte more than the case above, refused at the declaration before the pages are
         // looked at.
         Json::Value a = with(with(disk("a", 1), "format", "qcow2"), "file_bytes", Json::UInt64(9223372036854775808ULL));
         a["index_pages"] = list({reference_json("a", 0, 9223372036854775808ULL)});
         return list({a});
       },
       "Asset declaration is invalid"},
      {[&] { return list({with(disk("a", 1), "file_bytes", Json::UInt64(18446744073709551615ULL))}); },
       "Asset declaration is invalid"},
      {[&] {
         Json::Value a = with(disk("a", 1), "format", "qcow2");
         a["file_bytes"] = Json::UInt64(9223372036854775807ULL);
         // After the first page the position is 1, and 1 + (2^64 - 1) would wrap to 0. The check
         // compares the length with file - position instead, so the page is refused.
         a["index_pages"] = list({reference_json("a", 0, 1), reference_json("b", 1, 18446744073709551615ULL)});
         return list({a});
       },
       "Index reference is invalid"},
      {[&] {
         // Each half declares 2^43 logical bytes, so the two add up to exactly 2^44, which is
         // still allowed.
         auto half = [&](const char* id) {
           return with(with(disk(id, 1), "format", "qcow2"), "logical_bytes", Json::UInt64(two44 / 2));
         };
         return list({half("a"), half("b")});
       },
       ""},
      {[&] {
         auto half = [&](const char* id) {
           return with(with(disk(id, 1), "format", "qcow2"), "logical_bytes", Json::UInt64(two44 / 2));
         };
         // The halves already use up the 2^44 bytes, so a third asset with a single logical byte
         // goes over.
         return list({half("a"), half("b"), disk("c", 1)});
       },
       "Package logical size exceeds 16 TiB"},
      {[&] { return list({with(disk("a", 10), "index_pages", Json::Value(Json::arrayValue))}); },
       "Asset index-page count is invalid"},
      {[&] { return list({disk("a", 10), with(disk("b", 10), "index_pages", list({reference_json("a", 0, 10)}))}); },
       "Index reference is invalid"},
      {[&] {
         // The first page ends at 4 and the second starts at 5. The lengths add up to 10, so only
         // the offset check can notice the hole.
         return list({with(disk("a", 10), "index_pages", list({reference_json("p", 0, 4), reference_json("q", 5, 6)}))});
       },
       "Index reference is invalid"},
      {[&] {
         Json::Value r = reference_json("p", 0, 10);
         // One byte more than 1 MiB (1048576).
         r["object_bytes"] = 1048577;
         return list({with(disk("a", 10), "index_pages", list({r}))});
       },
       "Index reference is invalid"},
      {[&] { return list({with(disk("a", 10), "index_pages", list({reference_json("p", 0, 9)}))}); },
       "Index references do not cover the asset"},
      // A page reaching past the end of its asset, alone or after another.
      {[&] { return list({with(disk("a", 10), "index_pages", list({reference_json("p", 0, 11)}))}); },
       "Index reference is invalid"},
      {[&] {
         // 4 + 7 = 11 runs past the 10-byte asset although the second page starts where it should.
         return list({with(disk("a", 10), "index_pages", list({reference_json("p", 0, 4), reference_json("q", 4, 7)}))});
       },
       "Index reference is invalid"},
      {[&] {
         Json::Value r = reference_json("p", 0, 10);
         r["sha256"] = "AB";
         return list({with(disk("a", 10), "index_pages", list({r}))});
       },
       "Index reference is invalid"},
      {[&] {
         Json::Value r = reference_json("p", 0, 10);
         // The field check runs before the values are read, so the message names the missing
         // field.
         r.removeMember("object_bytes");
         return list({with(disk("a", 10), "index_pages", list({r}))});
       },
       "index reference is missing object_bytes"},
  };
  for (const Case& c : cases) {
    // A fresh vector for each case, because validate_assets appends to what it is given.
    std::vector<orvik::CloudIndexReference> references;
    EXPECT_EQ(message_of([&] { validate_assets(c.assets(), references); }), c.message);
  }
}

// The limit applies to the sum over the assets, so the pages are spread over several: 65535 + 1
// passes, and one more page in a third asset does not.
TEST(PackageIndex, TheWholePackageHoldsAtMost65536Pages) {
  auto pages_of = [](const std::string& id, unsigned count) {
    // An asset of `count` bytes with one page per byte. The labels join id and index to keep the
    // digests distinct.
    Json::Value a = disk(id, count);
    a["index_pages"] = Json::Value(Json::arrayValue);
    for (unsigned i = 0; i < count; ++i) a["index_pages"].append(reference_json(id + std::to_string(i), i, 1));
    return a;
  };
  std::vector<orvik::CloudIndexReference> references;
  Json::Value assets = orvik::array({pages_of("a", 65535), pages_of("b", 1)});
  EXPECT_EQ(message_of([&] { validate_assets(assets, references); }), "");
  EXPECT_EQ(references.size(), 65536u);
  // Page numbers restart with each asset: entry 65534 is the last page of `a`, and the entry after
  // it is the first page of `b`.
  EXPECT_EQ(references.back().asset_id, "b");
  EXPECT_EQ(references[65534].page, 65534u);
  // 65536 pages are already counted when `c` is reached, so none are left and its single page is
  // too many.
  assets.append(pages_of("c", 1));
  references.clear();
  EXPECT_EQ(message_of([&] { validate_assets(assets, references); }), "Asset index-page count is invalid");
}

// A page and the reference that its own canonical text gives it.
struct PageCase {
  // Cases may edit this after page_of has returned; the digest in the reference then no longer
  // matches.
  Json::Value page;
  orvik::CloudIndexReference reference;
};

// Builds the page and takes size and digest from its canonical text, so the reference fits
// whatever ranges are given, valid or not. Faults put into the ranges beforehand therefore get
// past the digest check and reach the range rules.
PageCase page_of(std::uint64_t file_offset, std::uint64_t file_bytes, std::uint64_t asset_bytes,
                 const Json::Value& ranges) {
  PageCase c;
  c.page = orvik::object({{"format", "orvik-index/1"}, {"asset_id", "disk0"}, {"page", 0}, {"ranges", ranges}});
  c.reference.asset_id = "disk0";
  c.reference.page = 0;
  c.reference.file_offset = file_offset;
  c.reference.file_bytes = file_bytes;
  c.reference.asset_file_bytes = asset_bytes;
  // If the page has no canonical form, the reference keeps an empty digest and size 0, and the
  // case is still built.
  try {
    const std::string text = orvik::cloud_canonical_json(c.page);
    c.reference.sha256 = orvik::digest(text);
    c.reference.object_bytes = text.size();
  } catch (const orvik::Error&) {
  }
  return c;
}

// The digest is derived from the offset, so ranges at different offsets name different objects.
Json::Value content(std::uint64_t offset, std::uint64_t length) {
  return orvik::object({{"zero", false},
                        {"offset", Json::UInt64(offset)},
                        {"length", Json::UInt64(length)},
                        {"sha256", orvik::digest(std::to_string(offset))}});
}

// Has no sha256 member at all, since a zero range may not carry one.
Json::Value sparse(std::uint64_t offset, std::uint64_t length) {
  return orvik::object({{"zero", true}, {"offset", Json::UInt64(offset)}, {"length", Json::UInt64(length)}});
}

// What a case tests depends on when it breaks the page: ranges changed before page_of reach the
// range rules with a matching digest, while a page or reference changed afterwards tests the
// identity, digest or field checks.
TEST(PackageIndex, IndexPageRules) {
  const std::uint64_t M8 = 8388608;
  auto ranges = [](std::initializer_list<Json::Value> items) { return orvik::array(items); };
  struct Case {
    std::function<PageCase()> make;
    const char* message;
  };
  const Case cases[] = {
      {[&] { return page_of(0, 10000000, 10000000, ranges({content(0, M8), content(M8, 1611392)})); }, ""},
      {[&] { return page_of(0, 10000000, 10000000, ranges({content(0, M8 - 1), content(M8 - 1, 1611393)})); },
       "Content index range is invalid"},
      // One content range longer than a range's bytes, ending the asset or not.
      {[&] { return page_of(0, M8 + 1, M8 + 1, ranges({content(0, M8 + 1)})); }, "Content index range is invalid"},
      {[&] { return page_of(0, 3 * M8, 3 * M8, ranges({content(0, 2 * M8), content(2 * M8, M8)})); },
       "Content index range is invalid"},
      {[&] { return page_of(0, 3 * M8, 3 * M8, ranges({content(0, M8), sparse(M8, M8), content(2 * M8, M8)})); }, ""},
      {[&] { return page_of(0, 4 * M8, 4 * M8, ranges({sparse(0, 2 * M8), content(2 * M8, M8), content(3 * M8, M8)})); },
       ""},
      {[&] { return page_of(0, M8 + 10000000, M8 + 10000000, ranges({content(0, M8), sparse(M8, 10000000)})); }, ""},
      {[&] { return page_of(0, 10000000 + M8, 10000000 + M8, ranges({sparse(0, 10000000), content(10000000, M8)})); },
       "Sparse index range is invalid"},
      {[&] { return page_of(M8, M8, 2 * M8, ranges({content(M8 + 512, M8 - 512)})); }, "Index range coverage is invalid"},
      {[&] { return page_of(0, 2 * M8, 3 * M8, ranges({content(0, M8)})); },
       "Index page does not cover its declared asset span"},
      {[&] { return page_of(0, M8, M8, ranges({sparse(0, M8), content(M8, 1)})); }, "Index range coverage is invalid"},
      {[&] { return page_of(0, M8, M8, ranges({sparse(0, 0)})); }, "Index range coverage is invalid"},
      {[&] {
         // sha256 is optional in the field check for content, so its absence shows up as an
         // invalid content range and not as a missing field.
         Json::Value r = content(0, M8);
         r.removeMember("sha256");
         return page_of(0, M8, M8, ranges({r}));
       },
       "Content index range is invalid"},
      {[&] {
         // The digest is well formed; it is refused because a zero range may not have the field.
         Json::Value r = sparse(0, M8);
         r["sha256"] = orvik::digest("x");
         return page_of(0, M8, M8, ranges({r}));
       },
       "index range contains unknown field sha256"},
      {[&] {
         // A string has no truth value in the flag's switch and is refused there, before the
         // fields of the range are checked.
         Json::Value r = content(0, M8);
         r["zero"] = "no";
         return page_of(0, M8, M8, ranges({r}));
       },
       "Index range zero flag is invalid"},
      {[&] {
         Json::Value r = content(0, M8);
         // 0 counts as false, so the range passes the content field check and then fails because
         // the flag is not a boolean.
         r["zero"] = 0;
         return page_of(0, M8, M8, ranges({r}));
       },
       "Index range zero flag is invalid"},
      {[&] {
         Json::Value r = sparse(0, M8);
         // 1 counts as true, so the zero-range field set applies and sha256 is reported before the
         // flag's type is.
         r["zero"] = 1;
         r["sha256"] = "x";
         return page_of(0, M8, M8, ranges({r}));
       },
       "index range contains unknown field sha256"},
      {[&] { return page_of(0, M8, M8, ranges({Json::Value(3)})); }, "Index range must be an object"},
      {[&] {
         PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
         // The digest no longer matches either, but the identity check comes first and decides the
         // message.
         c.page["page"] = 1;
         return c;
       },
       "Index page identity is invalid"},
      {[&] {
         PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
         c.page["format"] = "orvik-package/1";
         return c;
       },
       "Index page identity is invalid"},
      {[&] { return page_of(0, M8, M8, Json::Value(Json::arrayValue)); }, "Index page identity is invalid"},
      {[&] {
         Json::Value many(Json::arrayValue);
         // 4097 ranges, one over kRangesPerPage. They tile the asset correctly, so the count is
         // the only fault.
         for (unsigned i = 0; i < 4097; ++i) many.append(content(i * M8, M8));
         return page_of(0, 4097 * M8, 4097 * M8, many);
       },
       "Index page identity is invalid"},
      {[&] {
         PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
         // The digest still matches; the size alone must be enough for a refusal.
         c.reference.object_bytes += 1;
         return c;
       },
       "Index page failed size or SHA-256 verification"},
      {[&] {
         PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
         // A digest replaced by another of equal length leaves the text's size unchanged, so only
         // the page's SHA-256 can give it away.
         c.page["ranges"][0]["sha256"] = orvik::digest("other");
         return c;
       },
       "Index page failed size or SHA-256 verification"},
      {[&] {
         PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
         c.page["extra"] = 1;
         return c;
       },
       "index page contains unknown field extra"},
  };
  for (const Case& c : cases) {
    // The page is built once and kept, so the failure output shows the very page that was checked.
    const PageCase pc = c.make();
    EXPECT_EQ(message_of([&] { orvik::cloud_validate_index(pc.page, pc.reference); }), c.message)
        << orvik::encode(pc.page).substr(0, 300);
  }
  // The size and digest are those of the canonical text, not of the bytes
  // the page was parsed from.
  PageCase c = page_of(0, M8, M8, ranges({content(0, M8)}));
  // The same members in another order and with extra spaces. Parsing and canonical writing must
  // bring back the text that c.reference was made from.
  const Json::Value reparsed = orvik::decode("{ \"ranges\" : " + orvik::encode(c.page["ranges"]) +
                                             ", \"page\": 0, \"format\": \"orvik-index/1\", \"asset_id\": \"disk0\" }");
  EXPECT_EQ(orvik::cloud_validate_index(reparsed, c.reference).objects.size(), 1u);
}

}  // namespace
