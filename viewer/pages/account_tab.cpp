/*
 * Draws the Account tab and carries out signing out, both through the AccountSlots interface.
 * account_tab chooses between the sign-in card and the scrolling list of devices, and only reports
 * that Sign out was pressed; the caller then uses sign_out, which reads the account and status
 * again. AppAccount implements the interface over ViewerApp and keeps a small wrapper around the
 * live account between calls. The device list is drawn from a status copied once per drawing,
 * while removals go to the account through its handle.
 */
#include "viewer/pages/account_tab.hpp"

#include <imgui.h>

#include <string>

#include "viewer/app/app.hpp"
#include "viewer/draw/section.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/look/style.hpp"
#include "viewer/pages/names.hpp"
#include "viewer/pages/page_column.hpp"
#include "viewer/pages/page_rows.hpp"
#include "viewer/pages/qr_picture.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {
namespace {

void sign_in_code(draw::Ui& ui, AccountSlots& slots) {
  // Runs each time the card is drawn. That works because the interface returns the same link until
  // the pending sign-in is dropped, so redrawing does not start a new one.
  const Result<std::string> link = slots.begin_sign_in();
  // Grouped so that the code, or the error text in its place, counts as one item and SameLine sets
  // the steps beside the whole of it.
  ImGui::BeginGroup();
  if (link) {
    qr_picture(ui, *link, 190);
  } else {
    // In the code's place, as wide as the code would be.
    draw::add_label(ui, draw::wrap(ui.fonts, look::kBody.family, look::kBody.size, 0,
                                   link.error().text(), draw::kMuted, 190));
  }
  ImGui::EndGroup();
  ImGui::SameLine(0, 14);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, 14));
  draw::bold_text(ui, "Sign in with your iPhone");
  draw::muted_text(ui, "1. Open Quillmere on your iPhone");
  draw::muted_text(ui, "2. Tap the person at the top and sign in");
  draw::muted_text(ui, "3. Tap Sign in a computer and scan this");
  ImGui::EndGroup();
}

void sign_in_card(draw::Ui& ui, AccountSlots& slots) {
  draw::title_text(ui, "The same desk on every device", 24);
  draw::muted_text(ui,
                   "Join a computer once, and it's there on your other devices too. Quillmere "
                   "also works without signing in.");
  ImGui::Dummy(ImVec2(0, 12));
  sign_in_code(ui, slots);
  ImGui::Dummy(ImVec2(0, 8));
  draw::muted_text(ui,
                   "Your list is encrypted with a key that only your devices have. We can't read "
                   "it.");
}

void device_row(draw::Ui& ui, const AccountDevice& device, AccountHandle& account) {
  const draw::WrappedText mine = draw::wrap(ui.fonts, look::kBody.family, look::kBody.size, 0,
                                            "This computer", draw::kMuted, 0);
  // The right-hand part is measured before anything is drawn, because the name is wrapped to the
  // width it leaves over.
  const float right = device.this_computer ? mine.width : plain_button_width(ui, "Remove");
  const float right_height = device.this_computer ? mine.height : plain_button_height();
  const draw::WrappedText name =
      draw::wrap(ui.fonts, look::Family::Bold, 16, 0, shorten_name(visible_name(device.name)),
                 draw::kInk, left_of(right));
  if (aligned_row(ui, {name}, 0, right, right_height, [&] {
        // Only other devices get the button. This computer's row shows a label and its callback
        // returns false.
        if (!device.this_computer) return draw::plain_button("Remove").add(ui);
        draw::add_label(ui, mine);
        return false;
      })) {
    // The caller's loop runs over a copied status, so this request does not change the list while
    // its rows are being drawn.
    account.remove_device(device.id);
  }
}

void devices_section(draw::Ui& ui, const AccountStatus& status, AccountHandle& account) {
  draw::title_text(ui, "Your devices", 24);
  // Without devices a line explains the wait. Retrying has its own wording, and every other status
  // reads as connecting.
  if (status.devices.empty()) {
    draw::muted_text(
        ui, status.status == SyncStatus::Retrying ? "Not connected. Trying again" : "Connecting");
  }
  for (std::size_t i = 0; i < status.devices.size(); ++i) {
    if (i > 0) draw::separator_line(ui);
    // The rows' buttons share the label "Remove", so the position is pushed to give each one its
    // own id.
    ImGui::PushID(static_cast<int>(i));
    device_row(ui, status.devices[i], account);
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 6));
  draw::muted_text(ui,
                   "If a device was lost or stolen, also remove it under Share on each computer.");
}

bool account_page(draw::Ui& ui, const AccountStatus& status, AccountHandle& account) {
  if (status.status == SyncStatus::StartedOver) {
    draw::SectionCard card(ui);
    draw::bold_text(ui, "Your list was started over on another device");
    draw::muted_text(ui, "Sign out here, then scan the code again to get the new one.");
  }
  {
    // The inner scope ends the card before the return below, which leaves Sign out outside it.
    draw::SectionCard card(ui);
    devices_section(ui, status, account);
  }
  return draw::plain_button("Sign out").add(ui);
}

// Forwards to an account it does not own, so it must not outlive that account.
class AccountOf final : public AccountHandle {
 public:
  explicit AccountOf(account::Account& account) : account_(account) {}
  void remove_device(const std::string& id) override { account_.remove_device(id); }
  void sign_out() override { account_.sign_out(); }

 private:
  account::Account& account_;
};

// The application's own account slots, seen through the tab's interface.
class AppAccount final : public AccountSlots {
 public:
  explicit AppAccount(ViewerApp& app) : app_(app) {}
  // The pointer leads into handle_, so it is good only until a later call clears or replaces the
  // wrapper. Callers fetch it anew instead of keeping it.
  AccountHandle* account() override {
    if (!app_.accounts.account) {
      handle_.reset();
      return nullptr;
    }
    // held_ keeps its old address after the account goes away, so an empty handle_ also forces a
    // new wrapper; comparing addresses alone could miss that.
    if (!handle_ || held_ != &*app_.accounts.account) {
      held_ = &*app_.accounts.account;
      handle_.emplace(*held_);
    }
    return &*handle_;
  }
  Result<std::string> begin_sign_in() override {
    // The qualification is needed: the member of the same name hides the free function.
    return viewer::begin_sign_in(app_.accounts, app_.context);
  }
  AccountStatus account_status() override {
    auto [status, devices] = viewer::account_status(app_.accounts);
    AccountStatus out{status, {}};
    out.devices.reserve(devices.size());
    // The list belongs to this call, so its strings are moved out rather than copied.
    for (account::Device& d : devices) {
      out.devices.push_back({std::move(d.id), std::move(d.name), d.you});
    }
    return out;
  }
  void forget_account() override { app_.forget_account(); }

 private:
  ViewerApp& app_;
  account::Account* held_ = nullptr;
  std::optional<AccountOf> handle_;
};

}  // namespace

bool account_tab(draw::Ui& ui, AccountSlots& slots) {
  AccountHandle* account = slots.account();
  if (!account) {
    draw::SectionCard card(ui);
    sign_in_card(ui, slots);
    return false;
  }
  // Copied, so that no lock of the account is held while drawing.
  const AccountStatus status = slots.account_status();
  bool pressed = false;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ScrollArea area("account page", {at.x, at.y, at.x + avail.x, at.y + avail.y});
  // When the area is not shown the page is skipped and pressed stays false.
  if (area.shown) pressed = account_page(ui, status, *account);
  return pressed;
}

void sign_out(AccountSlots& slots) {
  AccountHandle* account = slots.account();
  const SyncStatus status = slots.account_status().status;
  // Only these two statuses let the account itself do the signing out. An account that is
  // Retrying, for example, is forgotten locally, and so is the case of no account at all.
  if (account && (status == SyncStatus::Synced || status == SyncStatus::StartedOver)) {
    account->sign_out();
  } else {
    slots.forget_account();
  }
}

std::unique_ptr<AccountSlots> app_account(ViewerApp& app) {
  return std::make_unique<AppAccount>(app);
}

}  // namespace qm::viewer
