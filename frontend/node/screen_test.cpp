// The screen protocol's closed checks as tables: descriptions, chunks,
// error envelopes in place of a chunk, assembled pictures, frame shapes and
// the chunk coder; the session's admission rule; the client's refusals
// before anything is sent.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/screen.h"
#include "frontend/node/screen_parts.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/scripted_node.h"
#include "frontend/platform/display_png.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using orvik_cloud_test::error_of;
using orvik_node_test::kNode;
using orvik_node_test::kRoot;

// A VM id in the accepted form, "vm-" and 32 characters, so that a refusal in a case comes from
// what that case changes and not from the id.
const std::string kVm = "vm-" + std::string(32, '1');
// The text outcome() makes of the protocol refusal: code, a colon and a space, then the message.
// Tables compare with the whole text, so a change of wording in the checks has to be made here
// too.
const std::string kProtocol = "NODE_PROTOCOL_ERROR: Remote frame does not match its exact target or frozen image";

// Builds a new value at each call, so a case may edit the target inside its own record while the
// expected target stays as it was. The ref repeats the node and VM ids, so a case that alters
// vm_id alone also leaves it disagreeing with the ref.
Json::Value target() {
  return object({{"schema", "orvik-vm-target/1"}, {"ref", kNode + "/" + kVm}, {"node_id", kNode},
                 {"root_id", kRoot}, {"vm_id", kVm}, {"placement_revision", 1}});
}

// Encodes a full frame whose BGRA bytes follow a fixed pattern of the byte's index, so
// AssembledPictures can work out the expected pixels again without keeping them. The first bytes
// are 0, 138, 25 and 163: 7919 leaves 138 modulo 251, and 276 wraps to 25. The fourth is an alpha
// byte and comes back as 0xff, not as 163.
std::string picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  return encode_display_png(pixels, width, height, 0, 0, width, height);
}

// Gives the fourteen members of a screen record with a transfer that fits `png`: its true size and
// digest. Width and height are taken from the caller and not compared with the picture, so a test
// can describe a size the PNG does not have. The bytes need not be a PNG at all; several tests
// pass plain filler.
Json::Value description(const std::string& png, std::uint32_t width, std::uint32_t height) {
  Json::Value transfer = object({{"id", "screen-" + std::string(32, 'f')},
                                 {"format", "png"},
                                 {"bytes", static_cast<Json::UInt64>(png.size())},
                                 {"sha256", digest(png)},
                                 {"chunk_bytes", 262144}});
  // An empty `png` gives a null transfer, the form of a record that carries information and no
  // picture.
  return object({{"schema", "orvik-node-screen/1"}, {"request_id", "r1"}, {"target", target()},
                 {"node_revision", 3}, {"config_revision", 2}, {"observed_at", "2026-01-01T00:00:00Z"},
                 {"runtime_id", "run-" + std::string(32, 'a')}, {"frame_id", 17}, {"width", width},
                 {"height", height}, {"cursor_composited", false}, {"absolute_input", false},
                 {"relative_input", true}, {"transfer", png.empty() ? Json::Value() : transfer}});
}

// The chunk of `png` at `offset` as the node sends it.
Json::Value chunk(const Json::Value& d, const std::string& png, std::uint64_t offset) {
  // substr stops at the end of the text, so the last chunk comes out shorter by itself: of 262145
  // bytes, offset 262144 gives one byte. An offset equal to the size would give no bytes, which
  // node_screen_base64 refuses.
  const std::string bytes = png.substr(offset, 262144);
  // Eight members, with `final` worked out from the sizes: 262144 + 1 == 262145 makes the second
  // chunk of a 262145-byte picture the final one. The digest covers the raw bytes of this chunk,
  // not their base64 text and not the whole picture.
  return object({{"schema", "orvik-node-screen-chunk/1"}, {"request_id", d["request_id"]}, {"target", d["target"]},
                 {"transfer_id", d["transfer"]["id"]}, {"offset", static_cast<Json::UInt64>(offset)},
                 {"final", offset + bytes.size() == png.size()}, {"chunk_sha256", digest(bytes)},
                 {"data", node_screen_base64(bytes)}});
}

// Turns a check's result into one comparable text: "" when the action threw no Error, otherwise
// "CODE: message". A table can thus hold passes and refusals in the same column, and a refusal
// with the right code but another message still fails the test.
std::string outcome(const std::function<void()>& action) {
  const Error e = error_of(action);
  return e.code.empty() ? "" : e.code + ": " + e.what();
}

// The passing rows reach two limits at once: a side of 8192 and an area of 16777216 pixels, which
// is both 8192 x 2048 and 4096 x 4096. One row more at 8192 gives 16785408 and is refused though
// each side is within its limit, and 8193 x 1 is refused though its area is small.
TEST(NodeScreenRecords, FrameShapes) {
  struct Case {
    std::uint32_t width, height;
    bool passes;
  } cases[] = {{1, 1, true},      {8192, 2048, true}, {4096, 4096, true},  {8192, 2049, false},
               {0, 100, false},   {100, 0, false},    {8193, 1, false},    {1, 8193, false}};
  for (const Case& c : cases) {
    const std::string got = outcome([&] { node_screen_frame_shape(c.width, c.height); });
    EXPECT_EQ(got, c.passes ? "" : "NODE_SCREEN_CAPACITY: Frame exceeds the bounded display dimensions")
        << c.width << "x" << c.height;
  }
}

// The coder takes between 1 and 262144 bytes. The full chunk's text is 349528 characters: 262144
// bytes make 87381 groups of three and one byte over, so 87382 groups of four characters.
TEST(NodeScreenRecords, ChunkCoderBounds) {
  EXPECT_EQ(outcome([] { node_screen_base64(""); }), kProtocol);
  EXPECT_EQ(outcome([] { node_screen_base64(std::string(262145, 'x')); }), kProtocol);
  EXPECT_EQ(node_screen_base64("ab"), "YWI=");
  EXPECT_EQ(node_screen_base64(std::string(262144, 'x')).size(), 349528u);
}

// Each row spoils one thing in a record that is otherwise accepted, so a failing row points at one
// rule. The size rows test the stated number alone: 33 and 67108864 pass although the picture has
// another length, because the description is checked before any picture bytes exist to compare it
// with.
TEST(NodeScreenRecords, Descriptions) {
  const std::string png = picture(4, 3);
  const Json::Value good = description(png, 4, 3);
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    // What the caller asked for: true for a capture, which must bring a transfer, false for
    // information, which must have a null one. The same unchanged record passes with true and is
    // refused with false.
    bool with_transfer;
    std::string expected;
  } cases[] = {
      {"as sent", [](Json::Value&) {}, true, ""},
      {"info without transfer", [](Json::Value& d) { d["transfer"] = Json::Value(); }, false, ""},
      {"info with a transfer", [](Json::Value&) {}, false, kProtocol},
      {"capture without transfer", [](Json::Value& d) { d["transfer"] = Json::Value(); }, true, kProtocol},
      {"a fifteenth member", [](Json::Value& d) { d["path"] = "/tmp/x"; }, true, kProtocol},
      {"a member missing", [](Json::Value& d) { d.removeMember("frame_id"); }, true, kProtocol},
      {"another schema", [](Json::Value& d) { d["schema"] = "orvik-node-screen/2"; }, true, kProtocol},
      {"another request", [](Json::Value& d) { d["request_id"] = "r2"; }, true, kProtocol},
      {"another target", [](Json::Value& d) { d["target"]["placement_revision"] = 2; }, true, kProtocol},
      {"node revision 0", [](Json::Value& d) { d["node_revision"] = 0; }, true, kProtocol},
      {"negative config revision", [](Json::Value& d) { d["config_revision"] = -1; }, true, kProtocol},
      {"runtime with a slash", [](Json::Value& d) { d["runtime_id"] = "run/1"; }, true, kProtocol},
      {"frame id as text", [](Json::Value& d) { d["frame_id"] = "17"; }, true, kProtocol},
      {"width 0", [](Json::Value& d) { d["width"] = 0; }, true, kProtocol},
      {"8192 x 2049", [](Json::Value& d) { d["width"] = 8192; d["height"] = 2049; }, true, kProtocol},
      {"cursor flag as number", [](Json::Value& d) { d["cursor_composited"] = 1; }, true, kProtocol},
      {"input flag null", [](Json::Value& d) { d["absolute_input"] = Json::Value(); }, true, kProtocol},
      {"no timestamp", [](Json::Value& d) { d["observed_at"] = "yesterday"; }, true,
       "NODE_PROTOCOL_ERROR: Node control response or journal is invalid"},
      {"transfer member added", [](Json::Value& d) { d["transfer"]["path"] = "x"; }, true, kProtocol},
      {"transfer id upper case", [](Json::Value& d) { d["transfer"]["id"] = "screen-" + std::string(32, 'F'); },
       true, kProtocol},
      {"jpeg", [](Json::Value& d) { d["transfer"]["format"] = "jpeg"; }, true, kProtocol},
      {"32 bytes", [](Json::Value& d) { d["transfer"]["bytes"] = 32; }, true, kProtocol},
      {"33 bytes", [](Json::Value& d) { d["transfer"]["bytes"] = 33; }, true, ""},
      {"64 MiB", [](Json::Value& d) { d["transfer"]["bytes"] = 67108864; }, true, ""},
      {"64 MiB and a byte", [](Json::Value& d) { d["transfer"]["bytes"] = 67108865; }, true, kProtocol},
      {"digest short", [](Json::Value& d) { d["transfer"]["sha256"] = std::string(63, 'a'); }, true, kProtocol},
      {"other chunk size", [](Json::Value& d) { d["transfer"]["chunk_bytes"] = 131072; }, true, kProtocol},
  };
  for (const Case& c : cases) {
    // A copy for each row, since the change edits it in place and would otherwise carry over into
    // the rows after it.
    Json::Value d = good;
    c.change(d);
    EXPECT_EQ(outcome([&] { validate_node_screen_description(d, target(), "r1", c.with_transfer); }), c.expected)
        << c.name;
  }
  // Here the expected target, the caller's own argument, is incomplete while the record is good.
  // The code is therefore INVALID_ARGUMENT and not the protocol error that blames the other side.
  Json::Value unbound = target();
  unbound.removeMember("ref");
  EXPECT_EQ(error_of([&] { validate_node_screen_description(good, unbound, "r1", true); }).code, "INVALID_ARGUMENT");
}

// The offset given to the check is the one the receiver expects next, and the message must agree
// with it, with the described size and with its own digest.
TEST(NodeScreenRecords, ChunksAtTheirOffsets) {
  // 262145 bytes of PNG: two chunks, the second one byte at 262144.
  std::string png = picture(4, 3);
  // The filler after the real picture makes it longer than one chunk. The chunk check does not
  // decode images, so the result need not be a valid PNG.
  png.resize(262145, 'z');
  const Json::Value d = description(png, 4, 3);
  EXPECT_EQ(node_screen_chunk_data(chunk(d, png, 0), d, 0), png.substr(0, 262144));
  const Json::Value last = chunk(d, png, 262144);
  EXPECT_EQ(last["final"], true);
  EXPECT_EQ(node_screen_chunk_data(last, d, 262144), "z");
  // One of exactly 262144 bytes is one final chunk.
  std::string whole = png.substr(0, 262144);
  const Json::Value one = description(whole, 4, 3);
  EXPECT_EQ(chunk(one, whole, 0)["final"], true);
  EXPECT_EQ(node_screen_chunk_data(chunk(one, whole, 0), one, 0), whole);

  // A picture that fits in one chunk, so offset 0 is both the first and the last chunk and `final`
  // must be true for it.
  const std::string small = picture(4, 3);
  const Json::Value s = description(small, 4, 3);
  // The line break and URL alphabet rows keep the text's length, one by dropping a character and
  // adding "\n", the other by replacing one. They are therefore refused for the character itself
  // and not for the count, which the row that is one character short covers.
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    // The offset the receiver expects, not the one in the message. The row "expected elsewhere"
    // moves this one and "skips ahead" moves the other, so a disagreement is tested from both
    // sides.
    std::uint64_t offset;
    std::string expected;
  } cases[] = {
      {"as sent", [](Json::Value&) {}, 0, ""},
      {"expected elsewhere", [](Json::Value&) {}, 262144, kProtocol},
      {"skips ahead", [](Json::Value& m) { m["offset"] = 1; }, 0, kProtocol},
      {"final false on the last", [](Json::Value& m) { m["final"] = false; }, 0, kProtocol},
      {"a ninth member", [](Json::Value& m) { m["extra"] = 1; }, 0, kProtocol},
      {"another schema", [](Json::Value& m) { m["schema"] = "orvik-node-screen-chunk/2"; }, 0, kProtocol},
      {"another transfer", [](Json::Value& m) { m["transfer_id"] = "screen-" + std::string(32, '0'); }, 0,
       kProtocol},
      {"another request", [](Json::Value& m) { m["request_id"] = "r2"; }, 0, kProtocol},
      {"another target", [](Json::Value& m) { m["target"]["vm_id"] = "vm-x"; }, 0, kProtocol},
      {"digest of other bytes", [](Json::Value& m) { m["chunk_sha256"] = digest("x"); }, 0, kProtocol},
      {"data not text", [](Json::Value& m) { m["data"] = 1; }, 0, kProtocol},
      {"line break", [](Json::Value& m) { m["data"] = m["data"].asString().substr(1) + "\n"; }, 0, kProtocol},
      {"url alphabet", [](Json::Value& m) {
         std::string t = m["data"].asString();
         // '-' belongs to the URL-safe base64 alphabet and not to the standard one used here.
         t[0] = '-';
         m["data"] = t;
       }, 0, kProtocol},
      {"one character short", [](Json::Value& m) { m["data"] = m["data"].asString().substr(1); }, 0, kProtocol},
  };
  for (const Case& c : cases) {
    Json::Value m = chunk(s, small, 0);
    c.change(m);
    EXPECT_EQ(outcome([&] { node_screen_chunk_data(m, s, c.offset); }), c.expected) << c.name;
  }
}

// The bytes a chunk's check hands on in slices, joined once it returned.
std::string sliced(const Json::Value& m, const Json::Value& d, std::uint64_t offset) {
  std::string joined;
  // If the check throws, `joined` goes with the exception, so slices handed on before a late
  // refusal are not seen by the test. Through outcome() such a refusal looks the same as one from
  // the whole check.
  node_screen_chunk_slices(m, d, offset, [&](std::string_view bytes) { joined += bytes; });
  return joined;
}

// The check that hands a chunk's bytes on in slices accepts and refuses
// exactly what the whole chunk's check does, and what it hands on is the
// chunk's bytes: chunks of lengths around a slice's (49152 bytes) and its
// base64 groups, each spoiled in its first, a middle and its last slice.
TEST(NodeScreenRecords, ChunkSlicesAsTheWholeChunk) {
  // The standard base64 alphabet in value order, so the next character in it stands for a value
  // one higher.
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A slice of 49152 bytes is 65536 characters of text, so 49151, 49152 and 49153 end just before,
  // at and just after a slice, and 98305 is two slices and one byte. 33, 34 and 35 bytes end in
  // no, two and one padding characters. 262144 is a full chunk: five slices and 16384 bytes over.
  for (const std::size_t length : {std::size_t(33), std::size_t(34), std::size_t(35), std::size_t(49151),
                                   std::size_t(49152), std::size_t(49153), std::size_t(98305), std::size_t(262144)}) {
    // Patterned bytes, not a picture: both checks compare lengths, digests and text, so any
    // content will do.
    std::string png;
    for (std::size_t i = 0; i < length; ++i) png += static_cast<char>(i * 131 % 251);
    const Json::Value d = description(png, 4, 3);
    const Json::Value good = chunk(d, png, 0);
    // The length each spoiled text must keep. A change that made the text longer or shorter would
    // be refused for its length, and the row would no longer test what its name says.
    const std::size_t text = good["data"].asString().size();
    struct Case {
      const char* name;
      std::function<void(std::string&)> change;
    } cases[] = {
        {"as sent", [](std::string&) {}},
        {"outside the alphabet first", [](std::string& t) { t[0] = '-'; }},
        {"outside the alphabet midway", [](std::string& t) { t[t.size() / 2] = '-'; }},
        {"outside the alphabet last", [](std::string& t) { t[t.size() - 1] = '-'; }},
        {"padding at a slice's end", [&](std::string& t) { t[std::min<std::size_t>(65535, t.size() - 5)] = '='; }},
        {"other bytes at a slice's start",
         [&](std::string& t) {
           // Character 65536 is the first of the second slice. Texts too short for it use the
           // fifth from the end, the last character of the group before the final one: index 39 of
           // the 44 characters for 33 bytes. Padding stands in the final group alone, so the
           // character found here is in the alphabet.
           char& c = t[std::min<std::size_t>(65536, t.size() - 5)];
           // The next character of the alphabet, with '/' wrapping to 'A'. The text stays well
           // formed but decodes to another byte, so the digest is what has to refuse it.
           c = alphabet[(std::string(alphabet).find(c) + 1) % 64];
         }},
        {"other bytes last",
         [&](std::string& t) {
           // The last character that carries data: the one before the padding, or the very last
           // where there is none.
           char& c = t[t.find('=') == std::string::npos ? t.size() - 1 : t.find('=') - 1];
           // With padding, this sets an unused low bit and the bytes stay the same, so the text is
           // refused as not canonical. Without padding it changes the last byte, and the digest
           // refuses it.
           c = alphabet[(std::string(alphabet).find(c) + 1) % 64];
         }},
    };
    for (const Case& c : cases) {
      Json::Value m = good;
      std::string t = m["data"].asString();
      c.change(t);
      ASSERT_EQ(t.size(), text);
      m["data"] = t;
      // The whole check's answer is the reference for the sliced one, so the two are held to the
      // same text, code and message included.
      const std::string whole = outcome([&] { node_screen_chunk_data(m, d, 0); });
      EXPECT_EQ(outcome([&] { sliced(m, d, 0); }), whole) << length << " " << c.name;
      if (whole.empty()) EXPECT_EQ(sliced(m, d, 0), png) << length << " " << c.name;
      // The padding and changed-character rows are also held to the protocol error itself. The
      // rows outside the alphabet are held to agreement between the two checks.
      if (std::string(c.name) != "as sent" && std::string(c.name).rfind("outside", 0) != 0) {
        EXPECT_EQ(whole, kProtocol) << length << " " << c.name;
      }
    }
  }
  // Its refusals of the members and of error envelopes are the whole check's.
  const std::string small = picture(4, 3);
  const Json::Value s = description(small, 4, 3);
  Json::Value other = chunk(s, small, 0);
  other["chunk_sha256"] = digest("x");
  EXPECT_EQ(outcome([&] { sliced(other, s, 0); }), kProtocol);
  other = chunk(s, small, 0);
  // The picture fits in one chunk, so a chunk that says more will follow contradicts the described
  // size.
  other["final"] = false;
  EXPECT_EQ(outcome([&] { sliced(other, s, 0); }), kProtocol);
  EXPECT_EQ(outcome([&] { sliced(chunk(s, small, 0), s, 262144); }), kProtocol);
  // A well-formed error envelope for the same request may stand where a chunk is expected. Its
  // code is passed on, but its message is replaced by a fixed text, so the word "anything" does
  // not reach the caller.
  const Json::Value refused = object({{"schema_version", 1}, {"request_id", "r1"}, {"ok", false},
                                      {"data", Json::Value()},
                                      {"error", object({{"code", "CONFIG_CHANGED"}, {"message", "anything"}})}});
  EXPECT_EQ(outcome([&] { sliced(refused, s, 0); }), "CONFIG_CHANGED: The authorized remote frame is unavailable");
}

// The node's chunk messages made from pieces prepared with the picture are
// the very texts made from its bytes when sent, and each passes the
// client's check at its offset; pieces of another picture carry other
// bytes (a chunk's own check passes them: the whole picture's digest is
// what refuses them).
TEST(NodeScreenRecords, ChunkTextsFromPiecesMadeAhead) {
  // One short chunk, one full chunk, a full chunk with one byte after it, and three chunks of
  // which the last is partial.
  for (const std::size_t size : {std::size_t(33), std::size_t(262144), std::size_t(262145), std::size_t(700001)}) {
    std::string png = picture(4, 3);
    for (std::size_t i = png.size(); i < size; ++i) png += static_cast<char>(i * 131 % 251);
    // Needed for the size of 33, where the loop adds nothing and the picture has to be cut to
    // length. For the other sizes the loop has already reached it.
    png.resize(size);
    const Json::Value d = description(png, 4, 3);
    const std::vector<NodeScreenChunkPiece> pieces = node_screen_chunk_pieces(png);
    // Rounds up to whole chunks: 262145 gives 524288 / 262144 = 2, and 700001 gives 962144 /
    // 262144, cut to 3.
    ASSERT_EQ(pieces.size(), (size + 262143) / 262144) << size;
    std::string other = png;
    // One flipped bit in the middle changes a single piece: for 700001 bytes, position 350000 lies
    // in the second. The other stale pieces equal the good ones, which is why the loop below
    // compares digests before it expects a difference.
    other[other.size() / 2] ^= 1;
    const std::vector<NodeScreenChunkPiece> stale = node_screen_chunk_pieces(other);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::uint64_t offset = i * 262144;
      // The piece is handed over by address and may be left out, as in the next call. Both ways
      // must give the same text byte for byte, so a sender can use prepared pieces or not without
      // a receiver noticing.
      const std::string text =
          node_screen_chunk_text(d["target"], "r1", d["transfer"]["id"], png, offset, &pieces[i]);
      EXPECT_EQ(text, node_screen_chunk_text(d["target"], "r1", d["transfer"]["id"], png, offset)) << size << " " << i;
      // The text built directly must also equal the JSON encoding of the same message, so member
      // order and number form may not drift apart from encode().
      EXPECT_EQ(text, encode(chunk(d, png, offset))) << size << " " << i;
      joined += node_screen_chunk_data(decode(text), d, offset);
      if (stale[i].sha256 != pieces[i].sha256) {
        // A stale piece brings its own digest along with its own bytes. The two agree, the chunk
        // check passes, and the difference shows only in the bytes that come out.
        const std::string wrong = node_screen_chunk_text(d["target"], "r1", d["transfer"]["id"], png, offset, &stale[i]);
        EXPECT_NE(node_screen_chunk_data(decode(wrong), d, offset), png.substr(offset, 262144)) << size << " " << i;
      }
    }
    EXPECT_EQ(joined, png) << size;
  }
}

TEST(NodeScreenRecords, NonCanonicalBase64IsRefused) {
  // "YWI=" is "ab"; "YWJ=" decodes to the same bytes with a non-zero unused bit.
  // The chunk check reads bytes, not pictures: a length whose last group is padded.
  std::string png = picture(4, 3);
  // A length that divides by three has no padding and so no unused bits to set; one more byte
  // makes sure there are some.
  if (png.size() % 3 == 0) png += 'p';
  const std::size_t rest = png.size() % 3;
  const Json::Value d = description(png, 4, 3);
  Json::Value m = chunk(d, png, 0);
  std::string t = m["data"].asString();
  // One byte over gives two data characters and "==", so the last data character is third from the
  // end. Two bytes over give three and "=", so it is second from the end.
  const std::size_t at = t.size() - (rest == 1 ? 3 : 2);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The unused low bits of that character are zero as encoded, so the next character of the
  // alphabet sets the lowest of them. The decoded bytes and their digest stay right, which leaves
  // the form of the text as the ground for the refusal.
  t[at] = alphabet[(std::string(alphabet).find(t[at]) + 1) % 64];
  m["data"] = t;
  EXPECT_EQ(outcome([&] { node_screen_chunk_data(m, d, 0); }), kProtocol);
}

// An envelope is taken as the node's refusal when its shape is exact. With any of the changes
// below it counts as a malformed chunk instead, and the code it carries is not passed on.
TEST(NodeScreenRecords, ErrorEnvelopesInPlaceOfAChunk) {
  const std::string png = picture(4, 3);
  const Json::Value d = description(png, 4, 3);
  const Json::Value good = object({{"schema_version", 1}, {"request_id", "r1"}, {"ok", false}, {"data", Json::Value()},
                                   {"error", object({{"code", "CONFIG_CHANGED"}, {"message", "anything"}})}});
  EXPECT_EQ(outcome([&] { node_screen_chunk_data(good, d, 0); }),
            "CONFIG_CHANGED: The authorized remote frame is unavailable");
  // Each row breaks one rule of the envelope: the member set of either level, the false `ok`, the
  // null data, the matching request id, or the form of the code. The last row's code is one 'A'
  // and 64 'B's, 65 characters in the permitted letters, so its length alone is wrong.
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
  } cases[] = {
      {"ok true", [](Json::Value& e) { e["ok"] = true; }},
      {"details in the error", [](Json::Value& e) { e["error"]["details"] = Json::Value(Json::objectValue); }},
      {"lower-case code", [](Json::Value& e) { e["error"]["code"] = "config_changed"; }},
      {"another request", [](Json::Value& e) { e["request_id"] = "r2"; }},
      {"data present", [](Json::Value& e) { e["data"] = Json::Value(Json::objectValue); }},
      {"a sixth member", [](Json::Value& e) { e["observed_at"] = "2026-01-01T00:00:00Z"; }},
      {"code of 65 characters", [](Json::Value& e) { e["error"]["code"] = "A" + std::string(64, 'B'); }},
  };
  for (const Case& c : cases) {
    Json::Value e = good;
    c.change(e);
    EXPECT_EQ(outcome([&] { node_screen_chunk_data(e, d, 0); }), kProtocol) << c.name;
  }
}

TEST(NodeScreenRecords, AssembledPictures) {
  const std::string png = picture(5, 4);
  EXPECT_EQ(outcome([&] { validate_node_screen_png({description(png, 5, 4), png}); }), "");
  // Kept, the checked pixels are the frame's own: blue, green, red as sent,
  // alpha opaque.
  std::vector<std::uint8_t> kept;
  validate_node_screen_png({description(png, 5, 4), png}, &kept);
  // Five by four pixels of four bytes, 80 in all, with no padding between rows.
  ASSERT_EQ(kept.size(), 5u * 4 * 4);
  // The formula is the one in picture(), so the expected bytes need no stored copy. Each fourth
  // byte is alpha: byte 3 was 163 going in and must be 0xff here.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint8_t sent = i % 4 == 3 ? 0xff : static_cast<std::uint8_t>(i * 7919 % 251);
    ASSERT_EQ(kept[i], sent) << "byte " << i;
  }
  // The change gets both the record and the bytes, because some rows have to keep them consistent
  // to get past one check and reach the next.
  struct Case {
    const char* name;
    std::function<void(Json::Value&, std::string&)> change;
  } cases[] = {
      {"one pixel wider than described", [](Json::Value& d, std::string&) { d["width"] = 6; }},
      {"another height", [](Json::Value& d, std::string&) { d["height"] = 3; }},
      {"digest differs", [](Json::Value& d, std::string&) { d["transfer"]["sha256"] = digest("x"); }},
      {"a byte short", [](Json::Value&, std::string& p) { p.pop_back(); }},
      {"a damaged picture with its own digest",
       [](Json::Value& d, std::string& p) {
         // The digest is made again after the damage, so size and digest both agree and the
         // refusal has to come from reading the PNG itself.
         p[p.size() / 2] ^= 0x55;
         d["transfer"]["sha256"] = digest(p);
       }},
      {"no picture at all",
       [](Json::Value& d, std::string& p) {
         // 64 bytes lie within the permitted transfer sizes and carry a matching digest, but do
         // not start with a PNG signature.
         p = std::string(64, 'n');
         d["transfer"]["bytes"] = 64;
         d["transfer"]["sha256"] = digest(p);
       }},
      {"no transfer", [](Json::Value& d, std::string&) { d["transfer"] = Json::Value(); }},
  };
  for (const Case& c : cases) {
    Json::Value d = description(png, 5, 4);
    std::string p = png;
    c.change(d, p);
    EXPECT_EQ(outcome([&] { validate_node_screen_png({d, p}); }), kProtocol) << c.name;
    // Starts with three bytes so that the test can tell a cleared buffer from an untouched one. A
    // refused picture must leave no pixels behind, not even those that were there before the call.
    std::vector<std::uint8_t> refused(3, 1);
    EXPECT_EQ(outcome([&] { validate_node_screen_png({d, p}, &refused); }), kProtocol) << c.name;
    EXPECT_TRUE(refused.empty()) << c.name;
  }
}

// `png` with one more chunk right after its header.
std::string with_chunk(const std::string& png, const std::string& kind, const std::string& data) {
  // The four bytes of a number, highest first, as PNG stores them. The cast to char drops the
  // higher bits of each shifted value.
  const auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The PNG CRC covers a chunk's type and data but not its length field, so the length is added
  // outside `body`.
  const std::string body = kind + data;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // The first 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 for its length, 4 for
  // its type, 13 of data and 4 of CRC. The new chunk therefore lands directly after the header and
  // before everything else.
  return png.substr(0, 33) + be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc) + png.substr(33);
}

// A picture fed in pieces of several sizes gives the verdict and the pixels
// of the check of the whole; `along` 1: decoded along when it passes, 0: at
// the end, -1: either.
void expect_as_whole(const std::string& name, const Json::Value& d, const std::string& p, int along) {
  // Pieces of one byte put a cut at each possible place, inside lengths, types and CRCs too. Seven
  // does not line up with the four-byte fields, and 262144 is the size in which the chunks of a
  // transfer arrive.
  for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(262144)}) {
    std::vector<std::uint8_t> whole;
    // The check of the whole picture gives the expected verdict, so a case does not state whether
    // it is accepted; what counts is that both ways agree.
    const std::string expected = outcome([&] { validate_node_screen_png({d, p}, &whole); });
    NodeScreenPicture picture(d);
    NodeScreenResult got;
    // Feeding and finishing are judged together. The reader may refuse early, while bytes still
    // arrive, or at the end, and both count as the same verdict.
    const std::string verdict = outcome([&] {
      for (std::size_t at = 0; at < p.size(); at += piece) picture.append(std::string_view(p).substr(at, piece));
      got = picture.finish();
    });
    EXPECT_EQ(verdict, expected) << name << ", pieces of " << piece;
    // A refused picture has no result to compare, and `decoded_along` is not looked at, so `along`
    // has no effect in such a row.
    if (!verdict.empty()) continue;
    EXPECT_TRUE(got.bgra == whole) << name << ", pieces of " << piece;
    // The result also carries the PNG bytes as received, joined from the pieces.
    EXPECT_EQ(got.png, p) << name;
    if (along >= 0) EXPECT_EQ(picture.decoded_along(), along == 1) << name << ", pieces of " << piece;
  }
}

// A picture checked while its chunks arrive gives the verdict and the
// pixels of the check of the whole, however its bytes are cut; the node's
// own form is decoded along, every other form at the end.
TEST(NodeScreenRecords, PicturesCheckedAsTheyArrive) {
  const std::string own = picture(5, 4);
  // Large enough that its pixels, 8294400 bytes of BGRA, cannot be held by a few small buffers,
  // unlike the 5 x 4 picture.
  const std::string large = picture(1920, 1080);
  // Raw samples for 4 x 3 pixels: 36 bytes at three per pixel and 48 at four.
  std::string rgb, rgba;
  for (int i = 0; i < 36; ++i) rgb += static_cast<char>(i * 37 + 11);
  for (int i = 0; i < 48; ++i) rgba += static_cast<char>(i * 53 + 5);
  struct Case {
    const char* name;
    std::string png;
    std::uint32_t width, height;
    int along;  // 1: decoded along when it passes; 0: at the end; -1: either
    // Applied after the record has been made from the unchanged picture, so a row can make the two
    // disagree or remake the digest. Null means that nothing is changed.
    std::function<void(Json::Value&, std::string&)> change;
  } cases[] = {
      {"the node's own picture", own, 5, 4, 1, nullptr},
      {"the node's own 1920x1080 picture", large, 1920, 1080, 1, nullptr},
      {"RGBA", orvik_node_test::png_file(4, 3, 6, 8, rgba), 4, 3, 0, nullptr},
      {"RGB without colour space", orvik_node_test::png_file(4, 3, 2, 8, rgb), 4, 3, 1, nullptr},
      {"a gamma of 1.0",
       with_chunk(orvik_node_test::png_file(4, 3, 2, 8, rgb), "gAMA", std::string("\x00\x01\x86\xa0", 4)), 4, 3,
       0, nullptr},
      {"a transparent colour", with_chunk(own, "tRNS", std::string(6, '\0')), 5, 4, 0, nullptr},
      {"a damaged picture with its own digest", own, 5, 4, 0,
       [](Json::Value& d, std::string& p) {
         p[p.size() / 2] ^= 0x55;
         d["transfer"]["sha256"] = digest(p);
       }},
      // Accepted by both; read along unless its last piece held the end too.
      {"bytes after its end", own + "trailing", 5, 4, -1, nullptr},
      {"cut before its end", own.substr(0, own.size() - 12), 5, 4, 0, nullptr},
      {"a digest of other bytes", own, 5, 4, 0,
       [](Json::Value& d, std::string&) { d["transfer"]["sha256"] = digest("x"); }},
      {"taller than described", own, 5, 4, 0, [](Json::Value& d, std::string&) { d["height"] = 3; }},
  };
  // The pieces handed to the readers before and after the whole digest
  // takes them in (ORVIK_SCREEN_BYTES_FIRST=0).
  for (const char* bytes_first : {"1", "0"}) {
    ::setenv("ORVIK_SCREEN_BYTES_FIRST", bytes_first, 1);
    for (const Case& c : cases) {
      // Copies, because the change edits both and the same table is run twice, once for each
      // setting of the variable.
      std::string p = c.png;
      Json::Value d = description(p, c.width, c.height);
      if (c.change) c.change(d, p);
      // The setting goes into the name, since a failure would otherwise not tell which of the two
      // runs it belongs to.
      expect_as_whole(std::string(c.name) + (*bytes_first == '1' ? "" : ", digest first"), d, p, c.along);
    }
  }
  ::unsetenv("ORVIK_SCREEN_BYTES_FIRST");
  // Never more bytes than described.
  NodeScreenPicture full(description(own, 5, 4));
  // The described size has been reached exactly here, so one byte more is refused by append()
  // itself, without waiting for finish().
  full.append(own);
  EXPECT_EQ(outcome([&] { full.append("x"); }), kProtocol);
}

// The chunks of a PNG: its type and data, written with their lengths and
// CRCs (a wrong CRC where `bad_crc` says) after the signature.
struct PngChunk {
  std::string type, data;
  // Chunks have a right CRC unless a case asks otherwise, so a list of type and data alone gives a
  // readable file.
  bool bad_crc = false;
};

// Writes the chunks in the order given and does not check that the order is a legal one. That lets
// a test move, repeat or drop chunks and still have each of them well formed.
std::string png_of(const std::vector<PngChunk>& chunks) {
  const auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string out = "\x89PNG\r\n\x1a\n";
  for (const PngChunk& c : chunks) {
    const std::string body = c.type + c.data;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // The inverted CRC differs from the right one in each bit, so it cannot match by accident.
    out += be32(static_cast<std::uint32_t>(c.data.size())) + body + be32(c.bad_crc ? ~crc : crc);
  }
  return out;
}

// How the strips of a picture in several image chunks are deflated.
enum class Strips {
  kFresh,         // each from an empty window, ending on a byte boundary (the node's way)
  kWindowKept,    // one stream flushed between strips: later strips refer back
  kInsideABlock,  // each fresh, but a strip ends inside the header of a block
  kFinalEarly,    // each fresh, the first strip's block marked final
  kRowsSplit,     // each fresh, every strip but the last ending inside a row
};

// A width x height picture of the node's form (8-bit RGB, sRGB) whose rows,
// every row's filter byte `filter`, go in `count` image chunks deflated
// `how`. Its rows are much like the fourth before, so that a stream refers
// back.
std::vector<PngChunk> strips_png(std::uint32_t width, std::uint32_t height, unsigned count, Strips how,
                                 char filter = 0) {
  const auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The uncompressed image data as PNG defines it: for each row its filter byte, then its samples.
  // The samples are not recomputed for another filter, so such a picture is still valid but shows
  // other pixels.
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += filter;
    // Rows four apart are equal within a block of eight: rows 0 and 4 share y % 4 and y / 8. From
    // one block to the next the values shift by 13.
    for (std::uint32_t x = 0; x < width * 3; ++x) rows += static_cast<char>((x * 29 + (y % 4) * 71 + y / 8 * 13) % 253);
  }
  // The five bytes after the sizes say 8 bits per sample, RGB, and the standard compression,
  // filtering and no interlace. The explicit lengths are needed because these strings contain zero
  // bytes, at which a plain literal would end.
  std::vector<PngChunk> chunks = {{"IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)},
                                  {"sRGB", std::string(1, '\0')}};
  z_stream z{};
  std::string parts;
  // Deflates one stretch of rows and returns just the bytes made for it. It works on the shared
  // `z`, which has to be initialised before the call, as deflateBound reads it too.
  const auto run = [&](const char* from, std::size_t size, int flush) {
    // Room for the whole output in one call: the bound for this input, and 64 bytes over for what
    // a flush adds.
    std::string out(deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
    // zlib declares its input pointer without const but does not write through it when deflating.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(from));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::size_t row_bytes = std::size_t(width) * 3 + 1;
  // The window size of -15 asks for raw deflate, without zlib's own header and checksum. They
  // belong to the joined stream and are added once below, not once for each strip. Initialising
  // here and not in the loop keeps the window, so later strips can refer to earlier rows.
  if (how == Strips::kWindowKept) deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  for (unsigned i = 0; i < count; ++i) {
    // Split rows: each strip's end moves a third of a row on.
    const std::size_t split = how == Strips::kRowsSplit ? row_bytes / 3 : 0;
    // The division comes before the multiplication by the row size, so strips start at whole rows:
    // with 48 rows in 4 strips, the second starts at row 12. Split rows move that on; for width 37
    // a row is 112 bytes, so it starts at 12 * 112 + 37 = 1381. The first strip stays at 0.
    const std::size_t first = height * std::size_t(i) / count * row_bytes + (i ? split : 0);
    // Equal to the next strip's start, so the strips cover the rows without gap or overlap. The
    // last one ends with the data and takes no split.
    const std::size_t end = i + 1 == count ? rows.size() : height * std::size_t(i + 1) / count * row_bytes + split;
    const bool last = i + 1 == count;
    // A stream begun anew has an empty window, so the strip can be inflated without the strips
    // before it.
    if (how != Strips::kWindowKept) deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Z_FINISH marks the last block final, which ends a deflate stream. Z_SYNC_FLUSH leaves the
    // stream open and on a byte boundary, which is what lets separately made strips be joined into
    // one.
    const bool final = last || (how == Strips::kFinalEarly && i == 0);
    std::string data = run(rows.data() + first, end - first, final ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush ends with an empty stored block: without its length
    // fields the strip stops inside that block's header.
    if (how == Strips::kInsideABlock && !last) data.resize(data.size() - 4);
    if (how != Strips::kWindowKept) deflateEnd(&z);
    // The two-byte zlib header, once, before the first strip. It has to be a multiple of 31 when
    // read as one number: 0x7801 is 30721, or 31 * 991.
    if (i == 0) data = std::string("\x78\x01", 2) + data;
    // The zlib checksum, once, after the last strip, highest byte first. It covers the
    // uncompressed rows of the whole picture and not the strip it is attached to.
    if (last) data += be32(static_cast<std::uint32_t>(
                  ::adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size()))));
    chunks.push_back({"IDAT", data});
  }
  // The single stream kept over all strips is released here; the fresh ones were released in the
  // loop.
  if (how == Strips::kWindowKept) deflateEnd(&z);
  chunks.push_back({"IEND", ""});
  return chunks;
}

// The parts' adler32 is zlib's, at every length around the steps and runs
// it works in and for bytes that push its sums highest.
TEST(NodeScreenRecords, PartsAdler32AsZlibsOwn) {
  // The bytes of 0xff make both sums grow as fast as they can, so a reduction that comes too late
  // would overflow here first. The noise shows errors in the order or weight of bytes, which equal
  // bytes can hide.
  std::vector<std::uint8_t> noise(800000), high(800000, 0xff);
  std::uint32_t seed = 7;
  // A small generator with a fixed seed, so each run tests the same bytes. The unsigned product
  // wraps, which is intended, and the shift takes the high bits, which vary better than the low
  // ones.
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
  // 32 and 64 with their neighbours test the steps of 32 bytes and what is left over after them.
  // 5536 is 173 such steps, 5568 one step more and 11072 twice 5536. Size 0 has to give back the
  // start value in zlib's way.
  for (const std::size_t size : {0, 1, 31, 32, 33, 63, 64, 5535, 5536, 5537, 5568, 11072, 100003, 777735, 800000}) {
    for (const std::vector<std::uint8_t>* bytes : {&noise, &high}) {
      // 1 is the usual start of an adler32. In 0xfff0fff0 both halves are 65520, the highest value
      // below the modulus of 65521, so the sums start as high as they can. The third is a start as
      // it might stand in the middle of a stream.
      for (const std::uint32_t start : {1u, 0xfff0fff0u, 0x12345678u}) {
        EXPECT_EQ(node_screen_adler32(start, bytes->data(), size),
                  static_cast<std::uint32_t>(::adler32_z(start, bytes->data(), size)))
            << size << " bytes of " << (bytes == &high ? "0xff" : "noise") << " from " << start;
      }
    }
  }
}

// A picture in several image chunks is read in parts side by side only
// where each part is provably the stream's own; every other picture is
// decoded whole, with the same verdict and pixels.
TEST(NodeScreenRecords, PicturesReadInPartsAsTheWholeReadsThem) {
  // Takes the chunks by value, so each case edits its own copy and `fresh` stays the same for the
  // rest.
  const auto edited = [](std::vector<PngChunk> chunks, const std::function<void(std::vector<PngChunk>&)>& change) {
    change(chunks);
    return png_of(chunks);
  };
  // Seven chunks: IHDR at 0, sRGB at 1, the four strips at 2 to 5 and IEND at 6. The edits below
  // rely on these places: 3 is the second strip, and the last byte of 5 belongs to the adler32.
  // Another number of strips here would make the edits hit other chunks.
  const auto fresh = strips_png(64, 48, 4, Strips::kFresh);
  struct Case {
    const char* name;
    std::string png;
    // As in expect_as_whole: 1 means read along when the picture passes, 0 decoded at the end, -1
    // either. Pictures that can't be read in parts are not refused for that; they are expected to
    // take the slower way.
    int along;
  } cases[] = {
      {"strips from empty windows", png_of(fresh), 1},
      {"one strip", png_of(strips_png(64, 48, 1, Strips::kFresh)), 1},
      {"a strip of every row", png_of(strips_png(64, 16, 16, Strips::kFresh)), 1},
      {"more strips than are read side by side", png_of(strips_png(64, 48, 24, Strips::kFresh)), 0},
      {"strips that refer back", png_of(strips_png(64, 48, 4, Strips::kWindowKept)), 0},
      {"a strip ending inside a block's header", png_of(strips_png(64, 48, 4, Strips::kInsideABlock)), 0},
      {"a final block before the last strip", png_of(strips_png(64, 48, 4, Strips::kFinalEarly)), 0},
      {"filtered rows", png_of(strips_png(64, 48, 4, Strips::kFresh, 1)), 0},
      {"an image chunk with a wrong CRC", edited(fresh, [](auto& c) { c[3].bad_crc = true; }), 0},
      {"a wrong adler32", edited(fresh, [](auto& c) { c[5].data.back() ^= 1; }), 0},
      {"the colour space after the image data",
       edited(fresh, [](auto& c) { std::rotate(c.begin() + 1, c.begin() + 2, c.end() - 1); }), 0},
      {"a text chunk between image chunks",
       edited(fresh, [](auto& c) { c.insert(c.begin() + 3, PngChunk{"tEXt", std::string("a\0b", 3)}); }), 0},
      {"image chunks out of order", edited(fresh, [](auto& c) { std::swap(c[3], c[4]); }), 0},
      {"a stream cut short", edited(fresh, [](auto& c) { c.erase(c.begin() + 4); }), 0},
      {"an empty image chunk", edited(fresh, [](auto& c) { c.insert(c.begin() + 3, PngChunk{"IDAT", ""}); }), -1},
      // Rows of a width whose last pixels are converted one by one.
      {"an odd width", png_of(strips_png(37, 48, 4, Strips::kFresh)), 1},
      {"rows split between strips", png_of(strips_png(37, 48, 4, Strips::kRowsSplit)), 1},
  };
  // The parts' rows converted side by side into a buffer made before the
  // bytes come, and each part's after the parts before it, byte by byte,
  // into one made at the header (ORVIK_SCREEN_PARTS_CONVERT=0,
  // ORVIK_SCREEN_PIXELS_EARLY=0).
  for (const char* side_by_side : {"1", "0"}) {
    ::setenv("ORVIK_SCREEN_PARTS_CONVERT", side_by_side, 1);
    ::setenv("ORVIK_SCREEN_PIXELS_EARLY", side_by_side, 1);
    for (const Case& c : cases) {
      const std::string name = c.name;
      // The table does not hold the size, so it is chosen by the case's name, here and for the
      // height of 16 below. A case that is renamed or added with another size has to be changed
      // here as well, or its description will not match its picture.
      const std::uint32_t width = name == "an odd width" || name == "rows split between strips" ? 37 : 64;
      expect_as_whole(name + (*side_by_side == '1' ? "" : ", converted in order"),
                      description(c.png, width, name == "a strip of every row" ? 16 : 48), c.png, c.along);
    }
  }
  ::unsetenv("ORVIK_SCREEN_PARTS_CONVERT");
  ::unsetenv("ORVIK_SCREEN_PIXELS_EARLY");
}

TEST(NodeScreenSession, OnlyAScreenGrantOnTheNodeSide) {
  // The gateway must not be needed to decide the admission. If the constructor did call it, the
  // error would be NODE_OFFLINE and the comparison would fail.
  const CloudCall call = [](const std::string&, const std::string&, const Json::Value&, const std::string&,
                            int) -> Json::Value { throw Error("NODE_OFFLINE", "not reached"); };
  const std::string denied = "NODE_PERMISSION_DENIED: A frame requires this node root's current screen grant";
  // The right side with another operation, then the right operation on the client's side: each
  // half of the rule is broken alone, and the third construction satisfies both.
  EXPECT_EQ(outcome([&] { NodeScreenSession(orvik_node_test::admission("node", "a", "owner1", "show"), call); }),
            denied);
  EXPECT_EQ(outcome([&] { NodeScreenSession(orvik_node_test::admission("client", "a", "owner1", "screen"), call); }),
            denied);
  EXPECT_EQ(outcome([&] { NodeScreenSession(orvik_node_test::admission("node", "a", "owner1", "screen"), call); }),
            "");
}

// Both ends of one screen channel in memory, the session on the node's end.
class NodeScreenRequests : public ::testing::Test {
 protected:
  // Also called from inside a test to get a new connection, so it has to work on a fixture already
  // in use. The session is dropped before the channels and these before the pipe is replaced, so
  // that nothing outlives what it was built on.
  void SetUp() override {
    // A currency check that does nothing, so the grant stays current for the whole test and no
    // refusal comes from it.
    const NodeCurrencyCheck current = [](const Json::Value&, int) {};
    session.reset();
    node.reset();
    client.reset();
    pipe = std::make_shared<orvik_node_test::Pipe>();
    client = std::make_unique<NodePeerChannel>(
        orvik_node_test::admission("client", "a", "owner1", "screen"),
        [this](const NodeChannelAdmission&) { return std::make_unique<orvik_node_test::MemoryStream>(pipe, 0); },
        current);
    node = std::make_unique<NodePeerChannel>(
        orvik_node_test::admission("node", "a", "owner1", "screen"),
        [this](const NodeChannelAdmission&) { return std::make_unique<orvik_node_test::MemoryStream>(pipe, 1); },
        current);
    // The two ends shake hands at the same time, the node's on a second thread, since both belong
    // to one exchange over the same pipe. The join makes sure that the node's end is ready before
    // the session uses it.
    std::thread node_side([this] { node->handshake(); });
    client->handshake();
    node_side.join();
    session = std::make_unique<NodeScreenSession>(orvik_node_test::admission("node", "a", "owner1", "screen"),
                                                  gateway);
  }
  // The one envelope the session sends for `request`.
  Json::Value answer(const Json::Value& request, bool follow) {
    // follow() returning false says that the viewer's stream has ended, which is expected for each
    // request sent this way. A one-shot request goes through respond(), which has no such result.
    if (follow) {
      EXPECT_FALSE(session->follow(request, *node));
    } else {
      session->respond(request, *node);
    }
    // The answer is read at the client's end, so what the tests compare has passed through the
    // channel and is not just a return value.
    return client->receive_payload(1000);
  }
  // The envelope in full: five members, with null data and an error of just a code and a message.
  // Tests compare its encoded text, so an added member such as details would fail them.
  static Json::Value refusal(const Json::Value& id, const char* code, const char* message) {
    return object({{"schema_version", 1}, {"request_id", id}, {"ok", false}, {"data", Json::Value()},
                   {"error", object({{"code", code}, {"message", message}})}});
  }

  // Counts the gateway calls. The tests hold it at 0 to show that a refusal came before anyone
  // outside was asked.
  int calls = 0;
  CloudCall gateway = [this](const std::string&, const std::string&, const Json::Value&, const std::string&,
                             int) -> Json::Value {
    ++calls;
    throw Error("NODE_OFFLINE", "no gateway in this test");
  };
  // Members are destroyed in reverse order of declaration: the session, then the node's channel,
  // then the client's, then the pipe. That matches the order in SetUp.
  std::shared_ptr<orvik_node_test::Pipe> pipe;
  std::unique_ptr<NodePeerChannel> client, node;
  std::unique_ptr<NodeScreenSession> session;
};

// A wrong member set is a protocol error, while a right set with a wrong value is an invalid
// argument. The cases share one connection, so they also show that a refused one-shot request
// leaves it usable for the next, unlike a failed viewer request.
TEST_F(NodeScreenRequests, RefusalsBeforeTheMachineIsResolved) {
  const char* frame = "The authorized remote frame is unavailable";
  const Json::Value good =
      object({{"schema_version", 1}, {"operation", "screen-capture"}, {"request_id", "r1"}, {"target", target()}});
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    // The id the answer carries: the request's own where it can be used, and null where the
    // request is not an object or its id is malformed. A malformed id is thus not echoed.
    Json::Value id;
    const char* code;
  } cases[] = {
      {"a fifth member", [](Json::Value& r) { r["path"] = "/tmp/x"; }, "r1", "NODE_PROTOCOL_ERROR"},
      {"no target", [](Json::Value& r) { r.removeMember("target"); }, "r1", "NODE_PROTOCOL_ERROR"},
      {"not an object", [](Json::Value& r) { r = "screen-capture"; }, Json::Value(), "NODE_PROTOCOL_ERROR"},
      {"schema 2", [](Json::Value& r) { r["schema_version"] = 2; }, "r1", "INVALID_ARGUMENT"},
      {"request id with a space", [](Json::Value& r) { r["request_id"] = "r 1"; }, Json::Value(), "INVALID_ARGUMENT"},
      {"another operation", [](Json::Value& r) { r["operation"] = "screen-record"; }, "r1", "INVALID_ARGUMENT"},
      {"a viewer request as one-shot", [](Json::Value& r) { r["operation"] = "screen-next"; }, "r1",
       "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    Json::Value request = good;
    c.change(request);
    // Compares encoded texts, so the member set, the values and the fixed message are all held at
    // once.
    EXPECT_EQ(encode(answer(request, false)), encode(refusal(c.id, c.code, frame))) << c.name;
  }
  EXPECT_EQ(calls, 0);
  // A well-formed request goes on to the machine's resolution, which refuses
  // a machine of another node before it asks anyone.
  EXPECT_EQ(encode(answer(good, false)), encode(refusal("r1", "NODE_IDENTITY_CHANGED", frame)));
  EXPECT_EQ(calls, 0);
}

TEST_F(NodeScreenRequests, AViewerFailureEndsTheStream) {
  const char* viewer = "The authorized remote Viewer frame is unavailable";
  // The first request of a stream names frame 5, although this connection has not sent a frame. A
  // first request has to say 0.
  Json::Value next = object({{"schema_version", 1}, {"operation", "screen-next"}, {"request_id", "n1"},
                             {"target", target()}, {"previous_frame_id", 5},
                             {"expected_runtime_id", "run-" + std::string(32, 'a')}});
  EXPECT_EQ(encode(answer(next, true)), encode(refusal("n1", "NODE_VIEW_SEQUENCE_INVALID", viewer)));
  // The request now has the right frame id and a new request id, so the stream's end is what
  // refuses it. The code changes from the sequence error to the expired one.
  next["previous_frame_id"] = 0;
  next["request_id"] = "n2";
  EXPECT_EQ(encode(answer(next, true)), encode(refusal("n2", "NODE_VIEW_EXPIRED", viewer)));
  // One-shot requests on the ended connection fail the same way.
  const Json::Value info =
      object({{"schema_version", 1}, {"operation", "screen-info"}, {"request_id", "i1"}, {"target", target()}});
  // The same code as for the viewer, but with the one-shot message, since the text follows the
  // kind of request.
  EXPECT_EQ(encode(answer(info, false)),
            encode(refusal("i1", "NODE_VIEW_EXPIRED", "The authorized remote frame is unavailable")));
  EXPECT_EQ(calls, 0);
}

// A missing member is a protocol error, as for one-shot requests, while a member with a bad value
// is a sequence error. An operation that does not belong on a viewer stream is an invalid
// argument.
TEST_F(NodeScreenRequests, ViewerRequestsOutOfSequence) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    const char* code;
  } cases[] = {
      {"runtime in upper case", [](Json::Value& r) { r["expected_runtime_id"] = "run-" + std::string(32, 'A'); },
       "NODE_VIEW_SEQUENCE_INVALID"},
      {"frame id as text", [](Json::Value& r) { r["previous_frame_id"] = "0"; }, "NODE_VIEW_SEQUENCE_INVALID"},
      {"negative frame id", [](Json::Value& r) { r["previous_frame_id"] = -1; }, "NODE_VIEW_SEQUENCE_INVALID"},
      {"no runtime", [](Json::Value& r) { r.removeMember("expected_runtime_id"); }, "NODE_PROTOCOL_ERROR"},
      {"one-shot operation", [](Json::Value& r) { r["operation"] = "screen-info"; }, "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh connection: each failure ends its stream
    Json::Value next = object({{"schema_version", 1}, {"operation", "screen-next"}, {"request_id", "n1"},
                               {"target", target()}, {"previous_frame_id", 0},
                               {"expected_runtime_id", "run-" + std::string(32, 'a')}});
    c.change(next);
    // Compares the code alone; the full envelope of a viewer failure is held by
    // AViewerFailureEndsTheStream.
    EXPECT_EQ(answer(next, true)["error"]["code"], c.code) << c.name;
  }
  EXPECT_EQ(calls, 0);
}

TEST(NodeScreenClient, RefusalsBeforeAnythingIsSent) {
  int calls = 0;
  const CloudCall call = [&calls](const std::string&, const std::string&, const Json::Value&, const std::string&,
                                  int) -> Json::Value {
    ++calls;
    throw Error("NODE_OFFLINE", "no gateway in this test");
  };
  // Gives no stream. The gateway call fails before a connection could matter, so the tests do not
  // depend on what a null stream leads to.
  const NodePeerConnector dial = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> {
    return nullptr;
  };
  const std::string run = "run-" + std::string(32, 'a');
  const std::string gateway = "INVALID_ARGUMENT: A bounded normal VM gateway is required";
  const std::string exact = "INVALID_ARGUMENT: Viewer requires one exact VM/runtime and normal transport";
  // The limits from both sides: 0 and 300001 are refused, while 1000 is accepted further down. A
  // missing gateway gives the same message as a bad limit.
  EXPECT_EQ(outcome([&] { NodeScreenClient(target(), run, 0, call, dial); }), gateway);
  EXPECT_EQ(outcome([&] { NodeScreenClient(target(), run, 300001, call, dial); }), gateway);
  EXPECT_EQ(outcome([&] { NodeScreenClient(target(), run, 1000, CloudCall(), dial); }), gateway);
  // A missing connector and a runtime id in upper case share the second message, which covers what
  // the viewer is bound to.
  EXPECT_EQ(outcome([&] { NodeScreenClient(target(), run, 1000, call, NodePeerConnector()); }), exact);
  EXPECT_EQ(outcome([&] { NodeScreenClient(target(), "run-" + std::string(32, 'A'), 1000, call, dial); }), exact);
  EXPECT_EQ(error_of([&] { NodeScreenClient(Json::Value(Json::objectValue), run, 1000, call, dial); }).code,
            "INVALID_ARGUMENT");

  // Constructing a client makes no gateway call, as the count of 0 after the refusals below shows.
  NodeScreenClient client(target(), run, 1000, call, dial);
  // The refusals of arguments leave the client usable and do not use up the id: "f1" is refused
  // twice for its deadline and still reaches the gateway afterwards.
  EXPECT_EQ(outcome([&] { client.next("a.b", 1000); }), "INVALID_ARGUMENT: Use a fixed original VM request ID");
  EXPECT_EQ(outcome([&] { client.next("f1", 0); }),
            "INVALID_ARGUMENT: Viewer frame needs a finite per-frame deadline");
  EXPECT_EQ(outcome([&] { client.next("f1", 30001); }),
            "INVALID_ARGUMENT: Viewer frame needs a finite per-frame deadline");
  EXPECT_EQ(calls, 0);
  // The first network step fails and ends the client; its id stays used.
  EXPECT_EQ(error_of([&] { client.next("f1", 1000); }).code, "NODE_OFFLINE");
  EXPECT_EQ(calls, 1);
  // A new id, so it is the ended client that refuses and not a repeated id. The count at the end
  // of the test shows that the gateway was not asked again.
  EXPECT_EQ(outcome([&] { client.next("f2", 1000); }),
            "NODE_VIEW_EXPIRED: This read-only Viewer connection ended; no input was acquired");

  // A client closed before its first frame gives the same code as one that failed. The counter is
  // shared with the client above, so it has to stay at 1.
  NodeScreenClient closed(target(), run, 1000, call, dial);
  closed.close();
  EXPECT_EQ(error_of([&] { closed.next("f1", 1000); }).code, "NODE_VIEW_EXPIRED");
  EXPECT_EQ(calls, 1);
}

TEST(NodeScreenClient, StillFrameRefusalsBeforeTheGateway) {
  int calls = 0;
  const CloudCall call = [&calls](const std::string&, const std::string&, const Json::Value&, const std::string&,
                                  int) -> Json::Value {
    ++calls;
    throw Error("NODE_OFFLINE", "no gateway in this test");
  };
  EXPECT_EQ(outcome([&] { node_vm_client_screen(target(), "r1", true, 1000, call, NodePeerConnector()); }),
            "INVALID_ARGUMENT: A frame requires the normal node connector");
  // Both the id and the connector are wrong here, and the id is reported, so the id is checked
  // first.
  EXPECT_EQ(outcome([&] { node_vm_client_screen(target(), "r 1", true, 1000, call, NodePeerConnector()); }),
            "INVALID_ARGUMENT: Use a fixed original VM request ID");
  // Screen information has no output file, whatever the node would say.
  EXPECT_EQ(outcome([&] { node_cloud_vm_screen(target(), "r1", false, 1000, std::filesystem::path("x.png")); }),
            "INVALID_ARGUMENT: Only screen capture has an output file");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvik
