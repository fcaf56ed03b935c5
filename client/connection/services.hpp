#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/video/picture.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::connection {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// What the window passes to be woken: asks it to draw again as soon as it can.
using Repaint = std::function<void()>;

// The time limits of a connection; tests shorten them.
struct Timings {
  Duration lan_connect{4000};
  Duration lan_connect_with_relay{1500};  // when the relay is there to fall back on
  Duration local_end_connect{4000};       // a relayed or direct session's 127.0.0.1 end
  Duration io{8000};                      // each read and write of the opening
  Duration pairing_read{110'000};         // the agent waits up to 100 s for its owner
  Duration retry{1000};                   // after the computer could not be reached
  Duration long_retry{30'000};            // after it wants pairing again or an update
  Duration pause_step{1000};              // a pause looks at the handle this often
  Duration watchdog_period{500};
  Duration silence{25'000};  // more than this without a message ends a pulsing session
  Duration stall{5000};      // more than this and the window says the picture stalls
  Duration direct_answer{10'000};
  std::array<Duration, 3> direct_pauses{Duration{20'000}, Duration{120'000}, Duration{600'000}};
};

// A joined relay session, bridged to a port on 127.0.0.1.
struct Joined {
  SocketAddress local;
  std::optional<std::string> answer;  // what followed "ready " in the relay's answer
};

// The relay road to a computer on another network.
class RelayJoiner {
 public:
  virtual ~RelayJoiner() = default;
  // Whether a relay is configured at all.
  virtual bool available() = 0;
  // Blocks until the relay joined the computer with this id (or room) and bridged it;
  // errors are whole sentences for the user.
  virtual Result<Joined> join(std::string_view id) = 0;
};

// One attempt at a direct path: this computer's candidate addresses and the socket they
// belong to.
class DirectOffer {
 public:
  virtual ~DirectOffer() = default;
  virtual const std::vector<SocketAddress>& candidates() const = 0;
  // Meets the agent at one of its candidates; gives the 127.0.0.1 address where the direct
  // path is bridged.
  virtual Result<SocketAddress> connect(const std::vector<SocketAddress>& theirs) = 0;
};

class DirectMover {
 public:
  virtual ~DirectMover() = default;
  virtual Result<std::unique_ptr<DirectOffer>> gather() = 0;
};

using video::PixelOrder;

// The video decoder of one session.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // One BGRA picture of the whole frame.
  virtual Result<video::Picture> decode(ByteView payload, std::uint32_t width,
                                        std::uint32_t height) = 0;
  // The same in `order`. A decoder that cannot write that order itself has its BGRA
  // picture reordered in place.
  virtual Result<video::Picture> decode_in(ByteView payload, std::uint32_t width,
                                           std::uint32_t height, PixelOrder order);
};

// The sound player of one session.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Its output failed; the session starts a new player at the next packet.
  virtual bool broken() const = 0;
  virtual Result<void> play(ByteView packet) = 0;
};

// The parts of a connection that other roads and devices supply.
struct Services {
  std::shared_ptr<RelayJoiner> relay;   // none: the local network only
  std::shared_ptr<DirectMover> direct;  // none: a relayed session stays on the relay
  std::function<std::unique_ptr<VideoDecoder>()> video;
  std::function<Result<std::unique_ptr<SoundPlayer>>()> sound;
  // The order frames are decoded in: the window asks for its textures' own, so that
  // nothing is reordered on its thread.
  PixelOrder order = PixelOrder::Bgra;

  // The program's own: the relay, the direct path, the H.264 decoder and the speakers.
  static Services standard();
};

}  // namespace qm::connection
