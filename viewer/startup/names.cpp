#include "viewer/startup/names.hpp"

#include "agent/names.hpp"

namespace qm::viewer {

std::string shorten_name(std::string_view name) {
  std::string shown = agent::without_hidden(name);
  // Every character starts with a byte that is not a continuation byte (10xxxxxx).
  std::size_t characters = 0, cut = shown.size();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if ((static_cast<unsigned char>(shown[i]) & 0xc0) == 0x80) continue;
    if (characters == 21) cut = i;
    ++characters;
  }
  if (characters <= 22) return shown;
  return shown.substr(0, cut) + "\xe2\x80\xa6";
}

}  // namespace qm::viewer
