#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/capture/shared_picture.hpp"
#include "client/video/encoder.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::session {

// One H.264 encoder and the frames it made, shared by the sessions that watch the same display
// at the same picture size, encoder size and rate class, so that each picture is converted and
// encoded once for all of them. Every member sends every frame the encoder makes, in order (a
// P-frame needs the one before it); whoever comes first with a new picture encodes it, the
// others find the frame made. A member that missed a frame no longer kept stops following and
// is told so, to encode on an encoder of its own meanwhile; it follows again from the next key
// frame, which the encoder makes for waiting members at most once a second. Nobody waits for
// another member beyond one encoding.
class VideoStream {
 public:
  // What may share an encoder.
  struct Key {
    const void* feed = nullptr;  // the display feed the pictures come from
    std::uint32_t width = 0;     // the pictures' size
    std::uint32_t height = 0;
    std::uint32_t video_width = 0;  // the encoder's size
    std::uint32_t video_height = 0;
    std::uint32_t rate_class = 0;  // see rate_class()
    auto operator<=>(const Key&) const = default;
  };

  // One encoded frame, the same object for every member.
  struct Frame {
    std::shared_ptr<const capture::SharedPicture> picture;  // the picture it encodes
    Bytes sample;                                           // its NAL units
    Bytes block;                                            // the parameter-set block it needs
    std::uint64_t stream = 0;  // the stream that made it, unique in the process
  };

  // A session's place on a stream; leaves it when dropped. Used by one thread.
  class Member {
   public:
    Member(Member&&) noexcept = default;
    Member& operator=(Member&& other) noexcept;
    ~Member();

    // The frames this member is to send, oldest first, for the newest picture `picture` at
    // the member's rate `rate` (bits a second): the frames it has not sent yet, else
    // `picture` encoded when nobody encoded it yet. Nothing when the encoder gave no output.
    // Not following (see VideoStream) when the member missed a frame or waits for a key
    // frame. An encoding error is the stream's end for everyone. The frames stay the
    // member's to send until sent() says they went.
    struct Take {
      std::vector<std::shared_ptr<const Frame>> frames;
      bool following = true;
    };
    Result<Take> take(const std::shared_ptr<const capture::SharedPicture>& picture,
                      std::uint32_t rate);
    // The first `count` frames of the last take went out.
    void sent(std::size_t count);
    const Key& key() const;

   private:
    friend class VideoStream;
    Member(std::shared_ptr<VideoStream> stream, std::uint64_t id)
        : stream_(std::move(stream)), id_(id) {}
    std::shared_ptr<VideoStream> stream_;
    std::uint64_t id_ = 0;
  };

  // Joins the stream of `key`, made when none runs; "video needs even sides" and the
  // encoder's other errors when it cannot be made.
  static Result<Member> join(const Key& key);
  // A stream of the caller's alone.
  static Result<Member> own(const Key& key);
  // Rates at least half of another's are of the same class.
  static std::uint32_t rate_class(std::uint32_t rate);
  // How many streams (encoders) are open in the process (tests).
  static std::size_t open();

  // Only join() and own() make streams.
  VideoStream(const Key& key, video::Encoder encoder);
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

 private:
  struct Place {
    std::optional<std::uint64_t> next;  // the index of the next frame it sends; none: waiting
    std::uint32_t rate = 0;
  };
  Result<Member::Take> take(std::uint64_t id,
                            const std::shared_ptr<const capture::SharedPicture>& picture,
                            std::uint32_t rate);
  void leave(std::uint64_t id);
  void sent(std::uint64_t id, std::size_t count);

  Key key_;
  std::uint64_t serial_;
  std::mutex mutex_;
  video::Encoder encoder_;
  std::shared_ptr<const capture::SharedPicture> encoded_;        // the encoder's last picture
  std::deque<std::shared_ptr<const Frame>> kept_;                // the last frames, oldest first
  std::uint64_t next_index_ = 0;                                 // the index of the next frame
  std::optional<std::chrono::steady_clock::time_point> key_at_;  // the last key frame
  std::map<std::uint64_t, Place> places_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qm::session
