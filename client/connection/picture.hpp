#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/video/picture.hpp"
#include "protocol/bytes.hpp"

namespace qm::connection {

using video::PixelOrder;

// One decoded band of a frame, opaque, in B, G, R, A order unless the connection was asked
// for R, G, B, A; rows packed without gaps. Several pictures may share one buffer (the bands
// of one video frame).
struct Picture {
  std::shared_ptr<const Bytes> buffer;
  std::uint64_t y = 0;      // the band's first row in the frame
  std::uint64_t width = 0;  // always the frame's width
  std::uint64_t height = 0;
  std::uint64_t offset = 0;  // where the band's first pixel starts in `buffer`
  PixelOrder order = PixelOrder::Bgra;

  ByteView pixels() const { return ByteView(*buffer).subspan(offset, width * height * 4); }
  // The pixels of a picture in the default order.
  ByteView bgra() const { return pixels(); }
};

// One decoded frame waiting for the window, which acknowledges `seq` once it is shown.
struct Update {
  std::vector<Picture> pictures;  // in the order of the frame's strips
  std::uint64_t seq = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// One row of the window's list of files being sent or received.
struct Transfer {
  std::string name;                       // empty for a refusal
  std::optional<std::string> note;        // why it failed
  std::optional<std::string> saved_path;  // where a received file was saved
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t done = 0;  // bytes confirmed (sending) or written (receiving)
  bool sending = false;

  bool active() const { return !note && !saved_path && !(sending && done == size); }
};

}  // namespace qm::connection
