/*
 * Builds each run of MP4 boxes in memory, then hands it to write_all, which loops until the
 * descriptor has taken all of it. begin has to come first, because add_sample refuses samples
 * until the header is written. Samples gather in samples_ and their bytes in payload_ until
 * add_sample or finish has flush_fragment turn them into one moof and mdat. Failures are thrown as
 * Error. The destructor only closes the descriptor, so samples still pending are lost unless
 * finish ran.
 */
#include "frontend/ui/viewer/mp4_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

// Big-endian box bytes; a box's size is patched when it is closed.
class Boxes {
 public:
  std::vector<uint8_t> bytes;

  void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void tag(const char* four) { bytes.insert(bytes.end(), four, four + 4); }
  void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  void raw(const std::vector<uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }

  // The 0 holds the size's place until close fills it in. The result is an offset, not a pointer,
  // so it survives the vector growing while nested boxes are added.
  size_t open(const char* type) {
    const size_t at = bytes.size();
    u32(0);
    tag(type);
    return at;
  }
  // The version takes the top byte and the flags the low 24 bits of one word: version 1 with flags
  // 0 is written as 0x01000000.
  size_t open_full(const char* type, uint8_t version, uint32_t flags) {
    const size_t at = open(type);
    u32((uint32_t(version) << 24) | flags);
    return at;
  }
  // The size runs from `at` to the end of the buffer, header included, so a box must be closed
  // before anything that follows it is added. A full box without content comes to 12 bytes.
  void close(size_t at) { put32(at, uint32_t(bytes.size() - at)); }
  void put32(size_t at, uint32_t v) {
    bytes[at] = uint8_t(v >> 24);
    bytes[at + 1] = uint8_t(v >> 16);
    bytes[at + 2] = uint8_t(v >> 8);
    bytes[at + 3] = uint8_t(v);
  }
  // The identity transform. 1.0 is 0x00010000 in 16.16 fixed point, but the last entry is 2.30,
  // where it is 0x40000000.
  void matrix() {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }
};

constexpr uint32_t kKeyFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kDeltaFlags = 0x01010000;   // depends on others, not a sync sample

Error write_failure(int err) {
  return Error("IO_ERROR", "Cannot write recording; " + system_error_text(err),
               object({{"windows_error", Json::Value(system_error_number(err))}}));
}

}  // namespace

FragmentedMp4Writer::FragmentedMp4Writer(const std::filesystem::path& path) {
  // O_EXCL makes the check for the name and its creation one step, so two writers racing for it
  // cannot both succeed.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    if (err == EEXIST) throw Error("ALREADY_EXISTS", "Recording output was claimed by another writer");
    throw Error("IO_ERROR", "Create recording without replacing an existing file; " + system_error_text(err),
                object({{"path", utf8(path)}, {"windows_error", Json::Value(system_error_number(err))}}));
  }
}

FragmentedMp4Writer::~FragmentedMp4Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void FragmentedMp4Writer::write_all(const std::vector<uint8_t>& bytes) {
  if (fd_ < 0) throw Error("IO_ERROR", "Recording file is closed");
  size_t done = 0;
  // A write may take only part of the buffer, so each round goes on from `done`. A result of 0
  // sets no errno and is reported as a full disk. offset_ moves only after the whole buffer is
  // out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw write_failure(n < 0 ? errno : ENOSPC);
    done += size_t(n);
  }
  offset_ += bytes.size();
}

void FragmentedMp4Writer::begin(uint32_t width, uint32_t height, const std::vector<uint8_t>& sps,
                                const std::vector<uint8_t>& pps) {
  if (begun_) return;
  // avcC below copies bytes 1 to 3 of the SPS and stores both lengths in 16 bits, hence these
  // limits.
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF)
    throw Error("RECORDING_FAILED", "Encoder gave no usable parameter sets");
  Boxes b;
  size_t ftyp = b.open("ftyp");
  b.tag("isom");
  b.u32(0x200);
  for (const char* brand : {"isom", "iso5", "iso6", "avc1", "mp41"}) b.tag(brand);
  b.close(ftyp);

  size_t moov = b.open("moov");
  size_t mvhd = b.open_full("mvhd", 0, 0);
  b.u32(0);  // creation
  b.u32(0);  // modification
  b.u32(1000);
  b.u32(0);  // duration: given by the fragments
  b.u32(0x00010000);
  b.u16(0x0100);
  b.zeros(10);
  b.matrix();
  b.zeros(24);
  b.u32(2);  // next track id
  b.close(mvhd);

  size_t trak = b.open("trak");
  size_t tkhd = b.open_full("tkhd", 0, 3);
  b.u32(0);
  b.u32(0);
  b.u32(1);  // track id
  b.u32(0);
  b.u32(0);  // duration
  b.zeros(8);
  b.u16(0);  // layer
  b.u16(0);  // alternate group
  b.u16(0);  // volume
  b.u16(0);
  b.matrix();
  // Track dimensions are 16.16 fixed point: 320 becomes 0x01400000. The avc1 entry below takes
  // plain 16-bit integers.
  b.u32(width << 16);
  b.u32(height << 16);
  b.close(tkhd);

  size_t mdia = b.open("mdia");
  size_t mdhd = b.open_full("mdhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(kTimescale);
  b.u32(0);
  b.u16(0x55C4);  // "und"
  b.u16(0);
  b.close(mdhd);
  size_t hdlr = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.tag("vide");
  b.zeros(12);
  for (char c : std::string("VideoHandler")) b.u8(uint8_t(c));
  b.u8(0);
  b.close(hdlr);

  size_t minf = b.open("minf");
  size_t vmhd = b.open_full("vmhd", 0, 1);
  b.zeros(8);
  b.close(vmhd);
  size_t dinf = b.open("dinf");
  size_t dref = b.open_full("dref", 0, 0);
  b.u32(1);
  size_t url = b.open_full("url ", 0, 1);  // the data is in this file
  b.close(url);
  b.close(dref);
  b.close(dinf);

  size_t stbl = b.open("stbl");
  size_t stsd = b.open_full("stsd", 0, 0);
  b.u32(1);
  size_t avc1 = b.open("avc1");
  b.zeros(6);
  b.u16(1);  // data reference index
  b.zeros(16);
  b.u16(width);
  b.u16(height);
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);  // frames per sample
  b.zeros(32);
  b.u16(0x0018);
  b.u16(0xFFFF);
  size_t avcc = b.open("avcC");
  b.u8(1);
  b.u8(sps[1]);  // profile
  b.u8(sps[2]);  // compatibility
  b.u8(sps[3]);  // level
  b.u8(0xFF);    // 4-byte NAL lengths
  b.u8(0xE1);    // one SPS
  b.u16(uint32_t(sps.size()));
  b.raw(sps);
  b.u8(1);
  b.u16(uint32_t(pps.size()));
  b.raw(pps);
  b.close(avcc);
  size_t pasp = b.open("pasp");
  b.u32(1);
  b.u32(1);
  b.close(pasp);
  b.close(avc1);
  b.close(stsd);
  // These tables are present but have no entries, since each fragment's trun describes its own
  // samples.
  for (const char* empty : {"stts", "stsc", "stco"}) {
    size_t box = b.open_full(empty, 0, 0);
    b.u32(0);
    b.close(box);
  }
  size_t stsz = b.open_full("stsz", 0, 0);
  b.u32(0);
  b.u32(0);
  b.close(stsz);
  b.close(stbl);
  b.close(minf);
  b.close(mdia);
  b.close(trak);

  size_t mvex = b.open("mvex");
  size_t trex = b.open_full("trex", 0, 0);
  b.u32(1);  // track id
  b.u32(1);  // sample description
  // The default duration, size and flags stay 0 because every trun entry carries all three.
  b.u32(0);
  b.u32(0);
  b.u32(0);
  b.close(trex);
  b.close(mvex);
  b.close(moov);
  write_all(b.bytes);
  begun_ = true;
}

void FragmentedMp4Writer::add_sample(uint64_t time, uint32_t duration, const uint8_t* data, size_t size, bool key) {
  if (!begun_) throw Error("RECORDING_FAILED", "Recording stream has no parameter sets");
  if (size == 0 || size > 0xFFFFFFFFu) throw Error("RECORDING_FAILED", "Encoder gave an empty or oversized frame");
  // Checked before the sample is added, so it opens the next fragment. At 30 pictures a second, 30
  // samples span exactly 10000000 units and the 31st causes the flush.
  if (!samples_.empty() && (time != fragment_end_ || key || fragment_end_ - fragment_start_ >= kTimescale)) {
    flush_fragment();
  }
  if (samples_.empty()) {
    fragment_start_ = time;
    fragment_end_ = time;
  }
  samples_.push_back({duration, uint32_t(size), key});
  // The bytes are copied, so the caller may reuse its buffer at once.
  payload_.insert(payload_.end(), data, data + size);
  fragment_end_ += duration;
}

void FragmentedMp4Writer::flush_fragment() {
  if (samples_.empty()) return;
  Boxes b;
  size_t moof = b.open("moof");
  size_t mfhd = b.open_full("mfhd", 0, 0);
  b.u32(++sequence_);
  b.close(mfhd);
  size_t traf = b.open("traf");
  size_t tfhd = b.open_full("tfhd", 0, 0x020000);  // offsets from the moof
  b.u32(1);
  b.close(tfhd);
  // Version 1 gives a 64-bit start time; at this timescale 32 bits would wrap after about 429
  // seconds.
  size_t tfdt = b.open_full("tfdt", 1, 0);
  b.u64(fragment_start_);
  b.close(tfdt);
  size_t trun = b.open_full("trun", 0, 0x000701);  // data offset, durations, sizes, flags
  b.u32(uint32_t(samples_.size()));
  const size_t data_offset = b.bytes.size();
  b.u32(0);
  for (const Sample& s : samples_) {
    b.u32(s.duration);
    b.u32(s.size);
    b.u32(s.key ? kKeyFlags : kDeltaFlags);
  }
  b.close(trun);
  b.close(traf);
  b.close(moof);
  // Known only now that the moof is complete. The offset counts from the moof's start and skips
  // the 8-byte mdat header: with 30 samples the moof is 448 bytes, so the data starts at 456.
  b.put32(data_offset, uint32_t(b.bytes.size() - moof + 8));
  const uint64_t mdat_size = 8 + payload_.size();
  if (mdat_size > 0xFFFFFFFFu) throw Error("RECORDING_FAILED", "Recording fragment too large");
  b.u32(uint32_t(mdat_size));
  b.tag("mdat");
  b.raw(payload_);
  write_all(b.bytes);
  samples_.clear();
  payload_.clear();
}

void FragmentedMp4Writer::finish() {
  if (fd_ < 0) return;
  flush_fragment();
  if (::fsync(fd_) != 0 && errno != EINVAL) throw write_failure(errno);
  const int fd = fd_;
  // Cleared before closing, so that the destructor does not close the same descriptor again when
  // this throws.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw write_failure(errno);
}

}  // namespace orvik
