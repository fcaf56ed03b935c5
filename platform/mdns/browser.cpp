/*
 * Finds the instances of one service type by multicast DNS and reports them as they come, change
 * and go. A single thread sends the queries, feeds each response to the cache, and compares what
 * now resolves with what it last reported. The cache never reads the clock or the network itself;
 * the loop hands it both. The cache and the reported services are locals of that thread and need
 * no lock, while stopping goes through an atomic flag and a wake of the socket.
 */
#include "platform/mdns/browser.hpp"

#include <algorithm>
#include <set>

namespace qm::mdns {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pauses between browse queries run 1, 2, 4, 8, 16, 32 and then 60 seconds.
constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 60s;
constexpr auto kInterfaceLook = 1s;
// Records of one name and type heard longer ago than this give way to a cache-flush answer.
constexpr auto kFlushAge = 1s;

// True only for a strictly longer name, so a type isn't an instance of itself. Callers also
// require exactly one label more: an instance of a three-label type has four.
bool ends_with(const Name& name, const Name& suffix) {
  if (name.size() <= suffix.size()) return false;
  return same_name(Name(name.end() - static_cast<std::ptrdiff_t>(suffix.size()), name.end()),
                   suffix);
}

int type_order(std::uint16_t type) {
  switch (type) {
    case kTypePtr:
      return 0;
    case kTypeSrv:
      return 1;
    case kTypeTxt:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

// Checks the data's alternative as well as the type number, because services() and unresolved()
// later call std::get without checking. Every stored entry has passed this test.
bool Cache::wanted(const Record& r) const {
  switch (r.type) {
    case kTypePtr:
      return same_name(r.name, type_) && std::holds_alternative<Ptr>(r.data) &&
             ends_with(std::get<Ptr>(r.data).target, type_) &&
             std::get<Ptr>(r.data).target.size() == type_.size() + 1;
    case kTypeSrv:
      return std::holds_alternative<Srv>(r.data) && ends_with(r.name, type_) &&
             r.name.size() == type_.size() + 1;
    case kTypeTxt:
      return std::holds_alternative<Txt>(r.data) && ends_with(r.name, type_) &&
             r.name.size() == type_.size() + 1;
    case kTypeA: {
      // Only the addresses of a host some service here points at.
      if (!std::holds_alternative<A>(r.data)) return false;
      for (const Entry& e : entries_)
        if (e.record.type == kTypeSrv && same_name(std::get<Srv>(e.record.data).target, r.name))
          return true;
      return false;
    }
    default:
      return false;
  }
}

// The pointers lead into entries_ and hold only until it next changes.
std::vector<const Cache::Entry*> Cache::find(const Name& name, std::uint16_t type) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries_)
    if (e.record.type == type && same_name(e.record.name, name)) out.push_back(&e);
  return out;
}

void Cache::take(const Message& response, Clock::time_point now) {
  std::vector<const Record*> records;
  for (const auto* list : {&response.answers, &response.additional})
    for (const Record& r : *list) records.push_back(&r);
  // Services before the addresses they point at.
  std::stable_sort(records.begin(), records.end(), [](const Record* a, const Record* b) {
    return type_order(a->type) < type_order(b->type);
  });
  for (const Record* r : records) {
    // A goodbye is always taken: removing can't grow the cache.
    if (r->ttl != 0 && !wanted(*r)) continue;
    // The age limit lets records of one set survive each other. When a host sends two addresses in
    // one response, both with the flush bit, the second finds the first 0 s old and leaves it.
    if (r->cache_flush) {
      std::erase_if(entries_, [&](const Entry& e) {
        return e.record.type == r->type && same_name(e.record.name, r->name) &&
               now - e.heard > kFlushAge;
      });
    }
    // Data counts too, so two addresses of one host are separate entries. A repeat of the same
    // record replaces its entry, which restarts its lifetime and its refresh stages.
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.record.type == r->type && same_name(e.record.name, r->name) &&
             e.record.data == r->data;
    });
    if (r->ttl == 0) {
      // A goodbye: the record leaves now.
      if (same != entries_.end()) entries_.erase(same);
      continue;
    }
    const Entry entry{*r, now, now + std::chrono::seconds(r->ttl), 0};
    // Known records are renewed even when the cache is full; the limits hold back only new ones.
    if (same != entries_.end()) {
      *same = entry;
    } else if (entries_.size() < kCacheLimit) {
      if (r->type == kTypePtr) {
        std::size_t services = 0;
        for (const Entry& e : entries_) services += e.record.type == kTypePtr;
        if (services >= kServiceLimit) continue;
      }
      entries_.push_back(entry);
    }
  }
}

bool Cache::expire(Clock::time_point now) {
  return std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; }) != 0;
}

// The stage comes from the record's age: with a life of 120 s the questions fall due at 96, 102,
// 108 and 114 s. A late call that passes two thresholds asks once. Records that share a name and
// type yield one question between them.
std::vector<Question> Cache::refresh(Clock::time_point now) {
  std::vector<Question> out;
  for (Entry& e : entries_) {
    const auto life = e.expires - e.heard;
    int stage = 0;
    for (int percent : {80, 85, 90, 95})
      if (now - e.heard >= life * percent / 100) ++stage;
    if (stage <= e.stage) continue;
    e.stage = stage;
    Question q{e.record.name, e.record.type};
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(std::move(q));
  }
  return out;
}

std::map<std::string, Resolved> Cache::services() const {
  std::map<std::string, Resolved> out;
  for (const Entry& e : entries_) {
    if (e.record.type != kTypePtr) continue;
    const Name& full = std::get<Ptr>(e.record.data).target;
    const auto srv = find(full, kTypeSrv);
    if (srv.empty()) continue;
    const Srv& service = std::get<Srv>(srv.front()->record.data);
    Resolved r;
    r.full_name = name_text(full);
    r.port = service.port;
    for (const Entry* a : find(service.target, kTypeA))
      r.addresses.push_back(std::get<A>(a->record.data).address);
    // Sorted so that addresses arriving in another order don't compare as a changed service.
    std::sort(r.addresses.begin(), r.addresses.end());
    if (const auto txt = find(full, kTypeTxt); !txt.empty())
      r.txt = std::get<Txt>(txt.front()->record.data);
    out.emplace(r.full_name, std::move(r));
  }
  return out;
}

std::vector<Name> Cache::unresolved() const {
  std::vector<Name> out;
  for (const Entry& e : entries_) {
    if (e.record.type != kTypePtr) continue;
    const Name& full = std::get<Ptr>(e.record.data).target;
    const auto srv = find(full, kTypeSrv);
    if (srv.empty() || find(std::get<Srv>(srv.front()->record.data).target, kTypeA).empty())
      out.push_back(full);
  }
  return out;
}

Result<std::unique_ptr<Browser>> Browser::start(std::string type, Events events) {
  auto name = name_from(type);
  if (!name || name->empty()) return fail("not a service type");
  QM_TRY_ASSIGN(Socket socket, Socket::open());
  // The object lives on the heap and can't be moved, because the thread keeps a plain pointer to
  // it. The thread starts only after the constructor has finished, so run() finds every member
  // ready.
  std::unique_ptr<Browser> out(new Browser(std::move(*name), std::move(events), std::move(socket)));
  out->thread_ = std::thread([self = out.get()] { self->run(); });
  return out;
}

Browser::Browser(Name type, Events events, Socket socket)
    : type_(std::move(type)), events_(std::move(events)), socket_(std::move(socket)) {}

// The flag is set before the wake, so the woken loop sees it instead of going back to wait.
// Callbacks run on the thread joined here, so a callback must not destroy its own browser.
Browser::~Browser() {
  stopping_ = true;
  socket_.wake();
  if (thread_.joinable()) thread_.join();
}

void Browser::ask(const std::vector<Question>& questions, const std::vector<unsigned>& interfaces) {
  if (questions.empty()) return;
  Message query;
  query.questions = questions;
  const Bytes packet = encode(query);
  for (unsigned index : interfaces) socket_.send_group(packet, index);
}

void Browser::run() {
  Cache cache(type_);
  std::map<std::string, Resolved> reported;
  std::vector<unsigned> interfaces;
  // Zero times make every step due on the first pass. The interface look comes first there, so the
  // first query already has interfaces to go to.
  Clock::time_point next_look{};
  Clock::time_point next_browse{};
  Clock::duration pause = kFirstPause;
  Clock::time_point next_resolve{};

  // Removals are reported before new or changed services, and a service equal to its last report
  // stays silent. That makes it fine to call this after every response.
  auto report_changes = [&] {
    std::map<std::string, Resolved> now = cache.services();
    for (auto it = reported.begin(); it != reported.end();) {
      if (!now.contains(it->first)) {
        if (events_.removed) events_.removed(it->first);
        it = reported.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [name, service] : now) {
      auto found = reported.find(name);
      if (found != reported.end() && found->second == service) continue;
      if (events_.resolved) events_.resolved(service);
      reported[name] = std::move(service);
    }
  };

  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (now >= next_look) {
      next_look = now + kInterfaceLook;
      // When listing fails, the previous interfaces stay in use.
      if (auto listed = net::list_interfaces()) {
        socket_.join(*listed);
        std::vector<unsigned> current;
        for (const net::Interface& i : *listed)
          if (i.up && i.multicast && !i.ipv4.empty()) current.push_back(i.index);
        // A network that just came up is asked at once.
        for (unsigned index : current)
          if (std::find(interfaces.begin(), interfaces.end(), index) == interfaces.end()) {
            next_browse = now;
            pause = kFirstPause;
          }
        interfaces = std::move(current);
      }
    }
    if (now >= next_browse) {
      ask({Question{type_, kTypePtr}}, interfaces);
      next_browse = now + pause;
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
    // Expiry comes before refresh, so no question is sent for a record that has just run out.
    if (cache.expire(now)) report_changes();
    ask(cache.refresh(now), interfaces);
    if (now >= next_resolve) {
      next_resolve = now + 1s;
      std::vector<Question> questions;
      for (const Name& full : cache.unresolved()) {
        // Caps the packet at 16 questions; instances beyond that wait until earlier ones resolve
        // or leave.
        if (questions.size() >= 16) break;
        questions.push_back(Question{full, kTypeAny});
      }
      ask(questions, interfaces);
    }

    const auto until = std::min({next_look, next_browse, next_resolve});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Expiry and refresh have no share in `until`, so the upper bound of 250 ms keeps them from
    // running late. The lower bound covers a time already past, where `wait` is zero or negative.
    std::optional<Datagram> datagram = socket_.receive(std::clamp(wait, 1ms, 250ms));
    if (!datagram) continue;
    std::optional<Message> message = parse(datagram->bytes);
    if (!message || !message->response) continue;
    // The clock is read again because receive may have waited since `now` was taken.
    cache.take(*message, Clock::now());
    report_changes();
  }
}

}  // namespace qm::mdns
