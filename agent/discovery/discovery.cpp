/*
 * Describes this computer as an mDNS service and keeps a list of the others that are found.
 * Browser::start hands the mDNS handlers a shared List keyed by full service name; they change it
 * under its lock, and list() copies it out under the same lock. Text from received records passes
 * through nearby_from, which repairs or filters it before it is stored.
 */
#include "agent/discovery/discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "agent/names.hpp"
#include "agent/saved.hpp"
#include "protocol/json/utf8.hpp"
#include "protocol/json/writer.hpp"

namespace qm::discovery {
namespace {

// A TXT string holds 255 bytes, its key and "=" included.
std::string fit(std::string_view key, const std::string& value) {
  // For the key "name" this leaves 250 bytes. With 249 bytes used, a two-byte character no longer
  // fits, and the value is cut at 249.
  const std::size_t room = 255 - key.size() - 1;
  std::size_t end = 0;
  while (end < value.size()) {
    const int length = json::utf8::sequence_length(value, end);
    // A negative length counts by its magnitude, so the walk moves on past such bytes too.
    const std::size_t step = static_cast<std::size_t>(length < 0 ? -length : length);
    if (end + step > room) break;
    end += step;
  }
  return value.substr(0, end);
}

}  // namespace

mdns::Service service(const std::string& machine_id, const std::string& name, std::uint16_t port) {
  mdns::Service out;
  out.instance = machine_id;
  out.type = std::string(kServiceType);
  out.host = "quillmere-" + machine_id + ".local.";
  out.port = port;
  out.txt = {{"id", machine_id}, {"name", fit("name", name)}, {"os", "linux"}};
  return out;
}

Result<Advertisement> advertise(const std::string& machine_id, const std::string& name,
                                std::uint16_t port) {
  QM_TRY_ASSIGN(std::unique_ptr<mdns::Responder> responder,
                mdns::Responder::start(service(machine_id, name, port)));
  return Advertisement(std::move(responder));
}

std::optional<net::Ipv4> choose_address(const std::vector<net::Ipv4>& addresses) {
  auto key = [](const net::Ipv4& a) {
    const std::uint32_t number =
        std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
    return std::tuple(a[0] == 127, a[0] == 169 && a[1] == 254, number);
  };
  // min_element would return the end of an empty list, which must not be dereferenced.
  if (addresses.empty()) return std::nullopt;
  return *std::min_element(addresses.begin(), addresses.end(),
                           [&](const net::Ipv4& a, const net::Ipv4& b) { return key(a) < key(b); });
}

std::optional<Nearby> nearby_from(const mdns::Resolved& resolved) {
  const std::optional<net::Ipv4> ip = choose_address(resolved.addresses);
  if (!ip) return std::nullopt;
  Nearby out;
  out.machine_id = json::repair_utf8(mdns::txt_value(resolved.txt, "id").value_or(""));
  out.name = agent::filter_name(mdns::txt_value(resolved.txt, "name").value_or(""));
  out.os = agent::filter_name(mdns::txt_value(resolved.txt, "os").value_or(""));
  out.addr = SocketAddress::v4(*ip, resolved.port);
  return out;
}

Result<std::unique_ptr<Browser>> Browser::start(std::function<void()> on_change) {
  std::unique_ptr<Browser> out(new Browser());
  auto callback = std::make_shared<std::function<void()>>(std::move(on_change));
  mdns::Browser::Events events;
  // The handlers hold the list and the callback by shared pointer, not the Browser, so neither
  // depends on the Browser's own lifetime.
  events.resolved = [list = out->list_, callback](const mdns::Resolved& resolved) {
    std::optional<Nearby> found = nearby_from(resolved);
    // Without an address the entry made earlier stays, and nothing changed.
    if (!found) return;
    {
      // The lock ends before the callback runs, so on_change may call list() without deadlocking.
      // A name resolved again replaces its entry.
      std::lock_guard lock(list->lock);
      list->entries[resolved.full_name] = std::move(*found);
    }
    if (*callback) (*callback)();
  };
  events.removed = [list = out->list_, callback](const std::string& full_name) {
    {
      std::lock_guard lock(list->lock);
      list->entries.erase(full_name);
    }
    // Called even when the name had no entry, for example because it never resolved to an address.
    if (*callback) (*callback)();
  };
  QM_TRY_ASSIGN(out->browser_, mdns::Browser::start(std::string(kServiceType), std::move(events)));
  return out;
}

std::vector<Nearby> Browser::list() const {
  std::lock_guard lock(list_->lock);
  std::vector<Nearby> out;
  out.reserve(list_->entries.size());
  for (const auto& [name, nearby] : list_->entries) out.push_back(nearby);
  return out;
}

std::string computer_name_from(std::string_view host_name) {
  const std::string text = json::repair_utf8(host_name);
  // Without a "." find gives npos and the whole name is kept; ".lan" leaves nothing and gets the
  // fallback.
  const std::string name = text.substr(0, text.find('.'));
  return name.empty() ? "This computer" : name;
}

std::string computer_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte withheld, so the name is terminated even if it was cut.
  if (gethostname(host, sizeof host - 1) != 0) return computer_name_from("");
  return computer_name_from(host);
}

std::optional<std::string> own_machine_id(const std::filesystem::path& folder) {
  // Two checks: the load may fail, or succeed with nothing saved.
  auto loaded = agent::load_saved(folder);
  if (!loaded || !*loaded) return std::nullopt;
  return (*loaded)->machine_id;
}

}  // namespace qm::discovery
