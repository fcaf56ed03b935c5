// Encoding and decoding of the most frequent and the largest wire messages.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/agent_message.hpp"
#include "protocol/viewer_message.hpp"

namespace {

// Builds the header alone. The payload is handed to encode separately, so the strip lengths here
// only describe it.
qm::AgentMessage frame_with_strips(std::size_t strips, std::uint32_t strip_len) {
  qm::FrameHeader header{
      .seq = 123456, .width = 2560, .height = 1440, .encoding = qm::Encoding::Jpeg};
  // Strips are 60 rows high and stacked from the top. With 24 of them the last starts at row 1380
  // and ends at 1440, exactly the height above.
  for (std::size_t i = 0; i < strips; ++i) {
    header.strips.push_back(
        {.y = static_cast<std::uint32_t>(i * 60), .height = 60, .len = strip_len});
  }
  header.inputs = 987;
  return qm::AgentMessage::Frame{header};
}

constexpr std::size_t kStrips = 24;
constexpr std::size_t kPayload = 200 * 1024;

void BM_EncodeFrame24Strips(benchmark::State& state) {
  // Message and payload are made before the loop, so only encoding and the release of its result
  // are timed.
  const qm::AgentMessage message = frame_with_strips(kStrips, kPayload / kStrips);
  const qm::Bytes payload(kPayload, 0x5a);
  for (auto _ : state) {
    qm::Result<qm::Bytes> bytes = qm::AgentMessage::encode(message, payload);
    benchmark::DoNotOptimize(bytes);
  }
  // Counts the payload without the header, while the decoding benchmark counts the whole encoded
  // message. The two rates therefore have slightly different bases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EncodeFrame24Strips);

void BM_DecodeFrame24Strips(benchmark::State& state) {
  const qm::Bytes payload(kPayload, 0x5a);
  const qm::Bytes bytes =
      qm::AgentMessage::encode(frame_with_strips(kStrips, kPayload / kStrips), payload).value();
  for (auto _ : state) {
    qm::Result<qm::AgentMessage::Decoded> decoded = qm::AgentMessage::decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Decoding does not copy the payload, so its time should not grow with it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeFrame24Strips);

qm::ViewerMessage large_text_input() {
  std::string text;
  // Adds one character at a time, so the text ends at exactly 65,536. Each line is 60 letters and
  // a newline (i = 60, 121, ...), which makes 1,074 newlines.
  for (std::size_t i = 0; text.size() < 64 * 1024; ++i) text += (i % 61 == 60) ? '\n' : 'a';
  return qm::ViewerMessage::Input{qm::InputEvent::Text{text}};
}

qm::ViewerMessage file_piece() {
  // 49,152 bytes of file data are 65,536 characters of Base64.
  std::string data(65536, 'Q');
  // The offset is ten whole pieces, 10 * 49,152 = 491,520, so this is the eleventh piece of the
  // file. The data needs no Base64 padding, as 49,152 divides by 3.
  return qm::ViewerMessage::File{
      .id = 42, .name = "holiday photo.jpg", .size = 10'000'000, .offset = 491'520, .data = data};
}

void serialize_bench(benchmark::State& state, const qm::ViewerMessage& message) {
  std::size_t size = 0;
  for (auto _ : state) {
    // A new string each time, so the growth of the output beyond the reserved 128 bytes is part of
    // the figure. Reusing one string would hide that cost for the 64 KiB messages.
    std::string out;
    out.reserve(128);
    qm::ViewerMessage::serialize(message, out);
    // Kept outside the loop because the string is gone by the time the rate is worked out. The
    // message doesn't change, so the last size stands for every iteration.
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void deserialize_bench(benchmark::State& state, const qm::ViewerMessage& message) {
  std::string text;
  // The input comes from serialize itself, once and untimed, so a change to the wire format needs
  // no change here.
  qm::ViewerMessage::serialize(message, text);
  for (auto _ : state) {
    qm::Result<qm::ViewerMessage> back = qm::ViewerMessage::deserialize(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SerializeText64KiB(benchmark::State& state) {
  serialize_bench(state, large_text_input());
}
void BM_DeserializeText64KiB(benchmark::State& state) {
  deserialize_bench(state, large_text_input());
}
void BM_SerializeFilePiece(benchmark::State& state) {
  serialize_bench(state, file_piece());
}
void BM_DeserializeFilePiece(benchmark::State& state) {
  deserialize_bench(state, file_piece());
}
BENCHMARK(BM_SerializeText64KiB);
BENCHMARK(BM_DeserializeText64KiB);
BENCHMARK(BM_SerializeFilePiece);
BENCHMARK(BM_DeserializeFilePiece);

void BM_SerializeMouseMove(benchmark::State& state) {
  // The small case beside the 64 KiB ones: here the fixed cost of a message outweighs the copying
  // of its content.
  serialize_bench(state,
                  qm::ViewerMessage::Input{qm::InputEvent::MouseMove{.x = 0.4127, .y = 0.73}});
}
BENCHMARK(BM_SerializeMouseMove);

}  // namespace
