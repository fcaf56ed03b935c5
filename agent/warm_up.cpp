/*
 * Encodes 3,072,000 zero bytes, three per pixel, with an encoder that dies on return; without an
 * encoder nothing happens.
 */
#include "agent/warm_up.hpp"

#include "client/video/encoder.hpp"

namespace qm::agent {

void warm_up_encoder() {
  constexpr std::uint32_t width = 1280;
  constexpr std::uint32_t height = 800;
  auto encoder = video::Encoder::create(width, height);
  if (!encoder) return;
  const Bytes black(static_cast<std::size_t>(width) * height * 3, 0);
  (void)encoder->encode(black, width, height);
}

}  // namespace qm::agent
