/*
 * Lists monitors through RandR, on a connection opened for each call. The id that list_monitors()
 * hands out is the atom of the monitor's name, so monitor_name() gets the text back by asking the
 * server for that atom. Id 0 stands for the whole screen and is turned away there before a
 * connection is opened.
 */
#include "platform/screen/monitors.hpp"

#include <xcb/randr.h>

#include "platform/xcb_handle.hpp"

namespace qm::screen {
namespace {

bool has_monitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto version =
      xcb::reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // The monitor requests came with RandR 1.5, so 1.4 fails here while 1.5 and 2.0 pass.
  return version && (version->major_version > 1 ||
                     (version->major_version == 1 && version->minor_version >= 5));
}

}  // namespace

Result<std::vector<Monitor>> list_monitors() {
  QM_TRY_ASSIGN(xcb::Connection x, xcb::Connection::open());
  xcb_connection_t* c = x.get();
  std::vector<Monitor> out;
  if (!has_monitors(c)) {
    out.push_back({0, true, 0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels});
    return out;
  }
  // The last argument, 1, asks for active monitors only.
  auto reply =
      xcb::reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
  if (!reply) return fail("the X server didn't list its monitors");
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    out.push_back({m->name, m->primary != 0, m->x, m->y, m->width, m->height});
  }
  return out;
}

Result<std::string> monitor_name(std::uint32_t id) {
  if (id == 0) return fail("the screen has no monitor names");
  QM_TRY_ASSIGN(xcb::Connection x, xcb::Connection::open());
  auto reply =
      xcb::reply(xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), id), nullptr));
  if (!reply) return fail("no monitor has that name");
  // The name in the reply has no terminating null, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace qm::screen
