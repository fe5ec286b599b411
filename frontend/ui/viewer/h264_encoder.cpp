/*
 * Compresses NV12 pictures to H.264 with OpenH264, opened at run time, and delivers NAL units with
 * length prefixes in place of start codes. The library is loaded once for the process; the
 * constructor creates and configures an encoder from it and stores the SPS and PPS, which encode()
 * then leaves out of the pictures. The parameters are kept in State so that an encoder that
 * refuses a picture can be restarted with the same stream settings. Conversion planes and the
 * refusal count belong to the object and have no lock, so calls of encode() on one object must not
 * overlap.
 */
#include "frontend/ui/viewer/h264_encoder.h"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstring>
#include <mutex>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

// The two functions are valid only while the module is open. Once a complete set is published it
// is not closed, so an encoder can still be destroyed late in the process.
struct orvik::H264Library {
  void* module = nullptr;
  int (*create)(ISVCEncoder**) = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;
};

namespace orvik {

namespace {

// Guards the loading of the two variables below. After that the library record is no longer
// written, so callers may use the returned reference without the lock.
std::mutex library_mutex;
H264Library library;
bool library_loaded = false;

// NAL units of OpenH264's output carry Annex B start codes.
void split_nals(const uint8_t* bytes, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& nals) {
  // 00 00 00 01 67 stops at index 3, skips the 1 and yields the unit from 67 on. Without at least
  // two zeros before a 1 the whole range is the unit. No later start code is searched for, so
  // callers pass one unit at a time.
  size_t i = 0;
  while (i < size && bytes[i] == 0) ++i;
  if (i < size && bytes[i] == 1 && i >= 2) ++i;
  else i = 0;
  if (i < size) nals.emplace_back(bytes + i, size - i);
}

}  // namespace

const H264Library& h264_library() {
  std::lock_guard<std::mutex> guard(library_mutex);
  if (library_loaded) return library;
  // Filled as a local and published only when complete. A failed attempt leaves library_loaded
  // false, so the next call tries again.
  H264Library loaded;
  loaded.module = ::dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
  if (loaded.module) {
    loaded.create = reinterpret_cast<int (*)(ISVCEncoder**)>(::dlsym(loaded.module, "WelsCreateSVCEncoder"));
    loaded.destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(::dlsym(loaded.module, "WelsDestroySVCEncoder"));
  }
  if (!loaded.module || !loaded.create || !loaded.destroy) {
    if (loaded.module) ::dlclose(loaded.module);
    throw Error("RECORDING_UNAVAILABLE", "Windows Media Foundation is unavailable; VM and CLI operation remain available");
  }
  library = loaded;
  library_loaded = true;
  return library;
}

void check_h264(long code, const char* step) {
  if (code == 0) return;
  // The code is reported as 32 unsigned bits: -1 becomes 4294967295.
  throw Error("RECORDING_FAILED", step, object({{"hresult", Json::Value(Json::UInt(uint32_t(code)))}}));
}

struct H264Encoder::State {
  const H264Library* library = nullptr;
  ISVCEncoder* encoder = nullptr;
  bool initialized = false;
  SEncParamExt params;
  // Runs even when the encoder's constructor throws, so it has to cope with each stage: nothing
  // created, created but not initialized, or both. The library's destroy function comes last.
  ~State() {
    if (!encoder) return;
    if (initialized) encoder->Uninitialize();
    library->destroy(encoder);
  }
  // (Re)starts the encoder with the stream's parameters; its next picture is
  // an IDR picture with the same parameter sets.
  void initialize() {
    if (initialized) encoder->Uninitialize();
    // Cleared before the new start, so that if InitializeExt fails the destructor does not
    // uninitialize a second time.
    initialized = false;
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    check_h264(encoder->InitializeExt(&params), "Add H264 stream");
    // Set before the next option, because a failure there must still lead to Uninitialize.
    initialized = true;
    int format = videoFormatI420;
    check_h264(encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format), "Select NV12 encoder input");
  }
};

H264Encoder::H264Encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate)
    : state_(std::make_unique<State>()), width_(width), height_(height) {
  state_->library = &h264_library();
  ISVCEncoder* encoder = nullptr;
  check_h264(state_->library->create(&encoder), "Create H264 encoder");
  // Covers a create call that reports success but returns no encoder.
  if (!encoder) check_h264(-1, "Create H264 encoder");
  // From here State owns the encoder, and an exception in any later step releases it.
  state_->encoder = encoder;

  SEncParamExt& p = state_->params;
  std::memset(&p, 0, sizeof p);
  check_h264(encoder->GetDefaultParams(&p), "Create H264 type");
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = int(width);
  p.iPicHeight = int(height);
  p.iTargetBitrate = int(bitrate);
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // A key picture every ten seconds, so that over any ten seconds the rate
  // holds on a detailed screen (see the header).
  p.uiIntraPeriod = fps * 10;
  p.iNumRefFrame = 1;
  // The parameter sets keep their ids across IDR pictures and restarts, so the single SPS and PPS
  // stored below fit the whole stream.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 0;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = false;
  // The whole quantiser range, so that rate control can hold the bit rate
  // on a screen full of detail.
  p.iMinQp = 10;
  p.iMaxQp = 51;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  // Size, rate and bit rate are repeated for the only spatial layer, which therefore receives the
  // entire bit rate.
  layer.iVideoWidth = int(width);
  layer.iVideoHeight = int(height);
  layer.fFrameRate = float(fps);
  layer.iSpatialBitrate = int(bitrate);
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // BT.601 limited range, as the canvas is converted.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = 5;  // unspecified
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = 6;
  layer.uiTransferCharacteristics = 6;
  layer.uiColorMatrix = 6;
  state_->initialize();

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  // Produces the parameter sets without a picture, so they are known before the first frame is
  // encoded.
  check_h264(encoder->EncodeParameterSets(&info), "Start video writer");
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer_info = info.sLayerInfo[l];
    // The units of a layer lie back to back. The pointer moves on by the full length, start code
    // included, not by the shorter size that split_nals() returns.
    const uint8_t* at = layer_info.pBsBuf;
    for (int n = 0; n < layer_info.iNalCount; ++n) {
      std::vector<std::pair<const uint8_t*, size_t>> nals;
      split_nals(at, size_t(layer_info.pNalLengthInByte[n]), nals);
      at += layer_info.pNalLengthInByte[n];
      for (const auto& [nal, size] : nals) {
        // The low five bits are the unit's type: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
        // The first of each is kept.
        const int type = nal[0] & 0x1F;
        if (type == 7 && sps_.empty()) sps_.assign(nal, nal + size);
        if (type == 8 && pps_.empty()) pps_.assign(nal, nal + size);
      }
    }
  }
  // An SPS begins with its header byte, profile, constraint flags and level, so fewer than four
  // bytes cannot describe a stream.
  if (sps_.size() < 4 || pps_.empty()) check_h264(-1, "Start video writer");
  u_.resize(size_t(width / 2) * (height / 2));
  v_.resize(u_.size());
}

// Defined here because destroying the unique_ptr needs the complete State.
H264Encoder::~H264Encoder() = default;

void H264Encoder::encode(const std::vector<uint8_t>& nv12, uint64_t time_ms, H264Picture& out) {
  out.data.clear();
  out.key = false;
  out.refused = false;
  const size_t luma = size_t(width_) * height_;
  // NV12 holds a full luma plane and half as much chroma: 640 by 480 needs 307200 + 153600 =
  // 460800 bytes. A larger buffer is accepted.
  if (nv12.size() < luma * 3 / 2) throw Error("RECORDING_FAILED", "Encode frame");
  // The encoder reads planar chroma: split the interleaved plane.
  const uint8_t* chroma = nv12.data() + luma;
  const size_t pairs = u_.size();
  for (size_t i = 0; i < pairs; ++i) {
    u_[i] = chroma[2 * i];
    v_[i] = chroma[2 * i + 1];
  }
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = int(width_);
  picture.iPicHeight = int(height_);
  picture.iStride[0] = int(width_);
  picture.iStride[1] = picture.iStride[2] = int(width_ / 2);
  // Luma is passed on without a copy, so the caller's buffer must stay unchanged during the call.
  picture.pData[0] = const_cast<uint8_t*>(nv12.data());
  picture.pData[1] = u_.data();
  picture.pData[2] = v_.data();
  picture.uiTimeStamp = static_cast<long long>(time_ms);
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  // A picture the encoder refuses (a sudden change to full-screen detail
  // can outgrow its output buffer) leaves it unusable: it starts afresh and
  // takes the picture once more as an IDR picture; refused again, the
  // picture is left out and the caller counts it.
  if (state_->encoder->EncodeFrame(&picture, &info) != 0) {
    // Counts the picture once, whether or not the second attempt succeeds.
    ++refused_;
    state_->initialize();
    std::memset(&info, 0, sizeof info);
    if (state_->encoder->EncodeFrame(&picture, &info) != 0) {
      // Restarted even though this picture is given up, so that the next one meets a working
      // encoder.
      state_->initialize();
      out.refused = true;
      return;
    }
  }
  // A skipped picture returns with no data and refused still false, which sets it apart from a
  // refused one.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return;
  out.key = info.eFrameType == videoFrameTypeIDR;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const uint8_t* at = layer.pBsBuf;
    for (int n = 0; n < layer.iNalCount; ++n) {
      std::vector<std::pair<const uint8_t*, size_t>> nals;
      split_nals(at, size_t(layer.pNalLengthInByte[n]), nals);
      at += layer.pNalLengthInByte[n];
      for (const auto& [nal, size] : nals) {
        const int type = nal[0] & 0x1F;
        if (type == 7 || type == 8) continue;  // in the track's avcC
        // Four length bytes, highest first: a unit of 300 bytes is preceded by 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) out.data.push_back(uint8_t(size >> shift));
        out.data.insert(out.data.end(), nal, nal + size);
      }
    }
  }
}

}  // namespace orvik
