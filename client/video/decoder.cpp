/*
 * Turns one payload into one packed picture. decode splits the payload, opens a fresh libavcodec
 * context when parameter sets come with it, sends the sample as one packet, receives one frame and
 * passes it to convert, which scales the planes if needed and writes the pixels. State carries the
 * context and announced size from call to call, along with the frame, packet and scaling buffer
 * that are reused. A payload without parameter sets therefore depends on an earlier one that
 * opened the context at the same announced size.
 */
#include "client/video/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "client/video/payload.hpp"

namespace qm::video {
namespace {

constexpr int kMaxThreads = 4;

Error status_error(const char* what, int status) {
  return fail(std::string(what) + " (" + std::to_string(status) + ")");
}

struct FreeContext {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The decoder configuration record that tells libavcodec the stream is AVCC with 4-byte
// lengths and carries its parameter sets.
Bytes avcc_record(const ParameterSets& sets) {
  // Version 1, then profile, constraints and level copied from the SPS, so it must hold at least
  // four bytes, which open checks first. The low two bits of 0xff are the length size minus one
  // (3, so 4 bytes); the low five bits of 0xe1 count one SPS.
  Bytes record = {1, sets.sps[1], sets.sps[2], sets.sps[3], 0xff, 0xe1};
  // Lengths are 16-bit, high byte first: 300 becomes 0x01, 0x2c. They fit because parse_block read
  // them from 16-bit fields.
  record.push_back(static_cast<std::uint8_t>(sets.sps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sets.sps.size()));
  record.insert(record.end(), sets.sps.begin(), sets.sps.end());
  record.push_back(1);
  record.push_back(static_cast<std::uint8_t>(sets.pps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sets.pps.size()));
  record.insert(record.end(), sets.pps.begin(), sets.pps.end());
  return record;
}

}  // namespace

struct Decoder::State {
  std::unique_ptr<AVCodecContext, FreeContext> context;
  std::unique_ptr<AVFrame, FreeFrame> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, FreePacket> packet{av_packet_alloc()};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes scaled;  // planes at the announced size, when the video came smaller

  // Reads the first PPS byte without a size check, relying on parse_block to have refused empty
  // sets.
  Result<void> open(const ParameterSets& sets) {
    // An SPS starts with its unit type (7), then profile, constraints and level; a PPS
    // with its type (8).
    if (sets.sps.size() < 4 || (sets.sps[0] & 0x1f) != 7 || (sets.pps[0] & 0x1f) != 8)
      return status_error("reading the video header failed", AVERROR_INVALIDDATA);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return status_error("opening the video decoder failed", AVERROR_DECODER_NOT_FOUND);
    // Built in a local and moved into the state only after avcodec_open2 succeeds, so a failed
    // open leaves no half-made context behind.
    std::unique_ptr<AVCodecContext, FreeContext> c(avcodec_alloc_context3(codec));
    if (!c) return status_error("opening the video decoder failed", AVERROR(ENOMEM));
    const Bytes record = avcc_record(sets);
    // The context frees this buffer itself, so it must come from libavutil's allocator. The zeroed
    // padding is there because parsers may read past the end.
    c->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return status_error("opening the video decoder failed", AVERROR(ENOMEM));
    std::memcpy(c->extradata, record.data(), record.size());
    c->extradata_size = static_cast<int>(record.size());
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threads hold pictures back; slices keep one payload, one picture.
    c->thread_type = FF_THREAD_SLICE;
    // hardware_concurrency may return 0 when unknown, which becomes 1; 16 cores give 4.
    c->thread_count =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxThreads);
    // The SPS carries its own picture size, independent of the announced one that decode checks,
    // so libavcodec needs the limit too.
    c->max_pixels = kMaxPixels;
    if (const int status = avcodec_open2(c.get(), codec, nullptr); status < 0) {
      if (status == AVERROR_INVALIDDATA)
        return status_error("reading the video header failed", status);
      return status_error("opening the video decoder failed", status);
    }
    context = std::move(c);
    return {};
  }

  Result<Picture> convert(std::uint32_t out_width, std::uint32_t out_height, PixelOrder order) {
    const AVFrame& f = *frame;
    if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P)
      return status_error("decoding failed", AVERROR_PATCHWELCOME);
    if (f.width <= 0 || f.height <= 0) return fail("nothing was decoded");
    // Full-range and limited-range video need different conversion functions below; the wrong one
    // would shift contrast and black level.
    const bool full_range = f.format == AV_PIX_FMT_YUVJ420P || f.color_range == AVCOL_RANGE_JPEG;
    const int w = static_cast<int>(out_width);
    const int h = static_cast<int>(out_height);
    const std::uint8_t* y = f.data[0];
    const std::uint8_t* u = f.data[1];
    const std::uint8_t* v = f.data[2];
    int ys = f.linesize[0], us = f.linesize[1], vs = f.linesize[2];
    if (f.width != w || f.height != h) {
      // Chroma sides round up so odd sizes keep their last column and row: 5 × 3 gives 3 × 2
      // chroma planes and 15 + 2 * 6 = 27 bytes in all.
      const int cw = (w + 1) / 2;
      const int ch = (h + 1) / 2;
      scaled.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
      std::uint8_t* sy = scaled.data();
      std::uint8_t* su = sy + std::size_t(w) * h;
      std::uint8_t* sv = su + std::size_t(cw) * ch;
      if (libyuv::I420Scale(y, ys, u, us, v, vs, f.width, f.height, sy, w, su, cw, sv, cw, w, h,
                            libyuv::kFilterBilinear) != 0)
        return status_error("decoding failed", AVERROR_EXTERNAL);
      // From here the conversion reads the tightly packed scaled planes, so the strides change
      // along with the pointers.
      y = sy, u = su, v = sv;
      ys = w, us = cw, vs = cw;
    }
    Picture picture{out_width, out_height, Bytes(std::size_t(w) * h * 4)};
    // libyuv names formats by the word, low byte last: its ARGB is B, G, R, A in memory.
    const auto to_pixels = order == PixelOrder::Rgba
                               ? (full_range ? libyuv::J420ToABGR : libyuv::I420ToABGR)
                               : (full_range ? libyuv::J420ToARGB : libyuv::I420ToARGB);
    if (to_pixels(y, ys, u, us, v, vs, picture.bgra.data(), w * 4, w, h) != 0)
      return status_error("decoding failed", AVERROR_EXTERNAL);
    return picture;
  }
};

Decoder::Decoder() : state_(std::make_unique<State>()) {
  // Damaged or hostile streams come back as error values; libavcodec's own complaints
  // would only flood standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}
// The moves and destructor are defined here, where State is complete. A moved-from Decoder has no
// state, so decode must not be called on it until it is assigned again.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<Picture> Decoder::decode(ByteView payload, std::uint32_t width, std::uint32_t height,
                                PixelOrder order) {
  State& s = *state_;
  // The frame and packet are allocated by State's initialisers, which can't report failure, so it
  // is checked here.
  if (!s.frame || !s.packet) return status_error("reading video failed", AVERROR(ENOMEM));
  QM_TRY_ASSIGN(const Payload parts, split_payload(payload));

  if (!parts.block.empty()) {
    // A new stream: whatever follows, the old session is gone.
    s.context.reset();
    // Recorded before the checks below. If one of them fails, later payloads of this size find no
    // context and are refused until new parameter sets arrive.
    s.width = width;
    s.height = height;
    QM_TRY_ASSIGN(const ParameterSets sets, parse_block(parts.block));
    // Both limits matter: 16384 × 2441 passes at 39,993,344 pixels, while 16384 × 2442 is over the
    // total although each side is allowed. The product is taken in 64 bits so it can't wrap.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        std::uint64_t{width} * height > kMaxPixels)
      return fail("video too large");
    QM_TRY(s.open(sets));
  }
  // Before the first stream the stored size is 0 × 0, so a continuing payload with a real size
  // fails here and not at the context check.
  if (width != s.width || height != s.height) return fail("video of another size");
  if (!s.context) return fail("video started in the middle");
  if (parts.sample.empty()) return fail("empty video frame");

  // libavcodec reads a little past the end of its input, so the sample goes into a padded
  // buffer of its own.
  if (parts.sample.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return status_error("reading video failed", AVERROR(EINVAL));
  av_packet_unref(s.packet.get());
  // av_new_packet adds the padding itself; the size passed is the sample's alone.
  if (const int status = av_new_packet(s.packet.get(), static_cast<int>(parts.sample.size()));
      status < 0)
    return status_error("reading video failed", status);
  std::memcpy(s.packet->data, parts.sample.data(), parts.sample.size());

  av_frame_unref(s.frame.get());
  // A failed send or receive keeps the context open, so the next payload can still continue the
  // stream.
  if (const int status = avcodec_send_packet(s.context.get(), s.packet.get()); status < 0) {
    av_packet_unref(s.packet.get());
    return status_error("decoding failed", status);
  }
  av_packet_unref(s.packet.get());
  const int status = avcodec_receive_frame(s.context.get(), s.frame.get());
  // Wanting more input counts as a failure, because each payload has to give its own picture.
  if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return fail("nothing was decoded");
  if (status < 0) return status_error("decoding failed", status);
  auto picture = s.convert(width, height, order);
  // convert has written the pixels into the picture's own storage, so the decoder's buffer can be
  // released now.
  av_frame_unref(s.frame.get());
  return picture;
}

}  // namespace qm::video
