#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard/selection.hpp"

namespace qm::clipboard {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : path) {
    // isalnum is undefined for negative values, which a plain char can hold. In UTF-8, "é" is the
    // bytes C3 A9 and comes out as "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) ||
        std::string_view("/-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::vector<std::string> parse_uri_list(std::string_view body) {
  std::vector<std::string> paths;
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kScheme = "file://";
    if (line.substr(0, kScheme.size()) != kScheme) continue;  // comments, "copy", other schemes
    line.remove_prefix(kScheme.size());
    std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;  // another computer's file
    std::string path;
    bool ok = true;
    for (std::size_t i = slash; i < line.size(); ++i) {
      if (line[i] != '%') {
        path.push_back(line[i]);
        continue;
      }
      int hi = i + 2 < line.size() ? hex_value(line[i + 1]) : -1;
      int lo = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      char decoded = static_cast<char>(hi * 16 + lo);
      // A NUL would cut the path short in C calls, so the entry is dropped whole, just as for a
      // broken escape such as "%4" or "%zz".
      if (decoded == '\0') {
        ok = false;
        break;
      }
      path.push_back(decoded);
      i += 2;
    }
    if (ok) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace qm::clipboard
