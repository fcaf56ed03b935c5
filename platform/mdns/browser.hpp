#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns/dns.hpp"
#include "platform/mdns/socket.hpp"
#include "protocol/result.hpp"

namespace qm::mdns {

// Most records kept, and most services followed: a flood of made-up answers can't grow either.
inline constexpr std::size_t kCacheLimit = 1024;
inline constexpr std::size_t kServiceLimit = 128;

// One service instance found and resolved.
struct Resolved {
  std::string full_name;  // "<instance>.<type>", as text
  std::vector<net::Ipv4> addresses;
  std::uint16_t port = 0;
  Txt txt;
  bool operator==(const Resolved&) const = default;
};

// The cache of records heard, with their lifetimes; pure, so that it can be tried without a
// network. Times are the caller's.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Cache(Name type) : type_(std::move(type)) {}

  // Takes the answers of one response heard at `now`.
  void take(const Message& response, Clock::time_point now);
  // Drops what expired; true when anything did.
  bool expire(Clock::time_point now);
  // The questions due to refresh records near the end of their lives (at 80, 85, 90 and 95 %),
  // each asked once per stage.
  std::vector<Question> refresh(Clock::time_point now);
  // The services as they resolve now, by full name: those with an SRV and an address.
  std::map<std::string, Resolved> services() const;
  // Instances found (by PTR) that haven't resolved yet.
  std::vector<Name> unresolved() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Record record;
    Clock::time_point heard;
    Clock::time_point expires;
    int stage = 0;  // refresh questions asked so far
  };
  bool wanted(const Record& record) const;
  std::vector<const Entry*> find(const Name& name, std::uint16_t type) const;

  Name type_;
  std::vector<Entry> entries_;
};

// Browses one service type: asks with growing pauses, keeps the cache fresh, and reports each
// service as it resolves or changes, and its removal on a goodbye or when it expires unanswered.
// Events come on the browser's own thread.
class Browser {
 public:
  struct Events {
    std::function<void(const Resolved&)> resolved;
    std::function<void(const std::string& full_name)> removed;
  };
  static Result<std::unique_ptr<Browser>> start(std::string type, Events events);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  Browser(Name type, Events events, Socket socket);
  void run();
  void ask(const std::vector<Question>& questions, const std::vector<unsigned>& interfaces);

  Name type_;
  Events events_;
  Socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qm::mdns
