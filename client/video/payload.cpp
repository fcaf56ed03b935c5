/*
 * Packs and unpacks two nested layouts with 16-bit big-endian lengths. A payload is a block
 * length, the block, then a sample taking all the remaining bytes; a block is two length-prefixed
 * parameter sets, SPS first. The readers check each length against the bytes left before slicing.
 */
#include "client/video/payload.hpp"

namespace qm::video {
namespace {

// The caller must have made sure of two bytes.
std::uint16_t read16(ByteView at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

void append16(Bytes& out, std::size_t value) {
  QM_ASSERT(value <= 0xffff);
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Bytes make_block(ByteView sps, ByteView pps) {
  Bytes block;
  block.reserve(4 + sps.size() + pps.size());
  append16(block, sps.size());
  block.insert(block.end(), sps.begin(), sps.end());
  append16(block, pps.size());
  block.insert(block.end(), pps.begin(), pps.end());
  return block;
}

Bytes make_payload(ByteView block, ByteView sample) {
  Bytes payload;
  payload.reserve(2 + block.size() + sample.size());
  // An empty block is written as a zero length, which decode takes as continuing the current
  // stream.
  append16(payload, block.size());
  payload.insert(payload.end(), block.begin(), block.end());
  payload.insert(payload.end(), sample.begin(), sample.end());
  return payload;
}

Result<Payload> split_payload(ByteView payload) {
  if (payload.size() < 2) return fail("short video frame");
  const std::size_t h = read16(payload);
  // Subtracting can't wrap, as at least two bytes are known to be there.
  if (payload.size() - 2 < h) return fail("short video frame");
  return Payload{payload.subspan(2, h), payload.subspan(2 + h)};
}

Result<ParameterSets> parse_block(ByteView block) {
  if (block.size() < 2) return fail("bad video header");
  const std::size_t s = read16(block);
  if (block.size() - 2 < s) return fail("bad video header");
  ByteView rest = block.subspan(2 + s);
  if (rest.size() < 2) return fail("bad video header");
  const std::size_t p = read16(rest);
  if (rest.size() - 2 < p) return fail("bad video header");
  // Zero lengths fit the layout but are refused, since the decoder reads the first byte of each
  // set.
  if (s == 0 || p == 0) return fail("bad video header");
  return ParameterSets{block.subspan(2, s), rest.subspan(2, p)};
}

}  // namespace qm::video
