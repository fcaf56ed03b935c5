/*
 * Starts the account's background work and hands the caller the object that owns it. Both start
 * functions follow one pattern: make a cell that task and caller share, spawn the task with it,
 * then return the cell and the task's handle in an Account or Invitation. A sign-in link carries a
 * fresh random id and key, and the link task gets the same two, so a box sealed under that key
 * opens there.
 */
#include "client/account/account.hpp"
#include "client/account/tasks.hpp"
#include "protocol/pairing.hpp"

namespace qm::account {

Account start_account_sync(Session session, std::string computer_name, window::Handle window,
                           Timings timings) {
  auto shared = std::make_shared<Shared>();
  TaskHandle task = spawn_account_task(session.token, session.key, std::move(computer_name), shared,
                                       std::move(window), timings);
  return Account(std::move(session), std::move(shared), std::move(task));
}

// One source character gives one output character, so the limit of 40 counts characters, not input
// bytes. ASCII letters and digits stay: "Zoë 2" becomes "Zo--2", the two bytes of ë giving one
// dash. A stray continuation byte gets a dash of its own.
std::string link_name(std::string_view computer_name) {
  std::string out;
  std::size_t at = 0;
  while (at < computer_name.size() && out.size() < 40) {
    const auto lead = static_cast<unsigned char>(computer_name[at]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    const bool kept = lead < 0x80 && ((lead >= '0' && lead <= '9') ||
                                      (lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z'));
    out += kept ? static_cast<char>(lead) : '-';
    at += 1;
    // The rest of one character, as far as it runs.
    for (std::size_t i = 1; i < length && at < computer_name.size() &&
                            (static_cast<unsigned char>(computer_name[at]) & 0xC0) == 0x80;
         ++i) {
      ++at;
    }
  }
  return out;
}

std::string sign_in_link(std::string_view id, std::string_view key_hex, std::string_view name) {
  std::string link = "quillmere://signin?id=";
  link += id;
  link += "&key=";
  link += key_hex;
  link += "&name=";
  link += name;
  return link;
}

Result<Invitation> start_link(std::string_view computer_name, window::Handle window,
                              Timings timings) {
  QM_TRY_ASSIGN(std::string id, pairing::random_id());
  Key key{};
  QM_TRY(aead::random_bytes(key));
  auto result = std::make_shared<Invitation::Cell>();
  std::string link = sign_in_link(id, to_hex(key), link_name(computer_name));
  TaskHandle task = spawn_link_task(std::move(id), key, result, std::move(window), timings);
  return Invitation(std::move(link), std::move(result), std::move(task));
}

}  // namespace qm::account
