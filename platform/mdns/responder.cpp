/*
 * Advertises one service from a background thread. `start` checks and builds all names before the
 * thread exists; after that `service_` and `names_` stay unchanged, so `answer` and `records` need
 * no lock. `run` lists the interfaces every second, sends the announcements that are due, then
 * waits for a query and hands it to `reply`, which collects what `answer` picks from `records`.
 * The destructor sets `stopping_`, wakes the socket and joins the thread, which says goodbye on
 * its way out.
 */
#include "platform/mdns/responder.hpp"

#include <algorithm>
#include <map>

namespace qm::mdns {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kInterfaceLook = 1s;
constexpr auto kAnnounceGap = 1s;
constexpr std::uint32_t kLegacyTtl = 10;

// The IPv4 addresses of each multicast interface, by index.
std::map<unsigned, std::vector<net::Ipv4>> addresses_by_interface(
    const std::vector<net::Interface>& interfaces) {
  std::map<unsigned, std::vector<net::Ipv4>> out;
  for (const net::Interface& interface : interfaces) {
    // The same test as in `Socket::join`, so the interfaces announced on are those the socket
    // tries to join.
    if (!interface.up || !interface.multicast || interface.ipv4.empty()) continue;
    auto& list = out[interface.index];
    for (const net::Ipv4Address& a : interface.ipv4) list.push_back(a.address);
    // Sorted so that the same addresses listed in another order don't look like a change to `run`
    // and set off new announcements.
    std::sort(list.begin(), list.end());
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Responder>> Responder::start(Service service) {
  Names names;
  auto type = name_from(service.type);
  auto host = name_from(service.host);
  // The instance doesn't go through `name_from`, because it is a single label that may hold dots;
  // its length is therefore checked here.
  if (!type || !host || service.instance.empty() || service.instance.size() > kLabelLimit)
    return fail("not a service name");
  names.type = *type;
  names.host = *host;
  names.full = *type;
  names.full.insert(names.full.begin(), service.instance);
  names.services = *name_from("_services._dns-sd._udp.local.");
  // Each part fits by itself, but the instance adds to the type: "_x._tcp.local." takes 15 bytes
  // on the wire, and a 63-byte instance brings that to 79.
  std::size_t wire = 1;
  for (const std::string& label : names.full) wire += 1 + label.size();
  if (wire > kNameLimit) return fail("the service's name is too long");
  QM_TRY_ASSIGN(Socket socket, Socket::open());
  std::unique_ptr<Responder> out(
      new Responder(std::move(service), std::move(names), std::move(socket)));
  // The thread keeps a plain pointer. The object lives on the heap, so handing the `unique_ptr` to
  // the caller doesn't move it, and the destructor joins before any member goes away.
  out->thread_ = std::thread([self = out.get()] { self->run(); });
  return out;
}

Responder::Responder(Service service, Names names, Socket socket)
    : service_(std::move(service)), names_(std::move(names)), socket_(std::move(socket)) {}

Responder::~Responder() {
  // Set before the wake, so that the loop finds the flag when `receive` returns.
  stopping_ = true;
  socket_.wake();
  if (thread_.joinable()) thread_.join();
}

std::vector<Record> Responder::records(const std::vector<net::Ipv4>& addresses,
                                       std::uint32_t ttl) const {
  Txt txt;
  for (const auto& [key, value] : service_.txt) {
    std::string entry = key + "=" + value;
    // An entry too long for its one-byte length is left out whole rather than cut: a key of 4
    // bytes leaves room for a value of 250.
    if (entry.size() <= 255) txt.strings.push_back(std::move(entry));
  }
  // The PTR goes without the flush bit because other hosts may have instances under the same type,
  // and the bit would make caches drop theirs. The other records belong to this service alone.
  std::vector<Record> out = {
      Record{names_.type, kTypePtr, false, ttl, Ptr{names_.full}},
      Record{names_.full, kTypeSrv, true, ttl, Srv{0, 0, service_.port, names_.host}},
      Record{names_.full, kTypeTxt, true, ttl, std::move(txt)},
  };
  for (const net::Ipv4& a : addresses) out.push_back(Record{names_.host, kTypeA, true, ttl, A{a}});
  return out;
}

std::pair<std::vector<Record>, std::vector<Record>> Responder::answer(
    const Question& q, const std::vector<net::Ipv4>& addresses) const {
  const std::vector<Record> all = records(addresses, service_.ttl);
  std::vector<Record> answers, additional;
  auto pick = [&](std::vector<Record>& into, const Name& name, std::uint16_t type) {
    for (const Record& r : all)
      if (r.type == type && same_name(r.name, name)) into.push_back(r);
  };
  const bool any = q.type == kTypeAny;
  if (same_name(q.name, names_.services) && (q.type == kTypePtr || any)) {
    // This record isn't part of `records`, so it is sent only when asked for and never announced.
    answers.push_back(Record{names_.services, kTypePtr, false, service_.ttl, Ptr{names_.type}});
  } else if (same_name(q.name, names_.type) && (q.type == kTypePtr || any)) {
    pick(answers, names_.type, kTypePtr);
    // These spare the asker further queries for the port, the text and the addresses.
    pick(additional, names_.full, kTypeSrv);
    pick(additional, names_.full, kTypeTxt);
    pick(additional, names_.host, kTypeA);
  } else if (same_name(q.name, names_.full)) {
    if (q.type == kTypeSrv || any) pick(answers, names_.full, kTypeSrv);
    if (q.type == kTypeTxt || any) pick(answers, names_.full, kTypeTxt);
    // A question of another type for this name, such as A, gets no answers and so no additional
    // records either.
    if (!answers.empty()) pick(additional, names_.host, kTypeA);
  } else if (same_name(q.name, names_.host) && (q.type == kTypeA || any)) {
    pick(answers, names_.host, kTypeA);
  }
  return {std::move(answers), std::move(additional)};
}

void Responder::reply(const Datagram& datagram, const Message& query,
                      const std::vector<net::Ipv4>& addresses) {
  Message response;
  response.response = true;
  for (const Question& q : query.questions) {
    auto [answers, additional] = answer(q, addresses);
    // Two questions may lead to the same record, such as a repeated one, and it is answered once.
    for (Record& r : answers)
      if (std::find(response.answers.begin(), response.answers.end(), r) == response.answers.end())
        response.answers.push_back(std::move(r));
    for (Record& r : additional)
      if (std::find(response.additional.begin(), response.additional.end(), r) ==
              response.additional.end() &&
          std::find(response.answers.begin(), response.answers.end(), r) == response.answers.end())
        response.additional.push_back(std::move(r));
  }
  if (response.answers.empty()) return;
  if (datagram.from_port != kPort) {
    // A one-shot resolver on another port: answered to it directly, as plain DNS would be.
    response.id = query.id;
    response.questions = query.questions;
    for (auto* list : {&response.answers, &response.additional}) {
      for (Record& r : *list) {
        // A plain DNS resolver would take the flush bit as part of the class.
        r.cache_flush = false;
        // Short, since such a resolver doesn't follow later announcements or goodbyes: 120 seconds
        // becomes 10.
        r.ttl = std::min(r.ttl, kLegacyTtl);
      }
    }
    socket_.send_to(encode(response), datagram.from, datagram.from_port);
    return;
  }
  socket_.send_group(encode(response), datagram.interface);
}

void Responder::run() {
  std::map<unsigned, std::vector<net::Ipv4>> known;
  // Announcements still due on each interface, with the time of the next.
  std::map<unsigned, std::pair<int, Clock::time_point>> due;
  // The clock's epoch, so the first pass lists the interfaces at once.
  Clock::time_point next_look{};

  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (now >= next_look) {
      next_look = now + kInterfaceLook;
      auto listed = net::list_interfaces();
      // When listing fails, `known` stays as it was and queries are still answered from it.
      if (listed) {
        socket_.join(*listed);
        auto current = addresses_by_interface(*listed);
        for (const auto& [index, addresses] : current) {
          auto found = known.find(index);
          // A new interface or changed addresses start the count afresh: one announcement in this
          // same pass and another a second later.
          if (found == known.end() || found->second != addresses) due[index] = {2, now};
        }
        known = std::move(current);
      }
    }
    for (auto it = due.begin(); it != due.end();) {
      auto& [count, when] = it->second;
      auto addresses = known.find(it->first);
      if (addresses == known.end()) {
        // The interface has gone, so its remaining announcements are dropped.
        it = due.erase(it);
        continue;
      }
      if (now >= when) {
        Message announcement;
        announcement.response = true;
        announcement.answers = records(addresses->second, service_.ttl);
        socket_.send_group(encode(announcement), it->first);
        when = now + kAnnounceGap;
        if (--count == 0) {
          it = due.erase(it);
          continue;
        }
      }
      ++it;
    }

    // Sleeps until the next look or the next announcement, whichever comes first; a datagram or
    // `wake` ends the wait sooner.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now());
    for (const auto& [index, plan] : due)
      wait = std::min(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(plan.second - Clock::now()));
    // A deadline that has just passed makes `wait` negative, and `poll` would take that as waiting
    // without limit.
    std::optional<Datagram> datagram = socket_.receive(std::max(wait, 0ms));
    if (!datagram) continue;
    std::optional<Message> query = parse(datagram->bytes);
    // Our own packets are looped back to us, and this keeps announcements and replies from being
    // treated as queries.
    if (!query || query->response || query->questions.empty()) continue;
    auto addresses = known.find(datagram->interface);
    reply(*datagram, *query,
          addresses == known.end() ? std::vector<net::Ipv4>{} : addresses->second);
  }

  // A time to live of 0 tells listeners to forget the records now instead of when they expire.
  for (const auto& [index, addresses] : known) {
    Message goodbye;
    goodbye.response = true;
    goodbye.answers = records(addresses, 0);
    socket_.send_group(encode(goodbye), index);
  }
}

}  // namespace qm::mdns
