#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.hpp"

namespace qm::clipboard {

// The desktop's clipboard: the X11 CLIPBOARD selection on the display named by DISPLAY.
// Reading asks whoever owns the selection (through a connection of its own for each call);
// writing makes us the owner, and a thread of ours serves other programs' requests until
// someone else copies or this object goes. Every method may be called from any thread.
class Selection {
 public:
  // Connects and starts the serving thread.
  static Result<std::unique_ptr<Selection>> open();
  virtual ~Selection() = default;

  // Grows by at least one whenever the clipboard's owner changes (anyone copying, us too).
  virtual std::uint64_t changes() const = 0;
  // False once the connection to the X server is gone.
  virtual bool alive() const = 0;

  // The names of the types the current contents are offered as (e.g. "UTF8_STRING").
  virtual Result<std::vector<std::string>> types() = 0;
  // The copied text as UTF-8; an error when there is none, it is longer than `limit` bytes,
  // or the contents are also offered as any of the `refused` types.
  virtual Result<std::string> text(std::size_t limit,
                                   std::span<const std::string_view> refused = {}) = 0;
  // The paths of the copied files, in the clipboard's order.
  virtual Result<std::vector<std::string>> files() = 0;

  // Replace the contents. Once these return, other programs get the new contents.
  virtual Result<void> set_text(std::string text) = 0;
  virtual Result<void> set_files(std::vector<std::string> paths) = 0;
};

// File lists as the desktop writes them: "file://" addresses with percent escapes.
std::string file_uri(std::string_view path);
// The paths of the local file addresses in a text/uri-list or gnome-copied-files body.
std::vector<std::string> parse_uri_list(std::string_view body);

}  // namespace qm::clipboard
