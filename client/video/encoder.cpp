#include "client/video/encoder.hpp"

#include <cstdint>
// x264.h needs the fixed-width integer types first.
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client/video/payload.hpp"

namespace qm::video {
namespace {

using Clock = std::chrono::steady_clock;

// Timestamps advance by the real time between pictures, kept within 25 to 125 frames a
// second so that rate control neither starves nor floods a frame after a pause.
constexpr std::int64_t kMinStepUs = 8000;
constexpr std::int64_t kMaxStepUs = 40000;
// Before any bitrate is set, a cap high enough never to matter on a local network.
constexpr int kUncappedKbps = 50000;
// The rate-control buffer, as a share of one second at the capped rate.
constexpr int kBufferDivisor = 2;

struct CloseEncoder {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

Error status_error(const char* what, int status) {
  return fail(std::string(what) + " (" + std::to_string(status) + ")");
}

void apply_cap(x264_param_t& param, int kbps) {
  param.rc.i_vbv_max_bitrate = kbps;
  param.rc.i_vbv_buffer_size = std::max(1, kbps / kBufferDivisor);
}

}  // namespace

struct Encoder::State {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  x264_param_t param{};
  std::unique_ptr<x264_t, CloseEncoder> encoder;
  x264_picture_t picture{};
  bool picture_allocated = false;
  Bytes current_block;  // from the encoder's present parameter sets
  Bytes last_block;     // the one last sent
  bool force_key = false;
  Clock::time_point previous = Clock::now();
  std::int64_t timestamp = 0;
  std::int32_t bitrate = 0;
  // Source-size planes when the picture must be scaled.
  std::uint32_t scratch_width = 0;
  std::uint32_t scratch_height = 0;
  Bytes scratch;
  // The size of the last picture given: rows not given again keep its pixels.
  std::uint32_t rows_width = 0;
  std::uint32_t rows_height = 0;

  ~State() {
    if (picture_allocated) x264_picture_clean(&picture);
  }

  Result<void> read_headers() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder.get(), &nals, &count) < 0)
      return status_error("opening the video encoder failed", -1);
    ByteView sps, pps;
    for (int i = 0; i < count; ++i) {
      // Without Annex B framing each unit starts with its 4-byte length.
      ByteView unit(nals[i].p_payload + 4, static_cast<std::size_t>(nals[i].i_payload - 4));
      if (nals[i].i_type == NAL_SPS) sps = unit;
      if (nals[i].i_type == NAL_PPS) pps = unit;
    }
    if (sps.empty() || pps.empty()) return status_error("opening the video encoder failed", -1);
    current_block = make_block(sps, pps);
    return {};
  }
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

std::uint32_t Encoder::width() const {
  return state_->width;
}
std::uint32_t Encoder::height() const {
  return state_->height;
}

Result<Encoder> Encoder::create(std::uint32_t width, std::uint32_t height, int threads) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
    return fail("video needs even sides");
  if (width > 16384 || height > 16384) return status_error("opening the video encoder failed", -1);
  auto state = std::make_unique<State>();
  state->width = width;
  state->height = height;
  x264_param_t& p = state->param;
  if (const int status = x264_param_default_preset(&p, "ultrafast", "zerolatency"); status < 0)
    return status_error("opening the video encoder failed", status);
  p.i_width = static_cast<int>(width);
  p.i_height = static_cast<int>(height);
  p.i_csp = X264_CSP_I420;
  p.i_threads = std::max(1, threads);
  p.b_sliced_threads = 1;
  p.i_bframe = 0;
  p.i_fps_num = 60;
  p.i_fps_den = 1;
  // Variable-rate input would hold every frame back until the next one arrives; rate
  // control works from the nominal 60 frames a second instead.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.b_repeat_headers = 0;  // the parameter sets travel in our own block
  p.b_annexb = 0;          // AVCC: every unit after its 4-byte length
  p.i_log_level = X264_LOG_NONE;
  // Quality-based rate control under a bitrate cap that can change while running (x264
  // can only change the cap when one is set from the start).
  p.rc.i_rc_method = X264_RC_CRF;
  apply_cap(p, kUncappedKbps);
  if (const int status = x264_param_apply_profile(&p, "high"); status < 0)
    return status_error("opening the video encoder failed", status);

  state->encoder.reset(x264_encoder_open(&p));
  if (!state->encoder) return status_error("opening the video encoder failed", -1);
  if (x264_picture_alloc(&state->picture, X264_CSP_I420, p.i_width, p.i_height) < 0)
    return status_error("making a picture failed", -1);
  state->picture_allocated = true;
  QM_TRY(state->read_headers());
  return Encoder(std::move(state));
}

void Encoder::set_bitrate(std::int32_t bits_per_second) {
  State& s = *state_;
  if (bits_per_second == s.bitrate) return;
  s.bitrate = bits_per_second;
  const int kbps = bits_per_second > 0 ? std::max(1, bits_per_second / 1000) : kUncappedKbps;
  apply_cap(s.param, kbps);
  s.param.rc.i_bitrate = kbps;
  if (x264_encoder_reconfig(s.encoder.get(), &s.param) < 0) return;
  // A change of parameter sets starts a new stream at the viewer, which needs a key frame.
  if (s.read_headers() && s.current_block != s.last_block && !s.last_block.empty())
    s.force_key = true;
}

Result<std::optional<Bytes>> Encoder::encode(ByteView rgb, std::uint32_t width,
                                             std::uint32_t height) {
  if (width == 0 || height == 0 || width > 65536 || height > 65536 ||
      rgb.size() != std::uint64_t{width} * height * 3)
    return fail("wrong picture size");
  const Rows all{0, height, rgb};
  return encode_rows(width, height, std::span(&all, 1));
}

const Bytes& Encoder::block() const {
  return state_->current_block;
}

void Encoder::force_key() {
  state_->force_key = true;
}

Result<std::optional<Bytes>> Encoder::encode_rows(std::uint32_t width, std::uint32_t height,
                                                  std::span<const Rows> rows) {
  // The block goes out with the first frame and again with the first after it changed.
  const bool same_block = state_->current_block == state_->last_block;
  QM_TRY_ASSIGN(std::optional<Bytes> sample, encode_sample(width, height, rows));
  if (!sample) return std::optional<Bytes>();
  return std::optional<Bytes>(make_payload(same_block ? ByteView{} : state_->last_block, *sample));
}

Result<std::optional<Bytes>> Encoder::encode_sample(std::uint32_t width, std::uint32_t height,
                                                    std::span<const Rows> rows) {
  State& s = *state_;
  if (width == 0 || height == 0 || width > 65536 || height > 65536)
    return fail("wrong picture size");
  std::uint64_t covered = 0;
  for (const Rows& r : rows) {
    if (r.y % 2 != 0 || r.height == 0 || r.y > height || r.height > height - r.y ||
        r.pixels.size() != std::uint64_t{width} * r.height * screen::bytes_per_pixel(r.format))
      return fail("wrong picture size");
    covered += r.height;
  }
  // Rows not given keep what the last picture of this size had; there must be one.
  const bool whole = covered == height;
  if (!whole && (s.rows_width != width || s.rows_height != height))
    return fail("wrong picture size");
  s.rows_width = width;
  s.rows_height = height;

  x264_image_t& img = s.picture.img;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const bool direct = width == s.width && height == s.height;
  if (!direct && (s.scratch_width != width || s.scratch_height != height)) {
    s.scratch.assign(std::size_t(w) * h + 2 * std::size_t(cw) * ch, 0);
    s.scratch_width = width;
    s.scratch_height = height;
  }
  std::uint8_t* y = direct ? img.plane[0] : s.scratch.data();
  std::uint8_t* u = direct ? img.plane[1] : y + std::size_t(w) * h;
  std::uint8_t* v = direct ? img.plane[2] : u + std::size_t(cw) * ch;
  const int ys = direct ? img.i_stride[0] : w;
  const int us = direct ? img.i_stride[1] : cw;
  const int vs = direct ? img.i_stride[2] : cw;
  int converted = 0;
  for (const Rows& r : rows) {
    if (converted != 0) break;
    const std::size_t top = r.y;
    // libyuv names formats by the word, low byte last: its RAW is R, G, B in memory, its
    // ARGB is B, G, R, X and its ABGR R, G, B, X. Each goes straight to I420.
    using screen::PixelFormat;
    const auto to_i420 = r.format == PixelFormat::Rgb    ? libyuv::RAWToI420
                         : r.format == PixelFormat::Bgrx ? libyuv::ARGBToI420
                                                         : libyuv::ABGRToI420;
    const int stride = w * static_cast<int>(screen::bytes_per_pixel(r.format));
    converted = to_i420(r.pixels.data(), stride, y + top * ys, ys, u + top / 2 * us, us,
                        v + top / 2 * vs, vs, w, static_cast<int>(r.height));
  }
  if (converted == 0 && !direct)
    converted =
        libyuv::I420Scale(y, w, u, cw, v, cw, w, h, img.plane[0], img.i_stride[0], img.plane[1],
                          img.i_stride[1], img.plane[2], img.i_stride[2], static_cast<int>(s.width),
                          static_cast<int>(s.height), libyuv::kFilterBilinear);
  if (converted != 0) return status_error("making a picture failed", converted);

  const auto now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - s.previous);
  s.previous = now;
  s.timestamp += std::clamp<std::int64_t>(elapsed.count(), kMinStepUs, kMaxStepUs);
  s.picture.i_pts = s.timestamp;
  s.picture.i_type = s.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out{};
  const int size = x264_encoder_encode(s.encoder.get(), &nals, &count, &s.picture, &out);
  if (size < 0) return status_error("encoding failed", size);
  if (size == 0 || count == 0) return std::optional<Bytes>();
  s.force_key = false;

  // The units of one frame lie back to back in the encoder's buffer.
  s.last_block = s.current_block;
  return std::optional<Bytes>(Bytes(nals[0].p_payload, nals[0].p_payload + size));
}

}  // namespace qm::video
