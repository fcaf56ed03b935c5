/*
 * Supplies the program's own parts of a connection by wrapping the relay, the video decoder and
 * the sound player in the interfaces that sessions use. Services::standard puts them together: the
 * relay and the direct path as shared objects, video and sound as factories, so that a session
 * makes its own. A video decoder that writes only BGRA gets the other pixel order from the default
 * decode_in.
 */
#include "client/connection/services.hpp"
#include "client/direct/mover.hpp"

#include <libyuv/convert_from_argb.h>

#include "client/relay/relay.hpp"
#include "client/sound/player.hpp"
#include "client/video/decoder.hpp"

namespace qm::connection {
namespace {

class StandardVideo final : public VideoDecoder {
 public:
  Result<video::Picture> decode(ByteView payload, std::uint32_t width,
                                std::uint32_t height) override {
    return decoder_.decode(payload, width, height);
  }
  Result<video::Picture> decode_in(ByteView payload, std::uint32_t width, std::uint32_t height,
                                   PixelOrder order) override {
    // The decoder writes the wanted order itself, so the reordering pass of the default version
    // isn't needed.
    return decoder_.decode(payload, width, height, order);
  }

 private:
  video::Decoder decoder_;
};

class Speakers final : public SoundPlayer {
 public:
  explicit Speakers(sound::Player player) : player_(std::move(player)) {}
  bool broken() const override { return player_.broken(); }
  Result<void> play(ByteView packet) override { return player_.play(packet); }

 private:
  sound::Player player_;
};

// The relay road: the join runs on the shared network runtime while the connection's own
// thread waits for it.
class StandardRelay final : public RelayJoiner {
 public:
  bool available() override { return relay::available(); }
  Result<Joined> join(std::string_view id) override {
    QM_TRY_ASSIGN(relay::Joined joined,
                  relay::runtime().block_on(relay::join_relay(std::string(id))));
    return Joined{joined.local, std::move(joined.answer)};
  }
};

}  // namespace

Result<video::Picture> VideoDecoder::decode_in(ByteView payload, std::uint32_t width,
                                               std::uint32_t height, PixelOrder order) {
  QM_TRY_ASSIGN(video::Picture picture, decode(payload, width, height));
  // A BGRA request and an empty picture go back untouched.
  if (order == PixelOrder::Rgba && !picture.bgra.empty()) {
    // Swapping red and blue is the same shuffle both ways, and safe in place.
    const int w = static_cast<int>(picture.width);
    // The size is checked before libyuv touches the buffer, because it works from width and height
    // alone: 1920 × 1080 needs exactly 8,294,400 bytes. The cast comes first so that the product
    // is computed in std::size_t.
    if (picture.bgra.size() != std::size_t{picture.width} * picture.height * 4 ||
        libyuv::ARGBToABGR(picture.bgra.data(), w * 4, picture.bgra.data(), w * 4, w,
                           static_cast<int>(picture.height)) != 0) {
      return fail("video of another size");
    }
  }
  return picture;
}

Services Services::standard() {
  Services services;
  services.relay = std::make_shared<StandardRelay>();
  services.direct = direct::mover();
  services.video = [] { return std::make_unique<StandardVideo>(); };
  // Starting the output can fail, so this factory gives a Result, and the session turns an error
  // into its sound note.
  services.sound = []() -> Result<std::unique_ptr<SoundPlayer>> {
    QM_TRY_ASSIGN(auto player, sound::Player::start());
    return std::unique_ptr<SoundPlayer>(std::make_unique<Speakers>(std::move(player)));
  };
  return services;
}

}  // namespace qm::connection
