/*
 * Decides who may pair with this computer and hands out their credentials. allow_attempt limits
 * how often someone may try, code_accepted uses up a matching code, and wait_for_answer blocks the
 * newcomer's thread until the owner replies or time runs out. That thread and the owner's side
 * meet in knocks_: the first adds an entry and polls it, while knocking shows it and answer_knock
 * writes the reply into it. The outcome sets the refusal count that allow_attempt reads at the
 * next try.
 */
#include <algorithm>
#include <array>
#include <thread>

#include "agent/agent.hpp"
#include "agent/names.hpp"

namespace qm::agent {
namespace {

constexpr std::string_view SOMEONE_WAITING =
    "Someone else is waiting to be let in. Try again in a minute";
constexpr std::string_view LOCKED_OUT = "Too many attempts. Wait a few minutes and try again";
constexpr std::string_view TOO_MANY = "Too many attempts. Wait a minute and try again";
constexpr std::string_view JUST_USED = "the code was just used";

// The wait after `refusals` refused knocks in a row: 0, 10, 30, 70, 150, 310, then 600 s.
std::chrono::seconds lockout(std::uint32_t refusals) {
  // Capping the shift at 7 keeps it in range for a large count. With 3 refusals 5 << 3 is 40, less
  // 10 gives 30 s; with 7 it is 640, less 10 gives 630, cut to 600.
  const long long shifted = 5LL << std::min<std::uint32_t>(refusals, 7);
  return std::chrono::seconds(std::min<long long>(shifted - 10, 600));
}

bool is_open(const std::optional<std::pair<std::string, TimePoint>>& invitation, TimePoint now) {
  return invitation && now - invitation->second <= VISIT_LIFE;
}

}  // namespace

Result<void> Agent::allow_attempt() {
  {
    std::lock_guard lock(knocks_lock_);
    if (!knocks_.empty()) return fail(std::string(SOMEONE_WAITING));
  }
  const TimePoint now = clock().now();
  {
    std::lock_guard lock(refusals_lock_);
    if (last_refusal_) {
      // Elapsed time is cut to whole seconds: 9.9 s counts as 9, so a 10 s wait still holds.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_refusal_);
      if (elapsed < lockout(refusal_count_)) return fail(std::string(LOCKED_OUT));
    }
  }
  std::lock_guard lock(attempts_lock_);
  while (!attempts_.empty() && now - attempts_.front() > ATTEMPT_WINDOW) attempts_.pop_front();
  // A try that is turned away here is not recorded, so repeating it doesn't prolong the wait.
  if (attempts_.size() >= ATTEMPT_LIMIT) return fail(std::string(TOO_MANY));
  attempts_.push_back(now);
  return {};
}

Result<std::string> Agent::begin_visit() {
  QM_TRY(allow_attempt());
  const TimePoint now = clock().now();
  std::lock_guard lock(invitation_lock_);
  if (invitation_ && !is_open(invitation_, now)) invitation_.reset();
  if (!invitation_) return fail("no guest is expected");
  // The invitation stays in place; code_accepted is what uses it up.
  return invitation_->first;
}

Result<void> Agent::code_accepted(std::string_view normalized_code) {
  if (pairing::is_visit(normalized_code)) {
    const TimePoint now = clock().now();
    std::lock_guard lock(invitation_lock_);
    if (!is_open(invitation_, now)) return fail(std::string(JUST_USED));
    // The argument comes normalized, so the stored code is brought to the same form first.
    // Comparing and resetting under one lock lets a single caller win when two bring the same
    // code.
    const auto open = pairing::normalize_code(invitation_->first);
    if (!open || *open != normalized_code) return fail(std::string(JUST_USED));
    invitation_.reset();
  } else {
    std::lock_guard lock(code_lock_);
    const auto current = pairing::normalize_code(code_);
    if (!current || *current != normalized_code) return fail(std::string(JUST_USED));
    // The accepted code is replaced at once, so it can't pair a second viewer. In demo mode with
    // the door open it stays valid.
    if (!(options_.demo && open_door_.load(std::memory_order_acquire))) {
      QM_TRY_ASSIGN(code_, pairing::generate_code());
    }
  }
  {
    std::lock_guard lock(attempts_lock_);
    // Takes back one attempt, so that successful pairings don't use up the five allowed per
    // minute.
    if (!attempts_.empty()) attempts_.pop_back();
  }
  changed();
  return {};
}

Result<Credential> Agent::wait_for_answer(std::string_view viewer_name, bool guest,
                                          std::string_view number) {
  const std::string name = clean_name(viewer_name);
  // Stays Always when the knock is skipped, so a viewer who isn't a guest gets a saved credential
  // straight away in demo mode with the door open.
  KnockAnswer answer = KnockAnswer::Always;
  if (guest || !options_.demo || !open_door_.load(std::memory_order_acquire)) {
    std::array<std::uint8_t, 8> random{};
    if (auto drawn = pairing::fill_random(random); !drawn) {
      return fail("system RNG failed: " + drawn.error().text());
    }
    std::uint64_t id = 0;
    for (std::uint8_t byte : random) id = (id << 8) | byte;
    const TimePoint added = clock().now();
    {
      std::lock_guard lock(knocks_lock_);
      // allow_attempt has looked already, but under an earlier lock; checking again together with
      // the insertion keeps it to one knock at a time.
      if (!knocks_.empty()) return fail("someone else is waiting");
      knocks_.push_back({name, std::string(number), id, 0, guest, std::nullopt, added});
    }
    changed();

    while (true) {
      std::this_thread::sleep_for(services_.knock_poll);
      std::optional<KnockAnswer> given;
      {
        std::lock_guard lock(knocks_lock_);
        const auto found = std::find_if(knocks_.begin(), knocks_.end(),
                                        [&](const Knock& knock) { return knock.id == id; });
        if (found != knocks_.end()) given = found->answer;
      }
      if (given) {
        answer = *given;
        break;
      }
      // Silence past the limit and a stopping agent both become a refusal, which also counts
      // towards the lockout.
      if (clock().now() - added > services_.knock_limit || !running()) {
        answer = KnockAnswer::Refuse;
        break;
      }
    }
    {
      std::lock_guard lock(knocks_lock_);
      std::erase_if(knocks_, [&](const Knock& knock) { return knock.id == id; });
    }
    {
      std::lock_guard lock(refusals_lock_);
      if (answer == KnockAnswer::Refuse) {
        ++refusal_count_;
        last_refusal_ = clock().now();
      } else {
        refusal_count_ = 0;
        last_refusal_.reset();
      }
    }
    if (answer == KnockAnswer::Refuse) return fail("someone wasn't let in");
  }

  QM_TRY_ASSIGN(Credential credential, pairing::new_credential());
  // A guest's credential goes into recent_ even when the answer is Always. The last field there is
  // false for Watch alone, since Refuse has returned above.
  if (answer == KnockAnswer::Always && !guest) {
    {
      std::lock_guard lock(saved_lock_);
      saved_.viewers[credential.id] = Viewer{name, credential.key};
    }
    QM_TRY(save());
  } else {
    std::lock_guard lock(recent_lock_);
    recent_[credential.id] =
        Recent{name, credential.key, clock().now(), answer != KnockAnswer::Watch};
  }
  return credential;
}

std::optional<KnockShown> Agent::knocking() {
  std::lock_guard lock(knocks_lock_);
  for (const Knock& knock : knocks_) {
    if (!knock.answer) return KnockShown{knock.name, knock.id, knock.guest};
  }
  return std::nullopt;
}

bool Agent::answer_knock(std::uint64_t id, KnockAnswer answer, std::string_view typed) {
  std::lock_guard lock(knocks_lock_);
  const auto found = std::find_if(knocks_.begin(), knocks_.end(), [&](const Knock& knock) {
    return knock.id == id && !knock.answer;
  });
  // The knock may have timed out or been answered meanwhile; true tells the caller that there is
  // nothing to type again.
  if (found == knocks_.end()) return true;
  // Refusing needs no number; letting someone in needs the one belonging to this knock.
  if (answer == KnockAnswer::Refuse || typed == found->number) {
    found->answer = answer;
    return true;
  }
  // The last permitted wrong number refuses the knock, and the call still returns false.
  if (++found->tries >= KNOCK_TRIES) found->answer = KnockAnswer::Refuse;
  return false;
}

std::string Agent::code() {
  std::lock_guard lock(code_lock_);
  return code_;
}

Result<void> Agent::invite() {
  QM_TRY_ASSIGN(std::string visit, pairing::generate_visit_code());
  const TimePoint now = clock().now();
  std::lock_guard lock(invitation_lock_);
  // Replaces an earlier invitation, whose code stops working, and starts a new 900 s.
  invitation_ = std::make_pair(std::move(visit), now);
  return {};
}

std::optional<std::string> Agent::invitation() {
  const TimePoint now = clock().now();
  std::string visit;
  {
    std::lock_guard lock(invitation_lock_);
    if (!invitation_) return std::nullopt;
    if (!is_open(invitation_, now)) {
      invitation_.reset();
      return std::nullopt;
    }
    visit = invitation_->first;
  }
  // The room as the relay named it: one holding a "-" can't be cut back out of the code.
  if (std::optional<std::string> room = outside_room()) return *room + "-" + visit;
  return visit;
}

void Agent::cancel_invitation() {
  std::lock_guard lock(invitation_lock_);
  invitation_.reset();
}

}  // namespace qm::agent
