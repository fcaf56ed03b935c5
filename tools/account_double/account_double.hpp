#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace qm::testing {

// An account service of our own on 127.0.0.1 for tests: "account" upgrades only with
// "Bearer <live token>" (else 401), "link/<32 hex>" with no token. A device's "name" gets the
// account's list (box "" while it has none) and device list; a put at the current version is
// stored at the next one and sent to every connection of the account, a stale put gets the
// current list back; "remove" revokes a device, "signOut" the sender (close 4401, then 401);
// "ping" gets "pong". A phone (any device) may also sign a computer in: {"link":ID} gets
// {"linked":{"link":ID,"token":T}} with a new token on its account, {"deliver":{"link":ID,
// "box":B}} sends B on that link (now or once it connects) and answers {"delivered":ID}.
// Anything else a device says is counted as a violation. One thread serves everything.
class AccountDouble {
 public:
  explicit AccountDouble(std::uint16_t port = 0);
  ~AccountDouble();
  AccountDouble(const AccountDouble&) = delete;
  AccountDouble& operator=(const AccountDouble&) = delete;

  // "ws://127.0.0.1:{port}"
  std::string address() const;
  std::uint16_t port() const { return port_; }

  // ---- The accounts ----
  // A new account with one device: its token.
  std::string new_account();
  // Another device on the account of `token`: its token (empty for an unknown token).
  std::string new_device(const std::string& token);
  // The account's list: version and box ("" while none was put).
  std::pair<std::uint64_t, std::string> vault(const std::string& token);
  // Stores `box` at the next version and sends it to every connection of the account.
  void set_vault(const std::string& token, const std::string& box);
  // Ends the token (its connections close with 4401).
  void revoke(const std::string& token);
  // Cuts the token's connections without a close message.
  void cut(const std::string& token);
  // Closes the token's connections with this close code.
  void close(const std::string& token, std::uint16_t code);
  // Sends a box on a link (now, or once a link connection comes).
  void deliver(const std::string& link, const std::string& box);
  // Sends this message as it stands on the link's connections (a binary one when asked).
  void send_link(const std::string& link, const std::string& data, bool binary = false);
  // Sends this text to every connection of the token as it stands.
  void send_raw(const std::string& token, const std::string& text);
  // Open account connections of the token; link connections of a link id.
  std::size_t connections(const std::string& token);
  std::size_t link_connections(const std::string& link);
  // Messages that broke the contract.
  std::size_t violations();
  // Every text the token's connections sent, in order.
  std::vector<std::string> heard(const std::string& token);
  // Openings of "account" and "link/…", counted.
  std::size_t openings();

  // ---- Modes for the failures a device must survive ----
  // Answers every opening with this HTTP status (0: normal).
  void set_status(unsigned status);
  // Answers nothing, not even "ping", after the upgrade.
  void set_silent(bool silent);
  // Takes connections but never answers the HTTP request.
  void set_stall(bool stall);

  bool wait_for(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Impl;

 private:
  boost::asio::io_context context_;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qm::testing
