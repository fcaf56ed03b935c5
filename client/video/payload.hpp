#pragma once

#include <cstdint>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::video {

// One H.264 frame payload (big-endian):
//   u16 H, then H bytes of parameter-set block (none when H is 0), then the sample: AVCC
//   NAL units, each after its 4-byte length.
// Parameter-set block: u16 S, SPS (S bytes), u16 P, PPS (P bytes); bytes after the PPS are
// ignored.

struct ParameterSets {
  ByteView sps;
  ByteView pps;
};

struct Payload {
  ByteView block;  // empty when the frame carries none
  ByteView sample;
};

// The block for these parameter sets, without the leading H.
Bytes make_block(ByteView sps, ByteView pps);
// H, the block, then the sample.
Bytes make_payload(ByteView block, ByteView sample);

// "short video frame" when the payload is cut inside its header or block.
Result<Payload> split_payload(ByteView payload);
// "bad video header" when the block is malformed or either set is empty.
Result<ParameterSets> parse_block(ByteView block);

}  // namespace qm::video
