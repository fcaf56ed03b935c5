/*
 * Wraps byte arrays linked into the program as string views, without copying them. The arrays have
 * static storage, so a view stays valid as long as the program runs.
 */
#include "agent/web/assets.hpp"

#include <cstddef>

namespace qm::embedded {
extern const unsigned char web_page_html[];
extern const std::size_t web_page_html_size;
extern const unsigned char web_icon_png[];
extern const std::size_t web_icon_png_size;
extern const unsigned char web_sans_ttf[];
extern const std::size_t web_sans_ttf_size;
extern const unsigned char web_serif_ttf[];
extern const std::size_t web_serif_ttf_size;
}  // namespace qm::embedded

namespace qm::web {

namespace {
// The length comes from the size symbol, not from a terminator, so zero bytes in the data don't
// cut the view short.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view page() {
  return view(embedded::web_page_html, embedded::web_page_html_size);
}
std::string_view icon() {
  return view(embedded::web_icon_png, embedded::web_icon_png_size);
}
std::string_view sans_font() {
  return view(embedded::web_sans_ttf, embedded::web_sans_ttf_size);
}
std::string_view serif_font() {
  return view(embedded::web_serif_ttf, embedded::web_serif_ttf_size);
}

}  // namespace qm::web
