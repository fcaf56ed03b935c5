/*
 * Decides from a browser's greeting whether it is let in. A typed code goes through by_code, which
 * checks it, sends out a two-digit number and blocks until the agent has an answer; a credential
 * is compared with the key the agent knows for its id. Because of that wait, the caller must be a
 * thread that may block.
 */
#include <array>
#include <cstdint>
#include <variant>

#include "agent/agent.hpp"
#include "agent/web/socket.hpp"
#include "protocol/pairing.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::web {

namespace {

// Every byte pair looked at, whatever the first difference.
template <class A, class B>
bool same_bytes(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^
                                       static_cast<unsigned char>(b[i]));
  }
  // Differences are OR-ed together, so this is zero only if each pair matched.
  return diff == 0;
}

Result<Credential> by_code(agent::Agent& agent, const std::string& typed,
                           const std::function<void(std::string)>& send_number) {
  const bool visit = pairing::is_visit(typed);
  std::string expected;
  if (visit) {
    auto open = agent.begin_visit();
    // The text equals that of a wrong code, so the browser can't tell the two apart.
    if (!open) return fail("That code isn't right");
    expected = std::move(*open);
  } else {
    // Asked before the comparison, so a refused attempt doesn't reveal whether the code was right.
    QM_TRY(agent.allow_attempt());
    expected = agent.code();
  }
  QM_TRY(check(expected, typed));
  QM_TRY_ASSIGN(std::string normalized, pairing::normalize_code(typed));
  QM_TRY(agent.code_accepted(normalized));
  QM_TRY_ASSIGN(std::string shown, number());
  // Sent before the blocking wait, so the browser can show the number while the question is open.
  send_number(shown);
  auto admitted = agent.wait_for_answer(visit ? "Someone in a browser" : "A browser", visit, shown);
  if (!admitted) return fail("They didn't let you in");
  return admitted;
}

}  // namespace

// Both sides are normalized, so different spellings with one normal form match.
Result<void> check(std::string_view expected, std::string_view typed) {
  QM_TRY_ASSIGN(std::string want, pairing::normalize_code(expected));
  QM_TRY_ASSIGN(std::string got, pairing::normalize_code(typed));
  if (!same_bytes(want, got)) return fail("That code isn't right");
  return {};
}

Result<std::string> number() {
  std::array<std::uint8_t, 4> random{};
  if (auto drawn = pairing::fill_random(random); !drawn) {
    return fail("system RNG failed: " + drawn.error().text());
  }
  const std::uint32_t value = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                              (std::uint32_t{random[2]} << 8) | random[3];
  // Always two digits: 1207 gives 07, and 4294967295 gives 95.
  const unsigned two = value % 100;
  return std::string{static_cast<char>('0' + two / 10), static_cast<char>('0' + two % 10)};
}

Result<Credential> browser_pairing(agent::Agent& agent, std::string_view greeting_text,
                                   const std::function<void(std::string)>& send_number) {
  QM_TRY_ASSIGN(Greeting greeting, Greeting::deserialize(greeting_text));
  if (auto* code = std::get_if<Greeting::Code>(&greeting.value)) {
    return by_code(agent, code->code, send_number);
  }
  const Credential& given = std::get<Greeting::Credential>(greeting.value).credential;
  auto known = agent.lookup(given.id);
  // An unknown id and a wrong key share one message.
  if (!known || !same_bytes(*known, given.key)) return fail("Enter the code to pair again");
  return given;
}

}  // namespace qm::web
