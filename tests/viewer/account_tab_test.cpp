// The Account tab drawn from fake account slots in every state, and the program's own slots,
// which have no account layer behind them yet.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "tests/viewer/page_frames.hpp"
#include "viewer/pages/account_tab.hpp"

namespace qm::viewer {
namespace {

using testing::PageFrames;

// Account slots that keep what they were asked. `statuses` are handed out one per reading,
// the last one for good.
struct FakeAccount final : AccountSlots, AccountHandle {
  bool signed_in = false;
  Result<std::string> link = std::string("quillmere://signin?id=1&key=2&name=Desk");
  std::deque<SyncStatus> statuses{SyncStatus::Connecting};
  std::vector<AccountDevice> devices;
  std::vector<std::string> calls;

  AccountHandle* account() override { return signed_in ? this : nullptr; }
  Result<std::string> begin_sign_in() override {
    calls.push_back("begin_sign_in");
    return link;
  }
  AccountStatus account_status() override {
    const SyncStatus now = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return {now, devices};
  }
  void forget_account() override {
    calls.push_back("forget_account");
    signed_in = false;
  }
  void remove_device(const std::string& id) override { calls.push_back("remove " + id); }
  // What was done to the account, sign-in links left out.
  std::vector<std::string> acted() const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call != "begin_sign_in") out.push_back(call);
    }
    return out;
  }
  void sign_out() override { calls.push_back("sign_out"); }
};

struct AccountTab : PageFrames {
  FakeAccount* fake = nullptr;
  explicit AccountTab(bool with_fake = true) {
    app->tab = Tab::Account;
    if (with_fake) {
      auto slots = std::make_unique<FakeAccount>();
      fake = slots.get();
      app->account_slots = std::move(slots);
    }
  }
  void sign_in(SyncStatus status, std::vector<AccountDevice> devices = {}) {
    fake->signed_in = true;
    fake->statuses = {status};
    fake->devices = std::move(devices);
  }
};

TEST(AccountTab, SignedOutShowsTheSignInLinkOrWhyThereIsNone) {
  AccountTab t;
  window::Record shown = t.frame();
  EXPECT_TRUE(t.has(shown, "The same desk on every device"));
  EXPECT_TRUE(t.has(shown, "Sign in with your iPhone"));
  EXPECT_TRUE(t.has(shown, "3. Tap Sign in a computer and scan this"));
  const window::Shown* code = shown.find(*t.fake->link);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->role, window::Role::Image);
  EXPECT_EQ(code->width, 190);

  t.fake->link = Error("system RNG failed: no entropy");
  shown = t.frame();
  EXPECT_TRUE(t.has(shown, "system RNG failed: no entropy"));
  EXPECT_FALSE(t.has(shown, "quillmere://signin?id=1&key=2&name=Desk"));
  EXPECT_EQ(t.fake->calls, (std::vector<std::string>{"begin_sign_in", "begin_sign_in"}));
}

// Signed out, the program's own account shows this computer's sign-in link as a code, the
// same link on every frame; signing out there only deletes a saved sign-in.
TEST(AccountTab, TheProgramsOwnAccountSignedOut) {
  AccountTab t(false);
  const window::Record shown = t.frame();
  ASSERT_TRUE(t->account_slots);
  EXPECT_EQ(t->account_slots->account_status().status, SyncStatus::SignedOut);
  const Result<std::string> link = t->account_slots->begin_sign_in();
  ASSERT_TRUE(link) << link.error().text();
  const window::Shown* code = shown.find(*link);
  ASSERT_TRUE(code) << *link;
  EXPECT_EQ(code->role, window::Role::Image);
  EXPECT_TRUE(t.frame().find(*link));
  { std::ofstream(t->folder / ACCOUNT_FILE) << "{}"; }
  sign_out(*t->account_slots);
  EXPECT_FALSE(std::filesystem::exists(t->folder / ACCOUNT_FILE));
}

TEST(AccountTab, AnEmptyDeviceListSaysWhyByStatus) {
  for (const auto& [status, line] : std::initializer_list<std::pair<SyncStatus, const char*>>{
           {SyncStatus::Connecting, "Connecting"},
           {SyncStatus::Retrying, "Not connected. Trying again"},
           {SyncStatus::Synced, "Connecting"},
       }) {
    AccountTab t;
    t.sign_in(status);
    const window::Record shown = t.frame();
    EXPECT_TRUE(t.has(shown, line)) << line;
    EXPECT_TRUE(t.has(shown, "Your devices"));
    EXPECT_TRUE(t.has(
        shown, "If a device was lost or stolen, also remove it under Share on each computer."));
    EXPECT_FALSE(t.has(shown, "Your list was started over on another device"));
    EXPECT_TRUE(t.fake->calls.empty()) << "no sign-in link while signed in";
  }
}

TEST(AccountTab, DevicesAreRemovedExceptThisComputer) {
  AccountTab t;
  t.sign_in(SyncStatus::StartedOver, {{"d1", "This desk", true},
                                      {"d2", "Ivo's\u202e phone with a long long name", false},
                                      {"d3", "Tablet", false}});
  window::Record shown = t.frame();
  // The notice card comes first.
  const auto& items = shown.items();
  const auto at = [&](const std::string& label) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].label == label) return i;
    }
    return items.size();
  };
  EXPECT_LT(at("Your list was started over on another device"), at("Your devices"));
  EXPECT_TRUE(t.has(shown, "Sign out here, then scan the code again to get the new one."));
  EXPECT_TRUE(t.has(shown, "This computer"));
  EXPECT_TRUE(t.has(shown, "Ivo's phone with a lo…"));
  EXPECT_FALSE(t.has(shown, "Connecting"));
  EXPECT_EQ(t.controls(shown), (std::vector<std::string>{"Desk", "Share", "Help", "Join a computer",
                                                         "Remove", "Remove", "Sign out"}));
  t.click("Remove", 1);
  EXPECT_EQ(t.fake->calls, std::vector<std::string>{"remove d3"});
}

// The sign-out rule reads the status again after drawing: while the service can be told it
// is asked to forget this device; otherwise the account goes at once.
TEST(AccountTab, SignOutFollowsTheStatusReadAfterDrawing) {
  struct Case {
    std::deque<SyncStatus> statuses;  // as drawn, then as read again
    const char* call;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{SyncStatus::Synced}, "sign_out"},
           {{SyncStatus::StartedOver}, "sign_out"},
           {{SyncStatus::Connecting}, "forget_account"},
           {{SyncStatus::Retrying}, "forget_account"},
           {{SyncStatus::SignedOut}, "forget_account"},
       }) {
    AccountTab t;
    t.sign_in(c.statuses.front());
    t.click("Sign out");
    EXPECT_EQ(t.fake->acted(), std::vector<std::string>{c.call});
  }
  // Drawn as synced, found retrying once drawn: forgotten, and signed out in the next frame.
  AccountTab t;
  t.sign_in(SyncStatus::Synced);
  t.frame();
  window::Record before = t.frame();
  const window::Shown* button = before.find("Sign out");
  ASSERT_TRUE(button);
  t.mouse = ImVec2(button->x + 2, button->y + 2);
  t.held = true;
  t.frame();
  t.held = false;
  t.fake->statuses = {SyncStatus::Synced, SyncStatus::Retrying};
  t.frame();
  t.mouse = ImVec2(-1, -1);
  EXPECT_EQ(t.fake->acted(), std::vector<std::string>{"forget_account"});
  const window::Record after = t.frame();
  EXPECT_TRUE(t.has(after, "The same desk on every device"));
}

}  // namespace
}  // namespace qm::viewer
